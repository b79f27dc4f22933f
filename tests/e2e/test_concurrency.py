"""Many exports at once, end to end.

Concurrent REST and BI exports must each give exactly the bytes they give alone (no row lost, doubled or
crossed into another response); exports held on a silent portal must not keep a fresh request waiting; and
clients that leave while their export waits cost the portal no further call. The load is kept modest, as
these tests also run under ThreadSanitizer.
"""

import concurrent.futures
import re
import socket
import threading
import time
import unittest

import faults_util as fu
from mock_portal import Reply
from service import build_request, query_target

MISSING_KEY = '[["error_query"],["Не указан обязательный параметр <Секретный ключ>: key"]]'.encode()
_KEY = re.compile(rb'"key":"([^"]*)"')


class ConcurrencyTest(fu.PortalsAndService, unittest.TestCase):
    EXPORTS = 50
    HELD = 50
    SERVICE_ENV = fu.ONE_PORTAL_HOST_UNCAPPED


    def rest_target(self, token="t", **extra):
        webhook = self.portal.base_url + "rest/1/%s/" % token
        return query_target(address=self.portal.host, key="k", webhook=webhook, table=fu.QUOTE_TABLE, **extra)

    def deal_target(self, key="k"):
        return query_target(address=self.bi.host, key=key, webhook=self.bi.webhook, table=fu.DEAL_TABLE)

    def route_keyed_deals(self):
        """Two windows (top 36000); every row carries the request's key, so crossed rows would show."""
        def window(request):
            low_high = fu.window_of(request)
            key = _KEY.search(request.body).group(1).decode()
            rows = [[str(low_high[1] - i), "%s «%d»" % (key, i), i + 0.25] for i in range(40)]
            return Reply([fu.DEAL_HEADER] + rows)

        self.bi.route("crm.deal.list", Reply({"result": [{"ID": "36000"}]}))
        self.bi.route_fn(fu.BI_PATH, window, method="POST")

    def run_all(self, targets, workers):
        with concurrent.futures.ThreadPoolExecutor(workers) as clients:
            return list(clients.map(lambda target: self.svc.request(target, timeout=120), targets))

    def test_concurrent_exports_give_the_bytes_they_give_alone(self):
        fu.route_quotes(self.portal, 1000)
        self.route_keyed_deals()
        half = self.EXPORTS // 2
        # REST: three pages each, over ranges that differ per request. BI: two windows each, keyed rows.
        targets = [self.rest_target(diapazon="%d:%d" % (7 * i, 7 * i + 130)) for i in range(half)]
        targets += [self.deal_target(key="key-%d" % i) for i in range(self.EXPORTS - half)]

        alone = [self.svc.request(target) for target in targets]
        for r in alone:
            self.assertEqual((r.status, r.complete, r.chunked), (200, True, True), r)
        self.assertEqual(alone[0].body, fu.quote_body(129, first=1))
        self.assertEqual(len({r.body for r in alone}), len(targets), "each request has its own answer")
        requests_alone = len(self.portal.requests) + len(self.bi.requests)

        together = self.run_all(targets, self.EXPORTS)
        for target, single, concurrent_one in zip(targets, alone, together):
            self.assertEqual((concurrent_one.status, concurrent_one.complete), (200, True), target)
            self.assertEqual(concurrent_one.body, single.body, target)
        self.assertEqual(len(self.portal.requests) + len(self.bi.requests), 2 * requests_alone)

    def test_held_exports_keep_no_fresh_request_waiting(self):
        release = threading.Event()
        fu.route_quotes(self.portal, 120)
        held_fields = fu.QUOTE_FIELDS

        def fields(request):
            if "/rest/1/held/" in request.target:
                release.wait(120)
            return held_fields

        self.portal.route_fn("crm.quote.fields", fields)
        rest_threads = fu.settle(self.svc.proc.pid, quiet=0.5)[1]

        with concurrent.futures.ThreadPoolExecutor(self.HELD) as clients:
            held = [clients.submit(self.svc.request, self.rest_target("held"), timeout=120)
                    for _ in range(self.HELD)]
            try:
                deadline = time.monotonic() + 60
                while len(self.portal.requests_for("/rest/1/held/")) < self.HELD:
                    self.assertLess(time.monotonic(), deadline, "not every held export reached the portal")
                    time.sleep(0.05)
                # All of them wait on the portal now; others are served all the same.
                refused = self.svc.request(query_target(address=self.portal.host, table="t"), timeout=30)
                self.assertEqual(refused.body, MISSING_KEY)
                fresh = self.svc.request(self.rest_target("fresh"), timeout=30)
                self.assertEqual(fresh.body, fu.quote_body(120))
                self.assertTrue(all(not future.done() for future in held))
            finally:
                release.set()
            for future in held:
                r = future.result()
                self.assertEqual((r.status, r.complete, r.body), (200, True, fu.quote_body(120)))

        _, thread_count = fu.wait_for_resting(self.svc.proc.pid, float("inf"), rest_threads)
        self.assertLessEqual(thread_count, rest_threads, "request threads left behind")

    def test_clients_leaving_while_held_cost_no_further_portal_call(self):
        release = threading.Event()

        def held(reply):
            def answer(request):
                release.wait(120)
                return reply
            return answer

        self.portal.route_fn("crm.quote.fields", held(fu.QUOTE_FIELDS))
        self.portal.route_fn("crm.quote.list", fu.paged_quotes(120))
        self.bi.route_fn("crm.deal.list", held(Reply({"result": [{"ID": "36000"}]})))
        self.bi.route_fn(fu.BI_PATH, fu.deal_windows(), method="POST")
        targets = [self.rest_target("gone") if i % 2 else self.deal_target() for i in range(20)]
        try:
            socks = []
            for target in targets:
                sock = socket.create_connection(("127.0.0.1", self.svc.port))
                sock.sendall(build_request(target))
                socks.append(sock)
            deadline = time.monotonic() + 60
            while len(self.portal.requests) + len(self.bi.requests) < len(targets):
                self.assertLess(time.monotonic(), deadline, "not every export reached the portal")
                time.sleep(0.05)
            for n, sock in enumerate(socks):
                (fu.reset_socket if n % 3 == 0 else socket.socket.close)(sock)
            time.sleep(0.3)
        finally:
            release.set()
        fu.settle(self.svc.proc.pid, quiet=1.0)
        self.assertEqual(self.portal.requests_for("crm.quote.list"), [])
        self.assertEqual(self.bi.requests_for(fu.BI_PATH), [])
        self.assertEqual(self.svc.request(query_target(address="a", table="t")).body, MISSING_KEY)


if __name__ == "__main__":
    unittest.main()
