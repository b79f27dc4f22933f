"""REST reading within each method's operating-time budget, against a mock portal that enforces it.

The mock lets a method execute for a budget of seconds per period (the period starts with its first call)
and refuses it with OPERATION_TIME_LIMIT past that until the period ends; each call costs the mock's call
delay. The services keep the same budget (BTXGATE_OPERATING_BUDGET_S, 10 % of it free) and so never meet the
refusal; with the budget off, the same export meets it and waits it out. Two instances sharing one Redis
(each test starts its own redis-server) keep the method's one budget together, and without Redis each
fills the period for itself, so that the portal refuses the overflow. Every body is compared byte for byte
with an export from a portal that enforces nothing.
"""

import threading
import time
import unittest

from mock_portal import OPERATION_TIME_LIMIT_DESCRIPTION, OPERATION_TIME_LIMIT_ERROR, MockPortal, Reply
from paged_table import PagedTable
from redis_server import RedisServer
import service

BUDGET_S, WINDOW_S = 1, 3
PACING = {"BTXGATE_REST_PACING": "bucket", "BTXGATE_PORTAL_RATE": "1000", "BTXGATE_PORTAL_BURST": "1000",
          "BTXGATE_RATE_LIMIT_PAUSE_MS": "200", "BTXGATE_OPERATING_BUDGET_S": str(BUDGET_S),
          "BTXGATE_OPERATING_WINDOW_S": str(WINDOW_S)}
BATCH = dict(PACING, BTXGATE_REST_BATCH="1")


def export(svc, portal):
    return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                            table="api_user"), timeout=120).body


def reference(ids):
    with MockPortal() as portal, service.Service() as svc:
        PagedTable(ids).install(portal)
        return export(svc, portal)


class OperatingBudget(unittest.TestCase):
    def exports(self, env, ids, call_delay, count=1, instances=1):
        """`count` concurrent exports, the i-th through service i % `instances`; (bodies, elapsed,
        operating-time refusals)."""
        services = [service.Service(env=env) for _ in range(instances)]
        for svc in services:
            self.addCleanup(svc.stop)
        self.services = services
        with MockPortal() as portal:
            PagedTable(ids).install(portal)
            portal.enforce_limits(rate=1000, burst=1000, call_delay=call_delay, operating_budget=BUDGET_S,
                                  operating_window=WINDOW_S)
            bodies = [None] * count

            def one(i):
                bodies[i] = export(services[i % instances], portal)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return bodies, time.monotonic() - started, portal.refusals("OPERATION_TIME_LIMIT")

    def test_exports_stay_within_the_budget_and_wait_for_the_reset(self):
        # Paged: 41 list calls of 50 ms; batched: about 45 commands of 20 ms. Either needs more than one
        # period's 0.9 s usable, so it waits for a reset at least once; one export alone and two at once.
        cases = [("paged", PACING, range(1, 2001), 0.05, 1),
                 ("batched", BATCH, range(1, 3001), 0.03, 1),
                 ("two paged at once", PACING, range(1, 1001), 0.05, 2),
                 ("two batched at once", BATCH, range(1, 2001), 0.03, 2)]
        for name, env, ids, call_delay, count in cases:
            with self.subTest(name):
                expected = reference(ids)
                bodies, elapsed, refused = self.exports(env, ids, call_delay, count)
                self.assertEqual(refused, 0)
                for body in bodies:
                    self.assertEqual(body, expected)
                self.assertGreaterEqual(elapsed, 1.5)

    def test_two_instances_keep_one_budget_through_redis_and_overrun_it_without(self):
        # Each instance alone would fit its export's first commands into the period's usable 0.9 s; two
        # at once that do not share the budget spend about twice that, and the portal refuses them.
        ids = range(1, 2001)
        expected = reference(ids)
        for name, env, shared in [("paged", PACING, True), ("batched", BATCH, True),
                                  ("batched, no Redis", BATCH, False)]:
            with self.subTest(name), RedisServer() as redis:
                if shared:
                    env = dict(env, BTXGATE_REDIS_URL=redis.url(), BTXGATE_REDIS_TIMEOUT_MS="1000")
                bodies, elapsed, refused = self.exports(env, ids, 0.03, count=2, instances=2)
                for body in bodies:
                    self.assertEqual(body, expected)
                if shared:
                    self.assertEqual(refused, 0)
                    self.assertGreaterEqual(elapsed, 1.5)
                    self.assertTrue(any(":operating:" in key for key in redis.command("KEYS", "btxgate:*")))
                else:
                    self.assertGreaterEqual(refused, 1)

    def test_a_store_that_is_away_leaves_the_instance_its_own_budget(self):
        ids = range(1, 3001)
        env = dict(BATCH, BTXGATE_REDIS_URL="redis://127.0.0.1:%d" % service.free_port(),
                   BTXGATE_REDIS_TIMEOUT_MS="100")
        bodies, elapsed, refused = self.exports(env, ids, 0.03)
        log = self.services[0].stderr_text()
        self.assertEqual(log.count("unreachable"), 1, log)
        self.assertEqual(refused, 0)
        self.assertEqual(bodies[0], reference(ids))
        self.assertGreaterEqual(elapsed, 1.5)

    def test_without_the_budget_the_refusal_is_met_and_waited_out(self):
        ids = range(1, 3001)
        bodies, _, refused = self.exports(dict(BATCH, BTXGATE_OPERATING_BUDGET_S="0"), ids, 0.03)
        self.assertGreaterEqual(refused, 1)
        self.assertEqual(bodies[0], reference(ids))

    def test_a_refusal_naming_a_reset_time_already_past_holds_the_method_briefly(self):
        # A portal whose clock is behind ours, or a refusal that names the period just ended: the method is
        # held for a short pause, not for a whole window (600 s here), and the export goes on.
        ids = range(1, 501)
        table = PagedTable(ids)
        refused = []

        def refuse_the_second_page_once(request):
            if "filter[>ID]=50&" in request.target and not refused:
                refused.append(request.target)
                now = time.time()
                return Reply({"error": OPERATION_TIME_LIMIT_ERROR,
                              "error_description": OPERATION_TIME_LIMIT_DESCRIPTION,
                              "time": {"start": now, "finish": now, "duration": 0, "processing": 0.01,
                                       "operating": 480, "operating_reset_at": int(now) - 5}}, status=429)
            return None

        table.fault = refuse_the_second_page_once
        env = dict(PACING, BTXGATE_OPERATING_BUDGET_S="480", BTXGATE_OPERATING_WINDOW_S="600")
        with MockPortal() as portal, service.Service(env=env) as svc:
            table.install(portal)
            started = time.monotonic()
            body = svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                                    table="api_user"), timeout=60).body
            elapsed = time.monotonic() - started
        self.assertEqual(len(refused), 1)
        self.assertEqual(body, reference(ids))
        self.assertGreaterEqual(elapsed, 1)


if __name__ == "__main__":
    unittest.main()
