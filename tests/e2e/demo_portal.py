"""A small sample portal for trying btxgate without a real Bitrix24: the end-to-end mock portal (HTTPS, with
its throw-away CA) filled with a few hundred users, deals, tasks and smart-process items, served both
through the REST methods of an inbound webhook and through the BI connector.

    python3 tests/e2e/demo_portal.py [--port 8443]

prints one JSON line ({"address", "webhook", "key", "ca"}) once it listens and serves until it is stopped.
`ca` is the CA certificate the service must trust (SSL_CERT_FILE). scripts/demo.sh runs it.

Tables it serves:
  REST: api_user, api_task, api_crm_item_1032 (the smart process), api_crm_status
  BI:   crm_deal, user, task, crm_dynamic_items_1032, crm_smart_proc
"""

import argparse
import json
import random
import re
import signal
import sys
import threading

from mock_portal import MockPortal, Reply, ca_bundle

KEY = "demo-key"
TOKEN = "demo-token"
SMART_PROCESS = 1032
PAGE = 50
BI_PATH = "/bitrix/tools/biconnector/pbi.php"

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


class DemoData:
    """The portal's records, the same on every run."""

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


def _camel(name):
    head, *rest = name.lower().split("_")
    return head + "".join(part.capitalize() for part in rest)


def _ids_of(target, name):
    """(lower, upper) of a paged list request's filter on `name`, exclusive; None when it has none."""
    low = re.search(r"filter\[>%s\]=(-?\d+)" % name, target)
    high = re.search(r"filter\[<%s\]=(-?\d+)" % name, target)
    if low is None:
        return None
    return int(low.group(1)), int(high.group(1)) if high else 1 << 62


def _page(records, target, id_member):
    """One list reply page: the records above the lower bound, or the newest first for an identifier probe."""
    ids = _ids_of(target, id_member) or _ids_of(target, id_member.upper())
    if ids is not None:
        chosen = [r for r in records if ids[0] < int(r[id_member]) < ids[1]][:PAGE]
    elif "=DESC" in target:
        chosen = sorted(records, key=lambda r: -int(r[id_member]))[:PAGE]
    else:
        chosen = records[:PAGE]
    return chosen


def _bi_window(records, header, body):
    """The connector's answer for one window: the header row and the rows whose ID the filter takes."""
    text = body.decode("utf-8")
    values = re.search(r'"values" : \[(-?\d+),(-?\d+)\]', text)
    low, high = (int(values.group(1)), int(values.group(2))) if values else (-(1 << 62), 1 << 62)
    wanted = re.findall(r'\{"name":"((?:[^"\\]|\\.)*)"\}', text)
    columns = [c for c in header if not wanted or c in wanted]
    rows = [[r.get(c) for c in columns] for r in records if low <= int(r[header[0]]) <= high]
    return [columns] + rows


def install_demo(portal, data=None):
    """Routes the demo tables on `portal` (a MockPortal)."""
    data = data or DemoData()

    def rest_list(method, records, id_member, wrap):
        def answer(request):
            page = _page(records, request.target, id_member)
            return Reply({"result": wrap(page), "total": len(records)})
        portal.route_fn("/" + method, answer)

    def fields(method, names, wrap=lambda f: f):
        portal.route("/" + method, Reply({"result": wrap({name: {"type": "string", "title": name}
                                                           for name in names})}))

    fields("user.fields", data.users[0].keys())
    rest_list("user.get", data.users, "ID", lambda page: page)
    camel_tasks = [{_camel(k): v for k, v in task.items()} for task in data.tasks]
    for task in camel_tasks:
        task["tags"] = []
    fields("tasks.task.getFields", data.tasks[0].keys(), lambda f: {"fields": f})
    rest_list("tasks.task.list", camel_tasks, "id", lambda page: {"tasks": page})
    fields("crm.item.fields", data.items[0].keys(), lambda f: {"fields": f})
    rest_list("crm.item.list", data.items, "id", lambda page: {"items": page})
    fields("crm.status.fields", data.statuses[0].keys())
    rest_list("crm.status.list", data.statuses, "ID", lambda page: page)
    rest_list("crm.deal.list", data.deals, "ID", lambda page: page)

    connector = {
        "crm_deal": data.deals,
        "user": data.users,
        "task": data.tasks,
        "crm_dynamic_items": [{"ID": str(item["id"]), **{k: v for k, v in item.items() if k != "id"}}
                              for item in data.items],
        "crm_smart_proc": data.smart_processes,
    }

    def bi_answer(request):
        table = request.target.split("table=", 1)[-1].split("&", 1)[0]
        records = connector.get(re.sub(r"_\d+$", "", table))  # crm_dynamic_items_1032: the smart process
        if records is None:
            return Reply({"error": "TABLE_NOT_FOUND", "error_description": "no such table"}, status=400)
        if ('"key":"%s"' % KEY).encode() not in request.body:
            return Reply({"error": "WRONG_KEY", "error_description": "the key is not valid"}, status=401)
        return Reply(_bi_window(records, list(records[0].keys()), request.body))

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
    portal = start_demo_portal(options.port)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print(json.dumps(describe(portal)), flush=True)
    done.wait()
    portal.stop()
    sys.exit(0)


if __name__ == "__main__":
    main()
