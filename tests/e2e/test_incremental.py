"""Incremental refresh end to end: the keys since_id, created_from/_to and modified_from/_to against the mock
portal. The exact filter text of REST list calls, the BI connector bodies (parsed: dateRange and the
identifier window together), the windows asked with since_id and with a creation range, the telephony date
windows cut to a range, every refusal (and that nothing is asked of the portal then), the access log and
metrics naming the keys, and byte-identical answers when no key is given."""

import json
import time
import unittest

import faults_util as fu
from dated_tables import CONNECTOR_PATH, REST_PATH, DatedBiTable
from mock_portal import MockPortal, Reply
from paged_table import PagedTable
from service import admin_get, free_port, query_target
from test_bi_export import BiExportCase

KEY = "bikey"
PAGED = "?start=-1&order[{id}]=ASC&filter[>{id}]={low}&filter[<{id}]={high}"
TASK_SELECT = "&select[]=*&select[]=UF_*&select[]=TAGS"
CRM_SELECT = "&select[]=*&select[]=UF_*"
MALFORMED = "Неверное значение параметра: "


def paged(low="0", high="100000000", id_alias="ID"):
    return PAGED.format(id=id_alias, low=low, high=high)


def not_honoured(key, table):
    return "Параметр %s не поддерживается для таблицы %s" % (key, table)


def whole_days_only(key, table):
    return "Для таблицы %s даты задаются целыми днями: %s" % (table, key)


def envelope(message):
    return ('[["error_query"],["' + message + '"]]').encode()


def window_of(request):
    """(dateRange or None, identifier window or None) of a connector body, parsed."""
    body = json.loads(request.body)
    days = body.get("dateRange")
    filters = body.get("dimensionsFilters")
    window = tuple(filters[0][0]["values"]) if filters else None
    return ((days["startDate"], days["endDate"]) if days else None), window


class IncrementalCase(BiExportCase):
    """One TLS portal and one service for the class (the BI export tests' set-up); routes and records cleared
    between tests."""

    def rest_targets(self, method):
        return [r.target[len(REST_PATH):] for r in self.portal.requests
                if r.target.startswith(REST_PATH + method)]

    def connector_windows(self, table):
        return [window_of(r) for r in self.portal.requests if r.target == CONNECTOR_PATH + table]


class RestFilterTest(IncrementalCase):
    # table, fields method, list method, keys, the list call's query after the method
    CASES = [
        ("api_user", "user.fields", "user.get",
         dict(created_from="2024-01-01", modified_to="2024-02-01T00:00:00+03:00"),
         paged() + "&filter[>%3DDATE_REGISTER]=2024-01-01&filter[<TIMESTAMP_X]=2024-02-01T00:00:00%2B03:00"),
        ("api_task", "tasks.task.getFields", "tasks.task.list",
         dict(modified_from="2024-01-01T00:00:00+03:00", modified_to="2024-02-01"),
         paged() + "&filter[>%3DCHANGED_DATE]=2024-01-01T00:00:00%2B03:00&filter[<CHANGED_DATE]=2024-02-01"
         + TASK_SELECT),
        ("api_task", "tasks.task.getFields", "tasks.task.list",
         dict(created_to="2024-02-01", select="ID,TITLE"),
         paged() + "&filter[<CREATED_DATE]=2024-02-01&select[]=ID&select[]=TITLE"),
        ("api_crm_quote", "crm.quote.fields", "crm.quote.list",
         dict(created_from="2024-01-01T08:00:00Z", created_to="2024-01-02", modified_from="2024-01-01"),
         paged() + "&filter[>%3DDATE_CREATE]=2024-01-01T08:00:00Z&filter[<DATE_CREATE]=2024-01-02"
         "&filter[>%3DDATE_MODIFY]=2024-01-01" + CRM_SELECT),
        ("api_crm_item_128", "crm.item.fields", "crm.item.list",
         dict(created_from="2024-01-01", modified_from="2024-03-01T10:00:00-05:00"),
         paged(id_alias="id") + "&entityTypeId=128&filter[>%3DcreatedTime]=2024-01-01"
         "&filter[>%3DupdatedTime]=2024-03-01T10:00:00-05:00"),
        ("api_crm_product", "crm.product.fields", "crm.product.list",
         dict(created_from="2024-01-01", modified_to="2024-02-01"),
         paged() + "&filter[>%3DDATE_CREATE]=2024-01-01&filter[<TIMESTAMP_X]=2024-02-01"),
        ("api_crm_invoice", "crm.invoice.fields", "crm.invoice.list",
         dict(created_to="2024-01-01", modified_from="2023-12-01"),
         paged() + "&filter[<DATE_INSERT]=2024-01-01&filter[>%3DDATE_UPDATE]=2023-12-01" + CRM_SELECT),
        ("api_list_element_7", "lists.field.get", "lists.element.get",
         dict(created_from="2024-01-01T00:00:00+03:00", created_to="2024-02-01T00:00:00+03:00"),
         paged() + "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7&filter[>%3DDATE_CREATE]=2024-01-01T00:00:00%2B03:00"
         "&filter[<DATE_CREATE]=2024-02-01T00:00:00%2B03:00"),
    ]

    @staticmethod
    def page(list_method, ids):
        """A list reply holding records `ids`, in the method's own record shape."""
        if list_method == "crm.item.list":
            return {"result": {"items": [{"id": i} for i in ids]}}
        if list_method == "tasks.task.list":
            return {"result": {"tasks": [{"id": str(i)} for i in ids]}}
        return {"result": [{"ID": str(i)} for i in ids]}

    def test_every_list_call_carries_the_table_filter(self):
        for table, fields_method, list_method, keys, query in self.CASES:
            with self.subTest(table=table, keys=keys):
                self.portal.clear()
                self.portal.route(fields_method, Reply({"result": {"fields": {"ID": {}}, "ID": {}}}))
                # Two pages: the filter goes with every call, the lower bound moves.
                self.portal.route_fn(list_method + "?", lambda request, method=list_method: Reply(self.page(
                    method, range(1, 51) if "]=0&" in request.target else [])))
                r = self.export(table, **keys)
                self.assertEqual(r.status, 200)
                self.assertTrue(r.complete)
                calls = self.rest_targets(list_method + "?")
                second = query.replace("]=0&", "]=50&", 1)
                self.assertEqual(calls, [list_method + query, list_method + second])
                self.assertEqual(len(r.json()), 51)

    def test_since_id_raises_the_lower_bound(self):
        cases = [
            (dict(since_id="100"), ["100:100000000"]),
            (dict(since_id="100", diapazon="50:500"), ["100:500"]),
            (dict(since_id="100", diapazon="200:500"), ["200:500"]),
            (dict(since_id="0100", diapazon=""), ["100:100000000"]),
        ]
        for keys, ranges in cases:
            with self.subTest(keys=keys):
                self.portal.clear()
                self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
                self.portal.route("user.get", Reply({"result": [{"ID": "700"}]}))
                r = self.export("api_user", **keys)
                self.assertTrue(r.complete)
                expected = [paged(*bounds.split(":")) for bounds in ranges]
                self.assertEqual(self.rest_targets("user.get"), ["user.get" + q for q in expected])

    def test_since_id_pages_on_from_its_bound(self):
        table = PagedTable(range(1, 131))
        table.install(self.portal)
        r = self.export("api_user", since_id="20", select="ID")
        self.assertTrue(r.complete)
        self.assertEqual([row[0] for row in r.json()[1:]], [str(i) for i in range(21, 131)])
        lows = [t.split("filter[>ID]=")[1].split("&")[0] for t in self.rest_targets("user.get")]
        self.assertEqual(lows, ["20", "70", "120"])


class BiWindowTest(IncrementalCase):
    DAYS = ("2024-01-01", "2024-01-31")
    RANGE = dict(created_from="2024-01-01", created_to="2024-02-01")

    def route_windows(self, table):
        """Each connector call answers the header and one row naming its window."""
        def answer(request):
            days, window = window_of(request)
            return Reply([["ID"], ["%s:%s" % window if window else "all"]])
        self.portal.route_fn(CONNECTOR_PATH + table, answer, method="POST")

    def test_since_id_windows(self):
        # table, probe top (None: fixed top), since_id, windows asked
        cases = [
            ("crm_deal", 40000, "10000", [(22001, 40000), (10001, 22000)]),
            ("crm_deal", 40000, "30000", [(30001, 40000)]),
            ("crm_deal", 40000, "0", [(22001, 40000), (4001, 22000), (1, 4000)]),
            ("crm_deal", 40000, "40000", [(40001, 40001)]),
            ("crm_deal", 40000, "99999", [(100000, 100000)]),
            ("crm_deal_product_row", None, "1990000", [(1990001, 2000000)]),
        ]
        for table, top, since_id, windows in cases:
            with self.subTest(table=table, since_id=since_id):
                self.portal.clear()
                if top is not None:
                    self.portal.route(REST_PATH + "crm.deal.list?", Reply({"result": [{"ID": str(top)}]}))
                self.route_windows(table)
                r = self.export(table, since_id=since_id)
                self.assertTrue(r.complete)
                self.assertEqual(self.connector_windows(table), [(None, w) for w in windows])
                expected = [["ID"]] + [["%d:%d" % w] for w in windows]
                self.assertEqual(r.json(), expected)
                probes = self.rest_targets("crm.deal.list")
                self.assertEqual(probes, [] if top is None else ["crm.deal.list?start=-1&order[ID]=DESC"])

    def test_creation_range_windows_only_the_span_created_in_it(self):
        # Deals 1..60000; those from 30000 to 45000 created in January 2024.
        table = DatedBiTable(60000, lambda i: "2024-01-15" if 30000 <= i <= 45000 else
                             ("2023-06-01" if i < 30000 else "2024-03-01"))
        table.install(self.portal)
        r = self.export("crm_deal", **self.RANGE)
        self.assertTrue(r.complete)
        creation = "&filter[>%3DDATE_CREATE]=2024-01-01&filter[<DATE_CREATE]=2024-02-01"
        self.assertEqual(self.rest_targets("crm.deal.list"), [
            "crm.deal.list?start=-1&order[ID]=DESC" + creation,
            "crm.deal.list?start=-1&order[ID]=ASC" + creation,
        ])
        self.assertEqual(self.connector_windows("crm_deal"),
                         [(self.DAYS, (30000, 45000))])
        rows = r.json()
        self.assertEqual(rows[0], DatedBiTable.HEADER)
        self.assertEqual([int(row[0]) for row in rows[1:]], list(range(30000, 45001)))

    def test_creation_range_with_since_id_and_an_open_end(self):
        table = DatedBiTable(60000, lambda i: "2024-01-15" if i >= 20000 else "2023-06-01")
        table.install(self.portal)
        r = self.export("crm_deal", created_from="2024-01-01T00:00:00Z", since_id="50000")
        self.assertTrue(r.complete)
        self.assertEqual(self.rest_targets("crm.deal.list"), [
            "crm.deal.list?start=-1&order[ID]=DESC&filter[>%3DDATE_CREATE]=2024-01-01",
            "crm.deal.list?start=-1&order[ID]=ASC&filter[>%3DDATE_CREATE]=2024-01-01",
        ])
        self.assertEqual(self.connector_windows("crm_deal"), [(("2024-01-01", "9999-12-31"), (50001, 60000))])
        self.assertEqual(len(r.json()), 1 + 10000)

    def test_nothing_created_in_the_range_asks_one_empty_window(self):
        table = DatedBiTable(500, lambda i: "2023-06-01")
        table.install(self.portal)
        r = self.export("crm_deal", **self.RANGE)
        self.assertTrue(r.complete)
        self.assertEqual(r.json(), [DatedBiTable.HEADER])
        self.assertEqual(len(self.rest_targets("crm.deal.list")), 1)  # no lowest without a highest
        self.assertEqual(self.connector_windows("crm_deal"), [(self.DAYS, (0, 0))])

    def test_creation_probe_per_method(self):
        # table, probe method, the descending probe's query, the probe's reply
        cases = [
            ("crm_dynamic_items_128", "crm.item.list",
             "?start=-1&order[id]=DESC&entityTypeId=128&filter[>%3DcreatedTime]=2024-01-01"
             "&filter[<createdTime]=2024-02-01", {"result": {"items": [{"id": 900}]}}),
            ("task", "tasks.task.list",
             "?start=-1&order[ID]=DESC&filter[>%3DCREATED_DATE]=2024-01-01&filter[<CREATED_DATE]=2024-02-01",
             {"result": {"tasks": [{"id": "900"}]}}),
            ("crm_deal_stage_history", "crm.stagehistory.list",
             "?start=-1&order[ID]=DESC&entityTypeId=2&filter[>%3DDATE_CREATE]=2024-01-01"
             "&filter[<DATE_CREATE]=2024-02-01", {"result": {"items": [{"ID": 900}]}}),
            ("crm_deal_uf", "crm.deal.list",
             "?start=-1&order[ID]=DESC&filter[>%3DDATE_CREATE]=2024-01-01&filter[<DATE_CREATE]=2024-02-01",
             {"result": [{"ID": "900"}]}),
        ]
        for table, method, query, reply in cases:
            with self.subTest(table=table):
                self.portal.clear()
                self.portal.route(REST_PATH + method + "?", Reply(reply))
                self.route_windows(table)
                r = self.export(table, **self.RANGE)
                self.assertTrue(r.complete)
                ascending = query.replace("]=DESC", "]=ASC", 1)
                self.assertEqual(self.rest_targets(method), [method + query, method + ascending])
                self.assertEqual(self.connector_windows(table), [(self.DAYS, (900, 900))])

    def test_fixed_tops_take_the_date_range_without_probes(self):
        cases = [
            ("user", dict(self.RANGE), [(1, 18000)]),
            ("crm_automated_solution_3", dict(self.RANGE), [(1, 18000)]),
            ("crm_lead_product_row", dict(self.RANGE, since_id="1999000"), [(1999001, 2000000)]),
        ]
        for table, keys, windows in cases:
            with self.subTest(table=table):
                self.portal.clear()
                self.route_windows(table)
                r = self.export(table, **keys)
                self.assertTrue(r.complete)
                self.assertEqual(self.rest_targets(""), [])
                self.assertEqual(self.connector_windows(table), [(self.DAYS, w) for w in windows])

    def test_product_property_values_keep_their_narrow_windows(self):
        table = DatedBiTable(40000, lambda i: "2024-01-15" if i >= 25000 else "2023-01-01",
                             list_method="crm.product.list", table="crm_product_property_value")
        table.install(self.portal)
        self.portal.route(REST_PATH + "crm.product.property.list",
                          Reply({"result": [{"ID": "1"}, {"ID": "2"}, {"ID": "3"}]}))
        self.route_windows("crm_product_property_value")
        r = self.export("crm_product_property_value", **self.RANGE)
        self.assertTrue(r.complete)
        # Windows fetched ahead reach the portal in any order.
        self.assertEqual(sorted(self.connector_windows("crm_product_property_value"), reverse=True),
                         [(self.DAYS, (34001, 40000)), (self.DAYS, (28001, 34000)),
                          (self.DAYS, (25000, 28000))])


class TelephonyRangeTest(IncrementalCase):
    def test_date_windows_are_cut_to_the_range(self):
        self.portal.route(REST_PATH + "voximplant.statistic.get?start=-1&SORT=ID&ORDER=DESC",
                          Reply({"result": [{"ID": "40000"}]}))
        dates = {"18000": "2023-06-30T10:00:00+03:00", "36000": "2024-03-15T09:00:00+03:00"}
        self.portal.route_fn(
            REST_PATH + "voximplant.statistic.get?start=-1&SORT=ID&ORDER=DESC&FILTER",
            lambda r: Reply({"result": [{"CALL_START_DATE": dates[r.target.rsplit("=", 1)[1]]}]}))
        self.portal.route_fn(CONNECTOR_PATH + "telephony_call", lambda r: Reply(
            [["ID"], ["%s..%s" % window_of(r)[0]]]), method="POST")
        cases = [
            (dict(created_from="2023-08-01", created_to="2024-04-01"),
             [("2023-08-01", "2024-03-15"), ("2024-03-16", "2024-03-31")]),
            (dict(created_to="2023-01-01"), [("2001-01-01", "2022-12-31")]),
            (dict(created_from="2023-07-01T00:00:00Z", created_to="2023-07-02"),
             [("2023-07-01", "2023-07-01")]),
        ]
        for keys, windows in cases:
            with self.subTest(keys=keys):
                self.portal.requests.clear()
                r = self.export("telephony_call", **keys)
                self.assertTrue(r.complete)
                self.assertEqual(self.connector_windows("telephony_call"), [(w, None) for w in windows])
                self.assertEqual(r.json(), [["ID"]] + [["%s..%s" % w] for w in windows])


class RefusalTest(IncrementalCase):
    def test_every_refusal_before_any_portal_call(self):
        cases = [
            ("crm_deal", dict(since_id="abc"), MALFORMED + "since_id"),
            ("api_user", dict(since_id="-5"), MALFORMED + "since_id"),
            ("api_user", dict(since_id="9223372036854775807"), MALFORMED + "since_id"),
            ("api_task", dict(created_from="2024-02-30"), MALFORMED + "created_from"),
            ("api_task", dict(created_to="2024-01-01 00:00:00"), MALFORMED + "created_to"),
            ("api_task", dict(modified_from="2024-01-01T10:00"), MALFORMED + "modified_from"),
            ("api_task", dict(modified_to="01.02.2024"), MALFORMED + "modified_to"),
            ("api_crm_status", dict(since_id="5"), not_honoured("since_id", "api_crm_status")),
            ("api_list", dict(since_id="5"), not_honoured("since_id", "api_list")),
            ("api_list_field_3", dict(since_id="5"), not_honoured("since_id", "api_list_field_3")),
            ("api_crm_category_2", dict(since_id="5"), not_honoured("since_id", "api_crm_category_2")),
            ("api_department", dict(created_from="2024-01-01"),
             not_honoured("created_from", "api_department")),
            ("api_catalog", dict(modified_to="2024-01-01"), not_honoured("modified_to", "api_catalog")),
            ("api_list_element_7", dict(modified_from="2024-01-01"),
             not_honoured("modified_from", "api_list_element_7")),
            ("telephony_call", dict(since_id="5"), not_honoured("since_id", "telephony_call")),
            ("user", dict(since_id="5"), not_honoured("since_id", "user")),
            ("crm_deal", dict(modified_from="2024-01-01"), not_honoured("modified_from", "crm_deal")),
            ("crm_deal", dict(created_to="2024-02-01T12:00:00"), whole_days_only("created_to", "crm_deal")),
            ("crm_deal", dict(created_from="2024-01-01T10:00:00"), whole_days_only("created_from", "crm_deal")),
            ("telephony_call", dict(created_from="2024-02-01T00:30:00Z"),
             whole_days_only("created_from", "telephony_call")),
            ("crm_stages", dict(created_from="2024-01-01T10:00:00"), not_honoured("created_from", "crm_stages")),
            ("crm_stages", dict(created_from="2024-01-01"), not_honoured("created_from", "crm_stages")),
            ("crm_dynamic_items_128", dict(modified_to="2024-01-01"),
             not_honoured("modified_to", "crm_dynamic_items_128")),
        ]
        for table, keys, message in cases:
            for fmt in ("json", "csv"):
                with self.subTest(table=table, keys=keys, format=fmt):
                    self.portal.clear()
                    r = self.export(table, format=fmt, **keys)
                    self.assertEqual(r.status, 200)
                    self.assertTrue(r.complete)
                    csv = ("error_query\r\n" + message + "\r\n").encode()
                    expected = envelope(message) if fmt == "json" else csv
                    self.assertEqual(r.body, expected)
                    self.assertEqual(self.portal.requests, [])

    def test_the_intake_checks_and_the_format_come_first(self):
        r = self.svc.get(key=KEY, webhook=self.portal.webhook, table="crm_deal", since_id="x")
        self.assertEqual(r.body, envelope("Не указан обязательный параметр <Адрес сервера Б24>: address"))
        r = self.export("crm_deal", format="xml", since_id="x")
        self.assertEqual(r.body, envelope("Неизвестный формат: xml"))
        r = self.export("api_crm_status", since_id="5", created_from="bad")
        self.assertEqual(r.body, envelope(MALFORMED + "created_from"))
        self.assertEqual(self.portal.requests, [])


class UnchangedWithoutKeysTest(IncrementalCase):
    """A request without the keys (or with empty values, which count as absent) is served byte for byte as
    before: the same portal calls, the same answer."""

    def run_twice(self, table, route, **extra):
        answers = []
        for keys in ({}, dict(since_id="", created_from="", created_to="", modified_from="", modified_to="")):
            self.portal.clear()
            route()
            r = self.export(table, **dict(extra, **keys))
            calls = [(q.target, q.body) for q in self.portal.requests]
            answers.append((r.raw[r.raw.index(b"\r\n\r\n"):], calls))
        return answers

    def test_rest_and_bi_answers(self):
        def route_rest():
            PagedTable(range(1, 75)).install(self.portal)

        def route_bi():
            DatedBiTable(20000, lambda i: "2024-01-15").install(self.portal)

        for table, route, extra in (("api_user", route_rest, {}),
                                    ("api_user", route_rest, dict(diapazon="10:30")),
                                    ("crm_deal", route_bi, {}),
                                    ("crm_deal", route_bi, dict(select="ID"))):
            with self.subTest(table=table, extra=extra):
                plain, empty = self.run_twice(table, route, **extra)
                self.assertEqual(plain, empty)
        # The BI export without keys: its two windows, no dateRange, the last one below 1 as always.
        self.assertEqual([w for _, w in self.connector_windows("crm_deal")], [(2001, 20000), (-15999, 2000)])
        self.assertEqual([d for d, _ in self.connector_windows("crm_deal")], [None, None])


class LogAndMetricsTest(unittest.TestCase):
    """The access log and the metrics name the keys a request used, never their values."""

    def test_names_only(self):
        admin = free_port()
        env = {"BTXGATE_ADMIN_PORT": str(admin)}
        with MockPortal(tls=True) as portal, fu.CapturedService(env=env) as svc:
            portal.route(REST_PATH + "crm.deal.list", Reply({"result": [{"ID": "100"}]}))
            portal.route(CONNECTOR_PATH + "crm_deal", Reply([["ID"]]), method="POST")
            base = dict(address=portal.host, key=KEY, webhook=portal.webhook, table="crm_deal")
            svc.request(query_target(**dict(base, since_id="31337", created_from="2024-01-01",
                                            created_to="2024-02-01")))
            svc.request(query_target(**dict(base, modified_to="2024-12-31")))
            svc.request(query_target(**base))
            deadline = time.monotonic() + 20
            while svc.stdout_text().count("\n") < 3 and time.monotonic() < deadline:
                time.sleep(0.02)
            # A line is written when its request ends: they may come in any order.
            lines = [json.loads(line) for line in svc.stdout_text().splitlines()]
            self.assertEqual(sorted((line["outcome"], line.get("incremental_keys", [])) for line in lines),
                             [("complete", []), ("complete", ["since_id", "created_from", "created_to"]),
                              ("refused", ["modified_to"])])
            text = svc.stdout_text() + svc.stderr_text()
            for value in ("31337", "2024-01-01", "2024-02-01", "2024-12-31"):
                self.assertNotIn(value, text)
            status, _, metrics = admin_get(admin, "/metrics")
            self.assertEqual(status, 200)
            for key, count in (("since_id", 1), ("created_from", 1), ("created_to", 1), ("modified_from", 0),
                               ("modified_to", 1)):
                self.assertIn('btxgate_incremental_key_requests_total{key="%s"} %d\n' % (key, count), metrics)


if __name__ == "__main__":
    unittest.main()
