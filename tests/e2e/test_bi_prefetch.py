"""BI windows fetched ahead of their turn, end to end: the answer is the same bytes, framed and flushed the
same, whether the windows are fetched one after another or one or two ahead; a window that fails ends the
export as it does without them, with nothing of a later window sent; a departed client ends every call; the
windows are charged to the request's memory.

Each window's reply takes the longer to come the earlier the window is, so that the windows ahead of their
turn have their replies ready before the one whose turn it is.
"""

import gzip
import json
import socket
import time
import unittest

import faults_util as fu
from mock_portal import MockPortal, Reply
from service import Service, build_request, query_target

KEY = "bikey"
CONNECTOR = "/bitrix/tools/biconnector/pbi.php?table="
REST = "/rest/1/secrettoken/"
HEADER = ["ID", "TITLE"]
PREFETCH = ("0", "1", "2")
TELEPHONY_PROBE = REST + "voximplant.statistic.get?start=-1&SORT=ID&ORDER=DESC"


def window_top(request):
    """The upper bound of a connector request: an identifier, or an end date."""
    body = json.loads(request.body)
    if "dateRange" in body:
        return body["dateRange"]["endDate"]
    return body["dimensionsFilters"][0][0]["values"][1]


def rows_of(top, count):
    """A window's rows, numbered from its top down, with cells the service re-encodes."""
    return [HEADER] + [[str(top), "Сделка <%s> №%d «ü» \"q\"" % (top, i)] for i in range(count)]


def body_on_the_wire(r):
    """The response's body bytes as they were sent: the chunk framing (or gzip stream) included."""
    return r.raw[r.raw.index(b"\r\n\r\n") + 4:]


class PrefetchCase(unittest.TestCase):
    """One TLS portal and a service for each number of windows fetched ahead."""

    ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal(tls=True)
        cls.services = {ahead: Service(env=dict(cls.ENV, BTXGATE_BI_PREFETCH=ahead)) for ahead in PREFETCH}

    @classmethod
    def tearDownClass(cls):
        for svc in cls.services.values():
            svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def route(self, table, top, answer):
        """`table` with identifier top `top` (telephony: one probe, cutting two date windows); answer(top) is
        the reply of the window with that upper bound."""
        if table == "telephony_call":
            self.portal.route(TELEPHONY_PROBE, Reply({"result": [{"ID": str(top)}]}))
            self.portal.route(TELEPHONY_PROBE + "&FILTER[<ID]=",
                              Reply({"result": [{"CALL_START_DATE": "2023-06-01T10:00:00+03:00"}]}))
        else:
            self.portal.route(REST + "crm.deal.list", Reply({"result": [{"ID": str(top)}]}))
        self.portal.route_fn(CONNECTOR + table, lambda request: answer(window_top(request)), method="POST")

    def export(self, svc, table, headers=None, **query):
        target = query_target(address=self.portal.host, key=KEY, webhook=self.portal.webhook, table=table,
                              **query)
        return svc.request(target, headers=headers, timeout=120)


class SameAnswerTest(PrefetchCase):
    def test_windows_fetched_ahead_give_the_same_bytes(self):
        # Five identifier windows of a few hundred kilobytes each (many pieces a window), the earlier ones
        # slower to come; telephony's two date windows after its probe.
        tops = fu.deal_tops(90000)
        counts = {top: 4000 if top % 36000 else 200 for top in tops}

        def answer(top):
            if not isinstance(top, int):
                return Reply(rows_of(top, 200))
            return Reply(rows_of(top, counts[top]), delay=0.05 * (len(tops) - tops.index(top)),
                         chunked=top == 54000)

        cases = [
            ("json", "crm_deal", {}, None),
            ("csv", "crm_deal", {"format": "csv"}, None),
            ("gzip", "crm_deal", {}, {"Accept-Encoding": "gzip"}),
            ("telephony", "telephony_call", {}, None),
        ]
        for name, table, query, headers in cases:
            with self.subTest(name):
                self.portal.clear()
                self.route(table, 90000 if table == "crm_deal" else 20000, answer)
                answers = {ahead: self.export(svc, table, headers, **query)
                           for ahead, svc in self.services.items()}
                for ahead, r in answers.items():
                    self.assertTrue(r.complete, (ahead, r))
                    self.assertEqual(body_on_the_wire(r), body_on_the_wire(answers["0"]), ahead)
                body = answers["0"].body
                if name == "gzip":
                    self.assertEqual(answers["0"].header("Content-Encoding"), "gzip")
                    body = gzip.decompress(body)
                if name == "csv":
                    self.assertEqual(body.count(b"\r\n"), 1 + sum(counts.values()))
                elif name == "json":
                    self.assertEqual([row[0] for row in json.loads(body)[1:]],
                                     [str(t) for t in tops for _ in range(counts[t])])

    def test_a_failing_window_ends_the_export_with_nothing_of_later_windows(self):
        # Windows topped 72000, 54000, 36000 and 18000; the second fails. The later two come at once, before
        # it: nothing of them is sent.
        failures = [
            ("portal error", Reply({"error": "ERROR_KEY", "error_description": "D"}, delay=0.3),
             b'[["error_query"],["ERROR_KEY"]]'),
            ("not an array", Reply('{"result":[]}', delay=0.3), b""),
            ("reset mid-body", Reply(json.dumps(rows_of(54000, 3000)), delay=0.3, drop_after=20000), b""),
        ]
        for name, failing, after in failures:
            with self.subTest(name):
                self.portal.clear()
                self.route("crm_deal", 72000, lambda top, failing=failing: failing if top == 54000 else Reply(
                    rows_of(top, 3), delay=0.6 if top == 72000 else 0.0))
                for ahead, svc in self.services.items():
                    r = self.export(svc, "crm_deal")
                    self.assertTrue(r.complete, (ahead, r))
                    expected = json.dumps(rows_of(72000, 3), ensure_ascii=False, separators=(",", ":"))
                    expected = expected.replace("<", "\\u003c").replace(">", "\\u003e").encode()
                    self.assertEqual(r.body, expected[:-1] + after, ahead)


class RedirectedWindowTest(PrefetchCase):
    def test_a_window_ahead_reads_a_redirect_body_only_in_its_turn(self):
        # The first window takes a second to build; the two after it are redirected at once, with a body,
        # to where they are answered. A window ahead reads nothing past its first bytes before its turn, a
        # redirect's body included: the redirect is followed only once the windows before it are written.
        build = 1.0
        began = {}

        def answer(request):
            top = window_top(request)
            if top == 54000 and "again=1" not in request.target:
                began["first"] = time.monotonic()
                return Reply(rows_of(top, 3), delay=build)
            if "again=1" in request.target:
                began.setdefault(top, time.monotonic())
                return Reply(rows_of(top, 3))
            location = "https://%s%s&again=1" % (self.portal.host, request.target)
            return Reply(b"moved " * 20000, status=307, headers=[("Location", location)])

        self.portal.route(REST + "crm.deal.list", Reply({"result": [{"ID": "54000"}]}))
        self.portal.route_fn(CONNECTOR + "crm_deal", answer, method="POST")
        answers = {}
        for ahead, svc in self.services.items():
            began.clear()
            answers[ahead] = self.export(svc, "crm_deal")
            self.assertTrue(answers[ahead].complete, (ahead, answers[ahead]))
            self.assertEqual(answers[ahead].body, answers["0"].body, ahead)
            for top in (36000, 18000):
                self.assertGreaterEqual(began[top] - began["first"], build, (ahead, top))
        self.assertEqual([row[0] for row in json.loads(answers["0"].body)[1:]],
                         [str(top) for top in (54000, 36000, 18000) for _ in range(3)])


class DepartedClientTest(PrefetchCase):
    def test_a_departed_client_ends_every_call_in_flight(self):
        # Every window takes a minute to build: the current one and the two ahead are all in flight when the
        # client leaves.
        self.route("crm_deal", 18000 * 20, lambda top: Reply(rows_of(top, 1), delay=60))
        sock = socket.create_connection(("127.0.0.1", self.services["2"].port))
        try:
            sock.sendall(build_request(query_target(address=self.portal.host, key=KEY,
                                                    webhook=self.portal.webhook, table="crm_deal")))
            self.assertIsNotNone(fu.wait_until(lambda: len(self.portal.calls_in_flight(CONNECTOR)) == 3, 10),
                                 self.portal.calls_in_flight())
        finally:
            sock.close()
        self.assertIsNotNone(fu.wait_until(lambda: not self.portal.calls_in_flight(CONNECTOR), 20),
                             "calls still in flight after the client left")
        time.sleep(0.5)
        self.assertEqual(len(self.portal.requests_for(CONNECTOR)), 3, "a call was made after the client left")


class MemoryTest(PrefetchCase):
    ENV = {"BTXGATE_MEMORY_LIMIT_MB": "6"}

    def test_a_window_refused_its_memory_ends_as_without_windows_ahead(self):
        # A 6 MB window, with the buffers of its reading, does not fit a 6 MB limit beside the entry
        # reservation: as the first window it is the overload answer; after a small one the answer is cut.
        big, small = fu.window_reply(6 * fu.MIB), fu.window_reply(64 * 1024)
        cases = [
            ("first", 18000, lambda top: Reply(big)),
            ("second", 54000, lambda top: Reply(small, delay=0.3) if top == 54000 else Reply(big)),
        ]
        for name, top, answer in cases:
            with self.subTest(name):
                self.portal.clear()
                self.route("crm_deal", top, answer)
                answers = {ahead: self.export(svc, "crm_deal") for ahead, svc in self.services.items()}
                for ahead, r in answers.items():
                    self.assertEqual(r.status, 200)
                    self.assertEqual((r.complete, r.body), (answers["0"].complete, answers["0"].body), ahead)
                    self.assertIn("memory limit", self.services[ahead].stderr_text())
                if name == "first":
                    self.assertEqual((answers["0"].complete, answers["0"].body), (True, fu.OVERLOAD))
                else:
                    self.assertFalse(answers["0"].complete, "an abandoned answer must not look complete")
                    self.assertTrue(answers["0"].body.startswith(b'[["ID","TITLE","OPPORTUNITY"]'))

if __name__ == "__main__":
    unittest.main()
