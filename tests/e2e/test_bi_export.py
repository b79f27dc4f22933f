"""BI export end to end: range probes, identifier and date windows, the connector stream, early ends.

Each test drives the real service over HTTP against a TLS mock portal and checks the exact probe URLs, the
exact connector URLs and request bodies, and the exact response bytes.
"""

import json
import socket
import threading
import time
import unittest

from mock_portal import MockPortal, Reply
from service import Service, query_target

KEY = "bikey"
CONNECTOR_PATH = "/bitrix/tools/biconnector/pbi.php?table="
REST_PATH = "/rest/1/secrettoken/"

FULL_HEAD = '{\n\t\t\t"key":"'
FILTER_HEAD = '\n\t"dimensionsFilters":[\n\t\t[\n\t\t\t{\n\t\t\t\t"fieldName":"'
FILTER_VALUES = '",\n\t\t\t\t"values" : ['
FILTER_TAIL = '],\n\t\t\t\t"type" : "INCLUDE",\n\t\t\t\t"operator" : "BETWEEN"\n\t\t\t}\n\t\t]\n\t]\n\t'
DATE_HEAD = '\n\t\t"dateRange":{\n\t\t\t"startDate":"'
DATE_MIDDLE = '",\n\t\t\t"endDate":"'
DATE_TAIL = '"\n\t\t}\t\t\n\t\t'


def id_body(lo, hi, id_alias="ID", select="", key=KEY):
    """The connector body of one identifier window."""
    return (FULL_HEAD + key + '",' + select + FILTER_HEAD + id_alias + FILTER_VALUES + str(lo) + ","
            + str(hi) + FILTER_TAIL + "}").encode()


def date_body(start, end, select="", key=KEY):
    return (FULL_HEAD + key + '",' + select + DATE_HEAD + start + DATE_MIDDLE + end + DATE_TAIL
            + "}").encode()


def key_only_body(key=KEY):
    return ('{\n\t\t\t\t"key":"' + key + '"}').encode()


def today():
    return time.strftime("%Y-%m-%d", time.localtime())


def envelope(message):
    return ('[["error_query"],["' + message + '"]]').encode()


def window_of(request):
    """The bounds a connector request asks for: (lo, hi) integers, (start, end) dates, or None (key only)."""
    body = json.loads(request.body)
    if "dateRange" in body:
        return body["dateRange"]["startDate"], body["dateRange"]["endDate"]
    if "dimensionsFilters" in body:
        lo, hi = body["dimensionsFilters"][0][0]["values"]
        return lo, hi
    return None


def probe_reply(method, top):
    """A list reply whose first record carries `top` as its identifier, in the method's own record shape."""
    if method == "crm.item.list":
        return {"result": {"items": [{"id": top, "title": "x"}]}}
    if method == "crm.stagehistory.list":
        return {"result": {"items": [{"ID": str(top)}]}}
    if method == "tasks.task.list":
        return {"result": {"tasks": [{"id": str(top), "title": "t"}]}}
    return {"result": [{"ID": str(top), "TITLE": "x"}]}


HEADER = ["ID", "TITLE"]
HEADER_BYTES = b'["ID","TITLE"]'


def row_for(window):
    """A data row that names its window, so the response shows which window each row came from."""
    return [str(window[0]) if window else "all", "Сделка <%s>" % (window[1] if window else "")]


def row_bytes(window):
    lo, hi = (str(window[0]), str(window[1])) if window else ("all", "")
    return ('["%s","Сделка \\u003c%s\\u003e"]' % (lo, hi)).encode()


class BiExportCase(unittest.TestCase):
    """One TLS portal and one service for the whole class; routes are cleared between tests.

    The windows are fetched one after another here, so that the portal sees the connector calls, and hands
    out its replies, in the order the exporter walks the windows; windows fetched ahead give the same
    answers (test_bi_prefetch.py)."""

    service_env = {"BTXGATE_BI_PREFETCH": "0"}

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=True)
        cls.svc = Service(env=cls.service_env)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def export(self, table, **extra):
        return self.svc.get(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table,
                            **extra)

    def connector_requests(self, table):
        return [r for r in self.portal.requests if r.target == CONNECTOR_PATH + table]

    def rest_requests(self):
        return [r for r in self.portal.requests if r.target.startswith(REST_PATH)]

    def route_windows(self, answer):
        """Every connector call is answered by answer(window) (a Reply, or a JSON value)."""
        def fn(request):
            result = answer(window_of(request))
            return result if isinstance(result, Reply) else Reply(result)
        self.portal.route_fn(CONNECTOR_PATH, fn, method="POST")

    def route_rows(self):
        self.route_windows(lambda window: [HEADER, row_for(window)])

    def expected_rows(self, windows):
        return b"[" + b",".join([HEADER_BYTES] + [row_bytes(w) for w in windows]) + b"]"

    def assertAbandoned(self, r):
        """No answer at all: the connection closed before a status line."""
        self.assertIsNone(r.status, r)
        self.assertEqual(r.raw, b"")


class CatalogueTest(BiExportCase):
    """Every BI table: its probe, its connector URL and body, and the stream it answers."""

    TOP = 18000
    # table, probe method (None: fixed top), probe query after the method, window field, body form
    TABLES = [
        ("crm_deal", "crm.deal.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_lead", "crm.lead.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_deal_uf", "crm.deal.list", "?start=-1&order[ID]=DESC", "DEAL_ID", "id"),
        ("crm_lead_uf", "crm.lead.list", "?start=-1&order[ID]=DESC", "LEAD_ID", "id"),
        ("crm_deal_stage_history", "crm.stagehistory.list", "?start=-1&order[ID]=DESC&entityTypeId=2",
         "ID", "id"),
        ("crm_lead_status_history", "crm.stagehistory.list", "?start=-1&order[ID]=DESC&entityTypeId=1",
         "ID", "id"),
        ("crm_company", "crm.company.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_contact", "crm.contact.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_company_uf", "crm.company.list", "?start=-1&order[ID]=DESC", "COMPANY_ID", "id"),
        ("crm_contact_uf", "crm.contact.list", "?start=-1&order[ID]=DESC", "CONTACT_ID", "id"),
        ("crm_activity", "crm.activity.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_lead_product_row", None, None, "ID", "rows"),
        ("crm_deal_product_row", None, None, "ID", "rows"),
        ("crm_smart_proc", None, None, "ID", "id"),
        ("crm_stages", None, None, "ID", "key"),
        ("crm_entity_relation", None, None, "ID", "key"),
        ("crm_automated_solution", None, None, "ID", "key"),
        ("user", None, None, "ID", "id"),
        ("task_stages", None, None, "ID", "id"),
        ("socialnetwork_group", None, None, "ID", "id"),
        ("crm_dynamic_items_128", "crm.item.list", "?start=-1&order[id]=DESC&entityTypeId=128", "ID", "id"),
        ("task", "tasks.task.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_product", "crm.product.list", "?start=-1&order[ID]=DESC", "ID", "id"),
        ("crm_product_property", None, None, "ID", "id"),
        ("crm_product_property_value", "crm.product.list", "?start=-1&order[ID]=DESC", "PRODUCT_ID",
         "property"),
        ("task_uf", "tasks.task.list", "?start=-1&order[ID]=DESC", "TASK_ID", "id"),
        ("telephony_call", "voximplant.statistic.get", "?start=-1&SORT=ID&ORDER=DESC", "ID", "date"),
        # A numbered automated solution is not a key-only table: the connector gets the whole name.
        ("crm_automated_solution_3", None, None, "ID", "id"),
    ]

    @classmethod
    def route_table(cls, portal, method, form):
        """The portal for one of TABLES: each connector call answers the header and a row naming its window,
        the probe `method` (if any) answers top TOP (100 for a date probe), and the product property list
        answers three properties."""
        portal.route_fn(CONNECTOR_PATH, lambda request: Reply([HEADER, row_for(window_of(request))]),
                        method="POST")
        if method is not None:
            top = 100 if form == "date" else cls.TOP
            portal.route(REST_PATH + method + "?", Reply(probe_reply(method, top)))
        portal.route(REST_PATH + "crm.product.property.list",
                     Reply({"result": [{"ID": "1"}, {"ID": "2"}, {"ID": "3"}]}))

    def test_every_table(self):
        for table, method, query, field, form in self.TABLES:
            with self.subTest(table=table):
                self.portal.clear()
                self.route_table(self.portal, method, form)
                before = today()
                r = self.export(table)
                after = today()
                self.assertEqual(r.status, 200)
                self.assertTrue(r.complete)

                rest = [q.target for q in self.rest_requests()]
                expected_rest = [] if method is None else [REST_PATH + method + query]
                if form == "property":
                    expected_rest.append(REST_PATH + "crm.product.property.list")
                self.assertEqual(rest, expected_rest)

                calls = self.connector_requests(table)
                self.assertEqual(len(calls), len(self.portal.requests) - len(rest))
                for call in calls:
                    self.assertEqual(call.method, "POST")
                bodies = [c.body for c in calls]
                if form == "id":
                    self.assertEqual(bodies, [id_body(1, 18000, field)])
                    windows = [(1, 18000)]
                elif form == "rows":
                    self.assertEqual(len(bodies), 112)
                    self.assertEqual(bodies[0], id_body(1982001, 2000000, field))
                    self.assertEqual(bodies[-1], id_body(-15999, 2000, field))
                    windows = [window_of(c) for c in calls]
                elif form == "property":
                    windows = [(12001, 18000), (6001, 12000), (1, 6000)]
                    self.assertEqual(bodies, [id_body(lo, hi, field) for lo, hi in windows])
                elif form == "key":
                    self.assertEqual(bodies, [key_only_body()])
                    windows = [None]
                else:
                    self.assertEqual(len(bodies), 1)
                    self.assertIn(bodies[0], [date_body("2001-01-01", day) for day in (before, after)])
                    windows = [window_of(calls[0])]
                self.assertEqual(r.body, self.expected_rows(windows))


class IdentifierWindowsTest(BiExportCase):

    def test_fixed_list_asks_no_rest_and_sends_the_select_body(self):
        self.route_rows()
        r = self.export("user", select="ID,TITLE")
        self.assertEqual(self.rest_requests(), [])
        self.assertEqual([c.body for c in self.connector_requests("user")],
                         [id_body(1, 18000, select='"fields": [{"name":"ID"},{"name":"TITLE"}],')])
        self.assertEqual(r.body, self.expected_rows([(1, 18000)]))

    def test_select_names_are_escaped_inside_the_body(self):
        self.route_rows()
        self.export("crm_smart_proc", select='a"b,c\\d,Имя,,<x>')
        self.assertEqual([c.body for c in self.connector_requests("crm_smart_proc")],
                         [id_body(1, 18000, select='"fields": [{"name":"a\\"b"},{"name":"c\\\\d"},'
                                                   '{"name":"Имя"},{"name":""},{"name":"<x>"}],')])

    def test_rows_marker_runs_one_hundred_twelve_windows_from_the_top_down(self):
        self.route_rows()
        r = self.export("crm_deal_product_row")
        windows = [window_of(c) for c in self.connector_requests("crm_deal_product_row")]
        expected = [(2000000 - 18000 * i - 17999, 2000000 - 18000 * i) for i in range(112)]
        self.assertEqual(windows, expected)
        self.assertEqual(windows[0], (1982001, 2000000))
        self.assertEqual(windows[-1], (-15999, 2000))
        self.assertTrue(r.chunked)
        self.assertTrue(r.complete)
        self.assertEqual(r.body, self.expected_rows(expected))

    def test_probe_answer_sets_the_windows(self):
        # probe reply, windows
        cases = [
            ({"result": []}, [(1, 18000)]),
            ({"result": [{"TITLE": "no id"}]}, [(1, 18000)]),
            ({"result": [{"ID": "20000"}, {"ID": "19999"}]}, [(2001, 20000), (-15999, 2000)]),
            ({"result": [{"TITLE": "x"}, {"ID": "36000"}]}, [(18001, 36000), (1, 18000)]),
            ({"result": [{"ID": "1"}]}, [(-17998, 1)]),
            ({"result": [{"ID": "+00017"}]}, [(-17982, 17)]),
            ({"result": [{"ID": 20000.9}]}, [(2001, 20000)] + [(-15999, 2000)]),
            ({"result": [{"id": "20000"}]}, [(2001, 20000), (-15999, 2000)]),
            ({"result": [{"ID": "0"}]}, [(1, 18000)]),
            ({"result": [{"ID": "-5"}]}, []),
        ]
        for reply, windows in cases:
            with self.subTest(reply=reply):
                self.portal.clear()
                self.route_rows()
                self.portal.route(REST_PATH + "crm.deal.list", Reply(reply))
                r = self.export("crm_deal")
                self.assertEqual([window_of(c) for c in self.connector_requests("crm_deal")], windows)
                self.assertEqual(r.body, self.expected_rows(windows) if windows else b"[]")

    def test_task_identifiers_in_camel_case_are_found(self):
        self.route_rows()
        self.portal.route(REST_PATH + "tasks.task.list",
                          Reply({"result": {"tasks": [{"title": "t", "id": "40000"}]}}))
        self.export("task_uf")
        self.assertEqual([c.body for c in self.connector_requests("task_uf")],
                         [id_body(22001, 40000, "TASK_ID"), id_body(4001, 22000, "TASK_ID"),
                          id_body(-13999, 4000, "TASK_ID")])

    def test_dynamic_items_identifiers_as_numbers_or_texts(self):
        for top, windows in [(20000.7, [(2001, 20000), (-15999, 2000)]), ("18000", [(1, 18000)]),
                             (-7.5, [])]:
            with self.subTest(top=top):
                self.portal.clear()
                self.route_rows()
                self.portal.route(REST_PATH + "crm.item.list", Reply({"result": {"items": [{"id": top}]}}))
                r = self.export("crm_dynamic_items_7")
                self.assertEqual([q.target for q in self.rest_requests()],
                                 [REST_PATH + "crm.item.list?start=-1&order[id]=DESC&entityTypeId=7"])
                self.assertEqual([window_of(c) for c in self.connector_requests("crm_dynamic_items_7")],
                                 windows)
                self.assertEqual(r.body, self.expected_rows(windows) if windows else b"[]")

    def test_identifier_number_beyond_the_64_bit_range_saturates(self):
        self.portal.route(REST_PATH + "crm.item.list", Reply({"result": {"items": [{"id": 1e30}]}}))
        self.portal.route(CONNECTOR_PATH, Reply([HEADER, ["1", "a"]]), Reply({"error": "STOP"}),
                          method="POST")
        r = self.export("crm_dynamic_items_7")
        self.assertEqual([window_of(c) for c in self.connector_requests("crm_dynamic_items_7")],
                         [(9223372036854757808, 9223372036854775807),
                          (9223372036854739808, 9223372036854757807)])
        self.assertEqual(r.body, b'[["ID","TITLE"],["1","a"]' + envelope("STOP"))

    def test_product_property_count_narrows_the_windows(self):
        # property count, top, windows
        cases = [
            (3, 20000, [(14001, 20000), (8001, 14000), (2001, 8000), (-3999, 2000)]),
            (7, 5000, [(2430, 5000), (-141, 2429)]),
            # No properties: the width stays 18000.
            (0, 20000, [(2001, 20000), (-15999, 2000)]),
            # More properties than identifiers in a window: one identifier per window.
            (18001, 3, [(3, 3), (2, 2), (1, 1)]),
        ]
        for count, top, windows in cases:
            with self.subTest(count=count):
                self.portal.clear()
                self.route_rows()
                self.portal.route(REST_PATH + "crm.product.list", Reply(probe_reply("crm.product.list", top)))
                self.portal.route(REST_PATH + "crm.product.property.list",
                                  Reply({"result": [{"ID": str(i)} for i in range(count)]}))
                r = self.export("crm_product_property_value")
                self.assertEqual([q.target for q in self.rest_requests()],
                                 [REST_PATH + "crm.product.list?start=-1&order[ID]=DESC",
                                  REST_PATH + "crm.product.property.list"])
                self.assertEqual([c.body for c in self.connector_requests("crm_product_property_value")],
                                 [id_body(lo, hi, "PRODUCT_ID") for lo, hi in windows])
                self.assertEqual(r.body, self.expected_rows(windows))


class StreamTest(BiExportCase):
    """How the window replies become one response."""

    def export_windows(self, replies, table="crm_deal", top=54000):
        """Exports `table` with one reply per window, top window first."""
        self.portal.route(REST_PATH + "crm.deal.list", Reply(probe_reply("crm.deal.list", top)))
        if replies:
            self.portal.route(CONNECTOR_PATH, *replies, method="POST")
        return self.export(table)

    def test_window_replies_join_into_one_stream(self):
        h = ["ID", "TITLE"]
        cases = [
            # window replies (top window first), response body
            ([[h, ["1", "a"], ["2", "b"]], [h, ["3", "c"]], [h]],
             b'[["ID","TITLE"],["1","a"],["2","b"],["3","c"]]'),
            ([[], [h, ["3", "c"]], [["OTHER"], ["4", "d"]]],
             b'[["ID","TITLE"],["3","c"],["4","d"]]'),
            ([None, [h], [h, ["5", "e"]]], b'[["ID","TITLE"],["5","e"]]'),
            ([[], None, []], b"[]"),
            ([[h], [h], [h]], b'[["ID","TITLE"]]'),
            # The header row is whatever element 0 is, even a plain value.
            ([["head", 1, None], [], ["x", 2]], b'["head",1,null,2]'),
        ]
        for replies, body in cases:
            with self.subTest(replies=replies):
                self.portal.clear()
                r = self.export_windows([Reply(json.dumps(x)) for x in replies])
                self.assertEqual(len(self.connector_requests("crm_deal")), 3)
                self.assertEqual(r.body, body)
                self.assertTrue(r.complete)

    def test_elements_are_reencoded_by_the_cell_encoding(self):
        reply = ('[ ["ID", "NAME", "SUM", "DATA"] ,\n'
                 '  ["1", "Иван\\t<b>&\\u2028", 1.50, {"b": 1, "a": [1E2, 0.0000001, -0, true]}],'
                 '  [1e21, null, "\\ud800", 9007199254740993] ]')
        r = self.export_windows([Reply(reply), Reply("[]")], top=20000)
        self.assertEqual(r.body, '[["ID","NAME","SUM","DATA"],'
                                 '["1","Иван\\t\\u003cb\\u003e\\u0026\\u2028",1.5,'
                                 '{"a":[100,1e-7,-0,true],"b":1}],'
                                 '[1e+21,null,"\ufffd",9007199254740992]]'.encode())

    def test_numbers_of_many_digits_keep_their_value(self):
        reply = ('[["ID","A","B"],'
                 '["1",0.84342001596306979660,-0.20956209314470413480E246],'
                 '["2",0.24621276122723390850,12345678901234567890123e-3]]')
        r = self.export_windows([Reply(reply), Reply("[]")], top=20000)
        self.assertEqual(r.body, b'[["ID","A","B"],["1",0.8434200159630698,-2.0956209314470414e+245],'
                                 b'["2",0.2462127612272339,12345678901234567000]]')

    def test_portal_error_in_window_two_follows_the_rows_without_a_bracket(self):
        cases = [
            (Reply({"error": "ERROR_KEY", "error_description": "Неверный ключ"}, status=403), "ERROR_KEY"),
            (Reply('{"error":"E<1>","error_description":"D"}'), "E<1>"),
            (Reply('["error", 1]'), "Ошибка 403"),
            (Reply('{"error":"cut'), "Ошибка 403"),
            (Reply('{"error":0}'), "0"),
            (Reply('{"error_description":"D"}'), ""),
        ]
        for reply, message in cases:
            with self.subTest(message=message):
                self.portal.clear()
                r = self.export_windows([Reply([HEADER, ["1", "a"]]), reply, Reply([HEADER, ["9", "z"]])])
                self.assertEqual(r.body, b'[["ID","TITLE"],["1","a"]' + envelope(message))
                self.assertEqual(len(self.connector_requests("crm_deal")), 2)
                self.assertTrue(r.complete)

    def test_portal_error_in_the_first_window_is_the_whole_answer(self):
        r = self.export_windows([Reply({"error": "E", "error_description": "D"})])
        self.assertEqual(r.body, envelope("E"))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    def test_identifier_window_that_does_not_decode_ends_the_export(self):
        deep = "[" * 1100 + "]" * 1100
        cases = [
            ("call closed", Reply(close_before_headers=True)),
            ("body cut", Reply(b'[["ID"],["1"]]' * 10, drop_after=5)),
            ("not json", Reply("<html>Bad gateway</html>", status=502)),
            ("object", Reply('{"result":[]}')),
            ("empty", Reply(b"")),
            ("too deep", Reply(deep)),
            ("blank before error", Reply('{ "error":"E","error_description":"D"}')),
        ]
        for name, reply in cases:
            with self.subTest(name):
                self.portal.clear()
                # Keyed by window, so that a client that repeats a call on a fresh connection gets the
                # same failure again.
                self.route_windows(lambda window, reply=reply: {
                    (36001, 54000): Reply([HEADER, ["1", "a"]]), (18001, 36000): reply}.get(
                        window, Reply([HEADER, ["9", "z"]])))
                r = self.export_windows([])
                self.assertEqual(r.body, b'[["ID","TITLE"],["1","a"]')
                self.assertTrue(r.complete)
                self.assertEqual({window_of(c) for c in self.connector_requests("crm_deal")},
                                 {(36001, 54000), (18001, 36000)})

    def test_failed_first_window_leaves_an_empty_body(self):
        r = self.export_windows([Reply("nonsense")])
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"")
        self.assertTrue(r.complete)


def big_window(first, count, text_every=0):
    """A window reply of `count` rows numbered from `first` (about 45 bytes each), and those rows as the
    service writes them, each after its ",". Every `text_every`-th row's title holds "],[" (where rows
    usually meet), inside its text."""
    reply = [b'[["ID","TITLE","SUM"]']
    rows = []
    for i in range(first, first + count):
        title = "a],[b" if text_every and i % text_every == 0 else r'Deal <%d> «ü» \"q\"' % i
        reply.append((',["%d","%s",%d.50]' % (i, title, i)).encode())
        rows.append((',["%d","%s",%d.5]' % (i, title.replace("<", "\\u003c").replace(">", "\\u003e"), i))
                    .encode())
    return b"".join(reply) + b"]", b"".join(rows)


WIDE_HEADER = b'["ID","TITLE","SUM"]'


class LargeWindowTest(BiExportCase):
    """Windows of megabytes, which the service decodes and encodes while they arrive and holds encoded until
    the reply has ended: the answer is what the whole replies give, and a window that fails near its end
    gives none of its rows."""

    ROWS = 60000

    def setUp(self):
        super().setUp()
        self.portal.route(REST_PATH + "crm.deal.list", Reply(probe_reply("crm.deal.list", 36000)))

    def test_windows_give_what_the_whole_replies_give(self):
        top, top_rows = big_window(1, self.ROWS)
        low, low_rows = big_window(self.ROWS + 1, self.ROWS, text_every=997)
        cases = [
            ("plain", Reply(top), Reply(low)),
            ("gzip and chunked", Reply(top, gzip=True), Reply(low, chunked=True)),
        ]
        for name, top_reply, low_reply in cases:
            with self.subTest(name):
                self.portal.clear()
                self.setUp()
                self.route_windows(lambda window: top_reply if window[1] == 36000 else low_reply)
                r = self.export("crm_deal")
                self.assertTrue(r.complete)
                self.assertEqual(r.body, b"[" + WIDE_HEADER + top_rows + low_rows + b"]")

    def test_identifier_window_failing_near_its_end_gives_none_of_its_rows(self):
        top, top_rows = big_window(1, self.ROWS)
        low, _ = big_window(self.ROWS + 1, self.ROWS)
        cases = [
            ("malformed", Reply(low[:-200] + b"x" + low[-200:])),
            ("cut", Reply(low, drop_after=len(low) - 200)),
            ("not closed", Reply(low[:-1])),
        ]
        for name, low_reply in cases:
            with self.subTest(name):
                self.portal.clear()
                self.setUp()
                self.route_windows(lambda window: Reply(top) if window[1] == 36000 else low_reply)
                r = self.export("crm_deal")
                self.assertTrue(r.complete)
                self.assertEqual(r.body, b"[" + WIDE_HEADER + top_rows)

    def test_date_window_failing_near_its_end_is_skipped(self):
        big, _ = big_window(1, self.ROWS)
        self.portal.route(TelephonyTest.PROBE, Reply({"result": [{"ID": "20000", "CALL_START_DATE": "x"}]}))
        self.portal.route(TelephonyTest.PROBE + "&FILTER[<ID]=",
                          Reply({"result": [{"ID": "17999", "CALL_START_DATE": "2023-06-01"}]}))
        self.route_windows(lambda window: Reply(big[:-100] + b"]" + big[-100:]) if window[0] == "2001-01-01"
                           else [HEADER, row_for(window)])
        r = self.export("telephony_call")
        self.assertEqual(r.body, self.expected_rows([("2023-06-02", today())]))

    def test_only_the_reply_after_a_redirect_is_read(self):
        top, top_rows = big_window(1, self.ROWS)
        self.portal.route("/moved/pbi", Reply(top), method="POST")
        self.route_windows(lambda window: Reply(b'[["X"],["from the redirect"]]', status=307,
                                                redirect="/moved/pbi") if window[1] == 36000 else [])
        r = self.export("crm_deal")
        self.assertEqual(r.body, b"[" + WIDE_HEADER + top_rows + b"]")

    def test_csv_records_of_large_windows(self):
        top, _ = big_window(1, self.ROWS)
        self.route_windows(lambda window: Reply(top, chunked=True) if window[1] == 36000 else [])
        r = self.export("crm_deal", format="csv")
        expected = b"ID,TITLE,SUM\r\n" + b"".join(
            ('%d,"Deal <%d> «ü» ""q""",%d.5\r\n' % (i, i, i)).encode() for i in range(1, self.ROWS + 1))
        self.assertTrue(r.complete)
        self.assertEqual(r.body, expected)


class ProbeTest(BiExportCase):
    """Portal errors and unexpected shapes in the probes."""

    def test_portal_error_in_a_probe_is_relayed_and_nothing_is_fetched(self):
        cases = [
            ("crm_deal", "crm.deal.list",
             Reply({"error": "QUERY_LIMIT_EXCEEDED", "error_description": "Too many requests"}, status=503),
             "QUERY_LIMIT_EXCEEDED (Too many requests)"),
            ("crm_deal", "crm.deal.list", Reply('{"error":"E","error_description":"a\\"b"}'), 'E (a\\"b)'),
            ("crm_deal", "crm.deal.list", Reply('["error"]'), "Ошибка 403"),
            ("crm_deal", "crm.deal.list", Reply('{"error":"E"}'), "E ()"),
            ("crm_product_property_value", "crm.product.property.list",
             Reply({"error": "ACCESS_DENIED", "error_description": "Нет доступа"}),
             "ACCESS_DENIED (Нет доступа)"),
        ]
        for table, method, reply, message in cases:
            with self.subTest(method=method, message=message):
                self.portal.clear()
                self.route_rows()
                self.portal.route(REST_PATH + "crm.product.list", Reply(probe_reply("crm.product.list", 5)))
                self.portal.route(REST_PATH + method, reply)
                r = self.export(table)
                self.assertEqual(r.body, envelope(message))
                self.assertEqual(self.connector_requests(table), [])

    def test_unexpected_probe_replies_abandon_the_request(self):
        cases = [
            ("crm_deal", "crm.deal.list", Reply('{"result":[{"ID":"12a"}]}')),
            ("crm_deal", "crm.deal.list", Reply('{"result":[{"ID":"99999999999999999999"}]}')),
            ("crm_deal", "crm.deal.list", Reply('{"result":[{"ID":null}]}')),
            ("crm_deal", "crm.deal.list", Reply('{"result":[null]}')),
            ("crm_deal", "crm.deal.list", Reply('{"result":{"items":[]}}')),
            ("crm_deal", "crm.deal.list", Reply("not json")),
            ("task", "tasks.task.list", Reply('{"result":[{"ID":"5"}]}')),
            ("crm_product_property_value", "crm.product.property.list", Reply('{"result":{}}')),
            # A probe call that fails before anything was written is answered as an unreachable portal.
            ("crm_deal", "crm.deal.list", Reply(close_before_headers=True)),
        ]
        for table, method, reply in cases:
            with self.subTest(table=table, reply=reply.body, closed=reply.close_before_headers):
                self.portal.clear()
                self.route_rows()
                self.portal.route(REST_PATH + "crm.product.list", Reply(probe_reply("crm.product.list", 5)))
                self.portal.route(REST_PATH + method, reply)
                r = self.export(table)
                if reply.close_before_headers:
                    self.assertEqual(r.body, envelope("Портал недоступен: соединение прервано"))
                else:
                    self.assertAbandoned(r)
                self.assertEqual(self.connector_requests(table), [])
        log = self.svc.stderr_text()
        self.assertNotIn(KEY, log)
        self.assertNotIn("secrettoken", log)
        self.assertTrue(self.svc.alive())


class TelephonyTest(BiExportCase):
    """Date windows cut at the call dates found every 18000 identifiers."""

    PROBE = REST_PATH + "voximplant.statistic.get?start=-1&SORT=ID&ORDER=DESC"

    def export_telephony(self, top, dates, window_reply=None):
        """`dates` maps a probe bound to the probe's reply (a date text, or a JSON value)."""
        self.portal.route(self.PROBE, Reply({"result": [{"ID": str(top), "CALL_START_DATE": "x"}]}))

        def probe(request):
            bound = int(request.target.rsplit("=", 1)[1])
            answer = dates[bound]
            if isinstance(answer, str):
                answer = {"result": [{"ID": str(bound - 1), "CALL_START_DATE": answer}]}
            return Reply(answer)
        self.portal.route_fn(self.PROBE + "&FILTER[<ID]=", probe)
        self.route_windows(window_reply or (lambda window: [HEADER, row_for(window)]))
        before = today()
        r = self.export("telephony_call")
        after = today()
        return r, before, after

    def probe_targets(self):
        return [q.target for q in self.rest_requests()]

    def test_probes_every_18000_identifiers_and_cuts_at_their_dates(self):
        r, before, after = self.export_telephony(
            40000, {18000: "2023-06-01T10:00:00+03:00", 36000: "2023-12-31T23:59:59+03:00"})
        self.assertEqual(self.probe_targets(), [
            self.PROBE, self.PROBE + "&FILTER[<ID]=18000", self.PROBE + "&FILTER[<ID]=36000"])
        calls = self.connector_requests("telephony_call")
        end = window_of(calls[-1])[1]
        self.assertIn(end, (before, after))
        windows = [("2001-01-01", "2023-06-01"), ("2023-06-02", "2023-12-31"), ("2024-01-01", end)]
        self.assertEqual([c.body for c in calls], [date_body(s, e) for s, e in windows])
        self.assertEqual(r.body, self.expected_rows(windows))

    def test_no_probe_below_18000(self):
        for top in (17999, 1):
            with self.subTest(top=top):
                self.portal.clear()
                r, before, after = self.export_telephony(top, {})
                self.assertEqual(self.probe_targets(), [self.PROBE])
                calls = self.connector_requests("telephony_call")
                self.assertEqual(len(calls), 1)
                self.assertIn(calls[0].body, [date_body("2001-01-01", day) for day in (before, after)])
                self.assertEqual(r.body, self.expected_rows([window_of(calls[0])]))

    def test_no_calls_at_all_is_one_window(self):
        # The top falls back to 18000 and the one probe finds no call: no cut.
        self.portal.route(self.PROBE, Reply({"result": []}))
        self.portal.route(self.PROBE + "&FILTER[<ID]=", Reply({"result": []}))
        self.route_rows()
        r = self.export("telephony_call")
        self.assertEqual(self.probe_targets(), [self.PROBE, self.PROBE + "&FILTER[<ID]=18000"])
        calls = self.connector_requests("telephony_call")
        self.assertEqual(len(calls), 1)
        self.assertEqual(window_of(calls[0])[0], "2001-01-01")
        self.assertEqual(r.body, self.expected_rows([window_of(calls[0])]))

    def test_probe_answers_without_a_date_add_no_cut(self):
        r, _, _ = self.export_telephony(18000 * 5, {
            18000: "2022-02-02 08:00:00",
            36000: {"result": []},                       # no call below the bound: "0"
            54000: "2022-13-01T00:00:00",                # not a date
            72000: "2022-03",                            # too short
            90000: "2022-04-04",
        })
        calls = self.connector_requests("telephony_call")
        end = window_of(calls[-1])[1]
        windows = [("2001-01-01", "2022-02-02"), ("2022-02-03", "2022-04-04"), ("2022-04-05", end)]
        self.assertEqual([window_of(c) for c in calls], windows)
        self.assertEqual(r.body, self.expected_rows(windows))

    def test_same_day_probes_still_request_the_inverted_window(self):
        self.export_telephony(36000, {18000: "2024-02-29T01:00:00", 36000: "2024-02-29T02:00:00"})
        windows = [window_of(c) for c in self.connector_requests("telephony_call")]
        self.assertEqual(windows[:2], [("2001-01-01", "2024-02-29"), ("2024-03-01", "2024-02-29")])
        self.assertEqual(windows[2][0], "2024-03-01")

    def test_a_date_window_that_does_not_decode_is_skipped(self):
        def answer(window):
            if window[0] == "2023-06-02":
                return Reply("garbage")
            return [HEADER, row_for(window)]
        r, _, _ = self.export_telephony(
            18000 * 3, {18000: "2023-06-01", 36000: "2023-07-01", 54000: "2023-08-01"}, answer)
        windows = [window_of(call) for call in self.connector_requests("telephony_call")]
        self.assertEqual(windows[:3], [("2001-01-01", "2023-06-01"), ("2023-06-02", "2023-07-01"),
                                       ("2023-07-02", "2023-08-01")])
        self.assertEqual(len(windows), 4)
        self.assertEqual(r.body, self.expected_rows([windows[0], windows[2], windows[3]]))

    def test_a_date_window_whose_call_fails_cuts_the_answer(self):
        # No answer at all is not an empty window: the calls of its days would be missing from an answer
        # that looks whole. The rows before it are sent, the answer is left unclosed.
        for name, failing in [("closed", Reply(close_before_headers=True)),
                              ("cut", Reply(b'[["ID"],["1"]]' * 10, drop_after=5))]:
            with self.subTest(name):
                self.portal.clear()

                def answer(window, failing=failing):
                    return failing if window[0] == "2023-06-02" else [HEADER, row_for(window)]
                r, _, _ = self.export_telephony(
                    18000 * 3, {18000: "2023-06-01", 36000: "2023-07-01", 54000: "2023-08-01"}, answer)
                first = ("2001-01-01", "2023-06-01")
                self.assertEqual(r.body, b"[" + HEADER_BYTES + b"," + row_bytes(first))
                self.assertTrue(r.complete)

    def test_portal_error_in_a_date_window_ends_the_export(self):
        def answer(window):
            if window[0] == "2023-06-02":
                return Reply({"error": "E", "error_description": "D"})
            return [HEADER, row_for(window)]
        r, _, _ = self.export_telephony(36000, {18000: "2023-06-01", 36000: "2023-07-01"}, answer)
        self.assertEqual(len(self.connector_requests("telephony_call")), 2)
        self.assertEqual(r.body, b"[" + HEADER_BYTES + b"," + row_bytes(("2001-01-01", "2023-06-01"))
                         + envelope("E"))

    def test_date_probe_shapes_that_abandon(self):
        for reply in ({"error": "E", "error_description": "D"}, {"result": [{"CALL_START_DATE": 5}]},
                      {"result": {}}):
            with self.subTest(reply=reply):
                self.portal.clear()
                self.portal.route(self.PROBE, Reply({"result": [{"ID": "18000"}]}))
                self.portal.route(self.PROBE + "&FILTER[<ID]=", Reply(reply))
                self.route_rows()
                r = self.export("telephony_call")
                self.assertAbandoned(r)
                self.assertEqual(self.connector_requests("telephony_call"), [])


class DateProbePauseTest(BiExportCase):
    service_env = dict(BiExportCase.service_env, BTXGATE_DATE_PROBE_PAUSE_MS="200")

    def test_each_date_probe_is_followed_by_a_pause(self):
        self.portal.route(TelephonyTest.PROBE, Reply({"result": [{"ID": "54000"}]}))
        self.portal.route(TelephonyTest.PROBE + "&FILTER[<ID]=",
                          Reply({"result": [{"CALL_START_DATE": "2020-01-01"}]}))
        self.route_rows()
        started = time.monotonic()
        r = self.export("telephony_call")
        self.assertGreaterEqual(time.monotonic() - started, 0.6)
        self.assertEqual(len(self.rest_requests()), 4)
        self.assertTrue(r.complete)


class ClientGoneTest(BiExportCase):
    """A client that leaves stops its export before the next portal call."""

    def leave_after(self, table, seconds):
        conn = self.svc.connect()
        conn.send_raw(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % query_target(
            address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table)).encode())
        time.sleep(seconds)
        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()

    def settled_count(self, count):
        """Waits until count() stops growing, and returns it."""
        last = count()
        while True:
            time.sleep(1.0)
            now = count()
            if now == last:
                return now
            last = now

    def test_windows_stop(self):
        self.route_windows(lambda window: Reply([HEADER, row_for(window)], delay=0.1))
        self.leave_after("crm_lead_product_row", 0.5)
        calls = self.settled_count(lambda: len(self.connector_requests("crm_lead_product_row")))
        self.assertGreaterEqual(calls, 1)
        self.assertLess(calls, 30)

    def test_date_probes_stop(self):
        self.portal.route(TelephonyTest.PROBE, Reply({"result": [{"ID": str(18000 * 200)}]}))
        self.portal.route(TelephonyTest.PROBE + "&FILTER[<ID]=",
                          Reply({"result": [{"CALL_START_DATE": "2020-01-01"}]}, delay=0.1))
        self.route_rows()
        self.leave_after("telephony_call", 0.5)
        probes = self.settled_count(lambda: len(self.rest_requests()))
        self.assertLess(probes, 60)
        self.assertEqual(self.connector_requests("telephony_call"), [])

    def test_leaving_during_the_identifier_probe_fetches_nothing(self):
        self.portal.route(REST_PATH + "crm.deal.list",
                          Reply(probe_reply("crm.deal.list", 18000 * 50), delay=1.0))
        self.route_rows()
        self.leave_after("crm_deal", 0.3)
        time.sleep(2.0)
        self.assertEqual(len(self.rest_requests()), 1)
        self.assertEqual(self.connector_requests("crm_deal"), [])


if __name__ == "__main__":
    unittest.main()
