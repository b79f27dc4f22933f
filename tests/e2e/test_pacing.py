"""Bucket pacing and batch reading against a mock portal that enforces the portal's limits.

Every export here is compared byte for byte with the fixed-pacing export of the same table from a portal that
enforces nothing: pacing decides when calls go, never what the body holds.
"""

import socket
import threading
import time
import unittest

from mock_portal import MockPortal
from paged_table import PagedTable
import service

RATE = 20
BURST = 20  # the service keeps 10 % free: 18 calls at once, then one per 50 ms

BUCKET_ENV = {"BTXGATE_REST_PACING": "bucket", "BTXGATE_PORTAL_RATE": str(RATE),
              "BTXGATE_PORTAL_BURST": str(BURST), "BTXGATE_RATE_LIMIT_PAUSE_MS": "200"}


def export(svc, portal, table="api_user", timeout=60):
    return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                            table=table), timeout=timeout)


def calls_for(table_size):
    """List calls of a paged export: one a full page, and one more that comes back short."""
    return table_size // 50 + 1


class Reference:
    """Fixed-pacing bodies of each table size, exported from a portal that enforces nothing."""
    _bodies = {}

    @classmethod
    def body(cls, ids):
        key = tuple(ids)
        if key not in cls._bodies:
            with MockPortal() as portal, service.Service() as svc:
                PagedTable(ids).install(portal)
                r = export(svc, portal)
                assert r.complete and r.body.endswith(b"]"), r
                cls._bodies[key] = r.body
        return cls._bodies[key]


class BucketPacing(unittest.TestCase):
    def setUp(self):
        self.portal = MockPortal()
        self.addCleanup(self.portal.stop)

    def service(self, **env):
        svc = service.Service(env=dict(BUCKET_ENV, **env))
        self.addCleanup(svc.stop)
        return svc

    def test_an_export_stays_within_the_bucket_and_waits_only_for_it(self):
        ids = range(1, 1501)
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.002)
        svc = self.service()
        started = time.monotonic()
        r = export(svc, self.portal)
        elapsed = time.monotonic() - started
        self.assertEqual(r.body, Reference.body(ids))
        self.assertEqual(self.portal.refusals("QUERY_LIMIT_EXCEEDED"), 0)
        self.assertLess(self.portal.peak_bucket_level(), BURST - 1)
        # The fields call and the list calls: 18 at once, then each waits for the bucket to drain one.
        calls = 1 + calls_for(1500)
        self.assertGreaterEqual(elapsed, (calls - 18) / RATE * 0.95)

    def test_concurrent_exports_of_one_portal_share_one_bucket(self):
        ids = range(1, 601)
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.002)
        svc = self.service()
        bodies = [None] * 4

        def run(i):
            bodies[i] = export(svc, self.portal).body

        threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for body in bodies:
            self.assertEqual(body, Reference.body(ids))
        self.assertEqual(self.portal.refusals("QUERY_LIMIT_EXCEEDED"), 0)
        self.assertLess(self.portal.peak_bucket_level(), BURST - 1)

    def test_a_rate_refusal_marks_the_bucket_full_and_the_call_is_repeated(self):
        # The portal's bucket is smaller than the service believes: refusals come, each is waited out.
        ids = range(1, 801)
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=8, call_delay=0.002)
        svc = self.service()
        r = export(svc, self.portal)
        self.assertEqual(r.body, Reference.body(ids))
        refusals = self.portal.refusals("QUERY_LIMIT_EXCEEDED")
        self.assertGreater(refusals, 0)
        # Each refusal is followed by the 200 ms pause before the repeat; the repeat then waits for the
        # mirror, marked full (20 -> 18 at 20/s: 150 ms), so refusals stay few.
        self.assertLessEqual(refusals, 3)

    def test_an_operating_time_refusal_waits_for_the_reset_and_the_export_completes(self):
        ids = range(1, 751)  # 16 list calls; the budget allows 10 per 3 s window
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.01, operating_budget=0.1,
                                   operating_window=3)
        svc = self.service()
        started = time.monotonic()
        r = export(svc, self.portal)
        elapsed = time.monotonic() - started
        self.assertEqual(r.body, Reference.body(ids))
        self.assertEqual(self.portal.refusals("OPERATION_TIME_LIMIT"), 1)
        self.assertGreaterEqual(elapsed, 2.5)

    def test_an_operating_wait_longer_than_allowed_relays_the_refusal_as_fixed_pacing_does(self):
        ids = range(1, 751)
        bodies = {}
        for name, env in (("fixed", {}), ("bucket", dict(BUCKET_ENV, BTXGATE_OPERATING_WAIT_MAX_MS="500"))):
            with MockPortal() as portal, service.Service(env=env) as svc:
                PagedTable(ids).install(portal)
                portal.enforce_limits(rate=1000, burst=1000, call_delay=0.01, operating_budget=0.1,
                                      operating_window=30)
                bodies[name] = export(svc, portal).body
                self.assertEqual(portal.refusals("OPERATION_TIME_LIMIT"), 1)
        self.assertEqual(bodies["bucket"], bodies["fixed"])
        self.assertIn("OPERATION_TIME_LIMIT (Method is blocked due to operation time limit.)".encode(),
                      bodies["bucket"])
        self.assertTrue(bodies["bucket"].startswith(Reference.body(ids)[:-1][:5000]))

    def test_a_client_that_leaves_during_an_operating_wait_ends_it(self):
        ids = range(1, 751)
        PagedTable(ids).install(self.portal)
        self.portal.enforce_limits(rate=RATE, burst=BURST, call_delay=0.01, operating_budget=0.1,
                                   operating_window=4)
        svc = self.service()
        conn = svc.connect()
        conn.send_raw(service.build_request(service.query_target(
            address=self.portal.host, key="k", webhook=self.portal.webhook, table="api_user")))
        deadline = time.monotonic() + 10
        while self.portal.refusals("OPERATION_TIME_LIMIT") == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.portal.refusals("OPERATION_TIME_LIMIT"), 1)
        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()
        calls = len(self.portal.requests_for("user.get"))
        time.sleep(5.5)  # past the reset time: a wait that had not ended would call again
        self.assertEqual(len(self.portal.requests_for("user.get")), calls)
        self.assertTrue(svc.alive())


if __name__ == "__main__":
    unittest.main()
