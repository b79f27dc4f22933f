"""The OData feed end to end: the real service under /odata/HOST/ against a TLS mock portal answering in its
documented shapes; statuses, headers, the documents, entity sets and what reaches the portal checked."""

import base64
import json
import os
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import catalogue_portal
import faults_util as fu
import mock_portal as mp
import readers
import test_bi_export as bi
from mock_portal import MockPortal, Reply
from service import query_target

KEY = "bi-key"
REST = "/rest/1/secrettoken/"
EDM = "{http://docs.oasis-open.org/odata/ns/edm}"
EDMX = "{http://docs.oasis-open.org/odata/ns/edmx}"
CHALLENGE = 'Basic realm="btxgate", charset="UTF-8"'

QUOTES = [
    {"ID": "1", "TITLE": "First", "STAGE_ID": "NEW", "DATE_CREATE": "2023-12-31T23:00:00+00:00",
     "OPPORTUNITY": "10.5"},
    {"ID": "2", "TITLE": "Second", "STAGE_ID": "WON", "DATE_CREATE": "2024-01-05T10:00:00+00:00",
     "OPPORTUNITY": "20"},
    {"ID": "3", "TITLE": "Third", "STAGE_ID": "WON", "DATE_CREATE": "2024-01-20T10:00:00+00:00",
     "OPPORTUNITY": "30"},
    {"ID": "4", "TITLE": "Fourth", "STAGE_ID": "LOSE", "DATE_CREATE": "2024-02-01T00:00:00+00:00",
     "OPPORTUNITY": "40"},
]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def quote_list(request):
    """crm.quote.list over QUOTES, narrowed by the identifier and creation-date filters the call carries, each
    record with the fields the call selects only, as a portal answers."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.target).query)
    rows = QUOTES
    above = query.get("filter[>ID]")
    if above:
        rows = [r for r in rows if int(r["ID"]) > int(above[0])]
    start, end = query.get("filter[>=DATE_CREATE]"), query.get("filter[<DATE_CREATE]")
    if start:
        rows = [r for r in rows if r["DATE_CREATE"][:19] >= start[0][:19]]
    if end:
        rows = [r for r in rows if r["DATE_CREATE"][:19] < end[0][:19]]
    selected = query.get("select[]")
    if selected and "*" not in selected:
        rows = [{name: value for name, value in r.items() if name in selected} for r in rows]
    return Reply({"result": rows, "total": len(rows)})


class FeedCase(unittest.TestCase):
    ENV = {"BTXGATE_ODATA_PAGE_ROWS": "2"}

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=True)
        cls.svc = fu.CapturedService(env=cls.ENV)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()
        mp.route_recorded(self.portal)
        self.portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
        self.portal.route_fn("crm.quote.list", quote_list)

    def get(self, resource, query="", auth=None, method="GET"):
        target = "/odata/%s/%s" % (self.portal.host, resource) + ("?" + query if query else "")
        headers = {} if auth is False else {"Authorization": auth or basic("1/secrettoken", KEY)}
        return self.svc.request(target, method=method, headers=headers)

    def assert_feed_headers(self, r, status, content_type="application/json;odata.metadata=minimal"):
        self.assertEqual(r.status, status, r.body)
        self.assertEqual(r.header("OData-Version"), "4.0")
        self.assertEqual(r.header("Content-Type"), content_type)

    def assert_error(self, r, status, code):
        self.assert_feed_headers(r, status)
        error = r.json()["error"]
        self.assertEqual(error["code"], code)
        self.assertNotIn(KEY, r.body.decode())
        self.assertNotIn("secrettoken", r.body.decode())
        return error["message"]

    def list_calls(self):
        return [r.target for r in self.portal.requests if "crm.quote.list" in r.target]


class FeedRefusalTest(FeedCase):
    def test_refusals_with_their_statuses(self):
        other = basic("https://example.bitrix24.ru/rest/1/secrettoken/", KEY)
        # name, resource, query, Authorization (False: none), status, code, challenged
        cases = [
            ("no credentials", "", "", False, 401, "Unauthorized", True),
            ("another scheme", "$metadata", "", "Bearer abc", 401, "Unauthorized", True),
            ("webhook of another portal", "api_crm_quote", "", other, 401, "Unauthorized", True),
            ("unknown table", "no_such_table", "", None, 404, "NotFound", False),
            ("a family without its instance", "api_crm_item", "", None, 404, "NotFound", False),
            ("unsupported option", "api_crm_quote", "$expand=X", None, 501, "NotImplemented", False),
            ("unsupported function", "api_crm_quote", "$filter=" + urllib.parse.quote("length(TITLE) eq 2"),
             None, 501, "NotImplemented", False),
            ("another order", "api_crm_quote", "$orderby=TITLE", None, 501, "NotImplemented", False),
            ("malformed filter", "api_crm_quote", "$filter=" + urllib.parse.quote("TITLE eq"), None, 400,
             "BadRequest", False),
            ("unknown property", "api_crm_quote", "$select=NOPE", None, 400, "BadRequest", False),
            ("count of an unknown table", "no_such_table/$count", "", None, 404, "NotFound", False),
            ("a path below a table", "api_crm_quote/ID", "", None, 404, "NotFound", False),
        ]
        for name, resource, query, auth, status, code, challenged in cases:
            with self.subTest(name):
                self.portal.clear()
                self.portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
                r = self.get(resource, query, auth=auth)
                self.assert_error(r, status, code)
                self.assertEqual(r.header("WWW-Authenticate"), CHALLENGE if challenged else None)
                if challenged:
                    self.assertEqual(self.portal.requests, [], "no portal call without credentials")
                self.assertEqual(self.list_calls(), [], "no rows asked for")

    def test_credentials_the_portal_refuses_are_asked_for_again(self):
        # The webhook's token refused by a REST fields call, and the key refused by the connector.
        token = {"error": "invalid_token", "error_description": "The access token provided is invalid"}
        key = {"error": "WRONG_KEY", "error_description": "the key is not valid"}
        deal_description = mp.CONNECTOR_TOOLS + "gds.php?desc&table=crm_deal"
        for route, refusal, table in [("crm.quote.fields", token, "api_crm_quote"),
                                      (deal_description, key, "crm_deal")]:
            with self.subTest(table):
                self.portal.clear()
                self.setUp()
                self.portal.route(route, Reply(refusal, status=401))
                before = len(self.svc.stdout_text().splitlines())
                r = self.get(table, auth=basic("1/wrongtoken", "wrong-key"))
                self.assert_error(r, 401, "Unauthorized")
                self.assertEqual(r.header("WWW-Authenticate"), CHALLENGE)
                self.assertNotIn("wrongtoken", r.body.decode())
                new_lines = lambda: self.svc.stdout_text().splitlines()[before:]
                self.assertIsNotNone(fu.wait_until(lambda: len(new_lines()) > 0, 10), "the access-log line")
                record = json.loads(new_lines()[-1])
                self.assertEqual((record["path"], record["status"], record["outcome"]),
                                 ("/odata/%s/%s" % (self.portal.host, table), 401, "refused"))
                self.assertNotIn("wrongtoken", self.svc.stdout_text())
                self.assertNotIn("wrong-key", self.svc.stdout_text())

    def test_the_other_api_is_served_as_before_on_every_other_path(self):
        for path in ("/", "/odata", "/odata/" + self.portal.host, "/other/odata/x/"):
            with self.subTest(path):
                target = path + query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                                             table="api_crm_quote")[1:]
                r = self.svc.request(target)
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("OData-Version"))
                self.assertEqual(r.json()[0][0], "ASSIGNED_BY_ID")


class FeedGuardTest(unittest.TestCase):
    """The outbound guard judges the feed's host as any export's: a loopback portal is refused unless
    allowed."""

    def test_loopback_portal_refused(self):
        with MockPortal(tls=True) as portal:
            svc = fu.CapturedService(env={"BTXGATE_PORTAL_NETWORKS": None})
            try:
                r = svc.request("/odata/%s/api_crm_quote" % portal.host,
                                headers={"Authorization": basic("1/secrettoken", KEY)})
                self.assertEqual(r.status, 502, r.body)
                self.assertEqual(r.json()["error"]["code"], "BadGateway")
                self.assertEqual(portal.requests, [])
            finally:
                svc.stop()


class FeedOverloadTest(unittest.TestCase):
    """A feed request that finds no room is told to come back: 503 with Retry-After."""

    def test_no_room_is_503_with_retry_after(self):
        with MockPortal(tls=True) as portal:
            portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
            portal.route("crm.quote.list", Reply({"result": [], "total": 0}, delay=2.0))
            svc = fu.CapturedService(env={"BTXGATE_EXPORTS_PER_PORTAL": "1",
                                          "BTXGATE_ADMISSION_WAIT_MS": "0"})
            try:
                holder = threading.Thread(target=lambda: svc.request(query_target(
                    address=portal.host, key=KEY, webhook=portal.webhook, table="api_crm_quote")))
                holder.start()
                self.assertIsNotNone(fu.wait_until(lambda: portal.calls_in_flight("crm.quote.list"), 10))
                r = svc.request("/odata/%s/api_crm_quote" % portal.host,
                                headers={"Authorization": basic("1/secrettoken", KEY)})
                holder.join()
                self.assertEqual(r.status, 503, r.body)
                self.assertEqual(r.json()["error"]["code"], "ServiceUnavailable")
                self.assertEqual(r.header("Retry-After"), "1")
                self.assertEqual(r.header("OData-Version"), "4.0")
            finally:
                svc.stop()


class FeedDocumentTest(FeedCase):
    def test_service_document_and_metadata(self):
        r = self.get("")
        self.assert_feed_headers(r, 200)
        document = r.json()
        self.assertEqual(document["@odata.context"], "$metadata")
        names = [entry["name"] for entry in document["value"]]
        for name in ("crm_deal", "api_crm_quote", "api_user", "api_task", "api_crm_item_177"):
            self.assertIn(name, names)
        self.assertTrue(all(e["kind"] == "EntitySet" and e["url"] == e["name"] for e in document["value"]))
        calls = len(self.portal.requests)

        r = self.get("$metadata")
        self.assert_feed_headers(r, 200, "application/xml")
        self.assertEqual(len(self.portal.requests), calls, "the metadata is kept: no portal call")
        root = ET.fromstring(r.body)
        self.assertEqual(root.tag, EDMX + "Edmx")
        types = {t.get("Name"): t for t in root.iter(EDM + "EntityType")}
        self.assertEqual(set(types), set(names))
        deal = types["crm_deal"]
        self.assertEqual([p.get("Name") for p in deal.find(EDM + "Key")], ["ID"])
        props = {p.get("Name"): (p.get("Type"), p.get("Nullable")) for p in deal.iter(EDM + "Property")}
        self.assertEqual(props["ID"], ("Edm.Int64", "false"))
        self.assertEqual(props["DATE_CREATE"][0], "Edm.DateTimeOffset")
        self.assertEqual(props["CLOSEDATE"][0], "Edm.Date")
        self.assertEqual(props["IS_RETURN_CUSTOMER"][0], "Edm.Boolean")
        quote = {p.get("Name"): p.get("Type") for p in types["api_crm_quote"].iter(EDM + "Property")}
        self.assertEqual(quote["OPPORTUNITY"], "Edm.Double")
        self.assertEqual(quote["CONTACT_IDS"], "Collection(Edm.String)")
        line = json.loads(self.svc.stdout_text().strip().splitlines()[-1])
        self.assertNotIn("secrettoken", json.dumps(line))


class FeedCacheTest(unittest.TestCase):
    """The tables are kept per portal and credentials: concurrent requests wait for one building, other
    credentials build their own, and with the time to keep them at 0 every request builds."""

    def metadata_calls(self, env, requests):
        with MockPortal(tls=True) as portal:
            mp.route_recorded(portal)
            # A slow table list, so that concurrent requests meet while the tables are built.
            portal.route("gds.php?show_tables", Reply(mp.SHOW_TABLES, delay=0.5))
            svc = fu.CapturedService(env=env)
            try:
                answers = []
                threads = [threading.Thread(target=lambda a=auth: answers.append(svc.request(
                    "/odata/%s/$metadata" % portal.host, headers={"Authorization": a}))) for auth in requests]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                self.assertEqual([a.status for a in answers], [200] * len(requests))
                return len([r for r in portal.requests if "show_tables" in r.target])
            finally:
                svc.stop()

    def test_table_lists_read_per_credentials(self):
        same, other = basic("1/secrettoken", KEY), basic("1/secrettoken", "another-key")
        # settings, the credentials of the concurrent requests, the table lists read
        cases = [
            ({}, [same, same, same], 1),
            ({}, [same, other], 2),
            ({"BTXGATE_ODATA_METADATA_TTL_MS": "0"}, [same, same], 2),
        ]
        for env, requests, lists_read in cases:
            with self.subTest(env=env, requests=len(requests)):
                self.assertEqual(self.metadata_calls(env, requests), lists_read)


class FeedCatalogueTest(unittest.TestCase):
    """A portal that describes every table of the catalogue and ten family instances: the metadata holds
    them all, costs the portal a bounded number of calls cold and none warm."""

    def test_every_table_within_its_calls(self):
        with MockPortal(tls=True) as portal:
            tables = catalogue_portal.route_catalogue(portal, smart_processes=5, lists=5)
            svc = fu.CapturedService()
            try:
                target = "/odata/%s/$metadata" % portal.host
                headers = {"Authorization": basic("1/secrettoken", KEY)}
                cold = svc.request(target, headers=headers)
                cold_calls = len(portal.requests)
                warm = svc.request(target, headers=headers)
            finally:
                svc.stop()
            self.assertEqual((cold.status, warm.status), (200, 200), cold.body)
            self.assertEqual(warm.body, cold.body)
            root = ET.fromstring(cold.body)
            self.assertEqual(sorted(s.get("Name") for s in root.iter(EDM + "EntitySet")), sorted(tables))
            self.assertLessEqual(cold_calls, 60, [r.target for r in portal.requests])
            self.assertEqual(len(portal.requests), cold_calls, "the warm metadata calls the portal")


class FeedBatchedDescriptionsTest(unittest.TestCase):
    """The REST tables' fields calls go through the portal's batch method, up to 50 in one call, and give
    the metadata the calls made one by one give; a table the batch leaves without an answer is described
    alone, and one the portal refuses for good is left out."""

    def metadata(self, smart_processes, tweak=None):
        """The metadata document of a whole-catalogue portal, the requests it got and the nested calls."""
        with MockPortal(tls=True) as portal:
            catalogue_portal.route_catalogue(portal, smart_processes=smart_processes, lists=2)
            if tweak:
                tweak(portal)
            svc = fu.CapturedService()
            try:
                r = svc.request("/odata/%s/$metadata" % portal.host,
                                headers={"Authorization": basic("1/secrettoken", KEY)})
            finally:
                svc.stop()
            self.assertEqual(r.status, 200, r.body)
            return r.body, [q.target for q in portal.requests], [q.target for q in portal.nested_requests]

    def test_batched_like_one_by_one(self):
        no_batch = lambda portal: portal.enforce_limits(rate=1000.0, burst=1000.0, batch=False)
        scope = {"error": "insufficient_scope", "error_description": "higher privileges needed"}
        limit = {"error": "QUERY_LIMIT_EXCEEDED", "error_description": "Too many requests"}

        def refusals(portal):
            portal.route("crm.quote.fields", Reply(scope, status=401))
            portal.route("crm.invoice.fields", Reply(limit, status=503), Reply(mp.DEAL_FIELDS))
        # name, smart processes, tweak, batch calls, fields calls made alone, tables left out
        cases = [
            ("one batch", 5, None, 1, [], []),
            ("two batches", 30, None, 2, [], []),
            ("no batch method", 5, no_batch, 1, None, []),
            ("refused in the batch", 5, refusals, 1, ["crm.invoice.fields"], ["api_crm_quote"]),
        ]
        alone = {}
        for name, smart_processes, tweak, batches, fields_alone, left_out in cases:
            with self.subTest(name):
                body, requests, nested = self.metadata(smart_processes, tweak)
                self.assertEqual(len([t for t in requests if t.endswith("/batch")]), batches, requests)
                top_fields = [t.rsplit("/", 1)[-1].split("?")[0] for t in requests
                              if "field" in t.rsplit("/", 1)[-1].lower()]
                sets = {s.get("Name") for s in ET.fromstring(body).iter(EDM + "EntitySet")}
                expected = set(catalogue_portal.catalogue_tables(smart_processes, 2)) - set(left_out)
                self.assertEqual(sets, expected)
                if fields_alone is None:
                    self.assertTrue(top_fields and not nested, "every fields call made alone")
                    alone[smart_processes] = body
                else:
                    self.assertEqual(top_fields, fields_alone)
                    self.assertTrue(nested)
                if name == "one batch":
                    batched = body
        self.assertEqual(batched, alone[5], "the same metadata batched as one by one")


class FeedCompleteBuildTest(unittest.TestCase):
    """Only a build whose every table was described, or refused for good, is kept: a table missed for a
    passing reason is asked for again by the next request, and shows once the portal answers."""

    def test_builds_kept_only_when_complete(self):
        scope = {"error": "insufficient_scope",
                 "error_description": "The request requires higher privileges than provided by the webhook"}
        server_error = {"error": "INTERNAL_SERVER_ERROR", "error_description": "Internal server error"}
        deal_description = mp.CONNECTOR_TOOLS + "gds.php?desc&table=crm_deal"
        # name, the route that fails first, its failing reply, the table it describes, kept
        cases = [
            ("no scope", "crm.quote.fields", Reply(scope, status=401), "api_crm_quote", True),
            ("a server error", "crm.quote.fields", Reply(server_error, status=500), "api_crm_quote", False),
            ("unreachable", "crm.quote.fields", Reply(close_before_headers=True), "api_crm_quote", False),
            ("a time-out", deal_description, Reply(mp.DEAL_DESCRIPTION, stall=3.0), "crm_deal", False),
            # A source of the table list: its tables are missing from the list itself.
            ("the smart processes unreachable", "crm.type.list", Reply(close_before_headers=True),
             "api_crm_item_1032", False),
            ("no scope for lists", "lists.get", Reply(scope, status=401), "api_list_element_12", True),
        ]
        good_replies = {"crm.quote.fields": mp.DEAL_FIELDS, deal_description: mp.DEAL_DESCRIPTION,
                        "crm.type.list": mp.TYPE_LIST, "lists.get": mp.LISTS}
        with MockPortal(tls=True) as portal:
            svc = fu.CapturedService(env={"BTXGATE_PORTAL_STALL_MS": "300"})
            try:
                # Each case with the fields calls made alone and sent through the portal's batch method.
                runs = [(batch, case) for batch in (False, True) for case in cases]
                for number, (batch, (name, route, failing, table, kept)) in enumerate(runs):
                    with self.subTest(name, batch=batch):
                        portal.clear()
                        portal.enforce_limits(rate=1000.0, burst=1000.0, batch=batch)
                        mp.route_recorded(portal)
                        good = Reply(good_replies[route])
                        portal.route(route, failing)
                        headers = {"Authorization": basic("1/secrettoken", "key-%d" % number)}
                        target = "/odata/%s/$metadata" % portal.host
                        first = svc.request(target, headers=headers)
                        self.assertEqual(first.status, 200, first.body)
                        self.assertNotIn(('EntitySet Name="%s"' % table).encode(), first.body)
                        # The portal answers again.
                        portal.clear()
                        mp.route_recorded(portal)
                        portal.route(route, good)
                        second = svc.request(target, headers=headers)
                        self.assertEqual(second.status, 200, second.body)
                        if kept:
                            self.assertEqual(portal.requests, [], "a complete build is kept")
                            self.assertEqual(second.body, first.body)
                        else:
                            asked = [r for r in portal.requests + portal.nested_requests if route in r.target]
                            self.assertTrue(asked, "the table is asked for again")
                            self.assertIn(('EntitySet Name="%s"' % table).encode(), second.body)
            finally:
                svc.stop()


def many_fields(method, count):
    """A reply of the crm fields method `method` with `count` text fields."""
    fields = {"F%05d" % i: {"type": "string", "isMultiple": False, "title": "F%05d" % i}
              for i in range(count)}
    return {"result": {"fields": fields} if method in ("crm.item.fields", "crm.category.fields") else fields}


class FeedCacheMemoryTest(unittest.TestCase):
    """The kept metadata is charged to the memory limit, of which it takes at most the spare half (1 MB of
    2 MB here): a new entry pushes out the oldest until it fits, and one that cannot fit beside none of them
    answers its request without being kept, pushing out nothing."""

    def test_entries_within_the_memory_limit(self):
        portals = {name: MockPortal(tls=True) for name in ("small", "medium", "large")}
        # About 600 KB of metadata for each of the medium portal's entries (two do not fit), five times as
        # much for the large one (ten tables); each description stays within an export's own reservation.
        large = ["crm.quote.fields", "crm.invoice.fields", "crm.product.fields", "crm.productsection.fields",
                 "crm.status.fields", "crm.item.fields", "crm.category.fields"]
        for name, methods in (("small", []), ("medium", large[:2]), ("large", large)):
            mp.route_recorded(portals[name])
            for method in methods:
                portals[name].route(method, Reply(many_fields(method, 2500)))
        # portal, the key of the credentials, whether the request reads the portal
        steps = [
            ("medium", "a", True), ("medium", "a", False),
            ("medium", "b", True),  # pushes out the first
            ("medium", "b", False), ("medium", "a", True),  # pushes out the second
            ("large", "a", True), ("large", "a", True),  # never kept
            ("medium", "a", False),  # nor pushed out for it
            ("small", "a", True), ("small", "a", False), ("medium", "a", False),  # both fit
        ]
        env = dict(fu.ONE_PORTAL_HOST_UNCAPPED, BTXGATE_MEMORY_LIMIT_MB="2")
        svc = fu.CapturedService(env=env)
        try:
            bodies = {}
            for number, (name, key, reads) in enumerate(steps):
                with self.subTest(step=number, portal=name, key=key):
                    portal = portals[name]
                    portal.requests.clear()
                    r = svc.request("/odata/%s/$metadata" % portal.host,
                                    headers={"Authorization": basic("1/secrettoken", key)})
                    self.assertEqual(r.status, 200, r.body)
                    self.assertEqual(bool(portal.requests), reads, [q.target for q in portal.requests])
                    self.assertEqual(r.body, bodies.setdefault(name, r.body))
        finally:
            svc.stop()
            for portal in portals.values():
                portal.stop()


class FeedEntitySetTest(FeedCase):
    ENV = {"BTXGATE_ODATA_PAGE_ROWS": "0"}

    def test_select_filter_top(self):
        # query, the rows expected, a list call's filter that must reach the portal
        cases = [
            ("$select=ID,TITLE", [{"ID": int(q["ID"]), "TITLE": q["TITLE"]} for q in QUOTES], None),
            ("$select=TITLE&$filter=" + urllib.parse.quote("STAGE_ID eq 'WON'"),
             [{"TITLE": "Second"}, {"TITLE": "Third"}], None),
            ("$select=ID&$top=1&$skip=1", [{"ID": 2}], None),
            ("$select=ID&$filter=" + urllib.parse.quote(
                "DATE_CREATE ge 2024-01-01T00:00:00Z and DATE_CREATE lt 2024-02-01T00:00:00Z"),
             [{"ID": 2}, {"ID": 3}],
             "filter[>%3DDATE_CREATE]=2024-01-01T00:00:00Z&filter[<DATE_CREATE]=2024-02-01T00:00:00Z"),
            ("$select=ID&$filter=" + urllib.parse.quote("ID gt 2 or contains(TITLE,'irs')"),
             [{"ID": 1}, {"ID": 3}, {"ID": 4}], None),
        ]
        for query, expected, portal_filter in cases:
            with self.subTest(query):
                self.portal.clear()
                self.setUp()
                r = self.get("api_crm_quote", query)
                self.assert_feed_headers(r, 200)
                answer = r.json()
                self.assertEqual(answer["@odata.context"], "$metadata#api_crm_quote")
                self.assertEqual(answer["value"], expected)
                self.assertNotIn("@odata.nextLink", answer)
                if portal_filter:
                    calls = self.list_calls()
                    self.assertTrue(calls and all(portal_filter in call for call in calls), calls)

    def test_connector_datetimes_are_wall_clock_with_z(self):
        # The connector's datetimes have no offset; the feed writes them as they read, with Z, and the
        # filter compares them as those instants.
        self.portal.route("crm.deal.list", Reply(bi.probe_reply("crm.deal.list", 2)))
        self.portal.route(bi.CONNECTOR_PATH, Reply([
            ["ID", "TITLE", "DATE_CREATE", "CLOSEDATE", "IS_RETURN_CUSTOMER", "OPPORTUNITY"],
            ["1", "First", "2024-01-05 10:00:00", "2024-01-06", "Y", "10"],
            ["2", "Second", "2024-01-20 23:59:59", None, "N", "20.5"]]), method="POST")
        cases = [
            ("", [{"ID": 1, "TITLE": "First", "DATE_CREATE": "2024-01-05T10:00:00Z", "CLOSEDATE": "2024-01-06",
                   "IS_RETURN_CUSTOMER": True, "OPPORTUNITY": 10},
                  {"ID": 2, "TITLE": "Second", "DATE_CREATE": "2024-01-20T23:59:59Z", "CLOSEDATE": None,
                   "IS_RETURN_CUSTOMER": False, "OPPORTUNITY": 20.5}]),
            # 12:00 at +03:00 is 09:00 UTC: the first row's 10:00 is after it, read as UTC.
            ("$select=ID,DATE_CREATE&$filter=" + urllib.parse.quote(
                "DATE_CREATE gt 2024-01-05T12:00:00+03:00 and DATE_CREATE lt 2024-01-20T23:59:59Z"),
             [{"ID": 1, "DATE_CREATE": "2024-01-05T10:00:00Z"}]),
        ]
        for query, expected in cases:
            with self.subTest(query):
                r = self.get("crm_deal", query)
                self.assert_feed_headers(r, 200)
                self.assertEqual(r.json()["value"], expected)

    def test_count_reads_the_whole_table(self):
        # query, the count
        cases = [("", "4"), ("$filter=" + urllib.parse.quote("STAGE_ID eq 'WON'"), "2"),
                 ("$top=1&$skip=1", "4")]
        for query, count in cases:
            with self.subTest(query):
                r = self.get("api_crm_quote/$count", query)
                self.assert_feed_headers(r, 200, "text/plain;charset=utf-8")
                self.assertEqual(r.body.decode(), count)

    def test_every_property_of_a_row(self):
        r = self.get("api_crm_quote", "$filter=" + urllib.parse.quote("ID eq 1"))
        row = r.json()["value"]
        self.assertEqual(len(row), 1)
        self.assertEqual(row[0]["TITLE"], "First")
        self.assertEqual((row[0]["ID"], row[0]["OPPORTUNITY"]), (1, 10.5), "typed as the metadata types them")
        self.assertIsNone(row[0]["BEGINDATE"], "a member the record lacks is null")
        self.assertEqual(list(row[0])[:3], ["ASSIGNED_BY_ID", "BEGINDATE", "CLOSED"])


class FeedPagingTest(FeedCase):
    def test_next_links_to_the_end(self):
        rows, link, pages = [], "/odata/%s/api_crm_quote?$select=ID" % self.portal.host, 0
        while link:
            r = self.svc.request(link, headers={"Authorization": basic("1/secrettoken", KEY)})
            self.assert_feed_headers(r, 200)
            answer = r.json()
            rows += answer["value"]
            link = answer.get("@odata.nextLink")
            pages += 1
            self.assertLess(pages, 5)
        self.assertEqual(rows, [{"ID": int(q["ID"])} for q in QUOTES])
        self.assertEqual(pages, 3, "two pages of two rows, then the empty end")
        # Each next page reads the portal above the last key sent, not the table again.
        firsts = [call for call in self.list_calls() if "filter[>ID]=" in call]
        self.assertEqual([call.split("filter[>ID]=")[1].split("&")[0] for call in firsts], ["0", "2", "4"])


# A BI table over five identifier windows below the probe's top of 90000, two deals in each; the connector
# answers each window with the deals in it.
DEAL_TOP = 90000
DEAL_IDS = [80000, 75000, 60000, 55000, 40000, 37000, 20000, 19000, 5000, 3]
DEAL_WINDOWS = [(72001, 90000), (54001, 72000), (36001, 54000), (18001, 36000), (1, 18000)]


def deal_window(request):
    lo, hi = bi.window_of(request)
    wanted = [f["name"] for f in json.loads(request.body).get("fields", [])] or ["ID", "TITLE"]
    deals = [{"ID": str(i), "TITLE": "Deal %d" % i} for i in DEAL_IDS if int(lo) <= i <= int(hi)]
    return Reply([wanted] + [[deal.get(name) for name in wanted] for deal in deals])


class FeedWindowPagingTest(FeedCase):
    """A BI table's pages end at a window's end, and the next one asks the connector only for the windows
    from there on; the links, followed, give the whole table."""
    ENV = {"BTXGATE_ODATA_PAGE_ROWS": "3"}

    def setUp(self):
        super().setUp()
        self.portal.route("crm.deal.list", Reply(bi.probe_reply("crm.deal.list", DEAL_TOP)))
        self.portal.route_fn(bi.CONNECTOR_PATH, deal_window, method="POST")

    def windows_asked(self):
        return [tuple(int(b) for b in bi.window_of(r)) for r in self.portal.requests
                if r.target == bi.CONNECTOR_PATH + "crm_deal"]

    def pages(self, query):
        """Each page's rows and the windows it asked for, following the links from `query`."""
        link, pages = "/odata/%s/crm_deal?%s" % (self.portal.host, query), []
        while link:
            self.portal.clear()
            self.setUp()
            r = self.svc.request(link, headers={"Authorization": basic("1/secrettoken", KEY)})
            self.assert_feed_headers(r, 200)
            answer = r.json()
            pages.append(([row["ID"] for row in answer["value"]], self.windows_asked()))
            link = answer.get("@odata.nextLink")
            self.assertLess(len(pages), 8, link)
        return pages

    def test_pages_resume_at_the_next_window(self):
        w = DEAL_WINDOWS
        # query, per page: the identifiers and the windows asked for
        cases = [
            ("$select=ID,TITLE", [(DEAL_IDS[0:4], w[0:2]), (DEAL_IDS[4:8], w[2:4]), (DEAL_IDS[8:], w[4:])]),
            # $top stops mid-window, its rest carried by the link.
            ("$select=ID&$top=5", [(DEAL_IDS[0:4], w[0:2]), (DEAL_IDS[4:5], w[2:3])]),
            # $skip passes over rows of the first page only.
            ("$select=ID&$skip=1", [(DEAL_IDS[1:4], w[0:2]), (DEAL_IDS[4:8], w[2:4]), (DEAL_IDS[8:], w[4:])]),
            # A key bound narrows the windows; the filter still applies to every row.
            ("$select=ID&$filter=" + urllib.parse.quote("ID gt 40000 and ID ne 55000"),
             [(DEAL_IDS[0:3], w[0:2]), ([], [(40001, 54000)])]),
        ]
        for query, expected in cases:
            with self.subTest(query):
                self.assertEqual(self.pages(query), expected)

    def test_links_give_the_rows_of_the_whole_table(self):
        table = self.svc.request(query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                                              table="crm_deal", select="ID,TITLE", types="1")).json()
        records = [dict(zip(table[0], row)) for row in table[1:]]
        self.assertEqual([r["ID"] for r in records], DEAL_IDS)
        root = "http://127.0.0.1:%d/odata/%s/" % (self.svc.port, self.portal.host)
        read = readers.odata_client_rows(root, "1/secrettoken", KEY, "crm_deal", {"select": ["ID", "TITLE"]})
        self.assertEqual(read["rows"], records)
        self.assertEqual(read["pages"], 3)

    def test_call_pages_resume_at_the_next_date_window(self):
        # Cut at the call dates every 18000 identifiers: four date windows, two calls in each.
        probe = REST + "voximplant.statistic.get?start=-1&SORT=ID&ORDER=DESC"
        dates = {18000: "2023-06-01", 36000: "2023-07-01", 54000: "2023-08-01"}
        self.portal.route(mp.CONNECTOR_TOOLS + "gds.php?desc&table=telephony_call",
                          Reply(mp.DEAL_DESCRIPTION[:2]))
        self.portal.route(probe, Reply({"result": [{"ID": "54000", "CALL_START_DATE": "x"}]}))
        self.portal.route_fn(probe + "&FILTER[<ID]=", lambda r: Reply({"result": [
            {"ID": "1", "CALL_START_DATE": dates[int(r.target.rsplit("=", 1)[1])]}]}))
        starts = ["2001-01-01", "2023-06-02", "2023-07-02", "2023-08-02"]

        def window(request):
            first = starts.index(bi.window_of(request)[0]) * 10
            return Reply([["ID", "TITLE"], [str(first + 1), "a"], [str(first + 2), "b"]])
        self.portal.route_fn(bi.CONNECTOR_PATH, window, method="POST")
        link, pages, links = "/odata/%s/telephony_call?$select=ID" % self.portal.host, [], []
        while link:
            self.portal.requests.clear()
            r = self.svc.request(link, headers={"Authorization": basic("1/secrettoken", KEY)})
            self.assert_feed_headers(r, 200)
            firsts = [bi.window_of(c)[0] for c in self.portal.requests
                      if c.target == bi.CONNECTOR_PATH + "telephony_call"]
            pages.append(([row["ID"] for row in r.json()["value"]], firsts))
            link = r.json().get("@odata.nextLink")
            links.append(link)
            self.assertLess(len(pages), 4, link)
        self.assertEqual(pages, [([1, 2, 11, 12], starts[0:2]), ([21, 22, 31, 32], starts[2:4])])
        self.assertEqual(links, ["/odata/%s/telephony_call?$select=ID&$skiptoken=window-2023-07-02"
                                 % self.portal.host, None])

    def test_skiptokens_no_link_gives(self):
        # token, status; a start above the table asks only the table's windows
        cases = [("window-0", 400), ("window-", 400), ("window-x1", 400), ("window--5", 400),
                 ("window-2024-01-06", 400), ("window-99999999999999999999", 400), ("36000", 400),
                 ("window-9223372036854775807", 200)]
        for token, status in cases:
            with self.subTest(token):
                self.portal.clear()
                self.setUp()
                r = self.get("crm_deal", "$select=ID&$skiptoken=" + urllib.parse.quote(token))
                if status == 400:
                    self.assert_error(r, 400, "BadRequest")
                    self.assertEqual(self.windows_asked(), [])
                else:
                    self.assert_feed_headers(r, 200)
                    self.assertEqual([row["ID"] for row in r.json()["value"]], DEAL_IDS[0:4])
                    self.assertEqual(self.windows_asked(), DEAL_WINDOWS[0:2])


class FeedClientTest(FeedCase):
    """The feed as the protocol's own clients read it: a metadata parser and an entity set reader."""

    def metadata_read_by(self, reader):
        """The feed's $metadata as `reader` reads it from a file."""
        r = self.get("$metadata")
        self.assert_feed_headers(r, 200, "application/xml")
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "metadata.xml")
            with open(path, "wb") as f:
                f.write(r.body)
            return reader(path)

    def test_metadata_parsed_by_edmx_parser(self):
        model = self.metadata_read_by(readers.edmx_model)
        self.assertEqual(model["namespace"], "btxgate")
        deal = model["types"]["crm_deal"]
        self.assertEqual(deal["keys"], ["ID"])
        self.assertEqual(deal["properties"], [
            ["ID", "Edm.Int64", False], ["TITLE", "Edm.String", True],
            ["DATE_CREATE", "Edm.DateTimeOffset", True], ["CLOSEDATE", "Edm.Date", True],
            ["IS_RETURN_CUSTOMER", "Edm.Boolean", True], ["OPPORTUNITY", "Edm.Double", True]])
        quote = model["types"]["api_crm_quote"]
        self.assertEqual(quote["keys"], ["ID"])
        self.assertIn(["OPPORTUNITY", "Edm.Double", True], quote["properties"])
        self.assertIn(["api_crm_quote", "btxgate.api_crm_quote"], model["sets"])

    def test_metadata_turned_into_a_client_by_odata2ts(self):
        model = self.metadata_read_by(readers.odata2ts_model)
        # A BI table keyed by its primary column, every other member nullable and typed.
        self.assertEqual(model["types"]["crm_deal"], [
            ["ID", "number"], ["TITLE", "string | null"], ["DATE_CREATE", "string | null"],
            ["CLOSEDATE", "string | null"], ["IS_RETURN_CUSTOMER", "boolean | null"],
            ["OPPORTUNITY", "number | null"]])
        self.assertEqual(model["keys"]["crm_deal"], "number | {ID: number}")
        # A REST table keyed by its identifier field; a multiple column a collection.
        quote = dict(model["types"]["api_crm_quote"])
        self.assertEqual((quote["ID"], quote["OPPORTUNITY"], quote["CLOSED"], quote["CONTACT_IDS"]),
                         ("number", "number | null", "boolean | null", "Array<string>"))
        self.assertEqual(model["keys"]["api_crm_quote"], "number | {ID: number}")
        # A table without an identifier column keyed by the generated row number.
        self.assertEqual(model["keys"]["api_task"], "number | {_row: number}")
        self.assertEqual(model["keys"]["api_user"], "string | {ID: string}")

    def test_entity_sets_read_by_odata_client(self):
        table = self.svc.request(query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                                              table="api_crm_quote", select="ID,TITLE,STAGE_ID",
                                              types="1")).json()
        header = table[0]
        records = [dict(zip(header, row)) for row in table[1:]]
        root = "http://127.0.0.1:%d/odata/%s/" % (self.svc.port, self.portal.host)
        # options, the records of the array-of-arrays answer expected, pages (two rows a page)
        cases = [
            ({"select": ["ID", "TITLE"]}, records, 3),
            ({"select": ["ID", "TITLE", "STAGE_ID"], "filter": "STAGE_ID eq 'WON'"},
             [r for r in records if r["STAGE_ID"] == "WON"], 2),
            ({"select": ["ID", "TITLE"], "top": 3}, records[:3], 2),
        ]
        for options, expected, pages in cases:
            with self.subTest(options):
                read = readers.odata_client_rows(root, "1/secrettoken", KEY, "api_crm_quote", options)
                self.assertEqual(read["rows"], [{k: r[k] for k in options["select"]} for r in expected])
                self.assertEqual(read["pages"], pages)
        # Every property, each value as the typed answer of the whole table has it (numbers, dates, datetimes
        # with their offset, collections, nulls).
        whole = self.svc.request(query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook,
                                              table="api_crm_quote", types="1")).json()
        read = readers.odata_client_rows(root, "1/secrettoken", KEY, "api_crm_quote", {})
        self.assertEqual(read["rows"], [dict(zip(whole[0], row)) for row in whole[1:]])
        self.assertEqual(read["pages"], 3)


if __name__ == "__main__":
    unittest.main()
