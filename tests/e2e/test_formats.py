"""Answer formats end to end: CSV and TSV tables and their download names, gzip on the wire, CORS for
browser pages.

Every text table is read back with Python's csv module and compared with the JSON answer of the same export,
cell by cell, under the rules for a cell's text; gzip answers are decompressed (Python's gzip and curl
--compressed) and compared with the identity bytes of the same request.
"""

import csv
import gzip
import io
import json
import shutil
import subprocess
import unittest
import zlib

import faults_util as fu
from mock_portal import MockPortal, Reply
from service import Service, query_target
import test_bi_export as bi
import test_rest_export as rest

KEY = "bikey"
CSV_TYPE = "text/csv; charset=utf-8"
TSV_TYPE = "text/tab-separated-values; charset=utf-8"
FORMATS = ("csv", "tsv")


# ---- The JSON answer as cell texts -----------------------------------------------------------------------

class Number(str):
    """A number as the JSON answer wrote it."""


def _escaped(text):
    """A text in the cell encoding's escaping, quotes included."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif code < 0x20 or ch in "<>&" or code in (0x2028, 0x2029):
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def cell_encoding(value):
    """The compact JSON the service writes for a decoded value (members were already sorted)."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, Number):
        return str(value)
    if isinstance(value, str):
        return _escaped(value)
    if isinstance(value, list):
        return "[" + ",".join(cell_encoding(v) for v in value) + "]"
    return "{" + ",".join(_escaped(k) + ":" + cell_encoding(v) for k, v in value.items()) + "}"


def cell_text(value, dialect):
    """What a text table holds for one JSON cell."""
    if value is None:
        text = ""
    elif value is True or value is False or isinstance(value, (Number, list, dict)):
        text = cell_encoding(value)
    else:
        text = value
    if dialect == "tsv":
        text = text.replace("\t", " ").replace("\r", " ").replace("\n", " ")
    return text


def json_table(body):
    """The rows of a JSON answer, numbers kept as written."""
    return json.loads(body, parse_float=Number, parse_int=Number,
                      object_pairs_hook=lambda pairs: dict(pairs))


def expected_records(json_body, dialect):
    rows = json_table(json_body)
    return [[cell_text(c, dialect) for c in (row if isinstance(row, list) else [row])] for row in rows]


def read_table(body, dialect):
    """The records of a text answer as Python's csv module reads them."""
    text = body.decode("utf-8")
    if dialect == "csv":
        return list(csv.reader(io.StringIO(text, newline="")))
    return list(csv.reader(io.StringIO(text, newline=""), delimiter="\t", quoting=csv.QUOTE_NONE,
                           lineterminator="\n"))


def envelope_bytes(message, dialect):
    end = "\r\n" if dialect == "csv" else "\n"
    return ("error_query" + end + message + end).encode("utf-8")


class FormatsCase(unittest.TestCase):
    service_env = None
    tls = False

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=cls.tls)
        cls.svc = Service(env=cls.service_env)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def export(self, table, headers=None, **extra):
        query = dict(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table)
        query.update(extra)
        return self.svc.request(query_target(**query), headers=headers)

    def assertSameTable(self, table_body, json_body, dialect):
        self.assertEqual(read_table(table_body, dialect), expected_records(json_body, dialect))
        end = b"\r\n" if dialect == "csv" else b"\n"
        self.assertTrue(table_body == b"" or table_body.endswith(end), table_body[-20:])

    def assertLogged(self, text, wait=10.0):
        """The service's standard error shows `text` (log lines are written by a thread of their own)."""
        fu.wait_until(lambda: text in self.svc.stderr_text(), wait)
        self.assertIn(text, self.svc.stderr_text())

    def assertAbandoned(self, r):
        """A failed transfer: no answer at all, or a chunked body without its last chunk."""
        self.assertFalse(r.complete, r)
        self.assertTrue(r.closed, r)


# ---- REST and BI tables in every format ------------------------------------------------------------------

class RestTablesTest(FormatsCase):
    def test_every_rest_table_in_csv_and_tsv_matches_its_json_answer(self):
        for table, routes, _, body in rest.CATALOGUE_CASES:
            for dialect in FORMATS:
                with self.subTest(table=table, format=dialect):
                    self.portal.clear()
                    for substring, reply in routes.items():
                        self.portal.route(substring, Reply(reply))
                    answer = self.export(table, format=dialect)
                    self.assertEqual(answer.status, 200)
                    self.assertTrue(answer.complete)
                    self.assertEqual(answer.header("Content-Type"),
                                     CSV_TYPE if dialect == "csv" else TSV_TYPE)
                    self.assertSameTable(answer.body, body.encode(), dialect)

    def test_json_format_and_no_format_give_the_same_bytes(self):
        table, routes, _, body = rest.CATALOGUE_CASES[1]
        for extra in ({}, {"format": "json"}, {"format": ""}):
            with self.subTest(extra=extra):
                self.portal.clear()
                for substring, reply in routes.items():
                    self.portal.route(substring, Reply(reply))
                r = self.export(table, **extra)
                self.assertEqual(r.body, body.encode())
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    def test_paged_export_longer_than_what_is_held_streams_every_row(self):
        pages = {"0": rest.id_page(1, 50, NAME="a,b" * 10), "50": rest.id_page(51, 50, NAME='q"x\n' * 10),
                 "100": rest.id_page(101, 3, NAME=" edge\t ")}
        for dialect in FORMATS:
            with self.subTest(format=dialect):
                self.portal.clear()
                self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
                self.portal.route_fn("user.get", rest.page_by_lower_bound(pages))
                as_json = self.export("api_user")
                self.portal.requests.clear()
                answer = self.export("api_user", format=dialect)
                self.assertTrue(answer.chunked and answer.complete)
                self.assertSameTable(answer.body, as_json.body, dialect)
                self.assertEqual(len(read_table(answer.body, dialect)), 104)


class BiTablesTest(FormatsCase):
    tls = True

    def test_every_bi_table_in_csv_and_tsv_matches_its_json_answer(self):
        for table, method, _, _, form in bi.CatalogueTest.TABLES:
            for dialect in FORMATS:
                with self.subTest(table=table, format=dialect):
                    self.portal.clear()
                    bi.CatalogueTest.route_table(self.portal, method, form)
                    as_json = self.export(table)
                    answer = self.export(table, format=dialect)
                    self.assertEqual(answer.status, 200)
                    self.assertTrue(answer.complete)
                    self.assertSameTable(answer.body, as_json.body, dialect)

    # A connector reply as the portal sends it, and the exact records of each format.
    CELL_CASES = [
        ("plain texts and numbers", b'[["A","B"],["x",1.50]]', "A,B\r\nx,1.5\r\n", "A\tB\nx\t1.5\n"),
        ("separators and quotes", b'[["A"],["a,b"],["q\\"x"],["tab\\there"]]',
         'A\r\n"a,b"\r\n"q""x"\r\ntab\there\r\n', 'A\na,b\nq"x\ntab here\n'),
        ("line breaks", b'[["A"],["l1\\nl2"],["c\\r"]]', 'A\r\n"l1\nl2"\r\n"c\r"\r\n', "A\nl1 l2\nc \n"),
        ("blanks at the ends", b'[["A","B"],[" x","y "]]', 'A,B\r\n" x","y "\r\n', "A\tB\n x\ty \n"),
        ("null, booleans and big numbers", b'[["A","B","C","D"],[null,true,false,1e21]]',
         "A,B,C,D\r\n,true,false,1e+21\r\n", "A\tB\tC\tD\n\ttrue\tfalse\t1e+21\n"),
        ("nested values as compact JSON", b'[["A","B"],[{"b":1,"a":"<"},[1,"x"]]]',
         'A,B\r\n"{""a"":""\\u003c"",""b"":1}","[1,""x""]"\r\n',
         'A\tB\n{"a":"\\u003c","b":1}\t[1,"x"]\n'),
        ("escapes and invalid UTF-8", b'[["A"],["\\u0416\\u003c"],["a\xffb"]]',
         "A\r\nЖ<\r\na\ufffdb\r\n", "A\nЖ<\na\ufffdb\n"),
        ("an element that is not an array", b'[["A"],"solo",7]', "A\r\nsolo\r\n7\r\n", "A\nsolo\n7\n"),
        ("an empty header row", b'[[],[]]', "\r\n\r\n", "\n\n"),
    ]

    def test_cells_of_a_connector_reply(self):
        for what, reply, as_csv, as_tsv in self.CELL_CASES:
            for dialect, expected in (("csv", as_csv), ("tsv", as_tsv)):
                with self.subTest(what=what, format=dialect):
                    self.portal.clear()
                    self.portal.route(bi.CONNECTOR_PATH, Reply(reply), method="POST")
                    answer = self.export("crm_stages", format=dialect)
                    self.assertEqual(answer.body, expected.encode("utf-8"))
                    if b"\xff" not in reply:
                        as_json = self.export("crm_stages")
                        self.assertSameTable(answer.body, as_json.body, dialect)

    def test_a_table_with_no_rows_at_all_is_an_empty_answer(self):
        for reply in (b"[]", b"null"):
            for dialect in FORMATS:
                with self.subTest(reply=reply, format=dialect):
                    self.portal.clear()
                    self.portal.route(bi.CONNECTOR_PATH, Reply(reply), method="POST")
                    answer = self.export("crm_stages", format=dialect)
                    self.assertTrue(answer.complete)
                    self.assertEqual(answer.body, b"")
                    self.assertEqual(answer.header("Content-Length"), "0")

    def test_header_without_rows_is_the_header_record(self):
        self.portal.route(bi.CONNECTOR_PATH, Reply([bi.HEADER]), method="POST")
        self.assertEqual(self.export("crm_stages", format="csv").body, b"ID,TITLE\r\n")
        self.assertEqual(self.export("crm_stages", format="tsv").body, b"ID\tTITLE\n")

    def test_bi_error_after_rows_abandons_and_before_rows_answers(self):
        def windows(rows):
            def answer(request):
                lo = bi.window_of(request)[0]
                if lo == 1:
                    return Reply({"error": "BI_ERR"})
                return Reply([bi.HEADER] + [bi.row_for((lo, i)) for i in range(rows)])
            return answer

        # A first window of 100 rows outgrows the 2048 bytes held: they were sent when the error comes.
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.portal.route_fn(bi.CONNECTOR_PATH, windows(100), method="POST")
        for dialect in FORMATS:
            with self.subTest(format=dialect):
                self.assertAbandoned(self.export("crm_deal", format=dialect))
        # 40 rows are still held: they are taken back and the envelope is the whole answer.
        self.portal.clear()
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.portal.route_fn(bi.CONNECTOR_PATH, windows(40), method="POST")
        for dialect in FORMATS:
            with self.subTest("rows still held", format=dialect):
                r = self.export("crm_deal", format=dialect)
                self.assertTrue(r.complete, r)
                self.assertEqual(r.body, envelope_bytes("BI_ERR", dialect))
        # The same error in the first window: the envelope is the answer.
        self.portal.clear()
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.portal.route(bi.CONNECTOR_PATH, Reply({"error": "BI_ERR"}), method="POST")
        for dialect in FORMATS:
            with self.subTest("first window", format=dialect):
                self.assertEqual(self.export("crm_deal", format=dialect).body,
                                 envelope_bytes("BI_ERR", dialect))


# ---- Refusals, the envelope, early stops and abandons -------------------------------------------------

class EnvelopeTest(FormatsCase):
    MISSING_ADDRESS = "Не указан обязательный параметр <Адрес сервера Б24>: address"
    MISSING_KEY = "Не указан обязательный параметр <Секретный ключ>: key"

    def test_refusals(self):
        target = query_target
        cases = [
            # query, expected body
            ("csv without address", target(format="csv"), envelope_bytes(self.MISSING_ADDRESS, "csv")),
            ("tsv without key", target(address="h", format="tsv"), envelope_bytes(self.MISSING_KEY, "tsv")),
            ("unknown format comes after the other checks",
             target(format="xml"), ('[["error_query"],["%s"]]' % self.MISSING_ADDRESS).encode()),
            ("unknown format", target(address="h", key="k", webhook="https://h/", table="crm_deal",
                                      format="xml"),
             '[["error_query"],["Неизвестный формат: xml"]]'.encode()),
            ("unknown format is escaped as envelope messages are",
             target(address="h", key="k", webhook="https://h/", table="crm_deal", format='C"SV\\'),
             '[["error_query"],["Неизвестный формат: C\\"SV\\\\"]]'.encode()),
            ("format names are case-sensitive",
             target(address="h", key="k", webhook="https://h/", table="crm_deal", format="CSV"),
             '[["error_query"],["Неизвестный формат: CSV"]]'.encode()),
            ("no such table, in csv",
             target(address="h", key="k", webhook="https://h/", table="nope", format="csv"),
             envelope_bytes("Не найден метод nope", "csv")),
            ("a message with a comma is quoted",
             target(address="h", key="k", webhook="https://h/", table="a,b", format="csv"),
             'error_query\r\n"Не найден метод a,b"\r\n'.encode()),
        ]
        for what, query, body in cases:
            with self.subTest(what):
                r = self.svc.request(query)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)
        self.assertEqual(self.portal.requests, [])

    def test_portal_error_before_any_row_is_the_whole_answer(self):
        error = Reply({"error": "E", "error_description": "D"})
        cases = [
            ("REST fields call", {"user.fields": error}, "api_user", "E (D)"),
            ("REST first page, after the header row", {"user.fields": Reply({"result": {"ID": {}}}),
                                                      "user.get": error}, "api_user", "E (D)"),
            ("BI probe", {"crm.deal.list": error}, "crm_deal", "E (D)"),
        ]
        for what, routes, table, message in cases:
            for dialect in FORMATS:
                with self.subTest(what, format=dialect):
                    self.portal.clear()
                    for substring, reply in routes.items():
                        self.portal.route(substring, reply)
                    r = self.export(table, format=dialect)
                    self.assertTrue(r.complete)
                    self.assertEqual(r.body, envelope_bytes(message, dialect))

    def test_error_or_stop_after_rows_abandons_the_answer(self):
        fields = Reply({"result": {"ID": {}, "NAME": {}}})
        error = Reply({"error": "E", "error_description": "D"})
        long_name = "n" * 60
        cases = [
            # what, first page, second page reply, the reason the log names
            ("portal error, long body", rest.id_page(1, 50, NAME=long_name), error,
             "an error message came after rows"),
            ("reply that does not decode", rest.id_page(1, 50, NAME=long_name), Reply(b"not json"),
             "the export stopped before the end of the table"),
        ]
        for what, first_page, second, reason in cases:
            for dialect in FORMATS:
                with self.subTest(what, format=dialect):
                    self.portal.clear()
                    self.portal.route("user.fields", fields)
                    self.portal.route_fn("user.get", rest.page_by_lower_bound({"0": first_page,
                                                                               "50": second}))
                    r = self.export("api_user", format=dialect)
                    self.assertAbandoned(r)
                    if r.status is not None:
                        self.assertEqual(r.status, 200)
                        self.assertTrue(r.chunked)
                        self.assertNotIn(b"error_query", r.body)
                    self.assertLogged("%s table: %s" % (dialect, reason))

    def test_error_after_rows_still_held_is_the_whole_answer(self):
        # 50 short rows stay within the 2048 bytes held: nothing was sent when the error comes, so the
        # envelope is the whole answer, as before any row (plain and gzip).
        self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
        self.portal.route_fn("user.get", rest.page_by_lower_bound(
            {"0": rest.id_page(1, 50), "50": Reply({"error": "E", "error_description": "D"})}))
        for dialect in FORMATS:
            for headers in (None, {"Accept-Encoding": "gzip"}):
                with self.subTest(format=dialect, headers=headers):
                    r = self.export("api_user", headers=headers, format=dialect)
                    self.assertTrue(r.complete, r)
                    self.assertFalse(r.chunked)
                    self.assertEqual(r.header("Content-Length"), str(len(r.body)))
                    self.assertEqual(r.header("Content-Type"), CSV_TYPE if dialect == "csv" else TSV_TYPE)
                    body = gzip.decompress(r.body) if headers else r.body
                    self.assertEqual(body, envelope_bytes("E (D)", dialect))


class DownloadNameTest(FormatsCase):
    """CSV and TSV answers are downloads named after the table; JSON answers are not."""

    def test_text_answers_name_the_table_as_their_file(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("user.get", Reply({"result": [{"ID": "1"}]}))
        cases = [
            # what, query, expected Content-Disposition
            ("csv export", dict(table="api_user", format="csv"), 'attachment; filename="api_user.csv"'),
            ("tsv export", dict(table="api_user", format="tsv"), 'attachment; filename="api_user.tsv"'),
            ("json export", dict(table="api_user"), None),
            ("refusal in csv, other characters dropped", dict(table='../crm.deal "x"\r\n;', format="csv"),
             'attachment; filename="crmdealx.csv"'),
            ("a name that keeps nothing", dict(table="сделки", format="tsv"),
             'attachment; filename="table.tsv"'),
            ("unknown format: json", dict(table="api_user", format="xml"), None),
        ]
        for what, extra, disposition in cases:
            with self.subTest(what):
                r = self.export(extra.pop("table"), **extra)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header_values("Content-Disposition"), [disposition] if disposition else [])
        # No table at all: the refusal is still a download, under a neutral name.
        r = self.svc.request(query_target(address="h", key="k", webhook="https://h/", format="csv"))
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="table.csv"')


# ---- gzip -------------------------------------------------------------------------------------------

class GzipTest(FormatsCase):
    def route_pages(self, pages=3):
        bounds = {str(50 * i): rest.id_page(50 * i + 1, 50 if i + 1 < pages else 7, NAME="Имя <%d>" % i)
                  for i in range(pages)}
        self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
        self.portal.route_fn("user.get", rest.page_by_lower_bound(bounds))

    def test_gzip_answers_decompress_to_the_identity_bytes(self):
        cases = [
            # what, table routes, table, extra query
            ("short envelope", lambda: None, "nope", {}),
            ("short table", lambda: self.route_pages(1), "api_user", {}),
            ("long table", lambda: self.route_pages(3), "api_user", {}),
            ("long csv table", lambda: self.route_pages(3), "api_user", {"format": "csv"}),
        ]
        for what, route, table, extra in cases:
            with self.subTest(what):
                self.portal.clear()
                route()
                identity = self.export(table, **extra)
                squeezed = self.export(table, headers={"Accept-Encoding": "gzip"}, **extra)
                self.assertTrue(squeezed.complete)
                self.assertEqual(squeezed.header("Content-Encoding"), "gzip")
                self.assertEqual(squeezed.header("Vary"), "Accept-Encoding")
                self.assertEqual(squeezed.header("Content-Type"), identity.header("Content-Type"))
                self.assertEqual(gzip.decompress(squeezed.body), identity.body)
                if identity.chunked:
                    self.assertTrue(squeezed.chunked)
                    self.assertLess(len(squeezed.body), len(identity.body))
                else:
                    self.assertEqual(squeezed.header("Content-Length"), str(len(squeezed.body)))

    def test_http10_and_head_requests(self):
        self.route_pages(3)
        query = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table="api_user")
        identity = self.svc.request(query, http10=True)
        squeezed = self.svc.request(query, headers={"Accept-Encoding": "gzip"}, http10=True)
        self.assertEqual(squeezed.header("Content-Encoding"), "gzip")
        self.assertIsNone(squeezed.header("Transfer-Encoding"))
        self.assertTrue(squeezed.closed)
        self.assertEqual(gzip.decompress(squeezed.body), identity.body)
        head = self.svc.request(query, method="HEAD", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(head.header("Content-Encoding"), "gzip")
        self.assertEqual(head.body, b"")

    def test_accept_encoding_values(self):
        cases = [
            ("gzip", True), ("GZip", True), ("x-gzip", True), ("deflate, gzip;q=0.5", True), ("*", True),
            ("br;q=1, *;q=0.1", True), ("identity", False), ("gzip;q=0", False), ("gzip; q=0.000", False),
            ("*;q=0", False), ("br", False), ("gzip;q=0, *", False), ("", False),
        ]
        self.route_pages(1)
        identity = self.export("api_user")
        for value, compressed in cases:
            with self.subTest(value=value):
                r = self.export("api_user", headers={"Accept-Encoding": value})
                self.assertEqual(r.header("Content-Encoding"), "gzip" if compressed else None)
                self.assertEqual(gzip.decompress(r.body) if compressed else r.raw, identity.body if compressed
                                 else identity.raw.replace(identity.header("Date").encode(),
                                                           r.header("Date").encode()))

    def test_an_overlong_accept_encoding_counts_as_absent(self):
        self.route_pages(1)
        r = self.export("api_user", headers={"Accept-Encoding": "gzip, " + "x" * 1100})
        self.assertIsNone(r.header("Content-Encoding"))

    def test_abandoned_gzip_answer_is_a_failed_transfer(self):
        fields = Reply({"result": {"ID": {}, "NAME": {}}})
        self.portal.route("user.fields", fields)
        self.portal.route_fn("user.get", rest.page_by_lower_bound({"0": rest.id_page(1, 50, NAME="n" * 60),
                                                                   "50": Reply({"result": 5})}))
        r = self.export("api_user", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertAbandoned(r)
        # What arrived is a gzip stream cut short: its start decompresses, its end is missing.
        stream = zlib.decompressobj(16 + 15)
        partial = stream.decompress(r.body)
        self.assertTrue(partial.startswith(b'[["ID","NAME"],["1","'))
        self.assertFalse(stream.eof)

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_curl_compressed_reads_the_identity_bytes(self):
        for pages in (1, 3):
            with self.subTest(pages=pages):
                self.portal.clear()
                self.route_pages(pages)
                identity = self.export("api_user")
                query = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                                     table="api_user")
                out = subprocess.run(["curl", "-sS", "--compressed", "-D", "-", "-o", "-",
                                      "http://127.0.0.1:%d%s" % (self.svc.port, query)],
                                     capture_output=True, check=True, timeout=60).stdout
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Encoding: gzip", head)
                self.assertEqual(body, identity.body)


class GzipHigherLevelTest(GzipTest):
    """The same answers from zlib's levels (2 to 9) as from level 1's igzip."""
    service_env = {"BTXGATE_GZIP_LEVEL": "6"}


class GzipOffTest(FormatsCase):
    service_env = {"BTXGATE_GZIP_LEVEL": "0"}

    def test_level_zero_turns_gzip_off(self):
        r = self.svc.request(query_target(format="csv"), headers={"Accept-Encoding": "gzip"})
        self.assertIsNone(r.header("Content-Encoding"))
        self.assertEqual(r.body, envelope_bytes(EnvelopeTest.MISSING_ADDRESS, "csv"))


# ---- CORS -------------------------------------------------------------------------------------------

def preflight_headers(origin):
    return {"Origin": origin, "Access-Control-Request-Method": "GET"}


class CorsListTest(FormatsCase):
    service_env = {"BTXGATE_CORS_ORIGINS": "https://a.example, https://b.example"}

    def test_matching_origins_get_the_allow_origin_header(self):
        cases = [
            ("https://a.example", "https://a.example"),
            ("https://b.example", "https://b.example"),
            ("https://c.example", None),
            ("https://a.example.evil", None),
            (None, None),
            ("https://a.example" + "x" * 1100, None),  # over the bound: as if absent
        ]
        for origin, allowed in cases:
            with self.subTest(origin=origin and origin[:40]):
                r = self.svc.request(query_target(format="csv"),
                                     headers={"Origin": origin} if origin else None)
                self.assertEqual(r.header("Access-Control-Allow-Origin"), allowed)
                self.assertEqual(r.header("Vary"), "Origin" if allowed else None)
                self.assertEqual(r.body, envelope_bytes(EnvelopeTest.MISSING_ADDRESS, "csv"))

    def test_vary_names_both_when_gzip_and_origin_count(self):
        r = self.svc.request(query_target(),
                             headers={"Origin": "https://a.example", "Accept-Encoding": "gzip"})
        self.assertEqual(r.header("Vary"), "Accept-Encoding, Origin")

    def test_preflight_is_answered_without_an_export(self):
        cases = [
            ("https://a.example", "https://a.example"),
            ("https://c.example", None),
        ]
        target = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                              table="api_user")
        for origin, allowed in cases:
            with self.subTest(origin=origin):
                with self.svc.connect() as conn:
                    r = conn.request(target, method="OPTIONS", headers=preflight_headers(origin))
                    self.assertEqual(r.status, 204)
                    self.assertEqual(r.header("Access-Control-Allow-Origin"), allowed)
                    self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET")
                    self.assertEqual(r.header("Access-Control-Max-Age"), "600")
                    self.assertIsNone(r.header("Content-Length"))
                    # The connection stays open for the request the browser sends next.
                    after = conn.request(query_target(format="tsv"), headers={"Origin": origin})
                    self.assertEqual(after.body, envelope_bytes(EnvelopeTest.MISSING_ADDRESS, "tsv"))
        self.assertEqual(self.portal.requests, [])

    def test_preflight_allows_the_requested_headers_for_an_allowed_origin(self):
        cases = [
            # origin, Access-Control-Request-Headers, expected Access-Control-Allow-Headers, Vary
            ("https://a.example", "authorization, x-requested-with", "authorization, x-requested-with",
             "Origin, Access-Control-Request-Headers"),
            ("https://b.example", "X-Trace-Id", "X-Trace-Id", "Origin, Access-Control-Request-Headers"),
            ("https://c.example", "authorization", None, None),
            ("https://a.example", "bad header, x", None, "Origin"),
            ("https://a.example", "x" * 1100, None, "Origin"),
            ("https://a.example", None, None, "Origin"),
        ]
        for origin, requested, allowed, vary in cases:
            with self.subTest(origin=origin, requested=requested and requested[:40]):
                headers = preflight_headers(origin)
                if requested is not None:
                    headers["Access-Control-Request-Headers"] = requested
                r = self.svc.request(query_target(), method="OPTIONS", headers=headers)
                self.assertEqual(r.status, 204)
                self.assertEqual(r.header_values("Access-Control-Allow-Headers"), [allowed] if allowed else [])
                self.assertEqual(r.header("Vary"), vary)
        self.assertEqual(self.portal.requests, [])

    def test_options_without_a_requested_method_is_served_as_any_method(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("user.get", Reply({"result": []}))
        query = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table="api_user")
        r = self.svc.request(query, method="OPTIONS", headers={"Origin": "https://a.example"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'[["ID"]]')
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "https://a.example")


class CorsAnyTest(FormatsCase):
    service_env = {"BTXGATE_CORS_ORIGINS": "*"}

    def test_any_origin_gets_a_star_and_no_vary(self):
        r = self.svc.request(query_target(), headers={"Origin": "https://x.example"})
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        self.assertIsNone(r.header("Vary"))
        p = self.svc.request(query_target(), method="OPTIONS", headers=preflight_headers("https://x.example"))
        self.assertEqual(p.status, 204)
        self.assertEqual(p.header("Access-Control-Allow-Origin"), "*")


class CorsOffTest(FormatsCase):
    def test_without_the_setting_options_runs_the_export_and_no_header_is_added(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("user.get", Reply({"result": []}))
        query = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table="api_user")
        r = self.svc.request(query, method="OPTIONS", headers=preflight_headers("https://a.example"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'[["ID"]]')
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))
        self.assertEqual(len(self.portal.requests), 2)


if __name__ == "__main__":
    unittest.main()
