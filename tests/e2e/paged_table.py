"""A REST table for the mock portal that answers list calls as a portal does, for pacing tests and benchmarks.

The table's records have the given identifiers (gaps allowed). A list call is answered from its query: the
records with identifiers above `filter[>ID]` and below `filter[<ID]`, in the order `order[ID]` asks
(ascending when absent), 50 at most, with `total` and, when more remain, `next`. The same route serves the
list calls nested in a batch.

    table = PagedTable(range(1, 2501))
    table.install(portal)   # user.fields and user.get routes: the api_user table
"""

import json
import urllib.parse

from mock_portal import Reply

PAGE = 50
FIELDS = {"ID": {}, "NAME": {}, "LAST_NAME": {}, "EMAIL": {}, "ACTIVE": {}, "UF_DEPARTMENT": {},
          "WORK_POSITION": {}, "UF_RATING": {}, "XML_ID": {}}
NAMES = ["Иван", "Мария", "Алексей", "Ольга", "Дмитрий", "Анна", "John", "Zoë"]


def record(i):
    return {"ID": str(i), "NAME": NAMES[i % len(NAMES)], "LAST_NAME": "Петров-%d" % i,
            "EMAIL": "user%d@example.com" % i, "ACTIVE": i % 7 != 0, "UF_DEPARTMENT": [1, i % 13],
            "WORK_POSITION": "инженер <отдел \"%d\">" % (i % 5), "UF_RATING": i * 0.25, "XML_ID": None,
            "NOT_A_COLUMN": "dropped"}


def query_values(target):
    """The query of a request target as a dict (last value wins), percent-decoded."""
    query = target.split("?", 1)[1] if "?" in target else ""
    return dict(urllib.parse.parse_qsl(query, keep_blank_values=True))


class PagedTable:
    def __init__(self, ids, list_method="user.get", fields_method="user.fields", id_field="ID",
                 make_record=record):
        self.ids = sorted(ids)
        self.make_record = make_record
        self.list_method = list_method
        self.fields_method = fields_method
        self.id_field = id_field
        self.fault = None  # fn(request) -> Reply or None, consulted before the answer

    def install(self, portal):
        portal.route(self.fields_method, Reply({"result": FIELDS}))
        portal.route_fn(self.list_method + "?", self.answer)

    def select(self, target):
        q = query_values(target)
        low = int(q.get("filter[>%s]" % self.id_field, "-1"))
        high = int(q.get("filter[<%s]" % self.id_field, "100000000000"))
        chosen = [i for i in self.ids if low < i < high]
        if q.get("order[%s]" % self.id_field, "ASC").upper() == "DESC":
            chosen.reverse()
        return chosen

    def answer(self, request):
        if self.fault is not None:
            reply = self.fault(request)
            if reply is not None:
                return reply
        chosen = self.select(request.target)
        page = chosen[:PAGE]
        body = {"result": [self.make_record(i) for i in page]}
        if len(chosen) > PAGE:
            body["next"] = PAGE
        body["total"] = len(chosen)
        return Reply(json.dumps(body, ensure_ascii=False, separators=(",", ":")))
