"""A small sample portal for trying btxgate without a real Bitrix24: the end-to-end mock portal (HTTPS, with
its throw-away CA) filled with a few hundred users, deals, tasks and smart-process items, served both
through the REST methods of an inbound webhook and through the BI connector.

    python3 tests/e2e/demo_portal.py [--port 8443]

prints one JSON line ({"address", "webhook", "key", "ca"}) once it listens and serves until it is stopped.
`ca` is the CA certificate the service must trust (SSL_CERT_FILE). scripts/demo.sh runs it. A port it cannot
listen on is one line on standard error and exit status 2.

Tables it serves:
  REST: api_user, api_task, api_crm_item_1032 (the smart process), api_crm_status
  BI:   crm_deal, user, task, crm_dynamic_items_1032, crm_smart_proc

It answers as a portal does, so an incremental refresh can be tried on it: a list call honours its
identifier bounds (`filter[>ID]`, `filter[<ID]`), its date filters (`filter[>=FIELD]`, `filter[<FIELD]`; a
date without an offset is read in the portal's zone, +03:00) and its order; a connector window honours its
identifiers and its `dateRange` (whole days of the creation date, both ends included). Values come in each
method's own shape: the crm.*.list methods and tasks send identifiers and amounts as JSON texts, crm.item.list
as numbers, user.get an empty value as "", the connector datetimes as `YYYY-MM-DD hh:mm:ss`.
"""

import argparse
import datetime
import json
import random
import re
import signal
import sys
import threading
import urllib.parse

from mock_portal import MockPortal, Reply, ca_bundle

KEY = "demo-key"
TOKEN = "demo-token"
SMART_PROCESS = 1032
PAGE = 50
BI_PATH = "/bitrix/tools/biconnector/pbi.php"
PORTAL_ZONE = datetime.timezone(datetime.timedelta(hours=3))  # the offset the portal's dates carry

_FIRST = ["Анна", "Иван", "Мария", "Сергей", "Ольга", "Дмитрий", "Елена", "Алексей", "Наталья", "Павел"]
_LAST = ["Иванова", "Петров", "Смирнова", "Кузнецов", "Попова", "Васильев", "Соколова", "Михайлов"]
_GOODS = ["Поставка бумаги", "Ремонт офиса", "Лицензии «1С»", "Доставка воды", "Обучение персонала",
          "Аренда склада", "Сервисное обслуживание"]
_STAGES = [("NEW", "Новая"), ("PREPARATION", "Подготовка документов"), ("EXECUTING", "В работе"),
           ("WON", "Сделка успешна"), ("LOSE", "Сделка провалена")]


def _date(rng, year_from=2022):
    return "%04d-%02d-%02d" % (rng.randint(year_from, 2025), rng.randint(1, 12), rng.randint(1, 28))


def _time(rng):
    return "%sT%02d:%02d:00+03:00" % (_date(rng), rng.randint(8, 19), rng.randint(0, 59))


_LAST_CHANGE = datetime.datetime(2025, 12, 31, 18, 0, tzinfo=PORTAL_ZONE)


def _later(rng, stamp):
    """When a record created at `stamp` last changed: up to a year later, not after the data's last day."""
    moment = datetime.datetime.fromisoformat(stamp) + datetime.timedelta(minutes=rng.randint(0, 525600))
    return min(moment, _LAST_CHANGE).isoformat()


class DemoData:
    """The portal's records, the same on every run; values as the program holds them (numbers as numbers, an
    empty value as None), each method's reply shape is made from them."""

    def __init__(self, seed=24):
        rng = random.Random(seed)
        self.users = [{
            "ID": str(i), "ACTIVE": rng.random() > 0.1, "NAME": rng.choice(_FIRST),
            "LAST_NAME": rng.choice(_LAST), "EMAIL": "user%d@example.ru" % i,
            "PERSONAL_BIRTHDAY": _date(rng, 1970) if rng.random() > 0.3 else None,
            "WORK_POSITION": rng.choice(["Менеджер", "Бухгалтер", "Инженер", None]),
            "UF_DEPARTMENT": [rng.randint(1, 5)], "DATE_REGISTER": _time(rng),
        } for i in range(1, 301)]
        self.deals = [{
            "ID": str(i), "TITLE": "Сделка №%d: %s" % (i, rng.choice(_GOODS)),
            "STAGE_ID": rng.choice(_STAGES)[0], "OPPORTUNITY": round(rng.uniform(1000, 2500000), 2),
            "CURRENCY_ID": "RUB", "ASSIGNED_BY_ID": str(rng.randint(1, 300)), "DATE_CREATE": _time(rng),
            "CLOSEDATE": _time(rng) if rng.random() > 0.4 else None,
            "COMMENTS": rng.choice(["Клиент просил счёт до пятницы", "", None]),
        } for i in range(1, 401)]
        self.tasks = [{
            "ID": str(i), "TITLE": "Задача %d: %s" % (i, rng.choice(_GOODS).lower()),
            "STATUS": str(rng.choice([2, 3, 5])), "RESPONSIBLE_ID": str(rng.randint(1, 300)),
            "DEADLINE": _time(rng) if rng.random() > 0.5 else None, "CREATED_DATE": _time(rng),
            "TIME_ESTIMATE": rng.choice([0, 3600, 7200, 28800]),
        } for i in range(1, 251)]
        self.items = [{
            "id": i, "title": "Заявка на закупку №%d" % i, "stageId": "DT%d_1:NEW" % SMART_PROCESS,
            "opportunity": rng.choice([None, round(rng.uniform(100, 90000), 2)]), "createdTime": _time(rng),
            "assignedById": rng.randint(1, 300), "ufCrm5Comment": rng.choice(["Срочно", None, "—"]),
        } for i in range(1, 151)]
        self.statuses = [{"ID": str(n + 1), "ENTITY_ID": "DEAL_STAGE", "STATUS_ID": code, "NAME": name,
                          "SORT": 10 * (n + 1)} for n, (code, name) in enumerate(_STAGES)]
        self.smart_processes = [{"ID": "5", "ENTITY_TYPE_ID": SMART_PROCESS, "TITLE": "Заявки на закупку",
                                 "CREATED_TIME": "2023-01-10T09:00:00+03:00"}]
        # When each record last changed, from a generator of its own so the records above stay as they were.
        later = random.Random(seed + 1)
        for user in self.users:
            user["TIMESTAMP_X"] = _later(later, user["DATE_REGISTER"])
        for task in self.tasks:
            task["CHANGED_DATE"] = _later(later, task["CREATED_DATE"])
        for item in self.items:
            item["updatedTime"] = _later(later, item["createdTime"])


# ---- Each method's reply shape ---------------------------------------------------------------------------

def _camel(name):
    head, *rest = name.lower().split("_")
    return head + "".join(part.capitalize() for part in rest)


def _texts(record, names):
    """The record with the members `names` as JSON texts, as the crm.*.list methods send numbers."""
    return {k: ("%.2f" % v if isinstance(v, float) else str(v)) if k in names and v is not None else v
            for k, v in record.items()}


def user_get_shape(user):
    """user.get sends an empty value as the empty text."""
    return {k: "" if v is None else v for k, v in user.items()}


def task_list_shape(task):
    """tasks.task.list: camelCase members, every value but an empty one a text."""
    return {_camel(k): None if v is None else str(v) for k, v in task.items()}


def deal_list_shape(deal):
    return _texts(deal, ("ID", "OPPORTUNITY", "ASSIGNED_BY_ID"))


def status_list_shape(status):
    return _texts(status, ("ID", "SORT"))


_OFFSET_TIME = re.compile(r"(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)[+-]\d\d:\d\d")


def connector_cell(value):
    """The connector writes a datetime in the portal's zone without `T` and offset."""
    if isinstance(value, str):
        match = _OFFSET_TIME.fullmatch(value)
        if match:
            return match.group(1) + " " + match.group(2)
    return value


# ---- Filters: what a list call and a connector window select ---------------------------------------------

_BOUND = re.compile(r"filter\[(>=|>|<=|<)([^\]]+)\]")


def _moment(text):
    """A filter value or a record's date as an instant; a value without an offset is in the portal's zone."""
    moment = datetime.datetime.fromisoformat(text)
    return moment if moment.tzinfo is not None else moment.replace(tzinfo=PORTAL_ZONE)


def _member(record, field):
    """The record's member named by a filter field: as written, then in the camelCase of tasks."""
    if field in record:
        return record[field]
    return record.get(_camel(field))


def _passes(value, operator, bound):
    if value is None or value == "":
        return False  # a record without the field is outside every range on it
    if operator in (">", "<") and re.fullmatch(r"-?\d+", bound):
        number = int(value)
        return number > int(bound) if operator == ">" else number < int(bound)
    moment, limit = _moment(str(value)), _moment(bound)
    return {">=": moment >= limit, ">": moment > limit, "<=": moment <= limit, "<": moment < limit}[operator]


def list_page(records, target, id_member):
    """One list reply's records: those every `filter[...]` of the query takes, in the order it asks, 50 at
    most. `records` are in the method's own shape, `id_member` names their identifier."""
    query = urllib.parse.parse_qsl(target.split("?", 1)[1] if "?" in target else "", keep_blank_values=True)
    chosen = list(records)
    descending = False
    for key, value in query:
        bound = _BOUND.fullmatch(key)
        if bound:
            operator, field = bound.groups()
            field = id_member if field.lower() == id_member.lower() else field
            chosen = [r for r in chosen if _passes(_member(r, field), operator, value)]
        elif key.lower() == "order[%s]" % id_member.lower():
            descending = value.upper() == "DESC"
    chosen.sort(key=lambda r: int(r[id_member]), reverse=descending)
    return chosen[:PAGE], len(chosen)


def connector_window(records, created_field, body):
    """The connector's answer for one window: the header row and the rows whose ID lies in the window and
    whose creation day in the `dateRange`, with the columns asked for (all when none; names it does not
    know are dropped, and when it knows none the answer is an error)."""
    request = json.loads(body.decode("utf-8"))
    header = list(records[0].keys())
    wanted = [c["name"] for c in request.get("fields", [])]
    columns = [c for c in header if not wanted or c in wanted]
    if not columns:
        return {"error": "EMPTY_SELECT_FIELDS_LIST"}
    low, high = -(1 << 62), 1 << 62
    for group in request.get("dimensionsFilters", []):
        for condition in group:
            if condition.get("fieldName") == "ID":
                low, high = condition["values"]
    days = request.get("dateRange")
    rows = []
    for record in records:
        if not low <= int(record["ID"]) <= high:
            continue
        day = (record.get(created_field) or "")[:10]
        if days is not None and not days["startDate"] <= day <= days["endDate"]:
            continue
        rows.append([connector_cell(record.get(c)) for c in columns])
    return [columns] + rows


# ---- The routes ----------------------------------------------------------------------------------------

def install_demo(portal, data=None):
    """Routes the demo tables on `portal` (a MockPortal)."""
    data = data or DemoData()

    def rest_list(method, records, id_member, wrap):
        def answer(request):
            page, total = list_page(records, request.target, id_member)
            return Reply({"result": wrap(page), "total": total})
        portal.route_fn("/" + method, answer)

    def fields(method, names, wrap=lambda f: f):
        portal.route("/" + method, Reply({"result": wrap({name: {"type": "string", "title": name}
                                                           for name in names})}))

    fields("user.fields", data.users[0].keys())
    rest_list("user.get", [user_get_shape(u) for u in data.users], "ID", lambda page: page)
    camel_tasks = [task_list_shape(task) for task in data.tasks]
    for task in camel_tasks:
        task["tags"] = []
    fields("tasks.task.getFields", data.tasks[0].keys(), lambda f: {"fields": f})
    rest_list("tasks.task.list", camel_tasks, "id", lambda page: {"tasks": page})
    fields("crm.item.fields", data.items[0].keys(), lambda f: {"fields": f})
    rest_list("crm.item.list", data.items, "id", lambda page: {"items": page})
    fields("crm.status.fields", data.statuses[0].keys())
    rest_list("crm.status.list", [status_list_shape(s) for s in data.statuses], "ID", lambda page: page)
    rest_list("crm.deal.list", [deal_list_shape(d) for d in data.deals], "ID", lambda page: page)

    # Connector table (the smart process's number stripped) -> its records and its creation field.
    connector = {
        "crm_deal": (data.deals, "DATE_CREATE"),
        "user": (data.users, "DATE_REGISTER"),
        "task": (data.tasks, "CREATED_DATE"),
        "crm_dynamic_items": ([{"ID": str(item["id"]), **{k: v for k, v in item.items() if k != "id"}}
                               for item in data.items], "createdTime"),
        "crm_smart_proc": (data.smart_processes, "CREATED_TIME"),
    }

    def bi_answer(request):
        table = request.target.split("table=", 1)[-1].split("&", 1)[0]
        found = connector.get(re.sub(r"_\d+$", "", table))  # crm_dynamic_items_1032: the smart process
        if found is None:
            return Reply({"error": "TABLE_NOT_FOUND", "error_description": "no such table"}, status=400)
        if ('"key":"%s"' % KEY).encode() not in request.body:
            return Reply({"error": "WRONG_KEY", "error_description": "the key is not valid"}, status=401)
        return Reply(connector_window(*found, request.body))

    portal.route_fn(BI_PATH, bi_answer, method="POST")
    return data


def start_demo_portal(port=0):
    """A running demo portal over HTTPS; the caller stops it."""
    portal = MockPortal(tls=True, port=port)
    install_demo(portal)
    return portal


def describe(portal):
    return {"address": portal.host, "webhook": portal.base_url + "rest/1/%s/" % TOKEN, "key": KEY,
            "ca": ca_bundle()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port)")
    options = parser.parse_args()
    try:
        portal = start_demo_portal(options.port)
    except OSError as error:
        print("demo portal: cannot listen on 127.0.0.1:%d: %s" % (options.port, error.strerror or error),
              file=sys.stderr)
        sys.exit(2)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print(json.dumps(describe(portal)), flush=True)
    done.wait()
    portal.stop()
    sys.exit(0)


if __name__ == "__main__":
    main()
