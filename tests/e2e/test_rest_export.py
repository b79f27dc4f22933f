"""REST tables end to end: the real service against the mock portal, URLs and bytes compared exactly."""

import json
import socket
import threading
import time
import unittest

import faults_util as fu
from mock_portal import MockPortal, Reply
import service
from service import Service, build_request, query_target

PREFIX = "/rest/1/secrettoken/"
PAGED = "?start=-1&order[{id}]=ASC&filter[>{id}]={low}&filter[<{id}]={high}"
KEY = "bi-key-never-logged"


def paged_query(low="0", high="100000000", id_alias="ID"):
    return PAGED.format(id=id_alias, low=low, high=high)


def id_page(first, count, **extra):
    """A list reply with `count` records whose ID runs from `first`."""
    return {"result": [dict({"ID": str(first + i)}, **extra) for i in range(count)]}


def page_by_lower_bound(pages, id_alias="ID"):
    """A route function answering each paged list call by its lower bound: pages maps bound -> reply."""
    marker = "filter[>%s]=" % id_alias

    def answer(request):
        low = request.target.split(marker, 1)[1].split("&", 1)[0]
        return pages[low] if isinstance(pages[low], Reply) else Reply(pages[low])
    return answer


def rows_after_header(body):
    """The data rows of a complete body, as decoded JSON."""
    return json.loads(body)[1:]


class RestExportBase(unittest.TestCase):
    env = None

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal()
        cls.svc = Service(env=cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def export(self, table, **extra):
        return self.svc.get(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table,
                            **extra)

    def targets(self):
        return [r.target for r in self.portal.requests]


# One row per REST table: routes (substring -> reply), the expected portal targets in order, the body.
CATALOGUE_CASES = [
    ("api_user",
     {"user.fields": {"result": {"NAME": {}, "ID": {}}},
      "user.get": {"result": [{"ID": "1", "NAME": "Анна", "EXTRA": 1}]}},
     ["user.fields", "user.get" + paged_query()],
     '[["ID","NAME"],["1","Анна"]]'),
    ("api_department",
     {"department.fields": {"result": {"ID": {}, "NAME": {}, "PARENT": {}}},
      "department.get": {"result": [{"ID": "1", "NAME": "HQ"}, {"ID": "2", "NAME": "R&D", "PARENT": "1"}]}},
     ["department.fields", "department.get" + paged_query()],
     '[["ID","NAME","PARENT"],["1","HQ",null],["2","R\\u0026D","1"]]'),
    ("api_crm_status",
     {"crm.status.fields": {"result": {"STATUS_ID": {}, "ID": {}}},
      "crm.status.list": {"result": [{"ID": "3", "STATUS_ID": "NEW"}]}},
     ["crm.status.fields", "crm.status.list?start=-1&"],
     '[["ID","STATUS_ID"],["3","NEW"]]'),
    ("api_task",
     {"tasks.task.getFields": {"result": {"fields": {"TITLE": {}, "ID": {}, "RESPONSIBLE_ID": {},
                                                      "UF_CRM_TASK": {}}}},
      "tasks.task.list": {"result": {"tasks": [{"id": "7", "title": "T", "responsibleId": "5",
                                                 "ufCrmTask": ["D_1"], "tags": {"1": "x"}}]}}},
     ["tasks.task.getFields",
      "tasks.task.list" + paged_query() + "&select[]=*&select[]=UF_*&select[]=TAGS"],
     '[["id","responsibleId","title","ufCrmTask","tags"],["7","5","T",["D_1"],{"1":"x"}]]'),
    ("api_crm_product",
     {"crm.product.fields": {"result": {"PRICE": {}, "ID": {}}},
      "crm.product.list": {"result": [{"ID": "4", "PRICE": 1.50}]}},
     ["crm.product.fields", "crm.product.list" + paged_query()],
     '[["ID","PRICE"],["4",1.5]]'),
    ("api_crm_productsection",
     {"crm.productsection.fields": {"result": {"ID": {}, "NAME": {}}},
      "crm.productsection.list": {"result": [{"ID": "9", "NAME": "a\tb"}]}},
     ["crm.productsection.fields", "crm.productsection.list" + paged_query()],
     '[["ID","NAME"],["9","a\\tb"]]'),
    ("api_catalog",
     {"catalog.catalog.getFields": {"result": {"catalog": {"name": {}, "id": {}}}},
      "catalog.catalog.list": {"result": {"catalogs": [{"id": 2, "name": "Main"}]}}},
     ["catalog.catalog.getFields", "catalog.catalog.list" + paged_query()],
     '[["id","name"],[2,"Main"]]'),
    ("api_crm_invoice",
     {"crm.invoice.fields": {"result": {"ID": {}, "UF_X": {}}},
      "crm.invoice.list": {"result": [{"ID": "1", "UF_X": None}]}},
     ["crm.invoice.fields", "crm.invoice.list" + paged_query() + "&select[]=*&select[]=UF_*"],
     '[["ID","UF_X"],["1",null]]'),
    ("api_crm_quote",
     {"crm.quote.fields": {"result": {"TITLE": {}, "ID": {}}},
      "crm.quote.list": {"result": [{"ID": "1", "TITLE": "A<B"}, {"ID": "2"}]}},
     ["crm.quote.fields", "crm.quote.list" + paged_query() + "&select[]=*&select[]=UF_*"],
     '[["ID","TITLE"],["1","A\\u003cB"],["2",null]]'),
    ("api_list",
     {"lists.get": {"result": [{"ID": "3", "NAME": "Tools", "ACTIVE": "Y", "CODE": "t"}]}},
     ["lists.get?IBLOCK_TYPE_ID=lists&"],
     '[["ID","NAME","ACTIVE"],["3","Tools","Y"]]'),
    ("api_list_element_7",
     {"lists.field.get?": {"result": {"NAME": {}, "PROPERTY_105": {}, "PROPERTY_106": {},
                                      "PROPERTY_107": {}}},
      "lists.element.get": {"result": [{"ID": "11", "NAME": "n", "PROPERTY_105": {"501": "one"},
                                        "PROPERTY_106": {"9": "b", "3": "a"}, "PROPERTY_107": {}}]}},
     ["lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7",
      "lists.element.get" + paged_query() + "&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7"],
     '[["ID","IBLOCK_ID","IBLOCK_SECTION_ID","CREATED_BY","BP_PUBLISHED","CODE","ACTIVE_FROM_X",'
     '"ACTIVE_FROM","ACTIVE_TO","MODIFIED_BY","NAME","PROPERTY_105","PROPERTY_106","PROPERTY_107"],'
     '["11",null,null,null,null,null,null,null,null,null,"n","one",["b","a"],null]]'),
    ("api_list_field_12",
     {"lists.field.get?start": {"result": {"NAME": {"FIELD_ID": "NAME", "TYPE": "S", "MULTIPLE": "N"}}}},
     ["lists.field.get?start=-1&IBLOCK_TYPE_ID=lists&IBLOCK_ID=12&"],
     '[["FIELD_ID","NAME","TYPE","MULTIPLE"],["NAME",null,"S","N"]]'),
    ("api_crm_category_2",
     {"crm.category.fields": {"result": {"fields": {"name": {}, "id": {}}}},
      "crm.category.list": {"result": {"categories": [{"id": 0, "name": "General"}]}}},
     ["crm.category.fields?&entityTypeId=2", "crm.category.list?start=-1&entityTypeId=2&"],
     '[["id","name"],[0,"General"]]'),
    ("api_crm_item_128",
     {"crm.item.fields": {"result": {"fields": {"title": {}, "id": {}}}},
      "crm.item.list": {"result": {"items": [{"id": 57, "title": "x"}]}}},
     ["crm.item.fields?&entityTypeId=128",
      "crm.item.list" + paged_query(id_alias="id") + "&entityTypeId=128"],
     '[["id","title"],[57,"x"]]'),
]


class CatalogueTablesTest(RestExportBase):
    def test_every_rest_table_end_to_end(self):
        for table, routes, targets, body in CATALOGUE_CASES:
            with self.subTest(table=table):
                self.portal.clear()
                for substring, reply in routes.items():
                    self.portal.route(substring, Reply(reply))
                r = self.export(table)
                self.assertEqual(r.status, 200)
                self.assertEqual(self.targets(), [PREFIX + t for t in targets])
                self.assertEqual(r.body, body.encode("utf-8"))
                self.assertEqual(r.header("Content-Length"), str(len(r.body)))

    def test_select_replaces_the_default_selection_and_narrows_columns(self):
        self.portal.route("crm.quote.fields", Reply({"result": {"ID": {}, "TITLE": {}, "UF_X": {}}}))
        self.portal.route("crm.quote.list", Reply({"result": [{"ID": "1", "TITLE": "t", "UF_X": "u"}]}))
        r = self.export("api_crm_quote", select="TITLE,ID")
        self.assertEqual(self.targets()[1],
                         PREFIX + "crm.quote.list" + paged_query() + "&select[]=TITLE&select[]=ID")
        self.assertEqual(r.body, b'[["ID","TITLE"],["1","t"]]')

    def test_task_select_is_compared_in_camel_case(self):
        fields = {"result": {"fields": {"ID": {}, "RESPONSIBLE_ID": {}}}}
        self.portal.route("tasks.task.getFields", Reply(fields))
        tasks = {"result": {"tasks": [{"id": "1", "responsibleId": "2"}]}}
        self.portal.route("tasks.task.list", Reply(tasks))
        r = self.export("api_task", select="RESPONSIBLE_ID")
        self.assertEqual(self.targets()[1],
                         PREFIX + "tasks.task.list" + paged_query() + "&select[]=RESPONSIBLE_ID")
        self.assertEqual(r.body, b'[["responsibleId"],["2"]]')

    def test_header_cells_are_escaped_minimally(self):
        fields = {"result": {'a"b': {}, "c\\d": {}, "<&>": {}, "Имя": {}}}
        self.portal.route("crm.quote.fields", Reply(fields))
        self.portal.route("crm.quote.list", Reply({"result": []}))
        r = self.export("api_crm_quote")
        self.assertEqual(r.body, '[["<&>","a\\"b","c\\\\d","Имя"]]'.encode("utf-8"))
        self.assertEqual(json.loads(r.body), [["<&>", 'a"b', "c\\d", "Имя"]])


class PagingTest(RestExportBase):
    def test_three_pages(self):
        name = "n" * 20
        self.portal.route_fn("user.get", page_by_lower_bound(
            {"0": id_page(1, 50, NAME=name), "50": id_page(51, 50, NAME=name),
             "100": id_page(101, 3, NAME=name)}))
        self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
        r = self.export("api_user")
        self.assertEqual(self.targets()[1:], [PREFIX + "user.get" + paged_query(low)
                                              for low in ("0", "50", "100")])
        self.assertTrue(r.chunked and r.complete)  # more than the 2048 bytes the server holds back
        expected = '[["ID","NAME"]' + "".join(',["%d","%s"]' % (i, name) for i in range(1, 104)) + "]"
        self.assertEqual(r.body, expected.encode())

    def test_numbers_of_many_digits_keep_their_value(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
        self.portal.route("user.get", Reply(b'{"result":[{"ID":"1","NAME":[0.84342001596306979660,'
                                            b'-0.20956209314470413480E246,0.24621276122723390850]}]}'))
        r = self.export("api_user")
        self.assertEqual(r.body, b'[["ID","NAME"],["1",[0.8434200159630698,-2.0956209314470414e+245,'
                                 b'0.2462127612272339]]]')

    def test_a_full_last_page_takes_one_more_request(self):
        for count, requests in ((50, 2), (49, 1)):
            with self.subTest(records=count):
                self.portal.clear()
                self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
                self.portal.route_fn("user.get", page_by_lower_bound(
                    {"0": id_page(1, count), str(count): {"result": []}}))
                r = self.export("api_user")
                self.assertEqual(len(self.portal.requests_for("user.get")), requests)
                self.assertEqual(len(rows_after_header(r.body)), count)

    def test_range_bounds_both_ends(self):
        self.portal.route("crm.product.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("crm.product.list", Reply({"result": [{"ID": "150"}]}))
        r = self.export("api_crm_product", diapazon="100:200")
        self.assertEqual(self.targets()[1], PREFIX + "crm.product.list" + paged_query("100", "200"))
        self.assertEqual(r.body, b'[["ID"],["150"]]')

    def test_item_ids_are_numbers_and_move_the_bound(self):
        items = {"result": {"items": [{"id": i + 0.5 if i == 50 else i} for i in range(1, 51)]}}
        self.portal.route("crm.item.fields", Reply({"result": {"fields": {"id": {}}}}))
        self.portal.route_fn("crm.item.list", page_by_lower_bound(
            {"0": items, "51": {"result": {"items": []}}}, id_alias="id"))
        r = self.export("api_crm_item_31")
        self.assertEqual(self.targets()[2],
                         PREFIX + "crm.item.list" + paged_query("51", id_alias="id") + "&entityTypeId=31")
        self.assertEqual(rows_after_header(r.body)[-1], [50.5])

    def test_rate_limited_call_is_repeated_unchanged(self):
        limited = Reply({"error": "QUERY_LIMIT_EXCEEDED", "error_description": "Too many requests"})
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("user.get", limited, limited, Reply(id_page(1, 2)))
        r = self.export("api_user")
        self.assertEqual(self.targets()[1:], [PREFIX + "user.get" + paged_query()] * 3)
        self.assertEqual(r.body, b'[["ID"],["1"],["2"]]')

    def test_single_request_forms_are_repeated_after_a_rate_limit_too(self):
        limited = Reply({"error": "QUERY_LIMIT_EXCEEDED", "error_description": ""})
        self.portal.route("crm.status.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("crm.status.list", limited, Reply(id_page(1, 60)))
        r = self.export("api_crm_status")
        self.assertEqual(self.targets()[1:], [PREFIX + "crm.status.list?start=-1&"] * 2)
        self.assertEqual(len(rows_after_header(r.body)), 60)


class EarlyStopTest(RestExportBase):
    def page_one_then(self, second):
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route_fn("user.get", page_by_lower_bound({"0": id_page(1, 50), "50": second}))
        return self.export("api_user")

    def test_portal_error_on_page_two_follows_the_rows(self):
        denied = {"error": "ACCESS_DENIED", "error_description": "Нет доступа"}
        r = self.page_one_then(Reply(denied, status=403))
        rows = "".join(',["%d"]' % i for i in range(1, 51))
        expected = '[["ID"]' + rows + '[["error_query"],["ACCESS_DENIED (Нет доступа)"]]'
        self.assertEqual(r.body, expected.encode("utf-8"))
        self.assertTrue(r.complete)

    def test_reply_that_does_not_decode_ends_silently(self):
        for reply in (Reply(b'{"result":[{"ID":'), Reply(b"<html>busy</html>", status=502)):
            with self.subTest(reply=reply.body):
                self.portal.clear()
                r = self.page_one_then(reply)
                rows = "".join(',["%d"]' % i for i in range(1, 51))
                self.assertEqual(r.body, ('[["ID"]' + rows).encode())
                self.assertTrue(r.complete)
                self.assertEqual(len(self.portal.requests_for("user.get")), 2)

    def test_fields_error_is_the_whole_answer(self):
        limited = {"error": "QUERY_LIMIT_EXCEEDED", "error_description": "x"}
        self.portal.route("crm.quote.fields", Reply(limited))
        r = self.export("api_crm_quote")
        self.assertEqual(r.body, b'[["error_query"],["QUERY_LIMIT_EXCEEDED (x)"]]')
        self.assertEqual(self.targets(), [PREFIX + "crm.quote.fields"])

    def test_full_page_without_identifiers_stops_with_a_message(self):
        self.portal.route("crm.quote.fields", Reply({"result": {"ID": {}, "TITLE": {}}}))
        self.portal.route("crm.quote.list", Reply({"result": [{"TITLE": "t"}] * 50}))
        r = self.export("api_crm_quote", select="TITLE")
        rows = ',["t"]' * 50
        message = "Выгрузка остановлена: записи не содержат поле ID"
        expected = '[["TITLE"]' + rows + '[["error_query"],["%s"]]' % message
        self.assertEqual(r.body, expected.encode("utf-8"))
        self.assertEqual(len(self.portal.requests_for("crm.quote.list")), 1)


class AbandonTest(RestExportBase):
    def stderr_lines(self):
        return [line for line in self.svc.stderr_text().splitlines() if line.strip()]

    def test_reply_of_another_shape_abandons_the_request(self):
        cases = [
            # (what, list replies, cut after the status line?)
            ("before anything was sent", [Reply({"total": 1})], False),
            ("after the first 2048 bytes",
             [Reply(id_page(1, 50, NAME="x" * 40)), Reply({"result": {}})], True),
        ]
        for what, replies, cut in cases:
            with self.subTest(what):
                self.portal.clear()
                before = fu.when_quiet(lambda: len(self.stderr_lines()))
                self.portal.route("crm.quote.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
                self.portal.route("crm.quote.list", *replies)
                r = self.export("api_crm_quote")
                self.assertTrue(r.closed)
                if cut:
                    self.assertEqual(r.status, 200)
                    self.assertTrue(r.chunked)
                    self.assertFalse(r.complete)
                    # The first page's rows were all sent before the second call was made.
                    self.assertTrue(r.body.startswith(b'[["ID","NAME"],["1",'))
                    self.assertEqual(r.body.count(b'"' + b"x" * 40 + b'"'), 50)
                else:
                    self.assertIsNone(r.status)
                    self.assertEqual(r.raw, b"")
                time.sleep(0.2)
                lines = self.stderr_lines()[before:]
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("api_crm_quote", lines[0])
                self.assertIn("list reply without result", lines[0])
                for secret in (KEY, "secrettoken", self.portal.host):
                    self.assertNotIn(secret, lines[0])
                # The service goes on serving.
                self.portal.clear()
                self.portal.route("crm.quote.fields", Reply({"result": {"ID": {}}}))
                self.portal.route("crm.quote.list", Reply({"result": []}))
                self.assertEqual(self.export("api_crm_quote").body, b'[["ID"]]')


class ClientGoneTest(RestExportBase):
    def test_no_more_portal_calls_once_the_client_left(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        pages = {str(50 * n): Reply(id_page(50 * n + 1, 50), delay=0.5) for n in range(100)}
        self.portal.route_fn("user.get", page_by_lower_bound(pages))
        sock = socket.create_connection(("127.0.0.1", self.svc.port))
        target = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                              table="api_user")
        sock.sendall(build_request(target))
        deadline = time.monotonic() + 10
        while not self.portal.requests_for("user.get") and time.monotonic() < deadline:
            time.sleep(0.01)
        sock.close()
        seen_at_close = len(self.portal.requests_for("user.get"))
        time.sleep(3.0)
        # Without the check the export would go on at a page every half second.
        self.assertLessEqual(len(self.portal.requests_for("user.get")), seen_at_close + 1)
        self.assertTrue(self.svc.alive())


class DefaultPausesTest(RestExportBase):
    env = {"BTXGATE_PAGE_PAUSE_MS": None, "BTXGATE_RATE_LIMIT_PAUSE_MS": "300"}

    def test_pauses_last_at_least_their_length(self):
        arrivals = []
        lock = threading.Lock()
        limited = Reply({"error": "QUERY_LIMIT_EXCEEDED", "error_description": ""})
        replies = [limited, Reply(id_page(1, 50)), Reply({"result": []})]

        def answer(request):
            with lock:
                arrivals.append(time.monotonic())
                return replies[len(arrivals) - 1]
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route_fn("user.get", answer)
        started = time.monotonic()
        r = self.export("api_user")
        elapsed = time.monotonic() - started
        self.assertEqual(len(rows_after_header(r.body)), 50)
        self.assertEqual(len(arrivals), 3)
        self.assertGreaterEqual(arrivals[1] - arrivals[0], 0.3)  # the rate-limit wait
        self.assertGreaterEqual(arrivals[2] - arrivals[1], 0.5)  # the page pause
        self.assertGreaterEqual(elapsed, 0.3 + 0.5 + 0.5)        # the last reply is followed by a pause too


class LargeReplyTest(RestExportBase):
    """A portal that answers one list call with ~10 MB of small numbers: the rows come out byte for byte,
    and reading the reply costs the service no more than about four times its size."""

    def test_ten_megabytes_of_small_numbers(self):
        for records in (10, 1):
            with self.subTest(records=records):
                self.portal.clear()
                count = 5_000_000 // records
                page = {"result": [{"ID": str(i + 1), "UF": [(i + k) % 10 for k in range(count)], "X": "x"}
                                   for i in range(records)]}
                reply = json.dumps(page, separators=(",", ":")).encode()
                self.portal.route("user.fields", Reply({"result": {"ID": {}, "UF": {}}}))
                self.portal.route("user.get", Reply(reply))
                with Service() as svc:
                    before = fu.peak_rss_kib(svc.proc.pid)
                    r = svc.get(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                                table="api_user")
                    growth = (fu.peak_rss_kib(svc.proc.pid) - before) * 1024
                expected = json.dumps([["ID", "UF"]] + [[rec["ID"], rec["UF"]] for rec in page["result"]],
                                      separators=(",", ":")).encode()
                self.assertTrue(r.complete)
                self.assertEqual(r.body, expected)
                if not service.sanitized():
                    self.assertLess(growth, 4 * len(reply))


if __name__ == "__main__":
    unittest.main()
