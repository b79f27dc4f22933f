"""Typed cells (types=1) in the downloads, read back by the programs their users read them with: the .xlsx
workbook by exceljs and LibreOffice (numbers as numbers, flags as booleans, dates and datetimes as dates
under a date or date-time format, at the portal's wall-clock time), NDJSON of BI tables by DuckDB and
pandas; every cell compared with the types=1 JSON answer of the same export, REST and BI.
"""

import csv
import io
import unittest

from mock_portal import Reply
from service import query_target
import readers
import test_bi_export as bi
import test_downloads as downloads
import test_formats as formats
import test_typed_tables as typed

DATE_FORMAT = "yyyy-mm-dd"
DATETIME_FORMAT = "yyyy-mm-dd hh:mm:ss"

# REST: the quote table of every type rule; BI: a deal table typed by the connector's description.
REST_DATE_TYPES = {typed.case_code(i): case[1]["type"] for i, case in enumerate(typed.TYPE_CASES)
                   if case[1]["type"] in ("date", "datetime")}
BI_DATE_TYPES = {"DATE_CREATE": "datetime", "BEGINDATE": "date"}


def wall_clock(text, kind):
    """The date and time of day a date text gives, as "YYYY-MM-DD HH:MM:SS"; a date's time is midnight."""
    day, time = text[:10], text[11:19] if len(text) >= 19 else "00:00:00"
    return day + " " + (time if kind == "datetime" else "00:00:00")


def exceljs_date(text, kind):
    """exceljs reads a date serial as the instant of its wall-clock time in UTC."""
    return ["d", wall_clock(text, kind).replace(" ", "T") + ".000Z",
            DATETIME_FORMAT if kind == "datetime" else DATE_FORMAT]


class TypedDownloadsCase(downloads.DownloadsCase):
    """The downloads' service and portal, every export asked with types=1 and answered whole."""

    def export(self, table, **extra):
        r = super().export(table, types="1", **extra)
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.complete, r)
        return r

    def route_rest(self):
        self.portal.route("crm.quote.fields", Reply(typed.typed_fields_reply()))
        self.portal.route("crm.quote.list", Reply({"result": [typed.typed_record()]}))

    def route_bi(self):
        self.portal.route("crm.deal.list", Reply(bi.probe_reply("crm.deal.list", 3)))
        self.portal.route(bi.CONNECTOR_PATH, Reply(typed.WINDOW), method="POST")
        self.portal.route("gds.php?desc", Reply(typed.DESCRIPTION), method="POST")

    # (table, its route, the date columns' types)
    def tables(self):
        return [("api_crm_quote", self.route_rest, REST_DATE_TYPES),
                ("crm_deal", self.route_bi, BI_DATE_TYPES)]


class TypedXlsxTest(TypedDownloadsCase):
    def test_typed_cells_read_as_the_typed_json_answer(self):
        for table, route, date_types in self.tables():
            with self.subTest(table):
                self.portal.clear()
                route()
                rows = formats.json_table(self.export(table).body)
                header = rows[0]
                path = self.saved(self.export(table, format="xlsx").body, table + ".xlsx")
                kinds = [date_types.get(name) for name in header]
                self.assertTrue(any(kinds), header)
                (sheet,) = readers.exceljs_sheets(path)
                self.assertEqual(len(sheet["rows"]), len(rows))
                self.assertEqual(sheet["rows"][0], [["s", name] for name in header])
                dates = 0
                for number, (shown, row) in enumerate(zip(sheet["rows"][1:], rows[1:]), 2):
                    for column, (cell_shown, cell) in enumerate(zip(shown, row)):
                        where = (number, header[column], cell_shown, cell)
                        if kinds[column] and isinstance(cell, str):
                            self.assertEqual(cell_shown, exceljs_date(cell, kinds[column]), where)
                            dates += 1
                        else:
                            self.assertTrue(downloads.same_exceljs(cell_shown, cell), where)
                self.assertGreater(dates, 1)
                # LibreOffice, writing each cell's full value: a date cell as its date, a date-time as
                # its date and time of day, a number and a flag in their own forms.
                ((_, text),) = readers.libreoffice_sheets(path)
                fields = list(csv.reader(io.StringIO(text, newline="")))
                self.assertEqual(fields[0], header)
                for number, (record, row) in enumerate(zip(fields[1:], rows[1:]), 2):
                    record += [""] * (len(row) - len(record))
                    for column, (field, cell) in enumerate(zip(record, row)):
                        where = (number, header[column], field, cell)
                        kind = kinds[column]
                        if kind and isinstance(cell, str):
                            expected = wall_clock(cell, kind)
                            self.assertEqual(field, expected if kind == "datetime" else expected[:10], where)
                        else:
                            self.assertTrue(downloads.same_libreoffice(field, cell), where)

    def test_dates_that_do_not_read_as_dates_stay_texts(self):
        # A text a date column holds that is no calendar date, or one before Excel's dates agree with the
        # calendar, is no date serial: it stays the text it is.
        texts = ["soon", "2024-02-30", "1900-02-28", "2024-08-30 25:00:00", "2024-08-30Tnoon"]
        window = [["ID", "DATE_CREATE", "BEGINDATE"]] + [[str(i + 1), t, t] for i, t in enumerate(texts)]
        self.portal.route("crm.deal.list", Reply(bi.probe_reply("crm.deal.list", 3)))
        self.portal.route(bi.CONNECTOR_PATH, Reply(window), method="POST")
        self.portal.route("gds.php?desc", Reply(typed.DESCRIPTION), method="POST")
        path = self.saved(self.export("crm_deal", format="xlsx").body, "not_dates.xlsx")
        (sheet,) = readers.exceljs_sheets(path)
        self.assertEqual(sheet["rows"][1:], [[["n", i + 1], ["s", t], ["s", t]] for i, t in enumerate(texts)])

    def test_without_types_dates_stay_texts(self):
        self.route_bi()
        r = self.svc.request(query_target(address=self.portal.host, key=downloads.KEY,
                                          webhook=self.portal.webhook, table="crm_deal", format="xlsx"))
        (sheet,) = readers.exceljs_sheets(self.saved(r.body, "untyped.xlsx"))
        self.assertEqual(sheet["rows"][1], [["s", cell] for cell in typed.WINDOW[1]])
        self.assertEqual(self.portal.requests_for("gds.php?desc"), [])


class TypedNdjsonTest(TypedDownloadsCase):
    def test_bi_lines_hold_the_typed_json_cells(self):
        self.route_bi()
        rows = formats.json_table(self.export("crm_deal").body)
        body = self.export("crm_deal", format="ndjson").body
        header, data = rows[0], rows[1:]
        # The lines hold the typed JSON answer's cells, byte for byte, under the header's names.
        self.assertEqual(body.decode(), "".join("{%s}\n" % ",".join(
            '"%s":%s' % (name, formats.cell_encoding(cell)) for name, cell in zip(header, row)) for row in data))
        self.assertEqual(body.decode().splitlines()[1], '{"ID":2,"TITLE":"","OPPORTUNITY":"1.50",'
                         '"CLOSED":false,"DATE_CREATE":null,"BEGINDATE":null}')
        path = self.saved(body, "typed.ndjson")
        duck = readers.duckdb_table(path)
        self.assertEqual(duck["columns"], header)
        for number, (read, row) in enumerate(zip(duck["rows"], data), 1):
            for column, (value, cell) in enumerate(zip(read, row)):
                self.assertTrue(downloads.same_value(value, cell), ("duckdb", number, header[column], value))
        frame = readers.pandas().read_json(path, lines=True, dtype=False)
        self.assertEqual(list(frame.columns), header)
        for number, (read, row) in enumerate(zip(frame.itertuples(index=False), data), 1):
            for column, (value, cell) in enumerate(zip(read, row)):
                self.assertTrue(downloads.same_value(value, cell), ("pandas", number, header[column], value))
        # The typed cells are what the readers see: a number and a flag, where the untyped lines give texts.
        self.assertEqual(frame["OPPORTUNITY"][0], 19999.99)
        self.assertIs(bool(frame["CLOSED"][1]), False)

    def test_header_titles_name_the_members_and_the_codes_still_type_them(self):
        self.route_bi()
        body = self.export("crm_deal", format="ndjson", header="title").body
        self.assertEqual(body.decode().splitlines()[0],
                         '{"Unique key":1,"Name":"37","Amount":19999.99,"Closed":true,'
                         '"Created":"2018-07-19 17:48:58","Begins":"2018-07-19 00:00:00"}')


if __name__ == "__main__":
    unittest.main()
