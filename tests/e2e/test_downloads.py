"""Downloads for spreadsheets and data tools, read back by the programs their users read them with.

.xlsx workbooks by LibreOffice headless and exceljs (and `unzip -t` for the archive), NDJSON by DuckDB and
pandas, CSV and TSV with a byte-order mark by pandas and LibreOffice. Every cell is compared with the JSON
answer of the same export, REST and BI, on a table of nasty cells (Cyrillic, quotes, control characters,
empty texts and nulls, numbers of many magnitudes, arrays and objects). A reader that is not installed
fails its test (readers.ReaderMissing), it never passes in silence.
"""

import csv
import io
import json
import math
import os
import re
import tempfile
import unittest

from mock_portal import MockPortal, Reply
import service
from service import Service, query_target
import faults_util as fu
import readers
import test_bi_export as bi
import test_formats as formats
import test_rest_export as rest

KEY = "bikey"
XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
NDJSON_TYPE = "application/x-ndjson"
BOM = b"\xef\xbb\xbf"

COLUMNS = ["ID", "TEXT", "NUMBER", "FLAG", "LIST", "OBJECT", "MIXED"]
TEXTS = ["Сделка «Ромашка» №5", 'кавычки "двойные" и \'одинарные\'', "back\\slash / slash", "tab\there",
         "line\nbreak", "crlf\r\nend", "lone\rcr", "ctl\x01\x07\x1fend", "<b>bold</b> &amp; more", " leading",
         "trailing ", "  ", "_x0041_ stays", "emoji 😀 𝄞", "a\ufffeb\uffffc", "\u2028sep\u2029", "", None,
         "0123", "1e5", "=1+2"]
# Numbers within what a spreadsheet holds (Excel: up to about 1e308 and down to about 2.2e-308).
NUMBERS = [0, -0.0, 1, -1, 1.5, 1e-7, 0.000001, 123456789012345, 2 ** 53, 1e21, 1e300, -2.5e-300, 0.1,
           19999.99, None]
FLAGS = [True, False, None]
LISTS = [[], [1, 2], ["x", None]]
OBJECTS = [{"a": 1, "b": "<"}, None, {"a": 2, "b": ""}]
MIXED = [1, "x", True, [1, "a"], {"k": 2}, None]


def nasty_rows():
    """Rows of COLUMNS that go through every value of the lists above."""
    count = max(len(TEXTS), len(NUMBERS))
    return [[str(i + 1), TEXTS[i % len(TEXTS)], NUMBERS[i % len(NUMBERS)], FLAGS[i % 3], LISTS[i % 3],
             OBJECTS[i % 3], MIXED[i % len(MIXED)]] for i in range(count)]


def route_rest(portal, rows):
    portal.route("user.fields", Reply({"result": {name: {} for name in COLUMNS}}))
    records = [{name: value for name, value in zip(COLUMNS, row) if value is not None} for row in rows]
    portal.route("user.get", Reply({"result": records}))


def route_bi(portal, rows):
    portal.route(bi.CONNECTOR_PATH, Reply([COLUMNS] + rows), method="POST")


# ---- What each reader should show for a JSON cell --------------------------------------------------------

XML_FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
EXCEL_ESCAPE = re.compile("_x([0-9A-Fa-f]{4})_")


def xlsx_text(text):
    """A text as a workbook holds it: the characters XML 1.0 does not allow are dropped."""
    return XML_FORBIDDEN.sub("", text)


def as_excel_reads(text):
    """exceljs gives a cell's text as the XML holds it; Excel (and LibreOffice) read each `_xHHHH_` in it as
    the character U+HHHH."""
    return EXCEL_ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


def is_number(cell):
    return isinstance(cell, formats.Number)


def exceljs_cell(cell):
    """The [kind, value] exceljs shows for a JSON cell (None: no cell)."""
    if cell is None:
        return None
    if cell is True or cell is False:
        return ["b", cell]
    if is_number(cell):
        return ["n", float(cell)]
    if isinstance(cell, str):
        text = xlsx_text(cell)
        return ["s", text] if text else None  # an empty text is a cell without a value
    return ["s", formats.cell_encoding(cell)]


def same_exceljs(shown, cell):
    if shown is not None and shown[0] == "s":
        shown = ["s", as_excel_reads(shown[1])]
    return shown == exceljs_cell(cell)


def same_libreoffice(field, cell):
    """LibreOffice's CSV export of a cell (its full value, numbers to 15 significant digits, a line break
    of a text as LF)."""
    if cell is None:
        return field == ""
    if cell is True or cell is False:
        return field == ("TRUE" if cell else "FALSE")
    if is_number(cell):
        return math.isclose(float(field), float(cell), rel_tol=1e-14, abs_tol=0.0)
    if isinstance(cell, str):
        return field == xlsx_text(cell).replace("\r\n", "\n")
    return field == formats.cell_encoding(cell)


def same_value(read, cell):
    """A value DuckDB or pandas read from NDJSON against the JSON cell. DuckDB keeps the values of a column
    of mixed types (and the elements of a list of mixed types) as their JSON text, and gives BIGINT members
    as texts; pandas gives numbers as floats and missing values as NaN."""
    if isinstance(read, float) and math.isnan(read):
        read = None
    if cell is None or read is None:
        return cell is None and read is None
    if isinstance(read, str) and not isinstance(cell, str):
        try:
            return same_value(json.loads(read, parse_float=formats.Number, parse_int=formats.Number), cell)
        except ValueError:
            return False
    if cell is True or cell is False:
        return read is cell
    if is_number(cell):
        return not isinstance(read, bool) and float(read) == float(cell)
    if isinstance(cell, str):
        return read == cell or (isinstance(read, str) and read.startswith('"') and json.loads(read) == cell)
    if isinstance(cell, list):
        return isinstance(read, list) and len(read) == len(cell) and all(map(same_value, read, cell))
    return (isinstance(read, dict) and set(read) == set(cell)
            and all(same_value(read[k], cell[k]) for k in cell))


class DownloadsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=True)
        cls.svc = Service()
        cls.scratch = tempfile.mkdtemp(prefix="btxgate-downloads-")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def export(self, table, **extra):
        query = dict(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table)
        query.update(extra)
        return self.svc.request(query_target(**query), timeout=600)

    def saved(self, body, name):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(body)
        return path

    def assertAbandoned(self, r):
        self.assertFalse(r.complete, r)
        self.assertTrue(r.closed, r)

    def assertWholeArchive(self, path):
        report = readers.unzip_test(path)
        self.assertIn("No errors detected", report)
        with open(path, "rb") as f:
            data = f.read()
        # Spreadsheet programs refuse a ZIP64 end record where none is needed.
        self.assertNotIn(b"PK\x06\x06", data)
        return report


# ---- xlsx ------------------------------------------------------------------------------------------------

class XlsxTest(DownloadsCase):
    def both_answers(self, table, route):
        route(self.portal, nasty_rows())
        as_json = self.export(table)
        answer = self.export(table, format="xlsx")
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.complete, answer)
        self.assertEqual(answer.header("Content-Type"), XLSX_TYPE)
        self.assertEqual(answer.header("Content-Disposition"), 'attachment; filename="%s.xlsx"' % table)
        return formats.json_table(as_json.body), self.saved(answer.body, table + ".xlsx")

    def assertSameAsJson(self, rows, path, sheet_name):
        self.assertWholeArchive(path)
        (sheet,) = readers.exceljs_sheets(path)
        self.assertEqual(sheet["name"], sheet_name)
        self.assertTrue(sheet["frozen"])
        self.assertEqual(sheet["header_bold"], [True] * len(rows[0]))
        self.assertEqual(sheet["autofilter"], "A1:G%d" % len(rows))
        self.assertEqual(len(sheet["rows"]), len(rows))
        for number, (shown, row) in enumerate(zip(sheet["rows"], rows), 1):
            for column, (cell_shown, cell) in enumerate(zip(shown, row)):
                self.assertTrue(same_exceljs(cell_shown, cell), (number, column, cell_shown, cell))
        ((name, text),) = readers.libreoffice_sheets(path)
        self.assertEqual(name, sheet_name)
        fields = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(len(fields), len(rows))
        for number, (record, row) in enumerate(zip(fields, rows), 1):
            record += [""] * (len(row) - len(record))
            for column, (field, cell) in enumerate(zip(record, row)):
                self.assertTrue(same_libreoffice(field, cell), (number, column, field, cell))

    def test_rest_table_reads_as_its_json_answer(self):
        rows, path = self.both_answers("api_user", route_rest)
        self.assertSameAsJson(rows, path, "api_user")

    def test_bi_table_reads_as_its_json_answer(self):
        rows, path = self.both_answers("crm_stages", route_bi)
        self.assertSameAsJson(rows, path, "crm_stages")

    def test_bi_windows_with_long_rows_cross_the_held_blocks(self):
        # Rows of about 3 KB over four windows: the held rows span several blocks, so rows are cut by their
        # ends and carried over; every row still reads back whole and in order.
        def window(request):
            lo = bi.window_of(request)[0]
            rows = [[str(lo + i), "Ж" * (1000 + i) + " <%d>" % i] for i in range(400)]
            return Reply([["ID", "TEXT"]] + rows)
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 72000)))
        self.portal.route_fn(bi.CONNECTOR_PATH, window, method="POST")
        as_json = formats.json_table(self.export("crm_deal").body)
        answer = self.export("crm_deal", format="xlsx")
        self.assertTrue(answer.complete and answer.chunked, answer)
        path = self.saved(answer.body, "long.xlsx")
        self.assertWholeArchive(path)
        (sheet,) = readers.exceljs_sheets(path)
        self.assertEqual([[c[1] for c in row] for row in sheet["rows"]], as_json)

    def test_errors_before_any_row_are_a_workbook_of_the_message(self):
        target = query_target
        cases = [
            # what, query, routes, sheet name, message
            ("refusal", target(format="xlsx"), {}, "table",
             "Не указан обязательный параметр <Адрес сервера Б24>: address"),
            ("no such table, its name reduced for the sheet",
             target(address="h", key="k", webhook="https://h/", table="a[b]:c*?/\\d'" + "x" * 40,
                    format="xlsx"), {}, "abcd'" + "x" * 26, None),
            ("REST fields call", None, {"user.fields": Reply({"error": "E", "error_description": "D <&>"})},
             "api_user", "E (D <&>)"),
            ("BI probe", None, {"crm.deal.list": Reply({"error": "E", "error_description": "D"})}, "crm_deal",
             "E (D)"),
        ]
        for what, query, routes, sheet_name, message in cases:
            with self.subTest(what):
                self.portal.clear()
                for substring, reply in routes.items():
                    self.portal.route(substring, reply)
                r = self.svc.request(query) if query else self.export(sheet_name, format="xlsx")
                self.assertTrue(r.complete, r)
                self.assertEqual(r.header("Content-Type"), XLSX_TYPE)
                path = self.saved(r.body, "error.xlsx")
                self.assertWholeArchive(path)
                (sheet,) = readers.exceljs_sheets(path)
                self.assertEqual(sheet["name"], sheet_name)
                self.assertEqual(sheet["rows"][0], [["s", "error_query"]])
                if message is None:
                    self.assertTrue(sheet["rows"][1][0][1].startswith("Не найден метод a[b]:c*?/"))
                else:
                    self.assertEqual(sheet["rows"], [[["s", "error_query"]], [["s", message]]])
        ((_, text),) = readers.libreoffice_sheets(path)
        self.assertEqual(text, "error_query\nE (D)\n")

    def test_empty_table_and_header_alone(self):
        cases = [
            ("no rows at all", b"[]", []),
            ("a header row alone", json.dumps([COLUMNS]).encode(), [[["s", c] for c in COLUMNS]]),
        ]
        for what, reply, rows in cases:
            with self.subTest(what):
                self.portal.clear()
                self.portal.route(bi.CONNECTOR_PATH, Reply(reply), method="POST")
                r = self.export("crm_stages", format="xlsx")
                self.assertTrue(r.complete, r)
                path = self.saved(r.body, "empty.xlsx")
                self.assertWholeArchive(path)
                (sheet,) = readers.exceljs_sheets(path)
                self.assertEqual((sheet["name"], sheet["rows"]), ("crm_stages", rows))

    def test_error_after_rows_abandons_and_while_they_are_held_is_the_answer(self):
        def windows(rows):
            def answer(request):
                lo = bi.window_of(request)[0]
                if lo == 1:
                    return Reply({"error": "BI_ERR"})
                return Reply([bi.HEADER] + [bi.row_for((lo, i)) for i in range(rows)])
            return answer

        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.portal.route_fn(bi.CONNECTOR_PATH, windows(2000), method="POST")
        self.assertAbandoned(self.export("crm_deal", format="xlsx"))
        # Three rows deflate to less than the bytes the front door holds: nothing was sent, so the error
        # workbook is the whole answer.
        self.portal.clear()
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.portal.route_fn(bi.CONNECTOR_PATH, windows(3), method="POST")
        r = self.export("crm_deal", format="xlsx")
        self.assertTrue(r.complete, r)
        path = self.saved(r.body, "held.xlsx")
        self.assertWholeArchive(path)
        (sheet,) = readers.exceljs_sheets(path)
        self.assertEqual(sheet["rows"], [[["s", "error_query"]], [["s", "BI_ERR"]]])

    def test_a_reply_that_does_not_decode_after_rows_abandons(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
        self.portal.route_fn("user.get", rest.page_by_lower_bound(
            {"0": rest.id_page(1, 50, NAME="n" * 2000), "50": Reply(b"not json")}))
        self.assertAbandoned(self.export("api_user", format="xlsx"))
        formats.FormatsCase.assertLogged(self, "xlsx table: the export stopped before the end of the table")


class LargeXlsxTest(DownloadsCase):
    """1,100,000 rows: the first worksheet is full (its header and 1,048,575 rows), the rest goes on in
    "TABLE (2)" under the header again."""

    ROWS = 1100000
    WIDTH = 18000

    def test_rows_past_a_full_sheet_go_on_in_the_next(self):
        # Each window answers an identifier and one short text per row, in ascending order.
        def window(request):
            lo, hi = bi.window_of(request)
            ids = range(max(lo, 1), min(hi, self.ROWS) + 1)
            return Reply(b'[["ID","NAME"]' + b"".join(b',["%d","n%d"]' % (i, i % 97) for i in ids) + b"]")
        self.portal.route_fn(bi.CONNECTOR_PATH, window, method="POST")
        # Two windows first: what an export of any length holds at its peak.
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.assertTrue(self.export("crm_deal", format="xlsx").complete)
        peak_of_two_windows = fu.peak_rss_kib(self.svc.proc.pid)
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", self.ROWS)))
        r = self.export("crm_deal", format="xlsx")
        self.assertTrue(r.complete, r)
        if not service.sanitized():  # a sanitizer's quarantine keeps freed memory
            self.assertLess(fu.peak_rss_kib(self.svc.proc.pid), peak_of_two_windows + 8 * 1024)
        path = self.saved(r.body, "large.xlsx")
        self.assertIn("xl/worksheets/sheet2.xml", self.assertWholeArchive(path))
        # The windows go from the top down, each in ascending order.
        ids = []
        for hi in range(self.ROWS, 0, -self.WIDTH):
            ids.extend(range(max(hi - self.WIDTH + 1, 1), hi + 1))
        first_sheet, second_sheet = ids[:1048575], ids[1048575:]

        def row(i):
            return [str(i), "n%d" % (i % 97)]
        sheets = readers.exceljs_sheets(path, stream=True)
        self.assertEqual([s["name"] for s in sheets], ["crm_deal", "crm_deal (2)"])
        self.assertEqual([s["rows"] for s in sheets], [1048576, len(second_sheet) + 1])
        for sheet, data in zip(sheets, (first_sheet, second_sheet)):
            self.assertEqual([sheet["first"], sheet["second"], sheet["last"]],
                             [["ID", "NAME"], row(data[0]), row(data[-1])])
        names = [name for name, _ in readers.libreoffice_sheets(path, timeout=900)]
        self.assertEqual(names, ["crm_deal", "crm_deal (2)"])


# ---- ndjson ----------------------------------------------------------------------------------------------

class NdjsonTest(DownloadsCase):
    def assertReadAsJson(self, body, json_body):
        rows = formats.json_table(json_body)
        header, data = rows[0], rows[1:]
        path = self.saved(body, "table.ndjson")
        duck = readers.duckdb_table(path)
        self.assertEqual(duck["columns"], header)
        self.assertEqual(len(duck["rows"]), len(data))
        for number, (read, row) in enumerate(zip(duck["rows"], data), 1):
            for column, (value, cell) in enumerate(zip(read, row)):
                self.assertTrue(same_value(value, cell), ("duckdb", number, header[column], value, cell))
        frame = readers.pandas().read_json(path, lines=True, dtype=False)
        self.assertEqual(list(frame.columns), header)
        for number, (read, row) in enumerate(zip(frame.itertuples(index=False), data), 1):
            for column, (value, cell) in enumerate(zip(read, row)):
                self.assertTrue(same_value(value, cell), ("pandas", number, header[column], value, cell))

    def test_rest_and_bi_tables_read_as_their_json_answers(self):
        for table, route in (("api_user", route_rest), ("crm_stages", route_bi)):
            with self.subTest(table):
                self.portal.clear()
                route(self.portal, nasty_rows())
                as_json = self.export(table)
                answer = self.export(table, format="ndjson")
                self.assertTrue(answer.complete)
                self.assertEqual(answer.header("Content-Type"), NDJSON_TYPE)
                self.assertEqual(answer.header("Content-Disposition"),
                                 'attachment; filename="%s.ndjson"' % table)
                self.assertTrue(answer.body.endswith(b"}\n"))
                self.assertReadAsJson(answer.body, as_json.body)

    # A connector reply and the exact lines.
    LINE_CASES = [
        ("names from the first window's header", b'[["A","B"],["x",1.50],[null,[1]]]',
         b'{"A":"x","B":1.5}\n{"A":null,"B":[1]}\n'),
        ("cells past the header named by their number", b'[["A"],["x","y",true]]',
         b'{"A":"x","2":"y","3":true}\n'),
        ("a short row, an empty row, rows that are no array", b'[["A","B"],["x"],[],"solo",{"b":1,"a":2}]',
         b'{"A":"x"}\n{}\n{"A":"solo"}\n{"A":{"a":2,"b":1}}\n'),
        ("header cells that are no texts", b'[[1,null,"<"],["a","b","c"]]',
         b'{"1":"a","":"b","\\u003c":"c"}\n'),
        ("escapes as the JSON answer writes them", b'[["A"],["\\u0416<\\t\\u2028"]]',
         b'{"A":"\xd0\x96\\u003c\\t\\u2028"}\n'),
    ]

    def test_lines_of_a_connector_reply(self):
        for what, reply, lines in self.LINE_CASES:
            with self.subTest(what):
                self.portal.clear()
                self.portal.route(bi.CONNECTOR_PATH, Reply(reply), method="POST")
                self.assertEqual(self.export("crm_stages", format="ndjson").body, lines)

    def test_later_windows_keep_the_first_header_names(self):
        def window(request):
            lo = bi.window_of(request)[0]
            return Reply([["ID", "TITLE"] if lo > 1 else ["other", "names"], [str(lo), "t"]])
        self.portal.route(bi.REST_PATH + "crm.deal.list?", Reply(bi.probe_reply("crm.deal.list", 36000)))
        self.portal.route_fn(bi.CONNECTOR_PATH, window, method="POST")
        self.assertEqual(self.export("crm_deal", format="ndjson").body,
                         b'{"ID":"18001","TITLE":"t"}\n{"ID":"1","TITLE":"t"}\n')

    def test_rest_row_of_no_columns_is_an_empty_object(self):
        self.portal.route("user.fields", Reply({"result": {}}))
        self.portal.route("user.get", Reply({"result": [{"ID": "1"}, {"ID": "2"}]}))
        self.assertEqual(self.export("api_user", format="ndjson").body, b"{}\n{}\n")

    def test_errors(self):
        cases = [
            ("refusal", query_target(format="ndjson"),
             '{"error_query":"Не указан обязательный параметр <Адрес сервера Б24>: address"}\n'),
            ("a message with quotes is escaped",
             query_target(address="h", key="k", webhook="https://h/", table='a"b', format="ndjson"),
             '{"error_query":"Не найден метод a\\"b"}\n'),
        ]
        for what, query, body in cases:
            with self.subTest(what):
                r = self.svc.request(query)
                self.assertEqual(r.body, body.encode())
                self.assertEqual(r.header("Content-Type"), NDJSON_TYPE)
        self.portal.route("user.fields", Reply({"result": {"ID": {}, "NAME": {}}}))
        self.portal.route_fn("user.get", rest.page_by_lower_bound(
            {"0": rest.id_page(1, 50, NAME="n" * 60), "50": Reply({"error": "E", "error_description": "D"})}))
        self.assertAbandoned(self.export("api_user", format="ndjson"))
        formats.FormatsCase.assertLogged(self, "ndjson table: an error message came after rows")


# ---- bom=1 -----------------------------------------------------------------------------------------------

class ByteOrderMarkTest(DownloadsCase):
    def test_text_tables_start_with_the_mark_and_read_as_their_json_answer(self):
        pd = readers.pandas()
        for table, route in (("api_user", route_rest), ("crm_stages", route_bi)):
            for dialect, separator in (("csv", ","), ("tsv", "\t")):
                with self.subTest(table=table, format=dialect):
                    self.portal.clear()
                    route(self.portal, nasty_rows())
                    as_json = self.export(table)
                    plain = self.export(table, format=dialect)
                    answer = self.export(table, format=dialect, bom="1")
                    self.assertEqual(answer.body, BOM + plain.body)
                    expected = formats.expected_records(as_json.body, dialect)
                    path = self.saved(answer.body, "table." + dialect)
                    quoting = csv.QUOTE_MINIMAL if dialect == "csv" else csv.QUOTE_NONE
                    frame = pd.read_csv(path, encoding="utf-8-sig", sep=separator, dtype=str,
                                        keep_default_na=False, quoting=quoting,
                                        lineterminator=None if dialect == "csv" else "\n")
                    self.assertEqual(list(frame.columns), expected[0])
                    self.assertEqual([list(r) for r in frame.itertuples(index=False)], expected[1:])

    def test_libreoffice_takes_the_mark_as_utf8_and_no_part_of_the_first_cell(self):
        reply = Reply([["ИД", "TITLE"], ["1", "Сделка «Ромашка»"]])
        self.portal.route(bi.CONNECTOR_PATH, reply, method="POST")
        answer = self.export("crm_stages", format="csv", bom="1")
        self.assertTrue(answer.body.startswith(BOM))
        self.assertEqual(readers.libreoffice_import_csv(answer.body), "ИД,TITLE\n1,Сделка «Ромашка»\n")

    def test_the_mark_comes_with_the_envelope_and_an_empty_table(self):
        cases = [
            ("refusal", query_target(table="x", format="csv", bom="1"),
             BOM + formats.envelope_bytes("Не указан обязательный параметр <Адрес сервера Б24>: address",
                                          "csv")),
            ("no such table", query_target(address="h", key="k", webhook="https://h/", table="nope",
                                           format="tsv", bom="1"),
             BOM + formats.envelope_bytes("Не найден метод nope", "tsv")),
        ]
        for what, query, body in cases:
            with self.subTest(what):
                self.assertEqual(self.svc.request(query).body, body)
        self.portal.route(bi.CONNECTOR_PATH, Reply(b"[]"), method="POST")
        self.assertEqual(self.export("crm_stages", format="csv", bom="1").body, BOM)

    def test_other_values_and_other_formats_are_refused_after_the_other_checks(self):
        refused = "Неверное значение параметра: bom"
        full = dict(address="h", key="k", webhook="https://h/", table="crm_deal")
        cases = [
            ("another value", dict(full, format="csv", bom="2"), formats.envelope_bytes(refused, "csv")),
            ("bom with json", dict(full, bom="1"), ('[["error_query"],["%s"]]' % refused).encode()),
            ("bom with ndjson", dict(full, format="ndjson", bom="1"),
             ('{"error_query":"%s"}\n' % refused).encode()),
            ("a missing address comes first", dict(table="x", bom="2"),
             '[["error_query"],["Не указан обязательный параметр <Адрес сервера Б24>: address"]]'.encode()),
            ("an unknown format comes first", dict(full, format="xml", bom="1"),
             '[["error_query"],["Неизвестный формат: xml"]]'.encode()),
        ]
        for what, query, body in cases:
            with self.subTest(what):
                self.assertEqual(self.svc.request(query_target(**query)).body, body)
        r = self.svc.request(query_target(**dict(full, format="xlsx", bom="1")))
        (sheet,) = readers.exceljs_sheets(self.saved(r.body, "bom.xlsx"))
        self.assertEqual(sheet["rows"], [[["s", "error_query"]], [["s", refused]]])
        self.assertEqual(self.portal.requests, [])


if __name__ == "__main__":
    unittest.main()
