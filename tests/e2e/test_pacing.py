"""Bucket pacing and batch reading against a mock portal that enforces the portal's limits.

Every export here is compared byte for byte with the fixed-pacing export of the same table from a portal that
enforces nothing: pacing decides when calls go, never what the body holds.
"""

import concurrent.futures
import json
import os
import random
import socket
import threading
import time
import unittest
import warnings

import faults_util as fu
from mock_portal import MockPortal, Reply
from paged_table import PagedTable, record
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
            cls._bodies[key] = fixed_export(PagedTable(ids))
            assert cls._bodies[key].endswith(b"]")
        return cls._bodies[key]


def fixed_export(table):
    """The body of a fixed-pacing export of `table` from a portal that enforces nothing."""
    with MockPortal() as portal, service.Service() as svc:
        table.install(portal)
        return export(svc, portal).body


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


BATCH_ENV = dict(BUCKET_ENV, BTXGATE_REST_BATCH="1", BTXGATE_PORTAL_RATE="2", BTXGATE_PORTAL_BURST="50")


def scattered_ids(count, seed, spread=12):
    """`count` identifiers with gaps of every size, as a table with deleted records has."""
    rng = random.Random(seed)
    return sorted(rng.sample(range(1, count * spread), count))


class BatchReading(unittest.TestCase):
    """Batch reading gives the paged export's body, byte for byte, including where the paged export stops."""

    def export_both(self, table, env=None, limits=None, timeout=60):
        """(fixed body, batch body, the mock of the batch export) for `table`."""
        expected = fixed_export(table)
        portal = MockPortal()
        self.addCleanup(portal.stop)
        table.install(portal)
        portal.enforce_limits(**(limits or {"rate": 2, "burst": 50, "call_delay": 0.002}))
        svc = service.Service(env=dict(BATCH_ENV, **(env or {})))
        self.addCleanup(svc.stop)
        body = export(svc, portal, timeout=timeout).body
        return expected, body, portal

    def test_a_table_with_gaps_reads_in_few_requests(self):
        ids = scattered_ids(5000, seed=1)
        expected, body, portal = self.export_both(PagedTable(ids))
        self.assertEqual(body, expected)
        self.assertEqual(portal.refusals("QUERY_LIMIT_EXCEEDED"), 0)
        batches = portal.requests_for("/batch")
        self.assertGreater(len(batches), 0)
        # fields, the descending probe and the batches: far fewer than the 101 page calls.
        self.assertLess(len(portal.requests), 20)
        for nested in portal.nested_requests:
            self.assertIn("user.get?start=-1&order[ID]=ASC&filter[>ID]=", nested.target)

    def test_tables_of_every_small_size_and_ranges(self):
        cases = [([], ""), ([7], ""), (list(range(1, 50)), ""), (list(range(1, 51)), ""),
                 (list(range(1, 52)), ""), (list(range(1, 101)), ""), (scattered_ids(700, seed=2), ""),
                 (scattered_ids(700, seed=3), "100:5000"), (list(range(1, 400)), "49:351")]
        for ids, zone in cases:
            with self.subTest(records=len(ids), zone=zone):
                table = PagedTable(ids)
                expected = fixed_export_zone(table, zone)
                with MockPortal() as portal, service.Service(env=BATCH_ENV) as svc:
                    table.install(portal)
                    portal.enforce_limits(rate=2, burst=50)
                    target = service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                                  table="api_user", diapazon=zone) if zone else None
                    body = (svc.request(target).body if zone else export(svc, portal).body)
                self.assertEqual(body, expected)

    def test_a_portal_error_in_a_page_stops_where_the_paged_export_stops(self):
        ids = scattered_ids(3000, seed=4)
        failing = ids[1733]
        table = PagedTable(ids)
        refusal = Reply({"error": "ACCESS_DENIED", "error_description": "Доступ запрещён"}, status=403)
        table.fault = lambda request: refusal if failing in table.select(request.target)[:50] else None
        expected, body, _ = self.export_both(table)
        self.assertIn("ACCESS_DENIED (Доступ запрещён)".encode(), expected)
        self.assertEqual(body, expected)

    def test_a_page_that_does_not_decode_stops_where_the_paged_export_stops(self):
        ids = scattered_ids(3000, seed=5)
        broken = ids[2222]
        table = PagedTable(ids)
        cut_short = Reply(b'{"result":[{"ID":"1"')
        table.fault = lambda request: cut_short if broken in table.select(request.target)[:50] else None
        expected, body, _ = self.export_both(table)
        with self.assertRaises(ValueError):  # no closing bracket: the export stopped silently
            json.loads(expected)
        self.assertEqual(body, expected)

    def test_records_without_the_identifier_stop_as_the_paged_export_does(self):
        ids = scattered_ids(3000, seed=6)
        silent = set(ids[1500:1620])  # more than a page of records that do not carry ID

        def make(i):
            r = record(i)
            if i in silent:
                del r["ID"]
            return r

        expected, body, _ = self.export_both(PagedTable(ids, make_record=make))
        self.assertIn("Выгрузка остановлена: записи не содержат поле ID".encode(), expected)
        self.assertEqual(body, expected)

    def test_an_operating_time_refusal_inside_a_batch_waits_and_completes(self):
        ids = scattered_ids(3000, seed=7)
        expected, body, portal = self.export_both(
            PagedTable(ids), limits={"rate": 2, "burst": 50, "call_delay": 0.005, "operating_budget": 0.2,
                                     "operating_window": 3},
            # The mock counts its own handling time as operating time: on a busy machine it refuses more often,
            # and each refusal is a wait of up to its 3 s period.
            timeout=240)
        self.assertEqual(body, expected)
        self.assertGreaterEqual(portal.refusals("OPERATION_TIME_LIMIT"), 1)

    def test_held_rows_past_the_hold_limit_narrow_the_batches(self):
        # Records of about 20 KB: a range's reply is about 1 MB, so a 2 MB hold allows a command or two.
        ids = scattered_ids(600, seed=8)

        def make(i):
            r = record(i)
            r["XML_ID"] = "x" * 20000
            return r

        expected, body, portal = self.export_both(PagedTable(ids, make_record=make),
                                                  env={"BTXGATE_BATCH_HOLD_MB": "2"})
        self.assertEqual(body, expected)
        widest = max(r.body.count(b"cmd%5B") for r in portal.requests_for("/batch"))
        self.assertLessEqual(widest, 32)  # 2 MB over the first guess of 64 KB a command, then narrower
        later = [r.body.count(b"cmd%5B") for r in portal.requests_for("/batch")][2:]
        self.assertTrue(all(n <= 3 for n in later), later)


def padded_records(size):
    """Records of about `size` bytes each."""
    def make(i):
        r = record(i)
        r["XML_ID"] = "x%d-" % i + "x" * size
        return r
    return make


def task_ids(pid):
    return set(os.listdir("/proc/%d/task" % pid))


def rest_portal_calls(admin_port):
    """The service's count of REST portal calls, every result together, from /metrics."""
    _, _, text = service.admin_get(admin_port, "/metrics")
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("btxgate_portal_calls_total{") and 'kind="rest"' in line)


class BatchBounds(unittest.TestCase):
    """Batch reading inside the bounds every export keeps: its portal calls counted, its worker threads few
    and reused, its transfers ended with its client, what it holds under the memory limit."""

    def setUp(self):
        # The mock's handler threads drop the sockets of calls the service gave up; that is the point here.
        warnings.simplefilter("ignore", ResourceWarning)
        self.portal = MockPortal()
        self.addCleanup(self.portal.stop)

    def service(self, **env):
        svc = fu.CapturedService(env=dict(BATCH_ENV, **env))
        self.addCleanup(svc.stop)
        return svc

    def test_batch_calls_are_counted_and_made_from_a_few_reused_threads(self):
        # Many ranges and a small hold: several batches one after another.
        table = PagedTable(scattered_ids(8000, seed=10))
        expected = fixed_export(table)
        table.install(self.portal)
        self.portal.enforce_limits(rate=1000, burst=1000, call_delay=0.002)
        admin_port = service.free_port()
        svc = self.service(BTXGATE_BATCH_HOLD_MB="1", BTXGATE_PORTAL_RATE="1000", BTXGATE_PORTAL_BURST="1000",
                           BTXGATE_ADMIN_PORT=str(admin_port))
        pid = svc.proc.pid
        export(svc, self.portal)  # the service's own threads start with a first export
        self.portal.clear()
        table.install(self.portal)
        calls_before = rest_portal_calls(admin_port)
        before = task_ids(pid)
        seen = set()
        done = threading.Event()

        def watch():
            while not done.is_set():
                seen.update(task_ids(pid) - before)
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            body = export(svc, self.portal).body
        finally:
            done.set()
            watcher.join()
        self.assertEqual(body, expected)
        batches = len(self.portal.requests_for("/batch"))
        self.assertGreater(batches, 6)
        # The request's thread and at most six workers, however many batches there were.
        self.assertLessEqual(len(seen), 1 + 6, "%d threads for %d batches" % (len(seen), batches))
        lines = access_lines(svc, 2)
        self.assertEqual(lines[-1]["portal_calls"], len(self.portal.requests))
        time.sleep(0.1)
        self.assertEqual(rest_portal_calls(admin_port) - calls_before, len(self.portal.requests))

    def test_a_departed_client_ends_the_batch_transfers_in_flight(self):
        # Each call takes 0.3 s at the portal and a batch's calls run one after another: a batch of many
        # ranges is in flight for many seconds.
        table = PagedTable(scattered_ids(3000, seed=11))
        table.install(self.portal)
        self.portal.enforce_limits(rate=1000, burst=1000)
        svc = self.service()
        pid = svc.proc.pid
        self.assertTrue(export(svc, self.portal).body.endswith(b"]"))  # the service's own threads start
        _, rest_threads = fu.settle(pid, quiet=0.3)
        self.portal.clear()
        table.install(self.portal)
        self.portal.enforce_limits(rate=1000, burst=1000, call_delay=0.3)
        sock = socket.create_connection(("127.0.0.1", svc.port))
        sock.sendall(service.build_request(service.query_target(
            address=self.portal.host, key="k", webhook=self.portal.webhook, table="api_user")))
        sent = fu.wait_until(lambda: self.portal.requests_for("/batch"), 10)
        self.assertIsNotNone(sent, "no batch was sent")
        time.sleep(0.3)
        self.assertGreater(fu.threads(pid), rest_threads + 1, "no worker thread")
        sock.close()
        # Well before the portal would answer the batch (its calls take 0.3 s each, one after another).
        fu.wait_for_resting(pid, float("inf"), rest_threads, timeout=5)
        self.assertLessEqual(fu.threads(pid), rest_threads, "the export's threads are still there")
        requests = len(self.portal.requests)
        time.sleep(0.5)
        self.assertEqual(len(self.portal.requests), requests, "portal calls went on after the client left")
        self.assertTrue(svc.alive())

    def test_what_batch_exports_hold_stays_under_the_memory_limit(self):
        # Records of about 4 KB: a range's reply is about 200 KB, and reading ahead unbounded would hold
        # tens of MB.
        table = PagedTable(scattered_ids(4000, seed=12), make_record=padded_records(4000))
        expected = fixed_export(table)
        table.install(self.portal)
        self.portal.enforce_limits(rate=1000, burst=1000, call_delay=0.001)
        svc = self.service(BTXGATE_MEMORY_LIMIT_MB="8", BTXGATE_ADMISSION_WAIT_MS="200",
                           BTXGATE_PORTAL_RATE="1000", BTXGATE_PORTAL_BURST="1000",
                           **fu.ONE_PORTAL_HOST_UNCAPPED)
        pid = svc.proc.pid
        rest = fu.rss_kib(pid)
        self.assertEqual(export(svc, self.portal).body, expected)
        self.assertGreater(len(self.portal.requests_for("/batch")), 0)
        if not service.sanitized():
            self.assertLessEqual(fu.peak_rss_kib(pid), rest + 16 * 1024)
        # Four at once: each complete, or refused with the overload envelope.
        with concurrent.futures.ThreadPoolExecutor(4) as clients:
            answers = list(clients.map(lambda _: export(svc, self.portal), range(4)))
        for r in answers:
            self.assertTrue(r.complete, r)
            self.assertIn(r.body, (expected, fu.OVERLOAD))
        if not service.sanitized():
            self.assertLessEqual(fu.peak_rss_kib(pid), rest + 24 * 1024)


def access_lines(svc, count, timeout=10.0):
    """The access-log lines once there are `count` of them."""
    deadline = time.monotonic() + timeout
    while True:
        text = svc.stdout_text()
        lines = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


class ProbesInBucketMode(unittest.TestCase):
    """The BI exports' REST probes go through the shared bucket: a rate refusal is waited out and repeated."""

    def test_a_refused_identifier_probe_is_repeated(self):
        refused = Reply(b'{"error":"QUERY_LIMIT_EXCEEDED","error_description":"Too many requests"}',
                        status=503)
        bodies = {}
        for name, env in (("fixed", {}), ("bucket", BUCKET_ENV)):
            with MockPortal(tls=True) as portal, service.Service(env=env) as svc:
                portal.route("crm.deal.list", refused, Reply({"result": [{"ID": "5", "TITLE": "x"}]}))
                portal.route_fn("/bitrix/tools/biconnector/pbi.php",
                                lambda r: Reply([["ID", "TITLE"], ["5", "x"]]), method="POST")
                bodies[name] = export(svc, portal, table="crm_deal").body
                calls = len(portal.requests_for("crm.deal.list"))
                self.assertEqual(calls, 1 if name == "fixed" else 2)
        # Fixed pacing relays the refusal as the written probe does; the bucket repeats the call.
        self.assertIn(b"QUERY_LIMIT_EXCEEDED (Too many requests)", bodies["fixed"])
        self.assertEqual(bodies["bucket"], b'[["ID","TITLE"],["5","x"]]')


def fixed_export_zone(table, zone):
    if not zone:
        return fixed_export(table)
    with MockPortal() as portal, service.Service() as svc:
        table.install(portal)
        return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                                table="api_user", diapazon=zone)).body


if __name__ == "__main__":
    unittest.main()
