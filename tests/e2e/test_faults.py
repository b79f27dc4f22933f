"""Faults on both sides of the service, end to end.

Portal side: a portal that resets mid-body, goes silent (before or after its headers), sends a gzip body that
does not decode, redirects in a loop, answers garbage or nothing, or closes before answering. Client side: a
client that leaves mid-export (FIN or RST, during a portal call or a pause), trickles its request, pipelines
requests, sends a malformed or oversized head, or holds a connection open without finishing its request; and
a service that runs out of descriptors. Bounds on what a client can take: a client that stops reading, exports
beyond the memory limit, a thousand idle connections under a low descriptor limit, huge request heads, heads
that never end and silent connections (the head and idle time-outs, the bound on unfinished heads), and a
redirect that would lead a browser to another host. In every case the answer is exactly what the failing step
defines, the service goes on serving, and after a thousand such requests its descriptors and threads come back
to their resting level.
"""

import concurrent.futures
import itertools
import re
import resource
import select
import socket
import threading
import time
import unittest
import warnings

import faults_util as fu
import service
from mock_portal import MockPortal, Reply
from service import Connection, Service, build_request, query_target

# The service gives up on a silent portal after this; the mock stays silent a good while longer.
STALL_MS = 300
STALL_SECONDS = 2.5

MISSING_ADDRESS = ('[["error_query"],["Не указан обязательный параметр <Адрес сервера Б24>: address"]]'
                   .encode())


class ServingChecks:
    """Mixed into the test classes: proof that the service still answers others correctly."""

    @classmethod
    def quiet_mock(cls):
        # The mock's handler threads drop sockets of connections the service cut; that is the point here.
        warnings.simplefilter("ignore", ResourceWarning)

    def assert_still_serving(self, svc, portal):
        portal.route("crm.quote.fields", fu.QUOTE_FIELDS)
        portal.route_fn("crm.quote.list", fu.paged_quotes(3))
        r = svc.request(fu.quote_target(portal, webhook=portal.base_url + "rest/1/check/"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, fu.quote_body(3))
        self.assertTrue(svc.alive())


class PortalFaultTests(fu.PortalsAndService, ServingChecks, unittest.TestCase):
    SERVICE_ENV = {"BTXGATE_PORTAL_STALL_MS": str(STALL_MS)}

    def faults(self, portal):
        return fu.portal_faults(portal.base_url, STALL_SECONDS)

    def test_failed_list_call_ends_the_export_after_the_rows_so_far(self):
        # Fails the first page (nothing but the header was written: a Content-Length answer) or the second
        # (a page of rows already streamed: the chunked body still ends with its last chunk).
        for (name, fault), bound in itertools.product(self.faults(self.portal).items(), (0, 50)):
            with self.subTest(fault=name, failing_page_after=bound):
                self.portal.clear()
                fu.route_quotes(self.portal, 120, fault_at=bound, fault=fault)
                started = time.monotonic()
                r = self.svc.request(fu.quote_target(self.portal))
                if name.startswith("stall"):
                    # A silent portal is given up on only once the stall limit has passed.
                    self.assertGreaterEqual(time.monotonic() - started, STALL_MS / 1000)
                self.assertEqual(r.status, 200)
                self.assertTrue(r.complete, r)
                self.assertEqual(r.body, fu.quote_body(bound, closed=False))
                self.assertEqual(r.chunked, bound > 0)
                bounds = [fu.lower_bound(q.target) for q in self.portal.requests_for("crm.quote.list")]
                self.assertEqual(max(bounds), bound, "no page is asked for after the failed one")
                if name == "redirect loop":
                    # The first request and ten redirects; the eleventh redirect fails the call.
                    self.assertEqual(bounds.count(bound), 11)
        self.assert_still_serving(self.svc, self.portal)

    def assert_call_failure_answered(self, r, name):
        """A fault on the first call of a request, before anything was written: a failed call is answered
        with the portal-unreachable envelope; a reply that is no usable JSON abandons as before."""
        reason = fu.FAULT_REASONS[name]
        if reason is None:
            self.assertIsNone(r.status, r)
            self.assertEqual(r.raw, b"")
            self.assertTrue(r.closed)
        else:
            self.assertEqual(r.status, 200, r)
            self.assertTrue(r.complete, r)
            self.assertEqual(r.body, fu.unreachable_envelope(reason))

    def test_failed_fields_call_is_answered_or_abandons_the_request(self):
        before = fu.stderr_line_count(self.svc)
        faults = self.faults(self.portal)
        for name, fault in faults.items():
            with self.subTest(fault=name):
                self.portal.clear()
                self.portal.route_fn("crm.quote.fields", fault)
                self.portal.route_fn("crm.quote.list", fu.paged_quotes(3))
                r = self.svc.request(fu.quote_target(self.portal))
                self.assert_call_failure_answered(r, name)
                self.assertEqual(self.portal.requests_for("crm.quote.list"), [])
        lines = fu.wait_for_lines(self.svc, len(faults), after=before)
        self.assertEqual(len(lines), len(faults), lines)
        for line in lines:
            self.assertIn(fu.QUOTE_TABLE, line)
        failed_calls = [line for line in lines if "portal call failed" in line]
        self.assertEqual(len(failed_calls), sum(1 for r in fu.FAULT_REASONS.values() if r), lines)
        self.assert_still_serving(self.svc, self.portal)

    def test_failed_bi_window_ends_the_export_after_the_rows_so_far(self):
        # Top 40000: windows topped 40000, 22000 and 4000. The failing window's rows and every later window
        # are missing and there is no closing bracket. A failure in the first window, before anything was
        # written, is answered as an unreachable portal when the call failed; a reply that is no array
        # leaves an empty body.
        tops = fu.deal_tops(40000)
        for (name, fault), failing in itertools.product(self.faults(self.bi).items(), tops[:2]):
            with self.subTest(fault=name, failing_window_top=failing):
                self.bi.clear()
                fu.route_deals(self.bi, 40000, fault_high=failing, fault=fault)
                r = self.svc.request(fu.deal_target(self.bi))
                done = [t for t in tops if t > failing]
                self.assertEqual(r.status, 200)
                self.assertTrue(r.complete, r)
                if done:
                    self.assertEqual(r.body, fu.deal_body(done, closed=False))
                elif fu.FAULT_REASONS[name]:
                    self.assertEqual(r.body, fu.unreachable_envelope(fu.FAULT_REASONS[name]))
                else:
                    self.assertEqual(r.body, b"")
                # The two windows fetched ahead of the failing one may have been asked for too.
                asked = {fu.window_of(q)[1] for q in self.bi.requests_for(fu.BI_PATH)}
                self.assertLessEqual(set(done) | {failing}, asked)
                self.assertLessEqual(asked, set(tops[:tops.index(failing) + 3]))
        self.assert_still_serving(self.svc, self.portal)

    def test_failed_identifier_probe_is_answered_or_abandons_the_request(self):
        for name, fault in self.faults(self.bi).items():
            with self.subTest(fault=name):
                self.bi.clear()
                fu.route_deals(self.bi, 40000)
                self.bi.route_fn("crm.deal.list", fault)
                r = self.svc.request(fu.deal_target(self.bi))
                self.assert_call_failure_answered(r, name)
                self.assertEqual(self.bi.requests_for(fu.BI_PATH), [])
        self.assert_still_serving(self.svc, self.portal)

    def test_failed_date_window_cuts_the_answer(self):
        # Telephony: one date probe (top 20000) cuts two windows. A second window whose call fails leaves
        # the answer unclosed after the first window's rows (its calls cannot be had); one whose reply is no
        # array is skipped, and so is a first window whose reply is no array, and the second still comes. A
        # failed call in the first window, before anything was written, is answered as an unreachable
        # portal.
        dates = re.compile(rb'"startDate":"([0-9-]+)"')
        header = b'[["CALL_ID","CALL_START_DATE"]'

        def telephony_probe(request):
            if "FILTER[<ID]=18000" in request.target:
                return Reply({"result": [{"ID": "17999", "CALL_START_DATE": "2023-12-31T23:10:00+03:00"}]})
            return Reply({"result": [{"ID": "20000"}]})

        for (name, fault), failing in itertools.product(self.faults(self.bi).items(),
                                                        (b"2001-01-01", b"2024-01-01")):
            with self.subTest(fault=name, failing_window_start=failing):
                self.bi.clear()
                self.bi.route_fn("voximplant.statistic.get", telephony_probe)

                def window(request, fault=fault, failing=failing):
                    start = dates.search(request.body).group(1)
                    if start == failing:
                        return fault(request)
                    return Reply([["CALL_ID", "CALL_START_DATE"], ["c-2", start.decode()]])

                self.bi.route_fn(fu.BI_PATH, window, method="POST")
                r = self.svc.request(fu.deal_target(self.bi, table="telephony_call"))
                self.assertEqual(r.status, 200)
                if failing == b"2024-01-01":
                    cut = b"" if fu.FAULT_REASONS[name] else b"]"
                    self.assertEqual(r.body, header + b',["c-2","2001-01-01"]' + cut)
                elif fu.FAULT_REASONS[name]:
                    self.assertEqual(r.body, fu.unreachable_envelope(fu.FAULT_REASONS[name]))
                    # The second window, fetched ahead, may have been asked for; none of it is written.
                    starts = {dates.search(q.body).group(1) for q in self.bi.requests_for(fu.BI_PATH)}
                    self.assertIn(failing, starts)
                else:
                    self.assertEqual(r.body, header + b',["c-2","2024-01-01"]]')
        self.assert_still_serving(self.svc, self.portal)


class ClientFaultTests(fu.PortalsAndService, ServingChecks, unittest.TestCase):

    def settled_count(self, count, quiet=0.6, timeout=15):
        """The value of count() once it has held still for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last, since = count(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = count()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return last

    def test_client_leaving_mid_export_stops_the_portal_calls(self):
        # Each table would take thousands of portal calls; a slow portal keeps the export running while the
        # client takes its status line and leaves. No portal call may follow the one in flight then.
        def rest():
            fu.route_quotes(self.portal, 100000, delay=0.05)
            return fu.quote_target(self.portal), lambda: len(self.portal.requests_for("crm.quote.list"))

        def bi():
            self.bi.route_fn(fu.BI_PATH, fu.deal_windows(delay=0.05), method="POST")
            return (fu.deal_target(self.bi, table="crm_deal_product_row"),
                    lambda: len(self.bi.requests_for(fu.BI_PATH)))

        exports = (("REST pages", rest), ("BI windows", bi))
        closes = (("FIN", socket.socket.close), ("RST", fu.reset_socket))
        for (kind, setup), (how, leave) in itertools.product(exports, closes):
            with self.subTest(export=kind, close=how):
                self.portal.clear()
                self.bi.clear()
                target, count = setup()
                sock = socket.create_connection(("127.0.0.1", self.svc.port))
                sock.sendall(build_request(target))
                self.assertTrue(fu.read_status_line(sock).startswith(b"HTTP/1.1 200 "))
                leave(sock)
                stopped_at = self.settled_count(count)
                time.sleep(0.5)
                self.assertEqual(count(), stopped_at, "portal calls went on after the client left")
                self.assertLess(stopped_at, 100)
        self.assert_still_serving(self.svc, self.portal)

    def test_client_leaving_during_a_wait_gets_no_further_portal_call(self):
        with Service(env={"BTXGATE_PAGE_PAUSE_MS": "1500", "BTXGATE_RATE_LIMIT_PAUSE_MS": "1500"}) as svc:
            # During a pause after a page. The status line goes out with the first page's rows, after the
            # first pause; the second page may be asked for before the close is seen, a third never.
            fu.route_quotes(self.portal, 500)
            sock = socket.create_connection(("127.0.0.1", svc.port))
            sock.sendall(build_request(fu.quote_target(self.portal)))
            self.assertTrue(fu.read_status_line(sock).startswith(b"HTTP/1.1 200 "))
            sock.close()
            time.sleep(2.5)
            bounds = [fu.lower_bound(q.target) for q in self.portal.requests_for("crm.quote.list")]
            self.assertLessEqual(max(bounds), 50, "a page was asked for after the client left")

            # During the wait before repeating a rate-limited page.
            self.portal.clear()
            limited = Reply({"error": "QUERY_LIMIT_EXCEEDED", "error_description": "Too many requests"})
            fu.route_quotes(self.portal, 500, fault_at=50, fault=lambda r: limited)
            sock = socket.create_connection(("127.0.0.1", svc.port))
            sock.sendall(build_request(fu.quote_target(self.portal)))
            self.assertTrue(fu.read_status_line(sock).startswith(b"HTTP/1.1 200 "))
            def second_page_asked():
                return any(fu.lower_bound(q.target) == 50 for q in self.portal.requests_for("crm.quote.list"))

            self.assertIsNotNone(fu.wait_until(second_page_asked, 10), "the second page was never asked for")
            sock.close()
            time.sleep(2.5)
            second = [q for q in self.portal.requests_for("crm.quote.list") if fu.lower_bound(q.target) == 50]
            self.assertEqual(len(second), 1, "the rate-limited page was repeated for a client that left")
            self.assertTrue(svc.alive())

    def test_request_sent_a_few_bytes_at_a_time(self):
        fu.route_quotes(self.portal, 120)
        request = build_request(fu.quote_target(self.portal), headers=[("User-Agent", "trickle/1.0")])
        for piece, pause in ((1, 0.002), (9, 0.05), (len(request) // 2, 1.2)):
            with self.subTest(piece=piece, pause=pause):
                with Connection(self.svc.port) as conn:
                    fu.trickle(conn.sock, request, piece, pause)
                    r = conn.read_response()
                self.assertEqual(r.status, 200)
                self.assertTrue(r.chunked and r.complete)
                self.assertEqual(r.body, fu.quote_body(120))

    def test_pipelined_requests_are_answered_in_order(self):
        fu.route_quotes(self.portal, 120)
        export = build_request(fu.quote_target(self.portal))
        refusal = build_request(query_target(key="k", webhook="w", table="t"))
        for order in ((export, refusal), (refusal, export), (export, export), (export, refusal, export)):
            with self.subTest(order=["export" if part is export else "refusal" for part in order]):
                with Connection(self.svc.port) as conn:
                    conn.send_raw(b"".join(order))
                    for part in order:
                        r = conn.read_response()
                        self.assertEqual(r.status, 200)
                        self.assertTrue(r.complete, r)
                        self.assertEqual(r.body, fu.quote_body(120) if part is export else MISSING_ADDRESS)

    def test_malformed_request_head_is_refused(self):
        heads = {
            "not a request line": b"GARBAGE\r\n\r\n",
            "method only": b"GET\r\n\r\n",
            "unknown version": b"GET /?a=1 HTTP/9.9\r\n\r\n",
            "blank inside the target": b"GET /?a=1 b HTTP/1.1\r\n\r\n",
            "header line without colon": b"GET /?a=1 HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
            "bad content length": b"GET /?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
            "TLS hello on plain port": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(40),
        }
        for name, head in heads.items():
            with self.subTest(head=name):
                with Connection(self.svc.port) as conn:
                    conn.send_raw(head)
                    r = conn.read_response()
                self.assertEqual(r.status, 400, r)
                self.assertTrue(r.closed)
        self.assert_still_serving(self.svc, self.portal)

    def test_oversized_request_head_is_refused(self):
        limit = 1024 * 1024 + 4096
        target = fu.quote_target(self.portal)
        heads = {
            "one huge header": build_request(target, headers=[("X-Big", "a" * (limit + 10))]),
            "many headers": build_request(target, headers=[("X-H%d" % i, "b" * 1000) for i in range(1100)]),
            "huge target": build_request(target + "&pad=" + "c" * (limit + 10)),
        }
        for name, head in heads.items():
            with self.subTest(head=name):
                with Connection(self.svc.port) as conn:
                    conn.send_raw(head)
                    r = conn.read_response()
                self.assertEqual(r.status, 431, r)
        self.assertEqual(self.portal.requests, [])
        self.assert_still_serving(self.svc, self.portal)


class ConnectionLoadTests(ServingChecks, unittest.TestCase):
    """Connections that cost the service nothing while they wait, and a service out of descriptors."""

    @classmethod
    def setUpClass(cls):
        cls.quiet_mock()
        cls.portal = MockPortal()

    @classmethod
    def tearDownClass(cls):
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def test_idle_and_half_sent_connections_pin_no_thread(self):
        with fu.CapturedService() as svc:
            pid = svc.proc.pid
            self.assert_still_serving(svc, self.portal)
            rest_fds, rest_threads = fu.settle(pid, quiet=0.5)
            request = build_request(fu.quote_target(self.portal))
            socks = []
            try:
                for n in range(150):
                    sock = socket.create_connection(("127.0.0.1", svc.port))
                    if n % 3 == 1:
                        sock.sendall(request[:len(request) // 2])  # a head that never ends
                    elif n % 3 == 2:
                        sock.sendall(request.split(b"\r\n")[0][:10])  # part of a request line
                    socks.append(sock)
                self.assert_still_serving(svc, self.portal)
                self.assertEqual(fu.settle(pid, quiet=0.5)[1], rest_threads)
            finally:
                for sock in socks:
                    sock.close()
            fds, _ = fu.wait_for_resting(pid, rest_fds, rest_threads)
            self.assertLessEqual(fds, rest_fds)

    def test_service_out_of_descriptors_recovers(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

        with fu.CapturedService(preexec_fn=few_descriptors) as svc:
            self.assert_still_serving(svc, self.portal)
            idle = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(60)]
            try:
                # Connected, but waiting in the backlog until the service can take it.
                waiting = Connection(svc.port)
                waiting.send_raw(build_request(query_target(key="k")))
                time.sleep(0.5)
            finally:
                for sock in idle:
                    sock.close()
            with waiting:
                self.assertEqual(waiting.read_response().body, MISSING_ADDRESS)
            self.assert_still_serving(svc, self.portal)


class HeadAndIdleTimeoutTests(ServingChecks, unittest.TestCase):
    """Connections closed for what they do not send: a head not complete within the head time-out after its
    first byte, and a connection with no request in progress that is silent for the idle time-out. Neither
    touches a request that runs."""

    HEAD_MS = 400
    IDLE_MS = 1500

    @classmethod
    def setUpClass(cls):
        cls.quiet_mock()
        cls.portal = MockPortal()
        cls.svc = Service(env={"BTXGATE_HEAD_TIMEOUT_MS": str(cls.HEAD_MS),
                               "BTXGATE_IDLE_TIMEOUT_MS": str(cls.IDLE_MS)})

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()

    def test_head_not_complete_in_time_is_closed_without_an_answer(self):
        request = build_request(query_target(key="k"), headers=[("X-Slow", "s" * 200)])
        for what, start in (("new connection", False), ("after a request on the connection", True)):
            with self.subTest(what):
                with Connection(self.svc.port) as conn:
                    if start:
                        self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)
                    # A byte every 50 ms: never silent, never complete.
                    first_byte = time.monotonic()
                    closed = False
                    for offset in range(len(request) - 4):
                        if not conn.send_raw(request[offset:offset + 1]):
                            closed = True
                            break
                        readable, _, _ = select.select([conn.sock], [], [], 0.05)
                        if readable:
                            closed, got = fu.wait_for_close(conn.sock, 1)
                            self.assertEqual(got, b"", "the service answered an unfinished head")
                            break
                    self.assertTrue(closed, "the unfinished head was kept")
                    self.assertGreaterEqual(time.monotonic() - first_byte, self.HEAD_MS / 1000)
        self.assert_still_serving(self.svc, self.portal)

    def test_head_time_counts_from_its_first_byte(self):
        # Silent past the head time-out but well within the idle one, then a whole head: it is answered.
        with Connection(self.svc.port) as conn:
            time.sleep(2 * self.HEAD_MS / 1000)
            self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)

    def test_silent_connection_without_a_request_is_closed(self):
        def new_connection(conn):
            pass

        def after_an_answer(conn):
            self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)

        for start in (new_connection, after_an_answer):
            with self.subTest(start.__name__):
                # Taken before the service can start counting: before the connection, before the request.
                silent_since = time.monotonic()
                with Connection(self.svc.port) as conn:
                    start(conn)
                    closed, got = fu.wait_for_close(conn.sock, 10)
                    self.assertTrue(closed, "the silent connection was kept")
                    self.assertEqual(got, b"")
                    self.assertGreaterEqual(time.monotonic() - silent_since, self.IDLE_MS / 1000)

    def test_request_body_not_in_within_the_head_time_out_closes_the_connection(self):
        """After the answer, the rest of the request body has the head time-out in all: a body that stops,
        or one trickled a byte at a time (never silent for the idle time-out), loses its connection; a body
        that ends in time keeps it for the next request."""
        def stopping(conn):
            pass

        def trickled(conn):
            # A byte every 100 ms, for far longer than the idle time-out: closed while it still trickles.
            for _ in range(int(4 * self.IDLE_MS / 100)):
                if not conn.send_raw(b"x"):
                    return
                readable, _, _ = select.select([conn.sock], [], [], 0.1)
                if readable:
                    return
            self.fail("the trickled body kept the connection")

        for send_rest in (stopping, trickled):
            with self.subTest(send_rest.__name__):
                with Connection(self.svc.port) as conn:
                    # The service's time for the body cannot start before the request is sent.
                    sent = time.monotonic()
                    conn.send_raw(build_request(query_target(key="k"), method="POST",
                                                headers={"Content-Length": "1000"}, body=b"x" * 40))
                    self.assertEqual(conn.read_response().body, MISSING_ADDRESS)
                    send_rest(conn)
                    closed, got = fu.wait_for_close(conn.sock, 10)
                    self.assertTrue(closed, "the unfinished body kept the connection")
                    self.assertEqual(got, b"")
                    self.assertGreaterEqual(time.monotonic() - sent, self.HEAD_MS / 1000)
        with Connection(self.svc.port) as conn:
            conn.send_raw(build_request(query_target(key="k"), method="POST",
                                        headers={"Content-Length": "100"}, body=b"x" * 40))
            self.assertEqual(conn.read_response().body, MISSING_ADDRESS)
            fu.trickle(conn.sock, b"y" * 60, piece=20, pause=0.05)
            self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)

    def test_requests_in_turn_and_running_requests_are_not_cut(self):
        # Requests closer together than the idle time-out keep the connection past it.
        with Connection(self.svc.port) as conn:
            for _ in range(3):
                self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)
                time.sleep(0.6 * self.IDLE_MS / 1000)
            self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)
        # An export that runs longer than both time-outs (two pages, each slower than the head time-out,
        # together slower than the idle one), then a request on the same connection.
        fu.route_quotes(self.portal, 60, delay=0.9)
        with Connection(self.svc.port) as conn:
            r = conn.request(fu.quote_target(self.portal))
            self.assertTrue(r.complete, r)
            self.assertEqual(r.body, fu.quote_body(60))
            self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)


class HeadMemoryBoundTests(ServingChecks, unittest.TestCase):
    """The bytes unfinished heads hold are bounded in total: past the bound the connections holding the most
    are closed, the others keep their heads and are answered once they finish them, and new connections are
    read and answered all along."""

    @classmethod
    def setUpClass(cls):
        cls.quiet_mock()
        cls.portal = MockPortal()

    @classmethod
    def tearDownClass(cls):
        cls.portal.stop()

    def test_connections_holding_the_most_are_closed_first(self):
        with Service(env={"BTXGATE_HEAD_MEMORY_MB": "1"}) as svc:
            small = fu.unfinished_head(100 * 1024)
            smalls = [Connection(svc.port, timeout=10) for _ in range(4)]
            bigs = []
            try:
                for conn in smalls:
                    conn.send_raw(small)
                time.sleep(0.3)
                # Each big head alone fits the 1 MB bound, but not beside the small ones.
                for _ in range(2):
                    sock = socket.create_connection(("127.0.0.1", svc.port))
                    bigs.append(sock)
                    try:
                        sock.sendall(fu.unfinished_head(900 * 1024))
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                for sock in bigs:
                    closed, got = fu.wait_for_close(sock, 10)
                    self.assertTrue(closed, "a connection holding the most was kept")
                    self.assertEqual(got, b"")
                # A new connection meanwhile, and the small heads, finished now, are answered.
                self.assertEqual(svc.request(query_target(key="k")).body, MISSING_ADDRESS)
                for n, conn in enumerate(smalls):
                    conn.send_raw(b"\r\n")
                    r = conn.read_response()
                    self.assertEqual(r.status, 200, "small head %d: %r; service: %s" % (n, r, svc.stderr_text()))
                    self.assertEqual(r.body, MISSING_ADDRESS)
            finally:
                for closable in smalls + bigs:
                    closable.close()
            self.assert_still_serving(svc, self.portal)

    def test_refused_oversized_heads_give_their_buffers_back_at_once(self):
        # Heads past the per-head limit are answered 431 and then drained for a moment; their buffers leave
        # the bound then, so they must not be held through the drain.
        if service.sanitized():
            self.skipTest("RSS of a sanitizer build")
        bound_mb = 16
        head = fu.unfinished_head(1100 * 1024)
        fu.raise_fd_limit(600)
        with fu.CapturedService(env={"BTXGATE_HEAD_MEMORY_MB": str(bound_mb)}) as svc:
            time.sleep(0.3)
            rest = fu.rss_kib(svc.proc.pid)
            socks = []
            lock = threading.Lock()

            def flood(count):
                for _ in range(count):
                    sock = socket.create_connection(("127.0.0.1", svc.port))
                    with lock:
                        socks.append(sock)  # kept open: the service drains it until its deadline
                    try:
                        sock.sendall(head)
                    except OSError:
                        pass

            try:
                with concurrent.futures.ThreadPoolExecutor(16) as pool:
                    list(pool.map(flood, [10] * 16))
                time.sleep(1)  # the service reads on after the sends (the kernel holds the bytes)
                peak = fu.peak_rss_kib(svc.proc.pid) - rest
            finally:
                for sock in socks:
                    sock.close()
            self.assertLessEqual(peak, (bound_mb + 8) * 1024, "refused heads held during the drain")
            self.assert_still_serving(svc, self.portal)

    def test_heads_of_running_requests_are_not_held(self):
        # Complete heads of a MiB each, for exports that wait on a slow portal: the heads left the bound when
        # they were complete, so their buffers must not be held while the requests run.
        if service.sanitized():
            self.skipTest("RSS of a sanitizer build")
        count = 100
        self.portal.route("crm.quote.fields", Reply(fu.QUOTE_FIELDS.body, delay=2))
        self.portal.route_fn("crm.quote.list", fu.paged_quotes(3))
        head = build_request(fu.quote_target(self.portal), headers=[("X-Pad", "p" * (1024 * 1024 - 600))])
        fu.raise_fd_limit(600)
        with fu.CapturedService() as svc:
            time.sleep(0.3)
            rest = fu.rss_kib(svc.proc.pid)
            conns = []
            try:
                for _ in range(count):
                    conn = Connection(svc.port, timeout=30)
                    conns.append(conn)
                    conn.send_raw(head)
                time.sleep(1)  # every request waits for its fields call now
                held = fu.rss_kib(svc.proc.pid) - rest
                for conn in conns:
                    self.assertEqual(conn.read_response().body, fu.quote_body(3))
            finally:
                for conn in conns:
                    conn.close()
            self.assertLessEqual(held, 32 * 1024, "heads held while their requests ran")
            self.assert_still_serving(svc, self.portal)


class UnreachablePortalTests(fu.Portals, ServingChecks, unittest.TestCase):
    """A portal that cannot be reached, or whose first call fails, before anything of the body was written:
    status 200 and exactly the portal-unreachable envelope naming the reason, and a standard-error line
    naming the cause, for a REST table (its fields call), a BI table with an identifier probe and a BI
    fixed-list table (its first window). Once bytes were written, a failing call keeps its step's path."""

    STALL_MS = 300
    SILENT_SECONDS = 2.5
    # Replies inflating to this many bytes exceed the 1 MB limit the services run with.
    INFLATED = 8 << 20

    TARGETS = {
        # name: (table, the first call the request makes)
        "REST table": (fu.QUOTE_TABLE, "crm.quote.fields"),
        "BI table with a probe": (fu.DEAL_TABLE, "crm.deal.list"),
        "BI fixed-list table": ("user", fu.BI_PATH),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        env = {"BTXGATE_PORTAL_STALL_MS": str(cls.STALL_MS), "BTXGATE_PORTAL_REPLY_MAX_MB": "1"}
        cls.svc = fu.CapturedService(env=env)
        # Without SSL_CERT_FILE the mock's certificate does not verify. (No short stall limit here: a slow
        # handshake must not pass for a silent portal.)
        cls.untrusting = fu.CapturedService(env={"SSL_CERT_FILE": None})

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.untrusting.stop()
        super().tearDownClass()

    def route_working_portal(self):
        """Every call of the three tables answers, on the TLS mock; a case then fails the first one."""
        fu.route_quotes(self.bi, 3)
        fu.route_deals(self.bi, 40000)

    def first_call_fault(self, name):
        """The fault that fails a first call on the TLS mock, for the cases the mock plays."""
        origin = self.bi.base_url.rstrip("/")
        return {
            "stall limit": lambda r: Reply(b"{}", delay=self.SILENT_SECONDS),
            "redirect refused": lambda r: Reply(redirect=self.portal.base_url + "elsewhere"),
            "too many redirects": lambda r: Reply(redirect=origin + r.target, status=307),
            "reply too large": lambda r: Reply(precompressed=fu.inflating_gzip(self.INFLATED)),
            "certificate not trusted": None,
        }[name]

    def test_failed_first_call_is_answered_with_the_reason(self):
        closed = "127.0.0.1:%d" % service.free_port()
        # case: (reason key, cause on standard error, address, webhook or None for the TLS mock's)
        address_cases = {
            "connection refused": ("connection refused", closed, "http://%s/rest/1/tok/" % closed),
            "name not resolved": ("name not resolved", "portal.invalid",
                                  "https://portal.invalid/rest/1/tok/"),
            # A webhook libcurl would not send. (An address it would not send is refused at intake.)
            "unusable URL": ("URL cannot be used", "127.0.0.1:1", "http://127.0.0.1:1 x/rest/1/tok/"),
        }
        mock_cases = {
            "stall limit": "no byte within the stall limit",
            "redirect refused": "redirect refused",
            "too many redirects": "too many redirects",
            "reply too large": "reply over the size limit",
            "certificate not trusted": "TLS certificate not trusted",
        }
        cases = [(name, cause, address, webhook) for name, (cause, address, webhook) in address_cases.items()]
        cases += [(name, cause, None, None) for name, cause in mock_cases.items()]
        for (target_name, (table, first_call)), (name, cause, address, webhook) in itertools.product(
                self.TARGETS.items(), cases):
            if name == "unusable URL" and first_call == fu.BI_PATH:
                continue  # its one call goes to the address, not to the webhook
            with self.subTest(target=target_name, case=name):
                self.bi.clear()
                self.route_working_portal()
                svc = self.untrusting if name == "certificate not trusted" else self.svc
                if address is None:
                    address, webhook = self.bi.host, self.bi.webhook
                    fault = self.first_call_fault(name)
                    if fault is not None:
                        self.bi.route_fn(first_call, fault)
                before = svc.stderr_text().count("\n")
                r = svc.request(query_target(address=address, key="k", webhook=webhook, table=table))
                self.assertEqual(r.status, 200, r)
                self.assertTrue(r.complete, r)
                self.assertEqual(r.body, fu.unreachable_envelope(fu.REASONS[name]))
                # Nothing was asked after the failed call.
                later = [q for q in self.bi.requests if first_call not in q.target]
                self.assertEqual(later, [])
                line = 'btxgate: portal call failed (table "%s"): %s' % (table, cause)
                self.assertIn(line, fu.wait_for_line(svc, line, after=before))
        for svc in (self.svc, self.untrusting):
            self.assert_still_serving(svc, self.portal)

    def test_failed_later_call_keeps_the_rows_so_far(self):
        # The header row or a window's rows were written: the export stops as it always did, without the
        # envelope and without its closing bracket.
        faults = {name: self.first_call_fault(name)
                  for name in ("stall limit", "too many redirects", "reply too large")}
        # export: (routes with the fault on the failing call, request target, the whole body)
        exports = [
            ("REST, first page", lambda fault: fu.route_quotes(self.bi, 120, fault_at=0, fault=fault),
             fu.quote_target, fu.QUOTE_HEADER),
            ("REST, second page", lambda fault: fu.route_quotes(self.bi, 120, fault_at=50, fault=fault),
             fu.quote_target, fu.quote_body(50, closed=False)),
            ("BI, second window", lambda fault: fu.route_deals(self.bi, 40000, fault_high=22000, fault=fault),
             fu.deal_target, fu.deal_body([40000], closed=False)),
        ]
        for name, fault in faults.items():
            for export, route, target, body in exports:
                with self.subTest(export=export, case=name):
                    self.bi.clear()
                    route(fault)
                    r = self.svc.request(target(self.bi))
                    self.assertEqual((r.status, r.complete), (200, True), r)
                    self.assertEqual(r.body, body)
        self.assert_still_serving(self.svc, self.portal)

    def test_reply_size_limit_counts_decoded_bytes(self):
        # The limit is 1 MiB of decoded bytes. A gzip window inflating to just under it is served whole; one
        # inflating past it fails, however small on the wire, and the next request is served normally.
        rows = [[str(i), "x" * 80, i] for i in range(10000)]
        under = Reply([fu.DEAL_HEADER] + rows, gzip=True)
        self.assertLess(len(under.body), 1 << 20)
        self.assertGreater(len(under.body), 900 << 10)
        self.bi.route("crm.deal.list", Reply({"result": [{"ID": "100"}]}))
        self.bi.route_fn(fu.BI_PATH, lambda r: under, method="POST")
        r = self.svc.request(fu.deal_target(self.bi))
        expected = ('[["ID","TITLE","OPPORTUNITY"]' +
                    "".join(',["%d","%s",%d]' % (i, "x" * 80, i) for i in range(10000)) + "]").encode()
        self.assertEqual((r.status, r.complete), (200, True))
        self.assertEqual(r.body, expected)

        for size in ((1 << 20) + 1, 64 << 20):
            with self.subTest(inflated=size):
                # Compressed before the call: packing 64 MiB inside the handler could outlast the stall limit.
                inflating = fu.inflating_gzip(size, b"[")
                self.bi.clear()
                fu.route_deals(self.bi, 40000, fault_high=40000,
                               fault=lambda r, body=inflating: Reply(precompressed=body))
                r = self.svc.request(fu.deal_target(self.bi))
                self.assertEqual(r.body, fu.unreachable_envelope(fu.REASONS["reply too large"]))
                self.assert_still_serving(self.svc, self.portal)


class SlowReplyTests(fu.Portals, ServingChecks, unittest.TestCase):
    """A reply that, once begun, comes slower than the minimum rate (1024 bytes a second, the default) over a
    whole window fails its call as a portal that does not answer, however long the stall limit; the time a
    portal thinks before its first byte, and a reply above the minimum, are not held against it."""

    WINDOW_SECONDS = 1.5
    # Blanks after the JSON make a reply long enough to last past a window at the paces below.
    PADDED_TO = 3000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        window_ms = str(int(cls.WINDOW_SECONDS * 1000))
        cls.svc = fu.CapturedService(env={"BTXGATE_PORTAL_MIN_RATE_WINDOW_MS": window_ms})

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        super().tearDownClass()

    def replies(self, reply):
        """name -> (the reply `reply` becomes, whether the export is served)."""
        body = reply.body.ljust(self.PADDED_TO)
        long_body = reply.body.ljust(4 * self.PADDED_TO)
        json = [("Content-Type", "application/json; charset=utf-8")]
        return {
            "a hundred bytes a second": (Reply(body, headers=json, pace=0.1, piece_size=10), False),
            "silent after its headers": (Reply(body, headers=json, stall=30), False),
            "thinking before its first byte":
                (Reply(body, headers=json, delay=self.WINDOW_SECONDS + 1), True),
            "four times the minimum": (Reply(long_body, headers=json, pace=0.125, piece_size=512), True),
        }

    def test_a_reply_slower_than_the_minimum_fails_its_call(self):
        probe = Reply({"result": [{"ID": "40000", "TITLE": "newest"}]})
        window = Reply([fu.DEAL_HEADER] + fu.deal_rows(40000))
        # call: (table, how the slow reply is routed, the whole body when served)
        calls = {
            "REST fields call": (fu.QUOTE_TABLE, lambda slow: self.bi.route("crm.quote.fields", slow),
                                 fu.quote_body(3)),
            "BI identifier probe": (fu.DEAL_TABLE, lambda slow: self.bi.route("crm.deal.list", slow),
                                    fu.deal_body(fu.deal_tops(40000))),
            "BI window, streamed": (fu.DEAL_TABLE, lambda slow: fu.route_deals(
                self.bi, 40000, fault_high=40000, fault=lambda r: slow), fu.deal_body(fu.deal_tops(40000))),
        }
        originals = {"REST fields call": fu.QUOTE_FIELDS, "BI identifier probe": probe,
                     "BI window, streamed": window}
        cause = "reply slower than BTXGATE_PORTAL_MIN_RATE_BPS"
        for call, (table, route, served_body) in calls.items():
            for name, (slow, served) in self.replies(originals[call]).items():
                with self.subTest(call=call, reply=name):
                    self.bi.clear()
                    fu.route_quotes(self.bi, 3)
                    fu.route_deals(self.bi, 40000)
                    route(slow)
                    before = self.svc.stderr_text().count("\n")
                    started = time.monotonic()
                    r = self.svc.request(query_target(address=self.bi.host, key="k", webhook=self.bi.webhook,
                                                      table=table))
                    elapsed = time.monotonic() - started
                    self.assertEqual((r.status, r.complete), (200, True), r)
                    if served:
                        self.assertEqual(r.body, served_body)
                        continue
                    self.assertEqual(r.body, fu.unreachable_envelope(fu.REASONS["stall limit"]))
                    self.assertGreaterEqual(elapsed, self.WINDOW_SECONDS)
                    line = 'btxgate: portal call failed (table "%s"): %s' % (table, cause)
                    self.assertIn(line, fu.wait_for_line(self.svc, line, after=before))
        self.assert_still_serving(self.svc, self.portal)


class DepartureDuringCallTests(ServingChecks, unittest.TestCase):
    """A portal that trickles one byte a second holds a call for as long as it likes (the stall limit never
    fires). A client that leaves meanwhile ends the call within about a second: the service's threads and
    descriptors are back to rest within 3 s, and nothing more is asked of the portal."""

    CLIENTS = 20

    def test_clients_leaving_during_trickled_calls_free_threads_and_descriptors(self):
        self.quiet_mock()
        trickle = Reply(b'{"result":[]}' * 100, pace=1.0, piece_size=1)
        with MockPortal() as portal, MockPortal(tls=True) as bi, \
                fu.CapturedService(env=fu.ONE_PORTAL_HOST_UNCAPPED) as svc:
            pid = svc.proc.pid
            # The call that trickles is named by the webhook's token.
            token = re.compile(r"^/rest/1/([a-z]+)/")

            def trickling(kind, normal):
                def answer(request):
                    found = token.search(request.target)
                    return trickle if found and found.group(1) == kind else normal(request)
                return answer

            for mock in (portal, bi):
                mock.route_fn("crm.quote.fields", trickling("fields", lambda r: Reply(fu.QUOTE_FIELDS.body)))
                mock.route_fn("crm.quote.list", trickling("page", lambda r: fu.quote_page(r.target, 3)))
                probe = Reply({"result": [{"ID": "40"}]})
                mock.route_fn("crm.deal.list", trickling("probe", lambda r: probe))
            bi.route_fn(fu.BI_PATH, lambda r: trickle if b'"key":"window"' in r.body else
                        fu.deal_windows()(r), method="POST")

            def target(kind):
                if kind in ("fields", "page", "good"):
                    return fu.quote_target(portal, webhook=portal.base_url + "rest/1/%s/" % kind)
                return fu.deal_target(bi, key="window" if kind == "window" else "k",
                                      webhook=bi.base_url + "rest/1/%s/" % kind)

            kinds = ("fields", "page", "probe", "window")
            # Warm up every path (pools, caches), then take the resting level.
            self.assertEqual(svc.request(target("good")).body, fu.quote_body(3))
            self.assertEqual(svc.request(target("goodbi")).body, fu.deal_body([40]))
            rest_fds, rest_threads = fu.settle(pid, quiet=1.0)

            socks = []
            for n in range(self.CLIENTS):
                sock = socket.create_connection(("127.0.0.1", svc.port))
                sock.sendall(build_request(target(kinds[n % len(kinds)])))
                socks.append(sock)
            time.sleep(1.0)
            # Every call is under way and trickling.
            self.assertGreaterEqual(fu.threads(pid), rest_threads + self.CLIENTS)
            for sock in socks:
                sock.close()
            fds, thread_count = fu.wait_for_resting(pid, rest_fds, rest_threads, timeout=3.0)
            self.assertLessEqual(thread_count, rest_threads, "request threads still held by the portal")
            self.assertLessEqual(fds, rest_fds, "descriptors still held: %s" % fu.describe_fds(pid))
            asked = len(portal.requests) + len(bi.requests)
            time.sleep(1.0)
            self.assertEqual(len(portal.requests) + len(bi.requests), asked,
                             "calls went on after the clients left")
            # The calls ended for the departure, not for the stall limit; each left its line.
            causes = [line for line in fu.wait_for_lines(svc, self.CLIENTS + 1) if "portal call failed" in line]
            self.assertEqual(len(causes), self.CLIENTS, causes)
            self.assertTrue(all(line.endswith(": the client left") for line in causes), causes)
            self.assert_still_serving(svc, portal)


class ClientBoundTests(fu.Portals, ServingChecks, unittest.TestCase):
    """What one client may take: the time its unread answer holds a thread, memory, descriptors, head
    buffers."""

    def deal_export(self, webhook=None):
        return fu.deal_target(self.bi, webhook=webhook)

    def test_client_that_stops_reading_is_dropped(self):
        # Six windows of 2 MB: far more than the socket buffers hold.
        windows = {top: fu.window_reply(2 * fu.MIB) for top in fu.deal_tops(6 * 18000)}
        fu.route_big_deals(self.bi, 6 * 18000, lambda top: windows[top])
        with fu.CapturedService(env={"BTXGATE_CLIENT_STALL_MS": "1000"}) as svc:
            pid = svc.proc.pid
            whole = svc.request(self.deal_export(), timeout=120)
            self.assertTrue(whole.complete and len(whole.body) > 12 * fu.MIB, whole)
            rest_fds, rest_threads = fu.settle(pid, quiet=0.5)

            # Reads in bursts with pauses shorter than the stall limit: slow, but it gets every byte.
            sock = socket.create_connection(("127.0.0.1", svc.port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            sock.sendall(build_request(self.deal_export(), headers=[("Connection", "close")]))
            received = bytearray()
            while True:
                time.sleep(0.4)
                sock.settimeout(0.05)
                try:
                    piece = sock.recv(1 << 20)
                    while piece:
                        received += piece
                        piece = sock.recv(1 << 20)
                    break  # end of stream: the whole answer came
                except socket.timeout:
                    continue
            sock.close()
            self.assertTrue(received.endswith(b"\r\n0\r\n\r\n"), "the slow reader's answer was cut")
            self.assertEqual(svc.stderr_text().count("client dropped"), 0)

            # Never reads: dropped once it has accepted nothing for the stall limit, and the export stops.
            self.bi.clear()
            fu.route_big_deals(self.bi, 6 * 18000, lambda top: windows[top])
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", svc.port))
            sock.sendall(build_request(self.deal_export()))
            try:
                deadline = time.monotonic() + 30
                while not self.bi.requests_for(fu.BI_PATH):
                    self.assertLess(time.monotonic(), deadline, "the export never started")
                    time.sleep(0.02)
                fds, thread_count = fu.wait_for_resting(pid, rest_fds, rest_threads, timeout=30)
                self.assertLessEqual(thread_count, rest_threads, "the export's thread is still there")
                self.assertLessEqual(fds, rest_fds, "the connection is still open")
                self.assertLess(len(self.bi.requests_for(fu.BI_PATH)), 6, "the export went on")
                while svc.stderr_text().count("client dropped") == 0:
                    self.assertLess(time.monotonic(), deadline, "no line says the client was dropped")
                    time.sleep(0.02)
                self.assertEqual(svc.stderr_text().count("client dropped"), 1)
                sock.settimeout(30)
                with self.assertRaises(ConnectionResetError):
                    while sock.recv(1 << 20):
                        pass
                    raise ConnectionResetError()  # a clean end of stream is just as good
            finally:
                sock.close()
            self.assert_still_serving(svc, self.portal)

    def run_together(self, svc, targets):
        with concurrent.futures.ThreadPoolExecutor(len(targets)) as clients:
            return list(clients.map(lambda target: svc.request(target, timeout=120), targets))

    def test_concurrent_exports_under_a_small_memory_limit(self):
        # Two windows of about 2 MB each: an export holds about one window's rows and the buffers of its
        # reading beside its entry reservation, so a 24 MB limit admits all twelve but lets only a few read
        # their windows at once, while the others wait for room. Under the short admission wait each window
        # takes half a second to arrive, so the room stays taken longer than the wait whatever else the
        # machine does; under the long one windows arrive at once, so that exports do not all grow together
        # (then every holder would wait for another, and one gives up to end the deadlock).
        window = fu.window_reply(2 * fu.MIB)
        limit_mb = 24
        # Windows are asked one after another here: with the next window's think time hidden behind the
        # current one, an export goes from one window's memory to the next with no pause between, the twelve
        # grow together more often, and the one that gives up to end such a deadlock is a timing matter.
        for wait_ms, rate in (("30000", None), ("200", 4 * fu.MIB)):
            fu.route_big_deals(self.bi, 36000, lambda top: window, delay=0.3, rate=rate)
            with self.subTest(admission_wait_ms=wait_ms):
                env = dict(fu.ONE_PORTAL_HOST_UNCAPPED, BTXGATE_MEMORY_LIMIT_MB=str(limit_mb),
                           BTXGATE_ADMISSION_WAIT_MS=wait_ms, BTXGATE_BI_PREFETCH="0")
                with fu.CapturedService(env=env) as svc:
                    lone = svc.request(self.deal_export(), timeout=120)
                    self.assertTrue(lone.complete and len(lone.body) > 4 * fu.MIB, lone)
                    answers = self.run_together(svc, [self.deal_export()] * 12)
                    kinds = [b"complete" if r.body == lone.body else r.body for r in answers]
                    for r, kind in zip(answers, kinds):
                        self.assertEqual(r.status, 200)
                        self.assertTrue(r.complete, r)
                        self.assertIn(kind, (b"complete", fu.OVERLOAD), r)
                    if wait_ms == "30000":
                        self.assertEqual(kinds.count(b"complete"), 12, "every export had time to get room")
                    else:
                        self.assertGreater(kinds.count(b"complete"), 0)
                        self.assertGreater(kinds.count(fu.OVERLOAD), 0, "12 exports cannot all fit at once")
                    if not service.sanitized():
                        self.assertLessEqual(fu.peak_rss_kib(svc.proc.pid), (limit_mb + 64) * 1024)
                    self.assert_still_serving(svc, self.portal)

    def test_export_that_cannot_fit_the_memory_limit(self):
        # A 6 MB window, held with the buffers of its reading beside the entry reservation, costs more than
        # a 6 MB limit: refused with the overload envelope when it is the first, abandoned (the chunked body
        # cut) when a window was already written.
        big, small = fu.window_reply(6 * fu.MIB), fu.window_reply(64 * 1024)
        with fu.CapturedService(env={"BTXGATE_MEMORY_LIMIT_MB": "6"}) as svc:
            fu.route_big_deals(self.bi, 18000, lambda top: big)
            r = svc.request(self.deal_export())
            self.assertEqual((r.status, r.complete, r.body), (200, True, fu.OVERLOAD))

            self.bi.clear()
            fu.route_big_deals(self.bi, 36000, lambda top: small if top == 36000 else big)
            r = svc.request(self.deal_export())
            self.assertEqual(r.status, 200)
            self.assertTrue(r.chunked)
            self.assertFalse(r.complete, "an abandoned answer must not look complete")
            self.assertTrue(r.body.startswith(b'[["ID","TITLE","OPPORTUNITY"]'))
            self.assertIn("memory limit", svc.stderr_text())
            self.assertIn(fu.DEAL_TABLE, svc.stderr_text())
            self.assert_still_serving(svc, self.portal)

    def test_request_waiting_for_room_is_dropped_when_its_client_leaves(self):
        # A 3 MB limit admits three exports; they are held at the portal's identifier probe for a while.
        def probe(request):
            held = "/rest/1/held/" in request.target
            return Reply({"result": [{"ID": "18000"}]}, delay=4.0 if held else 0.0)

        self.bi.route_fn("crm.deal.list", probe)
        self.bi.route_fn(fu.BI_PATH, fu.deal_windows(), method="POST")
        env = dict(fu.ONE_PORTAL_HOST_UNCAPPED, BTXGATE_MEMORY_LIMIT_MB="3", BTXGATE_ADMISSION_WAIT_MS="1000")
        with fu.CapturedService(env=env) as svc:
            pid = svc.proc.pid
            self.assertEqual(svc.request(self.deal_export()).body, fu.deal_body([18000]))
            _, rest_threads = fu.settle(pid, quiet=0.5)
            held = []
            for _ in range(3):
                sock = socket.create_connection(("127.0.0.1", svc.port))
                sock.sendall(build_request(self.deal_export(webhook=self.bi.base_url + "rest/1/held/")))
                held.append(sock)
            self.assertIsNotNone(fu.wait_until(lambda: len(self.bi.requests_for("/rest/1/held/")) >= 3, 10),
                                 "the three exports never reached the portal")

            # Refusals at intake and unknown tables are never held back.
            self.assertEqual(svc.request(query_target(key="k")).body, MISSING_ADDRESS)
            unknown = svc.request(query_target(address="a", key="k", webhook="https://a/", table="zz_q"))
            self.assertIn("zz_q".encode(), unknown.body)

            # Waits for room, then gets the overload envelope; not before the admission wait has passed.
            started = time.monotonic()
            r = svc.request(self.deal_export(webhook=self.bi.base_url + "rest/1/refused/"))
            self.assertGreaterEqual(time.monotonic() - started, 1.0)
            self.assertEqual((r.status, r.body), (200, fu.OVERLOAD))

            # Leaves while waiting: its thread ends with no portal call, while the others are still held.
            sock = socket.create_connection(("127.0.0.1", svc.port))
            sock.sendall(build_request(self.deal_export(webhook=self.bi.base_url + "rest/1/leaver/")))
            self.assertIsNotNone(fu.wait_until(lambda: fu.threads(pid) >= rest_threads + 4, 10),
                                 "the fourth request never started")
            time.sleep(0.3)
            self.assertEqual(fu.threads(pid), rest_threads + 4)
            sock.close()
            fu.wait_for_resting(pid, float("inf"), rest_threads + 3, timeout=5)
            self.assertEqual(fu.threads(pid), rest_threads + 3, "the departed request still waits")
            for sock in held:
                self.assertTrue(fu.read_status_line(sock).startswith(b"HTTP/1.1 200 "))
                sock.close()
            fu.wait_for_resting(pid, float("inf"), rest_threads, timeout=10)
            self.assertEqual(self.bi.requests_for("/rest/1/leaver/"), [])
            self.assertEqual(self.bi.requests_for("/rest/1/refused/"), [])

    def test_descriptor_limit_is_raised_to_the_hard_limit(self):
        idle = 1100
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < idle + 200:
            self.skipTest("hard descriptor limit %d is too low for %d connections" % (hard, idle))
        fu.raise_fd_limit(idle + 200)

        def low_soft_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

        with fu.CapturedService(preexec_fn=low_soft_limit) as svc:
            with open("/proc/%d/limits" % svc.proc.pid) as limits:
                line = next(text for text in limits if text.startswith("Max open files"))
            soft_now, hard_now = line.split()[3:5]
            self.assertEqual(soft_now, hard_now)
            socks = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(idle)]
            try:
                with Connection(svc.port, timeout=10) as conn:
                    self.assertEqual(conn.request(query_target(key="k")).body, MISSING_ADDRESS)
                self.assertGreaterEqual(fu.open_fds(svc.proc.pid), idle)
            finally:
                for sock in socks:
                    sock.close()

    def test_head_buffers_are_given_back_after_the_request(self):
        if service.sanitized():
            self.skipTest("RSS of a sanitizer build")
        fu.raise_fd_limit(600)
        pad = [("X-Pad", "p" * (1024 * 1024 - 300))]
        with fu.CapturedService() as svc:
            pid = svc.proc.pid
            self.assertEqual(svc.request(query_target(key="k")).body, MISSING_ADDRESS)
            time.sleep(1.2)
            rest = fu.rss_kib(pid)
            conns = []
            try:
                for _ in range(200):
                    conn = Connection(svc.port)
                    conns.append(conn)
                    self.assertEqual(conn.request(query_target(key="k"), headers=pad).body, MISSING_ADDRESS)
                time.sleep(1.5)  # a trim follows the last request within a second or so
                self.assertLessEqual(fu.rss_kib(pid) - rest, 32 * 1024,
                                     "answered connections keep their heads")
                # The connections are still usable, with small heads and big ones.
                self.assertEqual(conns[0].request(query_target(key="k")).body, MISSING_ADDRESS)
                self.assertEqual(conns[1].request(query_target(key="k"), headers=pad).body, MISSING_ADDRESS)
            finally:
                for conn in conns:
                    conn.close()

    def test_redirect_never_leads_to_another_host(self):
        # Browsers read "/\host" as "//host": every backslash of a redirect target goes out as %5C.
        targets = ("/./\\evil.example/x", "//\\evil.example", "/a/./\\/evil.example?a=\\b",
                   "/x/../\\\\evil.example/")
        with Service() as svc:
            for target, (method, http10) in itertools.product(
                    targets, (("GET", False), ("HEAD", False), ("GET", True))):
                with self.subTest(target=target, method=method, http10=http10):
                    r = svc.request(target, method=method, http10=http10)
                    self.assertEqual(r.status, 301, r)
                    location = r.header("Location")
                    self.assertNotIn("\\", location)
                    self.assertFalse(location.startswith("//"), location)
                    self.assertIn("%5C", location)
                    self.assertNotIn(b"\\", r.body)


class ThousandFaultsTest(ServingChecks, unittest.TestCase):
    """A thousand faulted requests from a few client threads, mixed with complete exports."""

    REQUESTS = 1000
    CLIENTS = 8
    STALL_MS = 1000
    SILENT_SECONDS = 2.5

    @classmethod
    def setUpClass(cls):
        cls.quiet_mock()
        cls.portal = MockPortal()
        cls.bi = MockPortal(tls=True)
        cls.svc = fu.CapturedService(env={"BTXGATE_PORTAL_STALL_MS": str(cls.STALL_MS)})
        cls.fault_names = list(fu.portal_faults("http://x/", 0).keys())
        cls._route(cls.portal)
        cls._route(cls.bi)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()
        cls.bi.stop()

    @classmethod
    def _route(cls, portal):
        """Routes whose fault, if any, is named by the webhook's token (REST calls) or the key (BI calls):
        token "page-N" fails the second list page, "fields-N" the fields call, "probe-N" the identifier
        probe, key "window-N" the second BI window; N indexes the portal faults. Token or key "slow-0"
        makes every reply late, so that calls overlap."""
        faults = list(fu.portal_faults(portal.base_url, cls.SILENT_SECONDS).values())
        token = re.compile(r"^/rest/1/([a-z]+)-(\d+)/")
        key = re.compile(rb'"key":"([a-z]+)-(\d+)"')

        def fault_for(kind, request):
            found = token.search(request.target) or key.search(request.body)
            if found is None or found.group(1) not in (kind, kind.encode()):
                return None
            return faults[int(found.group(2))]

        def late(request, reply):
            if fault_for("slow", request) is not None:
                reply.delay = 0.3
            return reply

        def fields(request):
            fault = fault_for("fields", request)
            return fault(request) if fault else late(request, Reply(fu.QUOTE_FIELDS.body))

        def page(request):
            fault = fault_for("page", request)
            if fault and fu.lower_bound(request.target) == 50:
                return fault(request)
            return late(request, fu.quote_page(request.target, 120))

        def probe(request):
            fault = fault_for("probe", request)
            return fault(request) if fault else late(request, Reply({"result": [{"ID": "40000"}]}))

        def window(request):
            fault = fault_for("window", request)
            if fault and fu.window_of(request)[1] == 22000:
                return fault(request)
            return late(request, fu.deal_windows()(request))

        portal.route_fn("crm.quote.fields", fields)
        portal.route_fn("crm.quote.list", page)
        portal.route_fn("crm.deal.list", probe)
        portal.route_fn(fu.BI_PATH, window, method="POST")

    # --- one job each: do the request, return a failure text or None ---------------------------------------

    def _get(self, target, timeout=30):
        return self.svc.request(target, timeout=timeout)

    def job_good_export(self, n):
        r = self._get(fu.quote_target(self.portal, webhook=self.portal.base_url + "rest/1/good-0/"))
        return None if (r.status, r.complete, r.body) == (200, True, fu.quote_body(120)) else "good: %r" % r

    def job_good_bi_export(self, n):
        r = self._get(fu.deal_target(self.bi))
        ok = (r.status, r.complete, r.body) == (200, True, fu.deal_body(fu.deal_tops(40000)))
        return None if ok else "good BI: %r" % r

    def job_page_fault(self, n):
        fault = n % len(self.fault_names)
        r = self._get(fu.quote_target(self.portal, webhook=self.portal.base_url + "rest/1/page-%d/" % fault))
        ok = (r.status, r.complete, r.body) == (200, True, fu.quote_body(50, closed=False))
        return None if ok else "page fault %s: %r" % (self.fault_names[fault], r)

    def first_call_answered(self, r, fault):
        """A failed first call is answered as an unreachable portal; a reply of no use abandons."""
        reason = fu.FAULT_REASONS[self.fault_names[fault]]
        if reason is None:
            return (r.status, r.raw) == (None, b"")
        return (r.status, r.complete, r.body) == (200, True, fu.unreachable_envelope(reason))

    def job_fields_fault(self, n):
        fault = n % len(self.fault_names)
        r = self._get(fu.quote_target(self.portal, webhook=self.portal.base_url + "rest/1/fields-%d/" % fault))
        ok = self.first_call_answered(r, fault)
        return None if ok else "fields fault %s: %r" % (self.fault_names[fault], r)

    def job_probe_fault(self, n):
        fault = n % len(self.fault_names)
        r = self._get(fu.deal_target(self.bi, webhook=self.bi.base_url + "rest/1/probe-%d/" % fault))
        ok = self.first_call_answered(r, fault)
        return None if ok else "probe fault %s: %r" % (self.fault_names[fault], r)

    def job_window_fault(self, n):
        fault = n % len(self.fault_names)
        r = self._get(fu.deal_target(self.bi, key="window-%d" % fault))
        ok = (r.status, r.complete, r.body) == (200, True, fu.deal_body([40000], closed=False))
        return None if ok else "window fault %s: %r" % (self.fault_names[fault], r)

    def job_leave_mid_export(self, n):
        sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
        sock.sendall(build_request(fu.quote_target(self.portal)))
        head = fu.read_status_line(sock)
        (fu.reset_socket if n % 2 else socket.socket.close)(sock)
        return None if head.startswith(b"HTTP/1.1 200 ") else "leave mid-export: %r" % head

    def job_leave_at_once(self, n):
        sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
        sock.sendall(build_request(fu.deal_target(self.bi)))
        (fu.reset_socket if n % 2 else socket.socket.close)(sock)
        return None

    def job_trickle(self, n):
        with Connection(self.svc.port) as conn:
            fu.trickle(conn.sock, build_request(query_target(key="k", webhook="w", table="t")), 40, 0.01)
            r = conn.read_response()
        return None if r.body == MISSING_ADDRESS else "trickle: %r" % r

    def job_pipelined(self, n):
        with Connection(self.svc.port) as conn:
            conn.send_raw(build_request(fu.quote_target(self.portal)) + build_request(query_target(key="k")))
            first, second = conn.read_response(), conn.read_response()
        ok = first.body == fu.quote_body(120) and second.body == MISSING_ADDRESS
        return None if ok else "pipelined: %r %r" % (first, second)

    def job_malformed(self, n):
        with Connection(self.svc.port) as conn:
            conn.send_raw(b"GET /?x HTTP/1.1\r\nbroken header\r\n\r\n")
            r = conn.read_response()
        return None if r.status == 400 else "malformed: %r" % r

    def job_oversized(self, n):
        with Connection(self.svc.port) as conn:
            conn.send_raw(build_request("/?a=1", headers=[("X-Big", "z" * (1024 * 1024 + 8192))]))
            r = conn.read_response()
        return None if r.status == 431 else "oversized: %r" % r

    def fill_pool(self):
        """Overlapping calls to each portal, so that its idle connections reach the pool's bound."""
        rest = fu.quote_target(self.portal, webhook=self.portal.base_url + "rest/1/slow-0/")
        bi = fu.deal_target(self.bi, key="slow-0")
        with concurrent.futures.ThreadPoolExecutor(6) as clients:
            replies = list(clients.map(self._get, [rest] * 3 + [bi] * 3))
        expected = [fu.quote_body(120)] * 3 + [fu.deal_body(fu.deal_tops(40000))] * 3
        self.assertEqual([r.body for r in replies], expected)

    def jobs(self):
        faulted = [self.job_page_fault, self.job_page_fault, self.job_window_fault, self.job_window_fault,
                   self.job_fields_fault, self.job_probe_fault, self.job_leave_mid_export,
                   self.job_leave_at_once, self.job_trickle, self.job_pipelined, self.job_malformed,
                   self.job_oversized]
        return faulted, [self.job_good_export, self.job_good_bi_export]

    def test_thousand_faulted_requests_leave_nothing_behind(self):
        pid = self.svc.proc.pid
        faulted, good = self.jobs()
        # Warm up every path once (lazily made pools, threads and caches), then take the resting level.
        for n, job in enumerate(faulted + good):
            self.assertIsNone(job(n))
        self.fill_pool()
        rest_fds, rest_threads = fu.settle(pid, quiet=1.5)
        # The pool keeps up to 2 idle connections per portal; now it holds them, so they count as resting.
        self.assertEqual([fu.connections_to(pid, p.port) for p in (self.portal, self.bi)], [2, 2])

        plan = [faulted[n % len(faulted)] for n in range(self.REQUESTS)]
        # A complete export after every fifth faulted request: none of its rows may go missing.
        plan = [job for n, f in enumerate(plan) for job in ([f, good[n % 2]] if n % 5 == 4 else [f])]
        failures = []
        lock = threading.Lock()

        def run(item):
            n, job = item
            try:
                failure = job(n)
            except Exception as error:  # a test client error is a failure of this request, not of the run
                failure = "%s: %r" % (job.__name__, error)
            if failure:
                with lock:
                    failures.append(failure)

        with concurrent.futures.ThreadPoolExecutor(self.CLIENTS) as clients:
            list(clients.map(run, enumerate(plan)))

        self.assertEqual(failures[:5], [])
        self.assertTrue(self.svc.alive())
        fds, thread_count = fu.wait_for_resting(pid, rest_fds, rest_threads, timeout=30)
        self.assertLessEqual(thread_count, rest_threads, "request threads left behind")
        self.assertLessEqual(fds, rest_fds, "descriptors left open: %s" % fu.describe_fds(pid))
        for portal in (self.portal, self.bi):
            self.assertLessEqual(fu.connections_to(pid, portal.port), 2, "idle portal connections kept")
        self.assert_still_serving(self.svc, self.portal)


if __name__ == "__main__":
    unittest.main()
