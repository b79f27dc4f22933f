"""The access log: one JSON line on standard output per request, when it ends, with the right outcome for
every way a request can end, and nothing at all with BTXGATE_ACCESS_LOG=0."""

import json
import socket
import time
import unittest

import faults_util as fu
from mock_portal import Reply
from service import Connection, build_request, query_target

FIELDS = ("time", "client", "method", "path", "table", "outcome", "status", "rows", "bytes", "duration_ms",
          "portal_calls", "rate_limit_waits")


def log_lines(svc, count, timeout=20.0):
    """The access-log lines once there are `count` of them (they are written when requests end)."""
    deadline = time.monotonic() + timeout
    while True:
        text = svc.stdout_text()
        # Only whole lines: the service may be in the middle of writing the last one.
        lines = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


CORS_ORIGIN = "https://bi.example"


class AccessLogTest(fu.PortalsAndService, unittest.TestCase):
    @classmethod
    def start_service(cls):
        return fu.CapturedService(env={"BTXGATE_CORS_ORIGINS": CORS_ORIGIN})

    def setUp(self):
        super().setUp()
        self.seen = len(log_lines(self.svc, 0, timeout=0))

    def next_line(self):
        """The one line the last request left."""
        lines = log_lines(self.svc, self.seen + 1)
        self.assertEqual(len(lines), self.seen + 1, "one line per request")
        self.seen += 1
        line = lines[-1]
        for field in FIELDS:
            self.assertIn(field, line)
        return line

    def test_each_kind_of_ending_has_its_outcome(self):
        deal_tops = fu.deal_tops(40000)
        cases = [
            # name, routes, target, expected members of the line
            ("REST table complete", lambda: fu.route_quotes(self.portal, 120), fu.quote_target(self.portal),
             dict(outcome="complete", table=fu.QUOTE_TABLE, rows=120, portal_calls=4, status=200)),
            ("BI table complete", lambda: fu.route_deals(self.bi, 40000), fu.deal_target(self.bi),
             dict(outcome="complete", table=fu.DEAL_TABLE, rows=2 * len(deal_tops),
                  portal_calls=1 + len(deal_tops))),
            ("refused", lambda: None, query_target(key="k", table="t"),
             dict(outcome="refused", table="t", portal_calls=0, rows=0,
                  detail="Не указан обязательный параметр <Адрес сервера Б24>: address")),
            # The table is named once, in its member; the detail has a stand-in for it.
            ("no such table", lambda: None, fu.quote_target(self.portal, table='no_"such'),
             dict(outcome="refused", table='no_"such', detail="Не найден метод <table>")),
            ("a key the table cannot honour", lambda: None,
             fu.quote_target(self.portal, table="api_crm_status", since_id="5"),
             dict(outcome="refused", table="api_crm_status", incremental_keys=["since_id"],
                  detail="Параметр since_id не поддерживается для таблицы <table>")),
            # Of the format only a known name is logged.
            ("an unknown format", lambda: None, fu.quote_target(self.portal, format="x" * 5000 + "SECRET"),
             dict(outcome="refused", format="other", detail="Неизвестный формат: <format>")),
            ("a format the service knows", lambda: None,
             fu.quote_target(self.portal, table="zz", format="csv"),
             dict(outcome="refused", format="csv", detail="Не найден метод <table>")),
            ("portal error relayed",
             lambda: fu.route_quotes(self.portal, 120, fault_at=50, fault=lambda r: Reply(
                 {"error": "ACCESS_DENIED", "error_description": "token secret"}, status=401)),
             fu.quote_target(self.portal), dict(outcome="portal error relayed", rows=50, portal_calls=3)),
            ("stopped early: a page that does not decode",
             lambda: fu.route_quotes(self.portal, 120, fault_at=50, fault=lambda r: Reply(b"<html>")),
             fu.quote_target(self.portal), dict(outcome="stopped early", rows=50)),
            ("stopped early: a BI window that is not an array",
             lambda: fu.route_deals(self.bi, 40000, fault_high=deal_tops[1], fault=lambda r: Reply(b"{}")),
             fu.deal_target(self.bi), dict(outcome="stopped early", rows=2)),
            ("abandoned",
             lambda: (fu.route_quotes(self.portal, 3),
                      self.portal.route("crm.quote.list", Reply({"result": [[1]]}))),
             fu.quote_target(self.portal), dict(outcome="abandoned", detail="list record is not an object", status=0)),
            ("portal unreachable", lambda: None,
             query_target(address="127.0.0.1:1", key="k", webhook="http://127.0.0.1:1/", table=fu.QUOTE_TABLE),
             dict(outcome="portal unreachable", detail="connection refused", portal_calls=1, rows=0)),
            ("rate-limit waits",
             lambda: (fu.route_quotes(self.portal, 120),
                      self.portal.route("crm.quote.list", Reply({"error": "QUERY_LIMIT_EXCEEDED"}),
                                        *[fu.quote_page("filter[>ID]=%d" % low, 120)
                                          for low in (0, 50, 100)])),
             fu.quote_target(self.portal), dict(outcome="complete", rate_limit_waits=1, portal_calls=5, rows=120)),
        ]
        for name, routes, target, expected in cases:
            with self.subTest(case=name):
                self.portal.clear()
                self.bi.clear()
                routes()
                with Connection(self.svc.port) as conn:
                    conn.send_raw(build_request(target))
                    r = conn.read_response()
                line = self.next_line()
                for key, value in expected.items():
                    self.assertEqual(line[key], value, "%s: %r" % (key, line))
                for member in ("detail", "format"):
                    if member not in expected:
                        self.assertNotIn(member, line)
                if line["status"] == 200:
                    self.assertEqual(line["bytes"], len(r.raw))
                self.assertEqual(line["method"], "GET")
                self.assertEqual(line["path"], "/")
                self.assertEqual(line["client"], "127.0.0.1")
                self.assertGreater(line["duration_ms"], 0)

    def test_a_client_that_leaves_mid_export(self):
        fu.route_quotes(self.portal, 100000, delay=0.05)
        sock = socket.create_connection(("127.0.0.1", self.svc.port))
        sock.sendall(build_request(fu.quote_target(self.portal)))
        fu.read_status_line(sock)
        sock.close()
        line = self.next_line()
        self.assertEqual(line["outcome"], "client gone")
        self.assertEqual(line["status"], 200)

    def test_front_door_answers_and_keep_alive_requests_each_leave_a_line(self):
        with Connection(self.svc.port) as conn:
            self.assertEqual(conn.request("/a/../b?table=x&key=secret", method="HEAD").status, 301)
            self.assertEqual(conn.request(query_target(table="x"), method="POST", body=b"abc").status, 200)
        redirect, refusal = log_lines(self.svc, self.seen + 2)[self.seen:]
        self.seen += 2
        self.assertEqual((redirect["outcome"], redirect["status"], redirect["method"], redirect["path"]),
                         ("redirected", 301, "HEAD", "/a/../b"))
        self.assertEqual((refusal["outcome"], refusal["method"], refusal["table"]), ("refused", "POST", "x"))
        with Connection(self.svc.port) as conn:
            conn.send_raw(b"NOT A REQUEST\r\n\r\n")
            self.assertEqual(conn.read_response().status, 400)
        line = self.next_line()
        self.assertEqual((line["outcome"], line["status"], line["detail"]), ("refused", 400, "400"))

    def test_long_values_are_cut_and_marked(self):
        table = "t" * 300000 + "«"
        with Connection(self.svc.port) as conn:
            r = conn.request("/" + "p" * 5000 + "?" + fu.quote_target(self.portal, table=table)[2:])
        self.assertEqual(r.status, 200)
        line = self.next_line()
        self.assertEqual(line["table"], "t" * 256 + "...(cut)")
        self.assertEqual(line["path"], "/" + "p" * 255 + "...(cut)")
        self.assertEqual(line["detail"], "Не найден метод <table>")
        self.assertLess(len(json.dumps(line, ensure_ascii=False).encode()), 2000)

    def test_a_cors_preflight_leaves_a_line(self):
        with Connection(self.svc.port) as conn:
            r = conn.request("/?table=crm_deal&key=secret", method="OPTIONS",
                             headers={"Origin": CORS_ORIGIN, "Access-Control-Request-Method": "GET"})
            self.assertEqual(r.status, 204)
        line = self.next_line()
        self.assertEqual((line["outcome"], line["status"], line["method"], line["path"], line["bytes"]),
                         ("preflight", 204, "OPTIONS", "/", len(r.raw)))

    def test_query_values_stay_out_of_the_line(self):
        with Connection(self.svc.port) as conn:
            conn.request("/p%20ath/?" + fu.quote_target(self.portal, table="t\x01\u00ab")[2:] + "&select=SECRET")
        line = self.next_line()
        self.assertEqual(line["path"], "/p%20ath/")
        self.assertEqual(line["table"], "t\x01\u00ab")
        text = json.dumps(line)
        for secret in ("SECRET", self.portal.webhook, "secrettoken"):
            self.assertNotIn(secret, text)


class AccessLogOffTest(unittest.TestCase):
    def test_off(self):
        with fu.CapturedService(env={"BTXGATE_ACCESS_LOG": "0"}) as svc:
            self.assertEqual(svc.request(query_target(table="t")).status, 200)
            svc.stop()
            self.assertEqual(svc.stdout_text(), "")


if __name__ == "__main__":
    unittest.main()
