"""What one portal host and one client may take of the service, end to end.

A hostile portal holds every reply while its caller sends more exports than its portal may run; an honest
portal on another loopback address (another host) answers at once. The hostile portal gets its most and no
more, its other exports wait and are refused with the overload envelope after the admission wait, and the
honest caller is answered in full meanwhile, without the service ever saying it is not ready. With a cap per
client, X-Forwarded-For names the client when it comes through a trusted proxy, and is ignored from anyone
else.
"""

import concurrent.futures
import threading
import time
import unittest
import warnings

import faults_util as fu
import service
from mock_portal import MockPortal
from test_admin import samples, value

HELD = "/rest/1/held/"
WAIT_MS = 3000


class FairAdmissionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.hostile = MockPortal()
        cls.honest = MockPortal(host="127.0.0.2")

    @classmethod
    def tearDownClass(cls):
        cls.hostile.stop()
        cls.honest.stop()

    def setUp(self):
        self.hold_hostile_replies()

    def hold_hostile_replies(self):
        """Fresh routes: the hostile portal holds its replies under HELD until released; nothing else
        waits."""
        self.release = threading.Event()
        self.addCleanup(self.release.set)
        for portal in (self.hostile, self.honest):
            portal.clear()
            fu.route_quotes(portal, 120)

        def fields(request):
            if HELD in request.target:
                self.release.wait(120)
            return fu.QUOTE_FIELDS

        self.hostile.route_fn("crm.quote.fields", fields)

    def start(self, **env):
        self.admin_port = service.free_port()
        env = dict(env, BTXGATE_ADMIN_PORT=str(self.admin_port), BTXGATE_ADMISSION_WAIT_MS=str(WAIT_MS))
        svc = fu.CapturedService(env={k: str(v) for k, v in env.items()})
        self.addCleanup(svc.stop)
        return svc

    def held_target(self):
        return fu.quote_target(self.hostile, webhook=self.hostile.base_url + HELD.lstrip("/"))

    def held_calls(self):
        return len(self.hostile.requests_for(HELD))

    def held_back(self, reason):
        return value(samples(self.admin_port), "btxgate_exports_held_back", reason=reason)

    def wait_for(self, condition, what):
        self.assertIsNotNone(fu.wait_until(condition, 30), what)

    def clients(self, count):
        """A pool of client threads that lets the held replies go before it waits for its threads, so that a
        failing test does not sit out the hold."""
        pool = concurrent.futures.ThreadPoolExecutor(count)
        release = self.release

        class Clients:
            def __enter__(self):
                return pool

            def __exit__(self, *exc):
                release.set()
                pool.shutdown()

        return Clients()

    def assert_answered_in_full(self, r):
        self.assertEqual((r.status, r.complete, r.body), (200, True, fu.quote_body(120)), r)

    def test_hostile_portal_holds_its_most_while_an_honest_one_is_served(self):
        exports, most = 10, 4
        cases = (
            ("portal exports", {"BTXGATE_EXPORTS_PER_PORTAL": most}, "portal_exports",
             "its portal runs its most exports"),
            # Each export holds its entry reservation of 1 MB while its portal holds the reply: a share of
            # 4 MB of 8 takes four of them.
            ("portal memory", {"BTXGATE_MEMORY_LIMIT_MB": 8, "BTXGATE_PORTAL_MEMORY_SHARE": 50},
             "portal_memory", "its portal holds its share of the memory limit"),
        )
        for name, env, reason, logged in cases:
            with self.subTest(name):
                self.hold_hostile_replies()
                svc = self.start(**env)
                with self.clients(exports) as clients:
                    started = time.monotonic()
                    hostile = [clients.submit(svc.request, self.held_target(), timeout=120)
                               for _ in range(exports)]
                    self.wait_for(lambda: self.held_calls() >= most, "the hostile exports never started")
                    self.wait_for(lambda: self.held_back(reason) == exports - most,
                                  "the hostile exports past the most are not held back")
                    self.assertEqual(self.held_calls(), most)
                    self.assertEqual(service.admin_get(self.admin_port, "/readyz")[::2], (200, "ready\n"))

                    self.assert_answered_in_full(svc.request(fu.quote_target(self.honest)))
                    self.assertEqual(self.held_calls(), most, "the hostile portal got more than its most")
                    self.assertFalse(self.release.is_set())

                    # The ones held back are refused once the admission wait has passed, the others held on.
                    refused = []
                    for future in concurrent.futures.as_completed(hostile, timeout=60):
                        refused.append(future.result().body)
                        if len(refused) == exports - most:
                            break
                    self.assertGreaterEqual(time.monotonic() - started, WAIT_MS / 1000)
                    self.assertEqual(refused, [fu.OVERLOAD] * (exports - most))
                    self.assertEqual(self.held_calls(), most)
                    self.release.set()
                    answers = [f.result() for f in hostile]
                self.assertEqual([r.body for r in answers].count(fu.OVERLOAD), exports - most)
                for r in answers:
                    if r.body != fu.OVERLOAD:
                        self.assert_answered_in_full(r)
                self.assertEqual(svc.stderr_text().count(logged), exports - most)
                self.assertEqual(self.held_back(reason), 0)
                svc.stop()

    def test_cap_per_client_believes_trusted_proxies_alone(self):
        svc = self.start(BTXGATE_EXPORTS_PER_CLIENT=2, BTXGATE_TRUSTED_PROXIES="127.0.0.1/32")

        def export(target, forwarded_for, source="127.0.0.1"):
            return svc.request(target, headers=[("X-Forwarded-For", forwarded_for)], timeout=120,
                               source=source)

        with self.clients(6) as clients:
            # Through the trusted proxy: two exports of one client run.
            running = [clients.submit(export, self.held_target(), "198.51.100.7") for _ in range(2)]
            # From an address nobody trusts: whatever the field says, the exports are that address's.
            running += [clients.submit(export, self.held_target(), spoofed, source="127.0.0.2")
                        for spoofed in ("198.51.100.20", "198.51.100.21")]
            self.wait_for(lambda: self.held_calls() == 4, "the four exports never started")

            started = time.monotonic()
            third_of_proxied = clients.submit(export, self.held_target(), "203.0.113.9, 198.51.100.7")
            third_of_spoofer = clients.submit(export, self.held_target(), "198.51.100.22", source="127.0.0.2")
            self.wait_for(lambda: self.held_back("client_exports") == 2,
                          "the third exports are not held back")
            # Another client behind the same proxy is served meanwhile.
            self.assert_answered_in_full(export(fu.quote_target(self.honest), "198.51.100.8"))

            for third in (third_of_proxied, third_of_spoofer):
                self.assertEqual(third.result(timeout=60).body, fu.OVERLOAD)
            self.assertGreaterEqual(time.monotonic() - started, WAIT_MS / 1000)
            self.assertEqual(self.held_calls(), 4)
            self.release.set()
            for future in running:
                self.assert_answered_in_full(future.result(timeout=60))
        self.assertEqual(svc.stderr_text().count("its client runs its most exports"), 2)


if __name__ == "__main__":
    unittest.main()
