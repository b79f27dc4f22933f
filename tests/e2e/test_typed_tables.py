"""Typed cells (types=1) and label columns (labels=1) end to end: the real service against mock portals that
answer in the portal's recorded shapes (crm list methods send numbers as texts, crm.item JSON numbers, flags
as Y/N, datetimes with their offset, empty dates as ""), compared byte for byte; and pandas, a real reader,
reading the typed CSV with numeric, boolean and datetime dtypes where the untyped one gives objects.
"""

import io
import json
import unittest

import faults_util as fu
from mock_portal import MockPortal, Reply, list_pages
from service import Service, query_target
import test_bi_export as bi

KEY = "typed-key"

try:
    import pandas
except ImportError as missing:  # the test below says so; it never passes without its reader
    pandas = None
    PANDAS_MISSING = str(missing)


# ---- A crm table (api_crm_quote) with one column per case ---------------------------------------------

# (case, field description, the value the portal sends, the JSON cell, the CSV field)
TYPE_CASES = [
    ("integer text", {"type": "integer"}, "37", "37", "37"),
    ("zero", {"type": "integer"}, "0", "0", "0"),
    ("negative", {"type": "integer"}, "-5", "-5", "-5"),
    ("leading zero stays", {"type": "integer"}, "007", '"007"', "007"),
    ("grouped digits stay", {"type": "integer"}, "1 000", '"1 000"', "1 000"),
    ("trailing letters stay", {"type": "integer"}, "12abc", '"12abc"', "12abc"),
    ("beyond 2^53 stays", {"type": "integer"}, "9007199254740993", '"9007199254740993"', "9007199254740993"),
    ("empty integer", {"type": "integer"}, "", "null", ""),
    ("user id", {"type": "user"}, "12", "12", "12"),
    ("crm link id", {"type": "crm_company"}, "4", "4", "4"),
    ("amount", {"type": "double"}, "19999.99", "19999.99", "19999.99"),
    ("trailing zero stays", {"type": "double"}, "1.50", '"1.50"', "1.50"),
    ("exponent stays", {"type": "double"}, "1e3", '"1e3"', "1e3"),
    ("JSON number stays", {"type": "double"}, 999.9, "999.9", "999.9"),
    ("empty amount", {"type": "double"}, "", "null", ""),
    ("flag Y", {"type": "char"}, "Y", "true", "true"),
    ("flag N", {"type": "char"}, "N", "false", "false"),
    ("boolean 1", {"type": "boolean"}, "1", "true", "true"),
    ("boolean 0", {"type": "boolean"}, "0", "false", "false"),
    ("boolean word", {"type": "boolean"}, "false", "false", "false"),
    ("other flag stays", {"type": "char"}, "maybe", '"maybe"', "maybe"),
    ("empty flag", {"type": "char"}, "", "null", ""),
    ("datetime with offset", {"type": "datetime"}, "2024-08-30T02:00:00+02:00",
     '"2024-08-30T02:00:00+02:00"', "2024-08-30 02:00:00"),
    ("datetime west of Greenwich", {"type": "datetime"}, "2023-12-31T23:30:00-05:00",
     '"2023-12-31T23:30:00-05:00"', "2023-12-31 23:30:00"),
    ("zero datetime", {"type": "datetime"}, "0000-00-00 00:00:00", "null", ""),
    ("empty datetime", {"type": "datetime"}, "", "null", ""),
    ("date sent with a time", {"type": "date"}, "2024-08-30T02:00:00+02:00", '"2024-08-30T02:00:00+02:00"',
     "2024-08-30"),
    ("date alone", {"type": "date"}, "2024-08-30", '"2024-08-30"', "2024-08-30"),
    ("zero date", {"type": "date"}, "0000-00-00", "null", ""),
    ("empty date", {"type": "date"}, "", "null", ""),
    ("string of digits stays", {"type": "string"}, "37", '"37"', "37"),
    ("empty string stays", {"type": "string"}, "", '""', ""),
    ("money stays", {"type": "money"}, "300|RUB", '"300|RUB"', "300|RUB"),
    ("multiple integers by element", {"type": "integer", "isMultiple": True}, ["1", "007", ""],
     '[1,"007",null]', '[1,"007",null]'),
    ("multifield stays", {"type": "crm_multifield", "isMultiple": True},
     [{"VALUE": "+1", "ID": "156"}], '[{"ID":"156","VALUE":"+1"}]', '[{"ID":"156","VALUE":"+1"}]'),
]


def case_code(index):
    return "X%02d" % index


def typed_fields_reply():
    fields = {"ID": {"type": "integer", "isMultiple": False, "title": "ID"}}
    for index, (_, description, _, _, _) in enumerate(TYPE_CASES):
        fields[case_code(index)] = dict({"isMultiple": False, "title": case_code(index)}, **description)
    return {"result": fields}


def typed_record():
    record = {"ID": "1"}
    for index, (_, _, value, _, _) in enumerate(TYPE_CASES):
        record[case_code(index)] = value
    return record


def csv_records(body):
    import csv
    return list(csv.reader(io.StringIO(body.decode("utf-8"), newline="")))


class TypedCase(unittest.TestCase):
    tls = False

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=cls.tls)
        cls.svc = fu.CapturedService()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def export(self, table, method="GET", **extra):
        query = dict(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table)
        query.update(extra)
        return self.svc.request(query_target(**query), method=method)

    def last_log_line(self, count_before):
        fu.wait_until(lambda: self.svc.stdout_text().count("\n") > count_before, 10)
        return json.loads(self.svc.stdout_text().splitlines()[-1])

    def export_items_without_pipeline_labels(self):
        """Exports api_crm_item_2 with labels, whose pipeline 1 statuses are left out, checks its body, and
        returns its access-log line."""
        before = self.svc.stdout_text().count("\n")
        r = self.export("api_crm_item_2", select="id,stageId", labels="1")
        self.assertEqual(r.body.decode(), (
            '[["id","stageId","stageId_label"],[1,"NEW","New"],[2,"C1:WON",null],'
            '[3,"C2:LOSE","Lost"],[4,"C1:NEW",null]]'))
        return self.last_log_line(before)


class RestTypesTest(TypedCase):
    def route_quotes(self, records):
        self.portal.route("crm.quote.fields", Reply(typed_fields_reply()))
        self.portal.route("crm.quote.list", Reply({"result": records}))

    def test_every_type_rule_in_json_and_csv(self):
        self.route_quotes([typed_record()])
        as_json = self.export("api_crm_quote", types="1")
        as_csv = self.export("api_crm_quote", types="1", format="csv")
        self.assertTrue(as_json.complete and as_csv.complete)
        body = as_json.body.decode()
        # The header row and the cells in column order, each cell exactly as the case says.
        expected = "[" + json.dumps(["ID"] + [case_code(i) for i in range(len(TYPE_CASES))],
                                    separators=(",", ":")) + ",[1"
        for case in TYPE_CASES:
            expected += "," + case[3]
        self.assertEqual(body, expected + "]]")
        header, row = csv_records(as_csv.body)
        for index, (name, _, _, _, field) in enumerate(TYPE_CASES):
            with self.subTest(case=name):
                self.assertEqual(row[header.index(case_code(index))], field)
                self.assertIn("," + TYPE_CASES[index][3], body)

    def test_without_the_key_not_a_byte_changes(self):
        self.route_quotes([typed_record()])
        codes = ["ID"] + [case_code(i) for i in range(len(TYPE_CASES))]
        record = typed_record()
        expected = "[%s,[%s]]" % (json.dumps(codes, separators=(",", ":")), ",".join(
            json.dumps(record[code], ensure_ascii=False, separators=(",", ":"), sort_keys=True)
            for code in codes))
        self.assertEqual(self.export("api_crm_quote").body.decode(), expected)

    def test_types_combine_with_select_range_and_incremental_keys(self):
        self.route_quotes([typed_record()])
        flag = case_code(15)  # "flag Y"
        for extra in ({"select": "ID," + flag}, {"select": "ID," + flag, "diapazon": "0:100"},
                      {"select": "ID," + flag, "since_id": "0"}):
            with self.subTest(**extra):
                self.portal.requests.clear()
                r = self.export("api_crm_quote", types="1", **extra)
                self.assertEqual(r.body, ('[["ID","%s"],[1,true]]' % flag).encode())
                list_call = self.portal.requests_for("crm.quote.list")[0].target
                self.assertIn("select[]=ID&select[]=" + flag, list_call)

    def test_head_answers_without_a_portal_call(self):
        r = self.export("api_crm_quote", method="HEAD", types="1", labels="1", format="csv")
        self.assertEqual(r.status, 200)
        self.assertEqual(self.portal.requests, [])


# ---- Labels on a deal table (crm.item.list for entityTypeId 2) -----------------------------------------

ITEM_FIELDS = {"result": {"fields": {
    "id": {"type": "integer", "isMultiple": False, "title": "ID", "upperName": "ID"},
    "stageId": {"type": "crm_status", "isMultiple": False, "statusType": "DEAL_STAGE", "title": "Stage",
                "upperName": "STAGE_ID"},
    "opportunity": {"type": "double", "isMultiple": False, "title": "Amount", "upperName": "OPPORTUNITY"},
    "closed": {"type": "boolean", "isMultiple": False, "title": "Closed", "upperName": "CLOSED"},
    "ufCrm2_kind": {"type": "enumeration", "isMultiple": False, "isDynamic": True, "title": "Kind",
                    "listLabel": "Kind", "upperName": "UF_CRM_2_KIND",
                    "items": [{"ID": "79", "VALUE": "List item #1"}, {"ID": "80", "VALUE": "List item #2"}]},
    "assignedById": {"type": "user", "isMultiple": False, "title": "Responsible",
                     "upperName": "ASSIGNED_BY_ID"},
}}}

ITEMS = [
    {"id": 1, "stageId": "NEW", "opportunity": 999.9, "closed": "N", "ufCrm2_kind": 79, "assignedById": 1},
    {"id": 2, "stageId": "C1:WON", "opportunity": 0, "closed": "Y", "ufCrm2_kind": 80, "assignedById": 7},
    {"id": 3, "stageId": "C2:LOSE", "opportunity": 10, "closed": "Y", "ufCrm2_kind": None,
     "assignedById": 99},
    {"id": 4, "stageId": "C1:NEW", "opportunity": 1.5, "closed": "N", "ufCrm2_kind": 81, "assignedById": 1},
]

STATUSES = {
    "DEAL_STAGE": [{"ID": "1", "ENTITY_ID": "DEAL_STAGE", "STATUS_ID": "NEW", "NAME": "New", "SORT": "10"}],
    "DEAL_STAGE_1": [{"ID": "7", "ENTITY_ID": "DEAL_STAGE_1", "STATUS_ID": "C1:NEW", "NAME": "Fresh"},
                     {"ID": "8", "ENTITY_ID": "DEAL_STAGE_1", "STATUS_ID": "C1:WON", "NAME": "Won & done"}],
    "DEAL_STAGE_2": [{"ID": "9", "ENTITY_ID": "DEAL_STAGE_2", "STATUS_ID": "C2:LOSE", "NAME": "Lost"}],
}

USERS = [{"ID": str(n), "NAME": "User", "LAST_NAME": str(n)} for n in range(1, 61)]

# A pipeline of more statuses than a page holds; the stage the rows meet stands on the third page.
LONG_PIPELINE = dict(STATUSES, DEAL_STAGE_1=[
    {"ID": str(100 + n), "ENTITY_ID": "DEAL_STAGE_1", "STATUS_ID": "C1:UC_%03d" % n, "NAME": "Step %d" % n}
    for n in range(118)] + STATUSES["DEAL_STAGE_1"])


class LabelsTest(TypedCase):
    def route_deals(self, refuse=(), statuses=STATUSES, drop=()):
        """`refuse`: the entities (and "users") the portal refuses; `drop`: the status calls, by what
        follows `filter[ENTITY_ID]=`, whose connection the portal closes before it answers."""
        self.portal.route("crm.item.fields", Reply(ITEM_FIELDS))
        self.portal.route("crm.item.list", Reply({"result": {"items": ITEMS}}))

        def status_pages(request):
            entity_and_rest = request.target.split("filter[ENTITY_ID]=", 1)[1]
            entity = entity_and_rest.split("&", 1)[0]
            if entity in refuse:
                return Reply({"error": "ACCESS_DENIED", "error_description": "no"}, status=403)
            if entity_and_rest in drop:
                return Reply(close_before_headers=True)
            return list_pages(statuses.get(entity, []))(request)
        self.portal.route_fn("crm.status.list", status_pages)

        def users(request):
            if "users" in refuse:
                return Reply({"error": "insufficient_scope", "error_description": "user"}, status=401)
            return list_pages(USERS)(request)
        self.portal.route_fn("user.get", users)

    EXPECTED_JSON = (
        '[["assignedById","assignedById_label","closed","id","opportunity","stageId","stageId_label",'
        '"ufCrm2_kind","ufCrm2_kind_label"],'
        '[1,"User 1",false,1,999.9,"NEW","New",79,"List item #1"],'
        '[7,"User 7",true,2,0,"C1:WON","Won \\u0026 done",80,"List item #2"],'
        '[99,null,true,3,10,"C2:LOSE","Lost",null,null],'
        '[1,"User 1",false,4,1.5,"C1:NEW","Fresh",81,null]]')

    def test_each_label_source_with_one_status_call_per_pipeline_met(self):
        self.route_deals()
        r = self.export("api_crm_item_2", types="1", labels="1")
        self.assertEqual(r.body.decode(), self.EXPECTED_JSON)
        status_calls = [q.target for q in self.portal.requests_for("crm.status.list")]
        self.assertEqual(sorted(status_calls), sorted(
            "/rest/1/secrettoken/crm.status.list?filter[ENTITY_ID]=" + e for e in STATUSES))
        self.assertEqual(len(self.portal.requests_for("crm.item.fields")), 1)
        user_calls = [q.target for q in self.portal.requests_for("user.get")]
        self.assertEqual(user_calls, [
            "/rest/1/secrettoken/user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME",
            "/rest/1/secrettoken/user.get?select[]=ID&select[]=NAME&select[]=LAST_NAME&start=50"])

    def test_a_status_entity_longer_than_a_page_is_read_whole(self):
        self.route_deals(statuses=LONG_PIPELINE)
        r = self.export("api_crm_item_2", types="1", labels="1")
        self.assertEqual(r.body.decode(), self.EXPECTED_JSON)
        first_page = "crm.status.list?filter[ENTITY_ID]=DEAL_STAGE_1"
        pages = ["/rest/1/secrettoken/" + first_page + start for start in ("", "&start=50", "&start=100")]
        self.assertEqual([q.target for q in self.portal.requests_for(first_page)], pages)

    def test_labels_beyond_the_export_cost_exactly_the_status_calls(self):
        self.route_deals()
        self.export("api_crm_item_2", select="id,stageId,ufCrm2_kind")
        without = len(self.portal.requests)
        self.portal.requests.clear()
        r = self.export("api_crm_item_2", select="id,stageId,ufCrm2_kind", labels="1")
        self.assertEqual(r.body.decode(), (
            '[["id","stageId","stageId_label","ufCrm2_kind","ufCrm2_kind_label"],'
            '[1,"NEW","New",79,"List item #1"],[2,"C1:WON","Won \\u0026 done",80,"List item #2"],'
            '[3,"C2:LOSE","Lost",null,null],[4,"C1:NEW","Fresh",81,null]]'))
        self.assertEqual(len(self.portal.requests) - without, 3)
        self.assertEqual(len(self.portal.requests_for("crm.status.list")), 3)
        self.assertEqual(len(self.portal.requests_for("crm.item.fields")), 1)

    def test_text_tables_join_nothing_for_single_values_and_keep_positions(self):
        self.route_deals()
        r = self.export("api_crm_item_2", select="id,stageId", labels="1", types="1", format="tsv")
        self.assertEqual(r.body.decode(), "id\tstageId\tstageId_label\n1\tNEW\tNew\n2\tC1:WON\tWon & done\n"
                                          "3\tC2:LOSE\tLost\n4\tC1:NEW\tFresh\n")

    def test_label_columns_under_human_titles(self):
        self.route_deals()
        r = self.export("api_crm_item_2", select="id,stageId,ufCrm2_kind", labels="1", header="title")
        self.assertEqual(json.loads(r.body)[0], ["ID", "Stage", "Stage (label)", "Kind", "Kind (label)"])

    def test_a_refused_map_leaves_its_labels_null_and_names_itself_in_the_log(self):
        self.route_deals(refuse=("DEAL_STAGE_1", "users"))
        before = self.svc.stdout_text().count("\n")
        r = self.export("api_crm_item_2", select="id,stageId,assignedById", labels="1")
        self.assertEqual(r.body.decode(), (
            '[["assignedById","assignedById_label","id","stageId","stageId_label"],'
            '[1,null,1,"NEW","New"],[7,null,2,"C1:WON",null],[99,null,3,"C2:LOSE","Lost"],'
            '[1,null,4,"C1:NEW",null]]'))
        line = self.last_log_line(before)
        self.assertEqual(line["outcome"], "complete")
        self.assertEqual(line["detail"], "labels left out: users; labels left out: statuses DEAL_STAGE_1")

    def test_a_label_call_that_fails_leaves_its_labels_null_and_the_table_complete(self):
        # The portal closes the connection of one status call, the first page of a map or a later one: the
        # client gets the whole table, so the access log says complete and names the map left out; the
        # failed call is on standard error, without the webhook's token.
        cases = [("first page", STATUSES, "DEAL_STAGE_1"),
                 ("later page", LONG_PIPELINE, "DEAL_STAGE_1&start=50")]
        for name, statuses, dropped in cases:
            with self.subTest(name):
                self.portal.clear()
                self.route_deals(statuses=statuses, drop=(dropped,))
                errors_before = len(self.svc.stderr_text())
                line = self.export_items_without_pipeline_labels()
                self.assertEqual((line["outcome"], line["detail"]),
                                 ("complete", "labels left out: statuses DEAL_STAGE_1"))
                errors = self.svc.stderr_text()[errors_before:]
                self.assertIn('btxgate: portal call failed (table "api_crm_item_2"): ', errors)
                self.assertNotIn("secrettoken", errors)


class EndlessLabelsTest(TypedCase):
    """A portal that names a next page of a status entity for ever: the map is charged as its pages arrive,
    so its reading ends once it outgrows the spare room under the memory limit."""

    PAGES = 400  # the mock's own end, 40 MB of statuses: far past the room of a 6 MB limit

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=cls.tls)
        cls.svc = fu.CapturedService(env={"BTXGATE_MEMORY_LIMIT_MB": "6"})

    def route_endless_statuses(self, records_at):
        """Items whose pipeline 1 has `records_at(start)` statuses on each page, and a next page for ever
        (up to the mock's own end)."""
        self.portal.clear()
        self.portal.route("crm.item.fields", Reply(ITEM_FIELDS))
        self.portal.route("crm.item.list", Reply({"result": {"items": ITEMS}}))

        def status_pages(request):
            query = request.target.split("?", 1)[1]
            if "DEAL_STAGE_1" not in query:
                return Reply({"result": STATUSES.get(query.split("=", 1)[1], [])})
            start = int(query.split("start=", 1)[1]) if "start=" in query else 0
            page = {"result": records_at(start)}
            if start < 50 * (self.PAGES - 1):
                page["next"] = start + 50
            return Reply(page)
        self.portal.route_fn("crm.status.list", status_pages)

    def test_a_map_that_outgrows_the_room_is_left_out_and_its_reading_ends(self):
        self.route_endless_statuses(
            lambda start: [{"STATUS_ID": "C1:S%d" % (start + n), "NAME": "x" * 2000} for n in range(50)])
        line = self.export_items_without_pipeline_labels()
        self.assertEqual((line["outcome"], line["detail"]),
                         ("complete", "labels left out: statuses DEAL_STAGE_1"))
        pages = len(self.portal.requests_for("DEAL_STAGE_1"))
        self.assertGreater(pages, 1)
        self.assertLess(pages, 100, "6 MB holds no more than 60 pages of 100 KB")

    def test_later_pages_of_the_same_records_or_of_none_end_too(self):
        # Repeated records cost the map nothing new, and pages of none nothing at all: the reading must end
        # all the same, by the charge of what was read, or at the first page without records.
        same = [{"STATUS_ID": "C1:S%d" % n, "NAME": "x" * 2000} for n in range(50)]
        for name, records, most_pages, detail in [("the same records", same, 100, "labels left out: statuses "
                                                   "DEAL_STAGE_1"), ("no records", [], 1, None)]:
            with self.subTest(name):
                self.route_endless_statuses(lambda start, records=records: records)
                line = self.export_items_without_pipeline_labels()
                self.assertEqual((line["outcome"], line.get("detail")), ("complete", detail))
                self.assertLessEqual(len(self.portal.requests_for("DEAL_STAGE_1")), most_pages)


class ItemLabelsTest(TypedCase):
    """The description's own items in the task and list dialects: a task field's values, a list field's
    DISPLAY_VALUES_FORM (a list property arrives as an object keyed by value id)."""

    def test_task_values_label_their_column(self):
        self.portal.route("tasks.task.getFields", Reply({"result": {"fields": {
            "ID": {"title": "ID", "type": "integer", "primary": True},
            "PRIORITY": {"title": "Priority", "type": "enum", "values": {"1": "Low", "2": "High"}},
            "DEADLINE": {"title": "Deadline", "type": "datetime"}}}}))
        self.portal.route("tasks.task.list", Reply({"result": {"tasks": [
            {"id": "7", "priority": "2", "deadline": "2024-08-30T18:00:00+03:00"},
            {"id": "8", "priority": "3", "deadline": ""}]}}))
        r = self.export("api_task", select="ID,PRIORITY,DEADLINE", types="1", labels="1", format="csv")
        self.assertEqual(r.body.decode(), "deadline,id,priority,priority_label\r\n"
                                          "2024-08-30 18:00:00,7,2,High\r\n,8,3,\r\n")

    def test_list_display_values_label_their_property(self):
        self.portal.route("lists.field.get?", Reply({"result": {
            "NAME": {"FIELD_ID": "NAME", "NAME": "Name", "TYPE": "S", "MULTIPLE": "N"},
            "PROPERTY_105": {"FIELD_ID": "PROPERTY_105", "NAME": "Colour", "TYPE": "L", "MULTIPLE": "N",
                             "DISPLAY_VALUES_FORM": {"79": "Red", "80": "Green"}},
            "PROPERTY_106": {"FIELD_ID": "PROPERTY_106", "NAME": "Sizes", "TYPE": "N", "MULTIPLE": "Y"}}}))
        self.portal.route("lists.element.get", Reply({"result": [
            {"ID": "11", "NAME": "n", "PROPERTY_105": {"501": "80"}, "PROPERTY_106": {"9": "3", "3": "4.50"}}]}))
        r = self.export("api_list_element_7", types="1", labels="1")
        rows = json.loads(r.body)
        self.assertEqual(rows[0][-4:], ["NAME", "PROPERTY_105", "PROPERTY_105_label", "PROPERTY_106"])
        self.assertEqual(rows[1][-4:], ["n", "80", "Green", [3, "4.50"]])
        self.assertEqual(rows[1][0], 11)


# ---- BI tables: typed by the connector's description ---------------------------------------------------

DESCRIPTION = [
    {"CONCEPT_TYPE": "DIMENSION", "ID": "ID", "NAME": "Unique key", "DESCRIPTION": "", "TYPE": "NUMBER",
     "IS_PRIMARY": "Y", "AGGREGATION_TYPE": None, "GROUP_KEY": None, "GROUP_CONCAT": None,
     "GROUP_COUNT": None, "IS_VALUE_SPLITABLE": None},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "DATE_CREATE", "NAME": "Created", "TYPE": "YEAR_MONTH_DAY_SECOND"},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "BEGINDATE", "NAME": "Begins", "TYPE": "YEAR_MONTH_DAY"},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "CLOSED", "NAME": "Closed", "TYPE": "BOOLEAN"},
    {"CONCEPT_TYPE": "METRIC", "ID": "OPPORTUNITY", "NAME": "Amount", "TYPE": "NUMBER"},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "TITLE", "NAME": "Name", "TYPE": "STRING"},
]

WINDOW = [["ID", "TITLE", "OPPORTUNITY", "CLOSED", "DATE_CREATE", "BEGINDATE"],
          ["1", "37", "19999.99", "Y", "2018-07-19 17:48:58", "2018-07-19 00:00:00"],
          ["2", "", "1.50", "N", "", None],
          ["3", "x", "", "maybe", "0000-00-00 00:00:00", "2018-07-20"]]


class BiTypesTest(TypedCase):
    tls = True

    def route_deal_table(self, description=DESCRIPTION):
        self.portal.route("crm.deal.list", Reply(bi.probe_reply("crm.deal.list", 3)))
        self.portal.route(bi.CONNECTOR_PATH, Reply(WINDOW), method="POST")
        self.portal.route("gds.php?desc", Reply(description), method="POST")

    def test_cells_typed_by_the_description_in_json_and_text_tables(self):
        self.route_deal_table()
        cases = [
            ({}, '[["ID","TITLE","OPPORTUNITY","CLOSED","DATE_CREATE","BEGINDATE"],'
                 '[1,"37",19999.99,true,"2018-07-19 17:48:58","2018-07-19 00:00:00"],'
                 '[2,"","1.50",false,null,null],[3,"x",null,"maybe",null,"2018-07-20"]]'),
            ({"format": "csv"}, "ID,TITLE,OPPORTUNITY,CLOSED,DATE_CREATE,BEGINDATE\r\n"
                                "1,37,19999.99,true,2018-07-19 17:48:58,2018-07-19\r\n"
                                "2,,1.50,false,,\r\n3,x,,maybe,,2018-07-20\r\n"),
        ]
        for extra, expected in cases:
            with self.subTest(**extra):
                self.portal.requests.clear()
                r = self.export("crm_deal", types="1", **extra)
                self.assertEqual(r.body.decode(), expected)
                described = self.portal.requests_for("gds.php?desc")
                self.assertEqual(len(described), 1)
                self.assertEqual(described[0].target, "/bitrix/tools/biconnector/gds.php?desc&table=crm_deal")
                self.assertEqual(json.loads(described[0].body), {"key": KEY})

    def test_labels_change_nothing_and_without_types_no_description_is_asked(self):
        self.route_deal_table()
        plain = self.export("crm_deal")
        labelled = self.export("crm_deal", labels="1")
        self.assertEqual(labelled.body, plain.body)
        self.assertEqual(plain.body, json.dumps(WINDOW, separators=(",", ":")).encode())
        self.assertEqual(self.portal.requests_for("gds.php?desc"), [])

    def test_types_combine_with_the_incremental_keys(self):
        self.route_deal_table()
        r = self.export("crm_deal", types="1", since_id="0", format="tsv")
        self.assertTrue(r.body.startswith(b"ID\tTITLE\tOPPORTUNITY\tCLOSED\tDATE_CREATE\tBEGINDATE\n1\t37\t"))
        self.assertIn(b"\ttrue\t2018-07-19 17:48:58\t2018-07-19\n", r.body)


# ---- A real reader -----------------------------------------------------------------------------------

PANDAS_FIELDS = {"result": {
    "ID": {"type": "integer", "isMultiple": False, "title": "ID"},
    "OPPORTUNITY": {"type": "double", "isMultiple": False, "title": "Amount"},
    "CLOSED": {"type": "char", "isMultiple": False, "title": "Closed"},
    "DATE_CREATE": {"type": "datetime", "isMultiple": False, "title": "Created"},
    "BEGINDATE": {"type": "date", "isMultiple": False, "title": "Begins"},
    "TITLE": {"type": "string", "isMultiple": False, "title": "Name"},
}}

PANDAS_RECORDS = [
    {"ID": "1", "OPPORTUNITY": "19999.99", "CLOSED": "N", "DATE_CREATE": "2024-08-30T02:00:00+02:00",
     "BEGINDATE": "2024-08-30T00:00:00+02:00", "TITLE": "Поставка"},
    {"ID": "2", "OPPORTUNITY": "", "CLOSED": "Y", "DATE_CREATE": "2024-09-01T10:15:00+03:00",
     "BEGINDATE": "", "TITLE": "007"},
    {"ID": "3", "OPPORTUNITY": "5", "CLOSED": "Y", "DATE_CREATE": "0000-00-00 00:00:00",
     "BEGINDATE": "2024-09-02T00:00:00+03:00", "TITLE": ""},
]

DATES = ["DATE_CREATE", "BEGINDATE"]


class PandasReaderTest(TypedCase):
    def read(self, **extra):
        self.portal.route("crm.quote.fields", Reply(PANDAS_FIELDS))
        self.portal.route("crm.quote.list", Reply({"result": PANDAS_RECORDS}))
        r = self.export("api_crm_quote", **extra)
        self.assertTrue(r.complete)
        return r.body

    def test_pandas_reads_typed_columns_in_their_types(self):
        if pandas is None:
            self.fail("pandas is needed to read the answers (install python3-pandas): " + PANDAS_MISSING)
        typed = pandas.read_csv(io.BytesIO(self.read(types="1", format="csv")), parse_dates=DATES)
        self.assertEqual(str(typed["ID"].dtype), "int64")
        self.assertEqual(str(typed["OPPORTUNITY"].dtype), "float64")
        self.assertEqual(str(typed["CLOSED"].dtype), "bool")
        self.assertEqual(str(typed["DATE_CREATE"].dtype), "datetime64[ns]")
        self.assertEqual(str(typed["BEGINDATE"].dtype), "datetime64[ns]")
        self.assertEqual(str(typed["TITLE"].dtype), "object")
        self.assertEqual(str(typed["DATE_CREATE"][0]), "2024-08-30 02:00:00")
        self.assertTrue(pandas.isna(typed["DATE_CREATE"][2]))
        self.assertEqual(list(typed["CLOSED"]), [False, True, True])

        # The same table untyped: the flags and dates are the portal's texts, which pandas leaves objects.
        plain = pandas.read_csv(io.BytesIO(self.read(format="csv")), parse_dates=DATES)
        for column in ["CLOSED"] + DATES:
            with self.subTest(column=column):
                self.assertEqual(str(plain[column].dtype), "object")

        # In JSON the untyped numbers are texts too: a frame built from the rows keeps them objects, while
        # the typed rows give numbers.
        rows = json.loads(self.read())
        self.assertEqual(str(pandas.DataFrame(rows[1:], columns=rows[0])["ID"].dtype), "object")
        typed_rows = json.loads(self.read(types="1"))
        frame = pandas.DataFrame(typed_rows[1:], columns=typed_rows[0])
        self.assertEqual(str(frame["ID"].dtype), "int64")
        self.assertEqual(str(frame["OPPORTUNITY"].dtype), "float64")


if __name__ == "__main__":
    unittest.main()
