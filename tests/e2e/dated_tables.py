"""Tables with dates for the mock portal: list calls and BI windows that honour date filters, for the
incremental refresh tests and benchmark.

DatedRestTable is a PagedTable whose records also carry date fields: a list call applies `filter[>=F]` and
`filter[<F]` on them besides the identifier bounds. DatedBiTable is a BI table whose records have a creation
day: its REST list method answers the identifier probes (`order[ID]` ASC or DESC, the creation filter on whole
days), its connector table answers each window with the header and the records inside both the window's
identifiers and its dateRange. Dates compare as texts, as ISO dates of one zone do.

    table = DatedBiTable(200000, lambda i: "2024-06-15" if i > 198000 else "2023-01-01")
    table.install(portal)
"""

import json
import re

from mock_portal import Reply
from paged_table import PagedTable, query_values, record

REST_PATH = "/rest/1/secrettoken/"
CONNECTOR_PATH = "/bitrix/tools/biconnector/pbi.php?table="
_DATE_FILTER = re.compile(r"filter\[(>=|<)(\w+)\]")


def date_filtered(ids, query, dates):
    """The identifiers whose date fields (name -> fn(id) -> text) satisfy the query's date filters."""
    for key, value in query.items():
        match = _DATE_FILTER.fullmatch(key)
        if not match or match.group(2) not in dates:
            continue
        date_of = dates[match.group(2)]
        if match.group(1) == ">=":
            ids = [i for i in ids if date_of(i) >= value]
        else:
            ids = [i for i in ids if date_of(i) < value]
    return ids


class DatedRestTable(PagedTable):
    def __init__(self, ids, dates, **kwargs):
        """`dates`: field name -> fn(id) -> its text in the record."""
        self.dates = dates
        super().__init__(ids, make_record=self._record, **kwargs)

    def _record(self, i):
        fields = record(i)
        fields.update({name: date_of(i) for name, date_of in self.dates.items()})
        return fields

    def select(self, target):
        return date_filtered(super().select(target), query_values(target), self.dates)


class DatedBiTable:
    HEADER = ["ID", "DATE_CREATE"]

    def __init__(self, top, created_day, list_method="crm.deal.list", table="crm_deal",
                 created_field="DATE_CREATE", id_field="ID"):
        self.top = top
        self.created_day = created_day
        self.list_method = list_method
        self.table = table
        self.created_field = created_field
        self.id_field = id_field

    def install(self, portal):
        portal.route_fn(REST_PATH + self.list_method + "?", self.probe)
        portal.route_fn(CONNECTOR_PATH + self.table, self.window, method="POST")

    def probe(self, request):
        query = query_values(request.target)
        ids = date_filtered(range(1, self.top + 1), query, {self.created_field: self.created_day})
        if not ids:
            return Reply({"result": []})
        descending = query.get("order[%s]" % self.id_field, "DESC").upper() == "DESC"
        return Reply({"result": [{"ID": str(max(ids) if descending else min(ids))}]})

    def window(self, request):
        body = json.loads(request.body)
        low, high = body["dimensionsFilters"][0][0]["values"]
        days = body.get("dateRange")
        rows = [self.HEADER]
        for i in range(max(low, 1), min(high, self.top) + 1):
            day = self.created_day(i)
            if days is None or days["startDate"] <= day <= days["endDate"]:
                rows.append([str(i), day + " 10:00:00"])
        return Reply(json.dumps(rows, separators=(",", ":")))
