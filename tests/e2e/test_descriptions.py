"""Column descriptions (describe=1), human titles (header=title) and the table list (table=_tables) end to
end: the real service against a TLS mock portal answering in the shapes the portal documents, the portal
calls and the answers' bytes compared exactly."""

import json
import tempfile
import time
import unittest

import faults_util as fu
import mock_portal as mp
from mock_portal import MockPortal, Reply
import readers
from service import Service, query_target

KEY = 'bi"key\\'
REST = "/rest/1/secrettoken/"
TOOLS = "/bitrix/tools/biconnector/"
DESCRIPTION_HEADER = b'[["column","title","type","multiple","source_type","labels"]'
DESCRIPTION_COLUMNS = ["column", "title", "type", "multiple", "source_type", "labels"]
SCOPE_ERROR = {"error": "insufficient_scope",
               "error_description": "The request requires higher privileges than provided by the webhook token"}


def envelope(message):
    return ('[["error_query"],["' + message + '"]]').encode()


def log_lines(svc):
    text = svc.stdout_text()
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]


class DescribedPortalCase(unittest.TestCase):
    """One TLS portal (its webhook and its connector) and one service whose access log is read."""

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=True)
        cls.svc = fu.CapturedService()
        cls.requests_sent = 0

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()
        # The access log is written after the answer: wait for the lines of the previous tests' requests,
        # or one of them could be taken for this test's line.
        deadline = time.monotonic() + 10
        while len(log_lines(self.svc)) < type(self).requests_sent and time.monotonic() < deadline:
            time.sleep(0.02)
        self.lines_before = len(log_lines(self.svc))

    def target(self, table, **extra):
        return query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table,
                            **extra)

    def send(self, target, **options):
        type(self).requests_sent += 1
        return self.svc.request(target, **options)

    def export(self, table, **extra):
        return self.send(self.target(table, **extra))

    def targets(self):
        return [r.target for r in self.portal.requests]

    def last_log_line(self):
        deadline = time.monotonic() + 10
        while True:
            lines = log_lines(self.svc)
            if len(lines) > self.lines_before or time.monotonic() > deadline:
                return lines[-1]
            time.sleep(0.02)


class RestDescriptionTest(DescribedPortalCase):
    """describe=1 on REST tables: the fields reply alone, read once, one row per column the export writes."""

    def test_crm_table_description_bytes(self):
        self.portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
        r = self.export("api_crm_quote", describe="1")
        self.assertEqual(r.body, DESCRIPTION_HEADER + b"".join([
            b',["ASSIGNED_BY_ID","Responsible","integer",false,"user","users"]',
            b',["BEGINDATE","Start date","date",false,"date",""]',
            b',["CLOSED","Closed","boolean",false,"char",""]',
            b',["COMPANY_ID","Company","integer",false,"crm_company",""]',
            b',["CONTACT_IDS","Contacts","json",true,"crm_contact",""]',
            b',["CURRENCY_ID","Currency","text",false,"crm_currency",""]',
            b',["DATE_CREATE","Created on","datetime",false,"datetime",""]',
            b',["ID","ID","integer",false,"integer",""]',
            b',["OPPORTUNITY","Income","number",false,"double",""]',
            b',["STAGE_ID","Deal Stage","text",false,"crm_status","status:DEAL_STAGE"]',
            b',["TITLE","Name","text",false,"string",""]',
            b',["UF_CRM_64A29A1CD5CC2","New Field","text",false,"string",""]',
            b',["UF_CRM_COLOUR","Name","text",false,"enumeration","items"]',
        ]) + b"]")
        self.assertEqual(self.targets(), [REST + "crm.quote.fields"], "the fields call alone")
        line = self.last_log_line()
        self.assertEqual((line["outcome"], line["rows"], line["portal_calls"]), ("complete", 13, 1))

    def test_descriptions_of_each_fields_form(self):
        # table, the fields method routed, its reply, the select list, the expected rows
        cases = [
            ("api_crm_quote", "crm.quote.fields", mp.DEAL_FIELDS, "UF_CRM_COLOUR,ID,NONE",
             [["ID", "ID", "integer", False, "integer", ""],
              ["UF_CRM_COLOUR", "Name", "text", False, "enumeration", "items"]]),
            ("api_task", "tasks.task.getFields", mp.TASK_FIELDS, "",
             [["deadline", "Deadline", "datetime", False, "datetime", ""],
              ["id", "ID", "integer", False, "integer", ""],
              ["priority", "Priority", "text", False, "enum", "items"],
              ["responsibleId", "Assignee", "integer", False, "integer", ""],
              ["timeEstimate", "Planned time", "integer", False, "integer", ""],
              ["title", "Name", "text", False, "string", ""],
              ["ufCrmTask", "CRM items", "json", False, "crm", ""],
              ["tags", "tags", "json", False, "", ""]]),
            ("api_task", "tasks.task.getFields", mp.TASK_FIELDS, "TITLE,RESPONSIBLE_ID",
             [["responsibleId", "Assignee", "integer", False, "integer", ""],
              ["title", "Name", "text", False, "string", ""]]),
            ("api_crm_item_177", "crm.item.fields", mp.ITEM_FIELDS, "",
             [["id", "ID", "integer", False, "integer", ""],
              ["opened", "Available to everyone", "boolean", False, "boolean", ""],
              ["opportunity", "Amount", "number", False, "double", ""],
              ["stageId", "Stage", "text", False, "crm_status", "status:DYNAMIC_177_STAGE_3"],
              ["title", "Name", "text", False, "string", ""],
              ["ufCrm44_1721812814433", "Custom field (list)", "json", True, "enumeration", "items"]]),
            ("api_list_element_12", "lists.field.get", mp.LIST_FIELDS, "PROPERTY_62",
             [["ID", "ID", "integer", False, "", ""],
              ["IBLOCK_ID", "IBLOCK_ID", "integer", False, "", ""],
              ["IBLOCK_SECTION_ID", "IBLOCK_SECTION_ID", "integer", False, "", ""],
              ["CREATED_BY", "CREATED_BY", "integer", False, "", "users"],
              ["BP_PUBLISHED", "BP_PUBLISHED", "boolean", False, "", ""],
              ["CODE", "CODE", "text", False, "", ""],
              ["ACTIVE_FROM_X", "ACTIVE_FROM_X", "text", False, "", ""],
              ["ACTIVE_FROM", "ACTIVE_FROM", "text", False, "", ""],
              ["ACTIVE_TO", "ACTIVE_TO", "text", False, "", ""],
              ["MODIFIED_BY", "MODIFIED_BY", "integer", False, "", "users"],
              ["PROPERTY_62", "Kind", "text", False, "L", "items"]]),
            ("api_list_element_12", "lists.field.get", mp.LIST_FIELDS, "NAME,PROPERTY_61,PROPERTY_63,PROPERTY_64",
             [["ID", "ID", "integer", False, "", ""],
              ["IBLOCK_ID", "IBLOCK_ID", "integer", False, "", ""],
              ["IBLOCK_SECTION_ID", "IBLOCK_SECTION_ID", "integer", False, "", ""],
              ["CREATED_BY", "CREATED_BY", "integer", False, "", "users"],
              ["BP_PUBLISHED", "BP_PUBLISHED", "boolean", False, "", ""],
              ["CODE", "CODE", "text", False, "", ""],
              ["ACTIVE_FROM_X", "ACTIVE_FROM_X", "text", False, "", ""],
              ["ACTIVE_FROM", "ACTIVE_FROM", "text", False, "", ""],
              ["ACTIVE_TO", "ACTIVE_TO", "text", False, "", ""],
              ["MODIFIED_BY", "MODIFIED_BY", "integer", False, "", "users"],
              ["NAME", "Name", "text", False, "S", ""],
              ["PROPERTY_61", "Amount", "number", False, "N", ""],
              ["PROPERTY_63", "Starts", "date", False, "S:Date", ""],
              ["PROPERTY_64", "Approvers", "json", True, "S:employee", "users"]]),
            ("api_user", "user.fields", mp.USER_FIELDS, "",
             [["ACTIVE", "Active", "text", False, "", ""], ["ID", "ID", "text", False, "", ""],
              ["LAST_NAME", "Last name", "text", False, "", ""], ["NAME", "First name", "text", False, "", ""]]),
        ]
        for table, method, reply, select, rows in cases:
            with self.subTest(table=table, select=select):
                self.portal.clear()
                self.portal.route(REST + method, Reply(reply))
                r = self.export(table, describe="1", select=select)
                self.assertEqual(r.json(), [DESCRIPTION_COLUMNS] + rows)
                self.assertEqual(len(self.portal.requests), 1)
                self.assertTrue(self.portal.requests[0].target.startswith(REST + method))

    def test_fixed_lists_are_described_without_a_call(self):
        cases = [
            ("api_list", [["ID", "ID", "integer", False, "", ""], ["NAME", "NAME", "text", False, "", ""],
                          ["ACTIVE", "ACTIVE", "boolean", False, "", ""]]),
            ("api_list_field_12", [["FIELD_ID", "FIELD_ID", "text", False, "", ""],
                                   ["NAME", "NAME", "text", False, "", ""],
                                   ["TYPE", "TYPE", "text", False, "", ""],
                                   ["MULTIPLE", "MULTIPLE", "boolean", False, "", ""]]),
        ]
        for table, rows in cases:
            with self.subTest(table=table):
                self.assertEqual(self.export(table, describe="1").json(), [DESCRIPTION_COLUMNS] + rows)
                self.assertEqual(self.portal.requests, [])

    def test_description_in_the_text_formats(self):
        self.portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
        r = self.export("api_crm_quote", describe="1", select="ID,CONTACT_IDS,UF_CRM_COLOUR", format="csv")
        self.assertEqual(r.header("Content-Type"), "text/csv; charset=utf-8")
        self.assertEqual(r.body, b"column,title,type,multiple,source_type,labels\r\n"
                                 b"CONTACT_IDS,Contacts,json,true,crm_contact,\r\n"
                                 b"ID,ID,integer,false,integer,\r\n"
                                 b"UF_CRM_COLOUR,Name,text,false,enumeration,items\r\n")
        r = self.export("api_crm_quote", describe="1", select="STAGE_ID", format="tsv")
        self.assertEqual(r.body, b"column\ttitle\ttype\tmultiple\tsource_type\tlabels\n"
                                 b"STAGE_ID\tDeal Stage\ttext\tfalse\tcrm_status\tstatus:DEAL_STAGE\n")

    def test_a_refused_fields_call_is_relayed(self):
        self.portal.route("crm.quote.fields", Reply(SCOPE_ERROR, status=401))
        r = self.export("api_crm_quote", describe="1")
        self.assertEqual(r.body, envelope("insufficient_scope (" + SCOPE_ERROR["error_description"] + ")"))

    def test_head_makes_no_call(self):
        for table in ("api_crm_quote", "crm_deal", "_tables"):
            with self.subTest(table=table):
                r = self.send(self.target(table, describe="1", header="title"), method="HEAD")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"")
                self.assertEqual(self.portal.requests, [])


class RestTitlesTest(DescribedPortalCase):
    """header=title changes the header row alone, with a title that repeats told apart by its code."""

    def test_titles_in_the_header_row_only(self):
        self.portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
        self.portal.route("crm.quote.list", Reply({"result": [
            {"ID": "1", "TITLE": "Первая <сделка>", "UF_CRM_COLOUR": "79", "CURRENCY_ID": "RUB"}]}))
        select = "ID,TITLE,UF_CRM_COLOUR,CURRENCY_ID"
        plain = self.export("api_crm_quote", select=select)
        plain_targets = self.targets()
        self.portal.requests.clear()
        titled = self.export("api_crm_quote", select=select, header="title")
        self.assertEqual(self.targets(), plain_targets, "the same calls")
        rows = ',["RUB","1","Первая \\u003cсделка\\u003e","79"]]'.encode()
        self.assertEqual(plain.body, b'[["CURRENCY_ID","ID","TITLE","UF_CRM_COLOUR"]' + rows)
        self.assertEqual(titled.body, '[["Currency","ID","Name (TITLE)","Name (UF_CRM_COLOUR)"]'.encode() + rows)
        self.assertEqual(self.export("api_crm_quote", select=select, header="code").body, plain.body)
        csv = self.export("api_crm_quote", select=select, header="title", format="csv")
        self.assertEqual(csv.body.split(b"\r\n")[0], b"Currency,ID,Name (TITLE),Name (UF_CRM_COLOUR)")

    def test_task_titles_under_their_camel_case_columns(self):
        self.portal.route("tasks.task.getFields", Reply(mp.TASK_FIELDS))
        self.portal.route("tasks.task.list", Reply({"result": {"tasks": [{"id": "5", "title": "T"}]}}))
        r = self.export("api_task", select="ID,TITLE,TAGS", header="title")
        self.assertEqual(r.body, b'[["ID","Name","tags"],["5","T",null]]')


def bi_probe(top):
    return Reply({"result": [{"ID": str(top)}]})


class BiDescriptionTest(DescribedPortalCase):
    """The connector's description: one call, POSTed with the key escaped, before anything else."""

    def route_deal(self, description=None):
        self.portal.route(TOOLS + "gds.php?desc&table=crm_deal",
                          description if isinstance(description, Reply) else Reply(mp.DEAL_DESCRIPTION))
        self.portal.route(REST + "crm.deal.list", bi_probe(100))
        self.portal.route(TOOLS + "pbi.php?table=crm_deal", Reply(
            [["ID", "TITLE", "IS_RETURN_CUSTOMER", "NOT_DESCRIBED"], ["1", "A", "Y", "x"]]))

    def test_description_call_and_rows(self):
        self.route_deal()
        r = self.export("crm_deal", describe="1")
        self.assertEqual(r.body, DESCRIPTION_HEADER + b"".join([
            b',["ID","Unique key","number",false,"NUMBER",""]',
            b',["TITLE","Name","text",false,"STRING",""]',
            b',["DATE_CREATE","Created","datetime",false,"YEAR_MONTH_DAY_SECOND",""]',
            b',["CLOSEDATE","Closed on","date",false,"YEAR_MONTH_DAY",""]',
            b',["IS_RETURN_CUSTOMER","Name","boolean",false,"BOOLEAN",""]',
            b',["OPPORTUNITY","Amount","number",false,"NUMBER",""]',
        ]) + b"]")
        self.assertEqual(len(self.portal.requests), 1, "no probe, no window")
        call = self.portal.requests[0]
        self.assertEqual((call.method, call.target), ("POST", TOOLS + "gds.php?desc&table=crm_deal"))
        self.assertEqual(call.body, b'{"key":"bi\\"key\\\\"}')
        self.assertEqual(call.header("Content-Type"), "text/plain")
        self.assertEqual(call.header("Cookie"), "qmb=0.")

    def test_select_narrows_in_the_connectors_order(self):
        self.route_deal()
        r = self.export("crm_deal", describe="1", select="OPPORTUNITY,ID,NOT_DESCRIBED")
        self.assertEqual([row[0] for row in r.json()[1:]], ["ID", "OPPORTUNITY"])

    def test_a_description_the_connector_does_not_give(self):
        cases = [
            ("error body", Reply({"error": "ACCESS_DENIED", "error_description": "Wrong key"}),
             envelope("ACCESS_DENIED")),
            ("an object", Reply({"result": []}), b""),
            ("an array of arrays", Reply([["ID", "NAME"]]), b""),
            ("not JSON", Reply("<html>Bad gateway</html>", status=502), b""),
        ]
        for describe in ("1", ""):
            for name, reply, body in cases:
                with self.subTest(name, describe=describe):
                    self.portal.clear()
                    self.route_deal(reply)
                    extra = {"describe": "1"} if describe else {"header": "title"}
                    r = self.export("crm_deal", **extra)
                    self.assertEqual(r.body, body)
                    self.assertEqual(self.targets(), [TOOLS + "gds.php?desc&table=crm_deal"])

    def test_a_failed_description_call_is_the_unreachable_portal(self):
        self.route_deal(Reply(close_before_headers=True))
        r = self.export("crm_deal", describe="1")
        self.assertTrue(r.body.startswith('[["error_query"],["Портал недоступен: '.encode()), r.body)

    def test_titles_replace_the_connectors_header_row(self):
        self.route_deal()
        cases = [
            ("json", b'[["Unique key","Name (TITLE)","Name (IS_RETURN_CUSTOMER)","NOT_DESCRIBED"],'
                     b'["1","A","Y","x"]]'),
            ("csv", b"Unique key,Name (TITLE),Name (IS_RETURN_CUSTOMER),NOT_DESCRIBED\r\n1,A,Y,x\r\n"),
            ("tsv", b"Unique key\tName (TITLE)\tName (IS_RETURN_CUSTOMER)\tNOT_DESCRIBED\n1\tA\tY\tx\n"),
            ("ndjson", b'{"Unique key":"1","Name (TITLE)":"A","Name (IS_RETURN_CUSTOMER)":"Y",'
                       b'"NOT_DESCRIBED":"x"}\n'),
        ]
        for form, body in cases:
            with self.subTest(form):
                self.portal.requests.clear()
                r = self.export("crm_deal", header="title", format=form)
                self.assertEqual(r.body, body)
                self.assertEqual(self.targets()[:2], [TOOLS + "gds.php?desc&table=crm_deal",
                                                      REST + "crm.deal.list?start=-1&order[ID]=DESC"])
                self.assertEqual(len(self.portal.requests_for("gds.php")), 1, "one description per export")

    def test_titles_head_the_workbook(self):
        self.route_deal()
        r = self.export("crm_deal", header="title", format="xlsx")
        with tempfile.NamedTemporaryFile(suffix=".xlsx") as saved:
            saved.write(r.body)
            saved.flush()
            (sheet,) = readers.exceljs_sheets(saved.name)
        self.assertEqual([[cell[1] for cell in row] for row in sheet["rows"]],
                         [["Unique key", "Name (TITLE)", "Name (IS_RETURN_CUSTOMER)", "NOT_DESCRIBED"],
                          ["1", "A", "Y", "x"]])

    def test_without_the_keys_no_description_is_asked(self):
        self.route_deal()
        r = self.export("crm_deal", header="code")
        self.assertEqual(r.body, b'[["ID","TITLE","IS_RETURN_CUSTOMER","NOT_DESCRIBED"],["1","A","Y","x"]]')
        self.assertEqual(self.portal.requests_for("gds.php"), [])


# The catalogue names that are tables by themselves, in the catalogue's order, with their kinds.
STANDALONE = [
    ("api_user", "rest"), ("api_department", "rest"), ("api_crm_status", "rest"), ("api_task", "rest"),
    ("api_crm_product", "rest"), ("api_crm_productsection", "rest"), ("api_catalog", "rest"),
    ("api_crm_invoice", "rest"), ("api_crm_quote", "rest"), ("api_list", "rest"),
    ("crm_deal", "bi"), ("crm_lead", "bi"), ("crm_deal_uf", "bi"), ("crm_lead_uf", "bi"),
    ("crm_deal_stage_history", "bi"), ("crm_lead_status_history", "bi"), ("crm_company", "bi"),
    ("crm_contact", "bi"), ("crm_company_uf", "bi"), ("crm_contact_uf", "bi"), ("crm_activity", "bi"),
    ("crm_lead_product_row", "bi"), ("crm_deal_product_row", "bi"), ("crm_smart_proc", "bi"),
    ("crm_stages", "bi"), ("crm_entity_relation", "bi"), ("crm_automated_solution", "bi"), ("user", "bi"),
    ("task_stages", "bi"), ("socialnetwork_group", "bi"), ("task", "bi"), ("crm_product", "bi"),
    ("crm_product_property", "bi"), ("crm_product_property_value", "bi"), ("task_uf", "bi"),
    ("telephony_call", "bi"),
]
INSTANCE_ROWS = [
    ["api_crm_item_177", "rest", "Deliveries"], ["crm_dynamic_items_177", "bi", "Deliveries"],
    ["api_crm_category_177", "rest", "Deliveries"],
    ["api_crm_item_1032", "rest", "Трансферы"], ["crm_dynamic_items_1032", "bi", "Трансферы"],
    ["api_crm_category_1032", "rest", "Трансферы"],
    ["api_crm_category_2", "rest", "Deal pipelines"],
]
LIST_ROWS = [
    ["api_list_element_12", "rest", "Vacations"], ["api_list_field_12", "rest", "Vacations"],
    ["api_list_element_14", "rest", "Assets"], ["api_list_field_14", "rest", "Assets"],
]


class TableListTest(DescribedPortalCase):
    def test_every_table_of_the_portal(self):
        mp.route_recorded(self.portal)
        r = self.export("_tables")
        rows = r.json()
        self.assertEqual(rows[0], ["table", "kind", "title"])
        self.assertEqual([(row[0], row[1]) for row in rows[1:37]], STANDALONE)
        self.assertEqual(rows[1], ["api_user", "rest", "Users"])
        self.assertEqual(rows[11], ["crm_deal", "bi", "Deals (connector)"], "the connector's own title")
        self.assertEqual(rows[37:], INSTANCE_ROWS + LIST_ROWS)
        self.assertEqual(self.targets(), [TOOLS + "gds.php?show_tables", REST + "crm.type.list",
                                          REST + "lists.get?IBLOCK_TYPE_ID=lists"])
        self.assertEqual(self.portal.requests[0].body, b'{"key":"bi\\"key\\\\"}')
        self.assertTrue(r.body.endswith(
            '["api_list_element_14","rest","Assets"],["api_list_field_14","rest","Assets"]]'.encode()))
        line = self.last_log_line()
        self.assertEqual((line["outcome"], line["portal_calls"], line["rows"]), ("complete", 3, 36 + 11))
        self.assertNotIn("detail", line)

    def test_five_smart_processes_and_three_lists_in_at_most_four_calls(self):
        self.portal.route(TOOLS + "gds.php?show_tables", Reply(mp.SHOW_TABLES))
        self.portal.route(REST + "crm.type.list", Reply({"result": {"types": [
            {"id": i, "entityTypeId": 170 + i, "title": "P%d" % i} for i in range(5)]}}))
        self.portal.route(REST + "lists.get", Reply({"result": [
            {"ID": str(20 + i), "NAME": "L%d" % i} for i in range(3)]}))
        rows = self.export("_tables").json()
        self.assertEqual(len(rows), 1 + 36 + 5 * 3 + 1 + 3 * 2)
        self.assertLessEqual(len(self.portal.requests), 4)
        self.assertEqual(self.last_log_line()["portal_calls"], len(self.portal.requests))

    def route_long_lists(self, types, lists, on_call=None):
        """A portal of `types` smart processes and `lists` lists, each answered page by page; `on_call()`
        runs at each of their calls."""
        self.portal.route(TOOLS + "gds.php?show_tables", Reply(mp.SHOW_TABLES))
        pages = {"crm.type.list": mp.list_pages(
                     [{"id": i, "entityTypeId": 1000 + i, "title": "P%d" % i} for i in range(types)],
                     wrap=lambda page: {"types": page}),
                 "lists.get": mp.list_pages(
                     [{"ID": str(5000 + i), "IBLOCK_TYPE_ID": "lists", "NAME": "L%d" % i} for i in range(lists)])}
        for method, answer in pages.items():
            def call(request, answer=answer):
                if on_call:
                    on_call()
                return answer(request)
            self.portal.route_fn(REST + method, call)

    def test_more_smart_processes_and_lists_than_a_page_holds(self):
        self.route_long_lists(types=120, lists=60)
        rows = self.export("_tables").json()
        self.assertEqual(rows[37:37 + 3], [["api_crm_item_1000", "rest", "P0"],
                                           ["crm_dynamic_items_1000", "bi", "P0"],
                                           ["api_crm_category_1000", "rest", "P0"]])
        self.assertEqual(rows[37 + 3 * 119:37 + 3 * 120 + 1], [
            ["api_crm_item_1119", "rest", "P119"], ["crm_dynamic_items_1119", "bi", "P119"],
            ["api_crm_category_1119", "rest", "P119"], ["api_crm_category_2", "rest", "Deal pipelines"]])
        self.assertEqual(rows[-2:], [["api_list_element_5059", "rest", "L59"],
                                     ["api_list_field_5059", "rest", "L59"]])
        self.assertEqual(len(rows), 1 + 36 + 120 * 3 + 1 + 60 * 2)
        self.assertEqual(self.targets(), [
            TOOLS + "gds.php?show_tables", REST + "crm.type.list", REST + "crm.type.list?start=50",
            REST + "crm.type.list?start=100", REST + "lists.get?IBLOCK_TYPE_ID=lists",
            REST + "lists.get?IBLOCK_TYPE_ID=lists&start=50"])
        line = self.last_log_line()
        self.assertEqual((line["outcome"], line["portal_calls"], line["rows"]), ("complete", 6, len(rows) - 1))
        self.assertNotIn("detail", line)

    def test_each_rest_call_after_the_first_takes_the_page_pause(self):
        # Where pauses pace the calls, a later page is a page like any other list's.
        pause = 0.25
        asked = []
        self.route_long_lists(types=60, lists=60, on_call=lambda: asked.append(time.monotonic()))
        with Service(env={"BTXGATE_PAGE_PAUSE_MS": str(int(pause * 1000))}) as paced:
            self.assertEqual(len(paced.request(self.target("_tables")).json()), 1 + 36 + 60 * 3 + 1 + 60 * 2)
        self.assertEqual(len(asked), 4)
        for before, after in zip(asked, asked[1:]):
            self.assertGreaterEqual(after - before, pause)

    def test_a_portal_naming_a_next_page_for_ever_meets_the_memory_limit(self):
        # Each page of smart processes is charged as it arrives: the list outgrows a 6 MB limit after a few
        # pages and the request is refused as overloaded, long before the mock's own end of 400 pages.
        self.portal.route(TOOLS + "gds.php?show_tables", Reply(mp.SHOW_TABLES))

        def endless(request):
            start = int(request.target.split("start=", 1)[1]) if "start=" in request.target else 0
            types = [{"id": n, "entityTypeId": 1000 + n, "title": "t" * 2000} for n in range(start, start + 50)]
            page = {"result": {"types": types}}
            if start < 50 * 399:
                page["next"] = start + 50
            return Reply(page)
        self.portal.route_fn(REST + "crm.type.list", endless)
        with fu.CapturedService(env={"BTXGATE_MEMORY_LIMIT_MB": "6"}) as limited:
            r = limited.request(self.target("_tables"))
            self.assertEqual(r.body, fu.OVERLOAD)
            fu.wait_until(lambda: log_lines(limited), 10)
            self.assertEqual(log_lines(limited)[-1]["outcome"], "overloaded")
        pages = len(self.portal.requests_for("crm.type.list"))
        self.assertGreater(pages, 1)
        self.assertLess(pages, 100)

    def test_a_source_whose_later_page_fails_leaves_out_its_rows(self):
        # Half a list of smart processes would name some of the portal's tables and not others: the source
        # is left out whole and named, and the list is complete without it.
        cases = [
            ("unreachable", Reply(close_before_headers=True)),
            ("refused", Reply(SCOPE_ERROR, status=401)),
            ("another shape", Reply({"result": []})),
        ]
        for name, reply in cases:
            with self.subTest(name):
                self.portal.clear()
                self.lines_before = len(log_lines(self.svc))
                self.route_long_lists(types=60, lists=2)
                self.portal.route(REST + "crm.type.list?start=50", reply)
                rows = self.export("_tables").json()
                self.assertEqual([row[0] for row in rows[37:]], ["api_list_element_5000", "api_list_field_5000",
                                                                  "api_list_element_5001", "api_list_field_5001"])
                line = self.last_log_line()
                self.assertEqual((line["outcome"], line["detail"]), ("complete", "sources refused: crm.type.list"))

    def test_a_refused_source_leaves_out_its_rows(self):
        cases = [
            ("lists", "lists.get", Reply(SCOPE_ERROR, status=401), INSTANCE_ROWS, "sources refused: lists.get"),
            ("crm", "crm.type.list", Reply(SCOPE_ERROR, status=401), LIST_ROWS,
             "sources refused: crm.type.list"),
            ("crm unreachable", "crm.type.list", Reply(close_before_headers=True), LIST_ROWS,
             "sources refused: crm.type.list"),
            ("connector", "gds.php?show_tables", Reply({"error": "WRONG_KEY"}), INSTANCE_ROWS + LIST_ROWS,
             "sources refused: gds.php?show_tables"),
        ]
        for name, method, reply, instances, detail in cases:
            with self.subTest(name):
                self.portal.clear()
                self.lines_before = len(log_lines(self.svc))
                mp.route_recorded(self.portal)
                self.portal.route(method, reply)
                rows = self.export("_tables").json()
                self.assertEqual(rows[37:], instances)
                own_title = "Deals" if method.startswith("gds") else "Deals (connector)"
                self.assertEqual(rows[11], ["crm_deal", "bi", own_title])
                line = self.last_log_line()
                self.assertEqual((line["outcome"], line["detail"]), ("complete", detail))

    def test_a_source_over_the_request_rate_is_asked_again(self):
        # A rate-limit refusal says the portal is busy, not that the source is refused: the call is repeated
        # after the pause, and its rows are in the list.
        mp.route_recorded(self.portal)
        self.portal.route("crm.type.list", Reply(mp.QUERY_LIMIT_BODY, status=503),
                          Reply(mp.RECORDED["crm.type.list"]))
        rows = self.export("_tables").json()
        self.assertEqual(rows[37:], INSTANCE_ROWS + LIST_ROWS)
        self.assertEqual(sum("crm.type.list" in t for t in self.targets()), 2)
        line = self.last_log_line()
        self.assertEqual((line["outcome"], line.get("detail", "")), ("complete", ""))

    def test_every_source_failing_answers_the_first_failure(self):
        cases = [
            ("all refused", Reply({"error": "WRONG_KEY", "error_description": "x"}), envelope("WRONG_KEY"),
             "portal error relayed"),
            ("connector unreachable", Reply(close_before_headers=True), None, "portal unreachable"),
            ("connector not an array", Reply({"result": {}}), b"", "stopped early"),
        ]
        for name, connector, body, outcome in cases:
            with self.subTest(name):
                self.portal.clear()
                self.lines_before = len(log_lines(self.svc))
                self.portal.route(TOOLS + "gds.php?show_tables", connector)
                self.portal.route(REST, Reply(SCOPE_ERROR, status=401))
                r = self.export("_tables")
                if body is None:
                    self.assertTrue(r.body.startswith('[["error_query"],["Портал недоступен: '.encode()), r.body)
                else:
                    self.assertEqual(r.body, body)
                # Each source asked (a connection the portal dropped may be tried twice by the client).
                self.assertEqual(set(self.targets()), {TOOLS + "gds.php?show_tables", REST + "crm.type.list",
                                                       REST + "lists.get?IBLOCK_TYPE_ID=lists"})
                self.assertEqual(self.last_log_line()["outcome"], outcome)

    def test_list_in_every_format_and_its_description(self):
        mp.route_recorded(self.portal)
        csv = self.export("_tables", format="csv")
        lines = csv.body.split(b"\r\n")
        self.assertEqual(lines[0], b"table,kind,title")
        self.assertEqual(lines[1], b"api_user,rest,Users")
        self.assertEqual(lines[-2], b"api_list_field_14,rest,Assets")
        self.assertEqual(self.export("_tables", header="title", format="tsv").body.split(b"\n")[0],
                         b"Table\tKind\tTitle")
        self.portal.requests.clear()
        r = self.export("_tables", describe="1")
        self.assertEqual(r.body, DESCRIPTION_HEADER + b',["table","Table","text",false,"",""]'
                                 b',["kind","Kind","text",false,"",""],["title","Title","text",false,"",""]]')
        self.assertEqual(self.portal.requests, [])

    def test_an_incremental_key_is_refused(self):
        r = self.export("_tables", since_id="5")
        self.assertEqual(r.body, envelope("Параметр since_id не поддерживается для таблицы _tables"))
        self.assertEqual(self.portal.requests, [])


class RefusalTest(DescribedPortalCase):
    """A value the keys do not take is refused by its key before any call, in the format asked for."""

    def test_refused_values(self):
        cases = [
            ({"describe": "0"}, "describe"), ({"describe": "true"}, "describe"), ({"types": "2"}, "types"),
            ({"labels": "yes"}, "labels"), ({"header": "titles"}, "header"), ({"header": "CODE"}, "header"),
            ({"describe": "1", "header": "x", "types": "1", "labels": "0"}, "labels"),
        ]
        for table in ("api_crm_quote", "crm_deal", "_tables", "no_such_table"):
            for extra, key in cases:
                with self.subTest(table=table, extra=extra):
                    r = self.export(table, **extra)
                    self.assertEqual(r.body, envelope("Неверное значение параметра: " + key))
                    self.assertEqual(self.portal.requests, [])
        r = self.export("api_crm_quote", header="x", format="csv")
        self.assertEqual(r.body, "error_query\r\nНеверное значение параметра: header\r\n".encode())
        r = self.export("api_crm_quote", header="x", format="xml")
        self.assertEqual(r.body, envelope("Неизвестный формат: xml"), "the format is checked first")


if __name__ == "__main__":
    unittest.main()
