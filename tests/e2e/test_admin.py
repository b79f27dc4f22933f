"""The metrics and health listener on its own port: /metrics parses as the Prometheus text format and its
counters move as requests are served, /healthz and /readyz answer, the service port is unchanged, and a
monitoring client that misbehaves is dropped."""

import socket
import time
import unittest
import warnings

from prometheus_client.parser import text_string_to_metric_families

import faults_util as fu
import service
from mock_portal import MockPortal, Reply
from service import admin_get, query_target

IDLE_LIMIT_SECONDS = 10


def samples(port):
    """{(name, frozenset(labels)): value} of one scrape, through the reference parser."""
    status, content_type, text = admin_get(port, "/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4"), (status, content_type)
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return found


def value(scrape, name, **labels):
    return scrape.get((name, frozenset(labels.items())), 0.0)


class AdminTest(fu.PortalsAndService, unittest.TestCase):
    @classmethod
    def start_service(cls):
        cls.admin_port = service.free_port()
        return service.Service(env={"BTXGATE_ADMIN_PORT": str(cls.admin_port)})

    def test_counters_move_as_requests_are_served(self):
        before = samples(self.admin_port)
        fu.route_quotes(self.portal, 120)
        self.portal.route("crm.quote.list", Reply({"error": "QUERY_LIMIT_EXCEEDED"}),
                          *[fu.quote_page("filter[>ID]=%d" % low, 120) for low in (0, 50, 100)])
        r = self.svc.request(fu.quote_target(self.portal))
        self.assertEqual(r.body, fu.quote_body(120))
        fu.route_deals(self.bi, 20000, fault_high=20000, fault=lambda req: Reply({"error": "BAD"}))
        self.svc.request(fu.deal_target(self.bi))
        self.svc.request(query_target(table="x"))
        self.svc.request(query_target(address="127.0.0.1:1", key="k", webhook="http://127.0.0.1:1/",
                                      table=fu.QUOTE_TABLE))
        time.sleep(0.2)  # the request counters move once each request's thread ends
        after = samples(self.admin_port)

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        requests = "btxgate_requests_total"
        self.assertEqual(moved(requests, table_kind="rest", outcome="complete"), 1)
        self.assertEqual(moved(requests, table_kind="bi", outcome="portal_error_relayed"), 1)
        self.assertEqual(moved(requests, table_kind="none", outcome="refused"), 1)
        calls = "btxgate_portal_calls_total"
        self.assertEqual(moved(calls, kind="rest", result="ok"), 1 + 3 + 1)  # fields, pages, deal probe
        self.assertEqual(moved(calls, kind="rest", result="error"), 1)       # the rate-limit refusal
        self.assertEqual(moved(calls, kind="rest", result="failed"), 1)      # nothing listens on port 1
        self.assertEqual(moved(calls, kind="bi", result="error"), 1)
        self.assertEqual(moved("btxgate_portal_call_duration_seconds_count", kind="rest"), 7)
        self.assertEqual(moved("btxgate_portal_call_duration_seconds_bucket", kind="rest", le="+Inf"), 7)
        self.assertEqual(moved("btxgate_portal_failures_total", reason="connection_refused"), 1)
        self.assertEqual(moved(requests, table_kind="rest", outcome="portal_unreachable"), 1)
        self.assertEqual(moved("btxgate_rate_limit_waits_total"), 1)
        self.assertGreaterEqual(moved("btxgate_response_bytes_total"), len(r.raw))
        self.assertEqual(value(after, "btxgate_exports_running"), 0)
        self.assertEqual(value(after, "btxgate_exports_waiting"), 0)
        self.assertEqual(value(after, "btxgate_stopping"), 0)

    def test_running_exports_are_a_gauge(self):
        fu.route_quotes(self.portal, 1000, delay=0.3)
        sock = socket.create_connection(("127.0.0.1", self.svc.port))
        try:
            sock.sendall(service.build_request(fu.quote_target(self.portal)))
            fu.read_status_line(sock)
            self.assertEqual(value(samples(self.admin_port), "btxgate_exports_running"), 1)
        finally:
            sock.close()

    def test_health_and_readiness(self):
        self.assertEqual(admin_get(self.admin_port, "/healthz")[::2], (200, "ok\n"))
        self.assertEqual(admin_get(self.admin_port, "/readyz")[::2], (200, "ready\n"))
        self.assertEqual(admin_get(self.admin_port, "/readyz?x=1")[::2], (200, "ready\n"))
        self.assertEqual(admin_get(self.admin_port, "/health")[0], 404)
        self.assertEqual(admin_get(self.admin_port, "/metrics", method="POST")[0], 405)
        self.assertEqual(admin_get(self.admin_port, "/healthz", method="HEAD")[::2], (200, ""))
        # Every answer is taken as the type it names, never sniffed.
        for path in ("/metrics", "/healthz", "/nothing"):
            with service.Connection(self.admin_port) as conn:
                r = conn.request(path, headers={"Connection": "close"})
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff", path)

    def test_the_service_port_answers_monitoring_paths_as_any_other(self):
        for path in ("/metrics", "/healthz", "/readyz"):
            r = self.svc.request(path)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.json(), [["error_query"],
                                        ["Не указан обязательный параметр <Адрес сервера Б24>: address"]])

    def test_a_monitoring_client_that_misbehaves_is_dropped(self):
        with socket.create_connection(("127.0.0.1", self.admin_port)) as silent, \
                socket.create_connection(("127.0.0.1", self.admin_port)) as oversized:
            oversized.sendall(b"GET /metrics HTTP/1.1\r\nX-Pad: " + b"x" * 20000 + b"\r\n\r\n")
            oversized.settimeout(30)
            try:
                self.assertEqual(oversized.recv(100), b"")
            except ConnectionResetError:
                pass  # dropped with unread bytes pending: a reset
            started = time.monotonic()
            silent.settimeout(60)
            self.assertEqual(silent.recv(100), b"")
            self.assertGreaterEqual(time.monotonic() - started, IDLE_LIMIT_SECONDS - 1)
        self.assertEqual(admin_get(self.admin_port, "/healthz")[0], 200)


class AdminStartUpTest(unittest.TestCase):
    def test_an_admin_address_that_cannot_be_bound_stops_start_up(self):
        for address in ("not-an-address", "192.0.2.1"):
            with self.subTest(address=address):
                status, err = service.run_to_exit(
                    env={"BTXGATE_ADMIN_PORT": str(service.free_port()), "BTXGATE_ADMIN_ADDRESS": address,
                         "PORT": str(service.free_port())})
                self.assertEqual(status, 1)
                self.assertIn("cannot listen for metrics", err)

    def test_off_by_default(self):
        with service.Service() as svc:
            listening = sum(1 for _, _, state in fu.tcp_sockets(svc.proc.pid) if state == fu.LISTEN)
            self.assertEqual(listening, 1, "the service port alone")


if __name__ == "__main__":
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main()
