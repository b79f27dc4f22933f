"""Several instances pacing one portal through Redis (BTXGATE_REDIS_URL).

Two services stand behind nothing but a client that alternates between them; one mock portal enforces its
bucket per source address (both services call from 127.0.0.1, so they draw on one bucket, as instances
behind one egress address do). Every test starts its own redis-server on a free loopback port. Every body
is compared byte for byte with the fixed-pacing export of the same table from a portal that enforces
nothing: sharing the bucket decides when calls go, never what a body holds.
"""

import socket
import threading
import time
import unittest

import faults_util as fu
from mock_portal import MockPortal
from paged_table import PagedTable
from redis_server import RedisServer
import service

RATE = 20
BURST = 20  # 18 usable: one instance alone may send 18 at once, two together 36 without Redis
PASSWORD = "Redis-pw-5e1f"

PACING_ENV = {"BTXGATE_REST_PACING": "bucket", "BTXGATE_PORTAL_RATE": str(RATE),
              "BTXGATE_PORTAL_BURST": str(BURST), "BTXGATE_RATE_LIMIT_PAUSE_MS": "200",
              # Loopback answers in well under a millisecond; a loaded test machine may not schedule the
              # service in 100 ms, and a call given up would be paced without the store.
              "BTXGATE_REDIS_TIMEOUT_MS": "1000"}

_references = {}


def reference_body(ids):
    """The fixed-pacing body of a table of `ids`, from a portal that enforces nothing."""
    key = tuple(ids)
    if key not in _references:
        with MockPortal() as portal, service.Service() as svc:
            PagedTable(ids).install(portal)
            _references[key] = export(svc, portal).body
        assert _references[key].endswith(b"]")
    return _references[key]


def export(svc, portal, timeout=60):
    return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                            table="api_user"), timeout=timeout)


def export_alternating(services, portal, count):
    """`count` concurrent exports, the i-th through services[i % len(services)]; their bodies."""
    bodies = [None] * count

    def run(i):
        bodies[i] = export(services[i % len(services)], portal).body

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return bodies


def fallbacks(admin_port):
    status, _, text = service.admin_get(admin_port, "/metrics")
    assert status == 200
    for line in text.splitlines():
        if line.startswith("btxgate_pacing_store_fallbacks_total "):
            return int(line.split()[1])
    raise AssertionError("no btxgate_pacing_store_fallbacks_total in /metrics")


class SharedPacing(unittest.TestCase):
    def setUp(self):
        self.portal = MockPortal()
        self.addCleanup(self.portal.stop)

    def redis(self, password=None):
        server = RedisServer(password=password)
        self.addCleanup(server.stop)
        return server

    def services(self, count, redis=None, captured=False, **env):
        """`count` services pacing by the bucket, through `redis` when given; each with an admin port."""
        started = []
        for _ in range(count):
            admin_port = service.free_port()
            settings = dict(PACING_ENV, BTXGATE_ADMIN_PORT=str(admin_port), **env)
            if redis is not None:
                settings["BTXGATE_REDIS_URL"] = redis.url()
            svc = (fu.CapturedService if captured else service.Service)(env=settings)
            svc.admin_port = admin_port
            if captured:
                self.addCleanup(svc._stdout.close)
            self.addCleanup(svc.stop)
            started.append(svc)
        return started

    def test_two_instances_share_the_portals_bucket_through_redis_and_overrun_it_without(self):
        ids = range(1, 601)
        PagedTable(ids).install(self.portal)
        redis = self.redis()
        for name, store in (("redis", redis), ("none", None)):
            with self.subTest(store=name):
                self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.002)
                services = self.services(2, store)
                bodies = export_alternating(services, self.portal, 4)
                for body in bodies:
                    self.assertEqual(body, reference_body(ids))
                refusals = self.portal.refusals("QUERY_LIMIT_EXCEEDED")
                if store is not None:
                    self.assertEqual(refusals, 0)
                    self.assertLess(self.portal.peak_bucket_level(), BURST - 1)
                    self.assertEqual([fallbacks(s.admin_port) for s in services], [0, 0])
                    self.assert_keys_name_no_host_and_expire(redis)
                else:
                    self.assertGreater(refusals, 0, "two mirrors of one bucket overrun it")
                for svc in services:
                    svc.stop()

    def assert_keys_name_no_host_and_expire(self, redis):
        keys = redis.command("KEYS", "*")
        self.assertTrue(keys)
        for key in keys:
            self.assertTrue(key.startswith("btxgate:{"), key)
            self.assertNotIn("127.0.0.1", key)
            self.assertNotIn(str(self.portal.port), key)
            self.assertGreater(redis.command("PTTL", key), 0, key)

    def test_redis_stopped_in_the_middle_every_export_completes_and_its_return_is_used(self):
        ids = range(1, 901)
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.002)
        redis = self.redis()
        services = self.services(2, redis)
        stopper = threading.Timer(0.8, redis.stop)
        stopper.start()
        bodies = export_alternating(services, self.portal, 4)
        stopper.join()
        for body in bodies:
            self.assertEqual(body, reference_body(ids))
        self.assertGreater(sum(fallbacks(s.admin_port) for s in services), 0)
        for svc in services:
            self.assertEqual(svc.stderr_text().count("unreachable"), 1, svc.stderr_text())

        # Back on the same address: each instance finds it within about a second, says so once, and paces
        # through it again.
        redis.start()
        for svc in services:
            self.assertIsNotNone(fu.wait_until(lambda: " back after " in svc.stderr_text(), 5),
                                 svc.stderr_text())
        before = [fallbacks(s.admin_port) for s in services]
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.002)
        for body in export_alternating(services, self.portal, 2):
            self.assertEqual(body, reference_body(ids))
        self.assertEqual([fallbacks(s.admin_port) for s in services], before)
        self.assertEqual(self.portal.refusals("QUERY_LIMIT_EXCEEDED"), 0)
        for svc in services:
            text = svc.stderr_text()
            self.assertEqual((text.count("unreachable"), text.count(" back after ")), (1, 1), text)

    def test_an_operating_time_refusal_blocks_the_method_for_the_other_instance(self):
        ids = range(1, 751)  # 16 list calls; the budget allows 10 in the first 2 s window
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.01, operating_budget=0.1,
                                   operating_window=2)
        first, second = self.services(2, self.redis())
        bodies = {}
        runner = threading.Thread(target=lambda: bodies.setdefault("first", export(first, self.portal).body))
        runner.start()
        self.assertIsNotNone(
            fu.wait_until(lambda: self.portal.refusals("OPERATION_TIME_LIMIT") == 1, 10))
        # From here the portal enforces no budget: a call the other instance made now would be answered.
        calls = len(self.portal.requests_for("user.get?"))
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.01)
        other = threading.Thread(target=lambda: bodies.setdefault("second", export(second, self.portal).body))
        other.start()
        time.sleep(0.5)
        # The second instance read the fields, then waits for the block its peer learnt.
        self.assertEqual(len(self.portal.requests_for("user.get?")), calls)
        self.assertEqual(len(self.portal.requests_for("user.fields")), 2)
        runner.join()
        other.join()
        self.assertEqual(bodies["first"], reference_body(ids))
        self.assertEqual(bodies["second"], reference_body(ids))

    def test_a_store_that_never_answers_costs_no_export(self):
        # A listener that takes connections and never answers: every attempt to reach it runs out of time.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        self.addCleanup(silent.close)
        ids = range(1, 301)
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.002)
        svc, = self.services(1, BTXGATE_REDIS_URL="redis://127.0.0.1:%d" % silent.getsockname()[1],
                             BTXGATE_REDIS_TIMEOUT_MS="100")
        for body in export_alternating([svc], self.portal, 2):
            self.assertEqual(body, reference_body(ids))
        self.assertEqual(self.portal.refusals("QUERY_LIMIT_EXCEEDED"), 0)
        self.assertGreater(fallbacks(svc.admin_port), 0)
        self.assertEqual(svc.stderr_text().count("unreachable"), 1,
                         svc.stderr_text())

    def test_the_password_reaches_no_log_line_metric_or_error_text(self):
        ids = range(1, 101)
        PagedTable(ids).install(self.portal)
        redis = self.redis(password=PASSWORD)
        wrong = "Wrong-pw-77c2"
        right, refused = self.services(1, redis, captured=True) + self.services(
            1, captured=True, BTXGATE_REDIS_URL=redis.url(password=wrong))
        for svc in (right, refused):
            self.assertEqual(export(svc, self.portal).body, reference_body(ids))
        redis.stop()
        self.assertEqual(export(right, self.portal).body, reference_body(ids))
        self.assertIn("pacing shared through redis://127.0.0.1:%d/0" % redis.port, right.stderr_text())
        self.assertIn("refused the user and password", refused.stderr_text())
        self.assertIn("unreachable", right.stderr_text())
        status, err = service.run_to_exit(env={"BTXGATE_REDIS_URL": "redis://:%s@127.0.0.1:0" % PASSWORD})
        self.assertEqual(status, 1)
        self.assertIn("BTXGATE_REDIS_URL", err)
        texts = {"start-up error": err}
        for name, svc in (("right", right), ("refused", refused)):
            texts[name + " stderr"] = svc.stderr_text()
            texts[name + " stdout"] = svc.stdout_text()
            texts[name + " metrics"] = service.admin_get(svc.admin_port, "/metrics")[2]
        for where, text in texts.items():
            for secret in (PASSWORD, wrong):
                self.assertNotIn(secret, text, where)


if __name__ == "__main__":
    unittest.main()
