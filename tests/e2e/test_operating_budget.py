"""REST reading within each method's operating-time budget, against a mock portal that enforces it.

The mock lets a method execute for a budget of seconds per period (the period starts with its first call)
and refuses it with OPERATION_TIME_LIMIT past that until the period ends; each call costs the mock's call
delay. The services keep the same budget (BTXGATE_OPERATING_BUDGET_S, 10 % of it free) and so never meet the
refusal; with the budget off, the same export meets it and waits it out. Every body is compared byte for
byte with an export from a portal that enforces nothing.
"""

import threading
import time
import unittest

from mock_portal import MockPortal
from paged_table import PagedTable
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
    def exports(self, env, ids, call_delay, count=1):
        """`count` concurrent exports through one service; (bodies, elapsed, operating-time refusals)."""
        with MockPortal() as portal, service.Service(env=env) as svc:
            PagedTable(ids).install(portal)
            portal.enforce_limits(rate=1000, burst=1000, call_delay=call_delay, operating_budget=BUDGET_S,
                                  operating_window=WINDOW_S)
            bodies = [None] * count

            def one(i):
                bodies[i] = export(svc, portal)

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

    def test_without_the_budget_the_refusal_is_met_and_waited_out(self):
        ids = range(1, 3001)
        bodies, _, refused = self.exports(dict(BATCH, BTXGATE_OPERATING_BUDGET_S="0"), ids, 0.03)
        self.assertGreaterEqual(refused, 1)
        self.assertEqual(bodies[0], reference(ids))


if __name__ == "__main__":
    unittest.main()
