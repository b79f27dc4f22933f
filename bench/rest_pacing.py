#!/usr/bin/env python3
"""REST pacing end to end: fixed pauses against the shared bucket and batch reading, on a mock portal that
enforces the portal's documented limits (a bucket of 50 draining 2 a second per source address, 50 ms of
execution per call, an operating-time budget per method).

Cases (each prints wall time, rows per second, the 503 and 429 replies the mock sent, and whether the body
equals the fixed-pacing export of the same table):

  1. 2,500 records (50 pages): fixed vs bucket.
  2. 20,000 records: fixed vs bucket + batch.
  3. 5 concurrent exports of one portal, 5,000 records each: fixed vs bucket vs bucket + batch (total wall
     time).
  4. OPERATION_TIME_LIMIT once in the middle of a 2,500-record export, bucket mode.
  5. Peak RSS (VmHWM) of a service that ran the 20,000-record export paged (bucket) and one with batch.

The fixed-pacing runs use the written pauses (500 ms after a page, 5 s after a refusal), so a full run takes
about ten minutes; --quick skips the two long fixed runs (cases 2 and 3) and prints the written pauses'
lower bound for them instead.

Usage: python3 bench/rest_pacing.py [--bin build/btxgate] [--quick]
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from mock_portal import MockPortal  # noqa: E402
from paged_table import PagedTable  # noqa: E402
import service  # noqa: E402

CALL_DELAY = 0.05
WRITTEN_PAUSES = {"BTXGATE_PAGE_PAUSE_MS": "500", "BTXGATE_RATE_LIMIT_PAUSE_MS": "5000",
                  "BTXGATE_DATE_PROBE_PAUSE_MS": "200"}
FIXED = dict(WRITTEN_PAUSES)
BUCKET = dict(WRITTEN_PAUSES, BTXGATE_REST_PACING="bucket")
BATCH = dict(BUCKET, BTXGATE_REST_BATCH="1")


def limits(**extra):
    settings = {"rate": 2, "burst": 50, "call_delay": CALL_DELAY}
    settings.update(extra)
    return settings


def vm_hwm_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def export(svc, portal):
    return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                            table="api_user"), timeout=600)


class Run:
    def __init__(self, wall, rows, refused, refused_time, bodies, hwm=0.0):
        self.wall, self.rows, self.refused, self.refused_time = wall, rows, refused, refused_time
        self.bodies, self.hwm = bodies, hwm


def run(env, ids, exports=1, portal_limits=None):
    """`exports` concurrent exports of one table through one service; the mock enforces the limits."""
    with MockPortal() as portal, service.Service(env=env) as svc:
        PagedTable(ids).install(portal)
        portal.enforce_limits(**(portal_limits or limits()))
        bodies = [None] * exports

        def one(i):
            bodies[i] = export(svc, portal).body

        threads = [threading.Thread(target=one, args=(i,)) for i in range(exports)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.monotonic() - started
        return Run(wall, len(ids) * exports, portal.refusals("QUERY_LIMIT_EXCEEDED"),
                   portal.refusals("OPERATION_TIME_LIMIT"), bodies, vm_hwm_mib(svc.proc.pid))


def row(case, mode, r, reference=None, note=""):
    same = "" if reference is None else ("yes" if all(b == reference for b in r.bodies) else "NO")
    print("%-34s %-14s %9.1f %10.0f %5d %5d %10s %9.1f  %s" % (case, mode, r.wall, r.rows / r.wall, r.refused,
                                                              r.refused_time, same, r.hwm, note))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)

    print("service %s; mock: bucket 50, 2/s, %d ms a call" % (service.BIN, CALL_DELAY * 1000))
    print("%-34s %-14s %9s %10s %5s %5s %10s %9s" % ("case", "mode", "wall s", "rows/s", "503", "429",
                                                     "identical", "VmHWM MiB"))

    small = list(range(1, 2501))
    fixed_small = run(FIXED, small)
    row("2,500 records (50 pages)", "fixed", fixed_small)
    bucket_small = run(BUCKET, small)
    row("2,500 records (50 pages)", "bucket", bucket_small, fixed_small.bodies[0],
        "wall %.2f of fixed" % (bucket_small.wall / fixed_small.wall))

    large = list(range(1, 20001))
    reference_large = None
    if not args.quick:
        fixed_large = run(FIXED, large)
        reference_large = fixed_large.bodies[0]
        row("20,000 records", "fixed", fixed_large)
    else:
        unpaced = dict(FIXED, BTXGATE_PAGE_PAUSE_MS="0")
        reference_large = run(unpaced, large, portal_limits=limits(rate=1000, burst=1000)).bodies[0]
        print("%-34s %-14s %9.1f  (401 pages x (50 ms + 500 ms): the written pauses' lower bound)"
              % ("20,000 records", "fixed", 401 * 0.55))
    batch_large = run(BATCH, large)
    note = ""
    if not args.quick:
        note = "%.1fx the rows/s of fixed" % ((batch_large.rows / batch_large.wall) /
                                               (fixed_large.rows / fixed_large.wall))
    row("20,000 records", "bucket+batch", batch_large, reference_large, note)
    paged_large = run(BUCKET, large)
    row("20,000 records (memory, paged)", "bucket", paged_large, reference_large)

    medium = list(range(1, 5001))
    reference_medium = run(dict(FIXED, BTXGATE_PAGE_PAUSE_MS="0"), medium,
                           portal_limits=limits(rate=1000, burst=1000)).bodies[0]
    if not args.quick:
        fixed_five = run(FIXED, medium, exports=5)
        row("5 x 5,000 records at once", "fixed", fixed_five, reference_medium)
    bucket_five = run(BUCKET, medium, exports=5)
    note = "" if args.quick else "wall %.2f of fixed" % (bucket_five.wall / fixed_five.wall)
    row("5 x 5,000 records at once", "bucket", bucket_five, reference_medium, note)
    batch_five = run(BATCH, medium, exports=5)
    note = "" if args.quick else "wall %.2f of fixed" % (batch_five.wall / fixed_five.wall)
    row("5 x 5,000 records at once", "bucket+batch", batch_five, reference_medium, note)

    # The method's budget runs out after 30 calls; the window ends 20 s after the first call.
    operating = run(BUCKET, small,
                    portal_limits=limits(operating_budget=30 * CALL_DELAY, operating_window=20))
    row("OPERATION_TIME_LIMIT mid-export", "bucket", operating, fixed_small.bodies[0])


if __name__ == "__main__":
    main()
