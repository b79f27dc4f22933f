"""Table names end to end: which catalogue row a requested name reaches, shown by the portal calls it makes,
and the answer for names without a row."""

import json
import unittest

from mock_portal import MockPortal, Reply
from service import Service

PREFIX = "/rest/1/secrettoken/"
PBI = "/bitrix/tools/biconnector/pbi.php?table="
PAGED = "?start=-1&order[{id}]=ASC&filter[>{id}]=0&filter[<{id}]=100000000"


class DispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # TLS, since BI connector calls always go to https://address/.
        cls.portal = MockPortal(tls=True)
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def export(self, table, **extra):
        return self.svc.get(address=self.portal.host, key="k", webhook=self.portal.webhook, table=table,
                            **extra)

    def test_names_without_a_row(self):
        cases = [
            ("API_USER", "API_USER"),
            ("api_user ", "api_user "),
            ("api_task_1", "api_task_1"),
            ("Crm_deal", "Crm_deal"),
            ("crm_deal ", "crm_deal "),
            # Every name holding this family key becomes the family name, which has no row.
            ("api_catalog_product_5", "api_catalog_product"),
            ("x_api_catalog_product", "api_catalog_product"),
            ("таблица", "таблица"),
        ]
        for requested, named in cases:
            with self.subTest(requested=requested):
                self.portal.clear()
                r = self.export(requested)
                expected = '[["error_query"],["Не найден метод %s"]]' % named
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, expected.encode("utf-8"))
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("Content-Length"), str(len(r.body)))
                self.assertEqual(self.portal.requests, [])

    def test_a_name_with_a_quote_still_gives_valid_json(self):
        r = self.export('a"b\\c')
        self.assertEqual(r.body, '[["error_query"],["Не найден метод a\\"b\\\\c"]]'.encode("utf-8"))
        self.assertEqual(json.loads(r.body), [["error_query"], ['Не найден метод a"b\\c']])

    def test_rest_family_names_reach_their_rows(self):
        # (requested name, the first portal call it makes)
        cases = [
            ("api_list_element_7", "lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=7"),
            ("xapi_list_element_7", "lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=x7"),
            ("api_list_element", "lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=api_list_element"),
            ("api_list_element_5_api_list_element_6", "lists.field.get?&IBLOCK_TYPE_ID=lists&IBLOCK_ID=5_6"),
            ("api_list_field_12", "lists.field.get?start=-1&IBLOCK_TYPE_ID=lists&IBLOCK_ID=12&"),
            ("api_crm_item_api_list_field_3",
             "lists.field.get?start=-1&IBLOCK_TYPE_ID=lists&IBLOCK_ID=api_crm_item_3&"),
            ("api_crm_category_0", "crm.category.fields?&entityTypeId=0"),
            ("api_crm_item_abc", "crm.item.fields?&entityTypeId=abc"),
            ("api_user", "user.fields"),
            ("api_task", "tasks.task.getFields"),
        ]
        for requested, first_call in cases:
            with self.subTest(requested=requested):
                self.portal.clear()
                self.portal.route("/rest/", Reply({"error": "STOP", "error_description": "here"}))
                r = self.export(requested)
                # Fixed column lists write their header row before the first call.
                self.assertTrue(r.body.endswith(b'[["error_query"],["STOP (here)"]]'), r.body)
                self.assertEqual([q.target for q in self.portal.requests], [PREFIX + first_call])

    def test_default_selections_depend_on_the_raw_select_text(self):
        cases = [
            ("api_task", "", "tasks.task.list", "&select[]=*&select[]=UF_*&select[]=TAGS"),
            ("api_task", ",", "tasks.task.list", "&select[]=&select[]="),
            ("api_crm_invoice", "", "crm.invoice.list", "&select[]=*&select[]=UF_*"),
            ("api_crm_invoice", "ID", "crm.invoice.list", "&select[]=ID"),
        ]
        for table, select, method, tail in cases:
            with self.subTest(table=table, select=select):
                self.portal.clear()
                self.portal.route("Fields", Reply({"result": {"fields": {"ID": {}}}}))
                self.portal.route("fields", Reply({"result": {"ID": {}}}))
                self.portal.route(".list", Reply({"result": {"tasks": []}} if table == "api_task" else
                                                 {"result": []}))
                extra = {"select": select} if select else {}
                self.export(table, **extra)
                self.assertEqual(self.portal.requests_for(method)[0].target,
                                 PREFIX + method + PAGED.format(id="ID") + tail)

    def test_bi_names_reach_the_connector_with_the_whole_name(self):
        # (requested name, the REST probe call or None, the connector table)
        cases = [
            ("user", None, "user"),
            ("crm_automated_solution_3", None, "crm_automated_solution_3"),
            ("crm_automated_solution_crm_dynamic_items_4", None,
             "crm_automated_solution_crm_dynamic_items_4"),
            ("crm_dynamic_items_128", "crm.item.list?start=-1&order[id]=DESC&entityTypeId=128",
             "crm_dynamic_items_128"),
            ("pre_crm_dynamic_items_9", "crm.item.list?start=-1&order[id]=DESC&entityTypeId=pre_9",
             "pre_crm_dynamic_items_9"),
            ("crm_deal_stage_history", "crm.stagehistory.list?start=-1&order[ID]=DESC&entityTypeId=2",
             "crm_deal_stage_history"),
            ("task", "tasks.task.list?start=-1&order[ID]=DESC", "task"),
        ]
        for requested, probe, table in cases:
            with self.subTest(requested=requested):
                self.portal.clear()
                self.portal.route("crm.item.list", Reply({"result": {"items": [{"id": 5}]}}))
                self.portal.route("crm.stagehistory.list", Reply({"result": {"items": [{"ID": "5"}]}}))
                self.portal.route("tasks.task.list", Reply({"result": {"tasks": [{"ID": "5"}]}}))
                self.portal.route("pbi.php", Reply([["ID"], ["5"]]))
                r = self.export(requested, diapazon="1:100")
                self.assertEqual(r.body, b'[["ID"],["5"]]')
                rest = [q.target for q in self.portal.requests_for("/rest/")]
                self.assertEqual(rest, [PREFIX + probe] if probe else [])
                posts = self.portal.requests_for("pbi.php")
                self.assertTrue(posts)
                for post in posts:
                    self.assertEqual(post.method, "POST")
                    self.assertEqual(post.target, PBI + table)

    def test_rest_and_bi_rows_of_similar_names_differ(self):
        self.portal.route("user.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("user.get", Reply({"result": [{"ID": "1"}]}))
        self.portal.route("pbi.php", Reply([["ID"], ["2"]]))
        self.assertEqual(self.export("api_user").body, b'[["ID"],["1"]]')
        self.assertEqual(self.export("user").body, b'[["ID"],["2"]]')


if __name__ == "__main__":
    unittest.main()
