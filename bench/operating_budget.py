#!/usr/bin/env python3
"""REST reading within a method's operating-time budget: the budget off (BTXGATE_OPERATING_BUDGET_S=0, the
refusals waited out) against on, side by side from one run.

A mock portal enforces its bucket (50, 2 a second per source address) and an operating-time budget of 8 s
per method in a 20 s period (the portal's 480 s in 600 s scaled down; the period starts with the method's
first call, and past the budget every call of the method is refused with OPERATION_TIME_LIMIT until the
period ends). Every list command costs 100 ms of execution, which the mock also waits; a batch runs its
commands one after another. The services pace by the bucket and read through batches, with a budget of 8 s
per 20 s when on. Each export is `api_user` of --records records; every body is compared with the one an
unpaced export gets from a portal that enforces nothing. What the budget allows: 8 s / 100 ms = 80 list
commands of 50 records per 20 s, 200 rows a second.

Cases: one export; two exports of one portal at once through one instance; two instances, one export each,
sharing one Redis.

Usage: python3 bench/operating_budget.py [--bin build/btxgate] [--records 20000] [--cases one,two,redis]
       [--modes off,on]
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
from redis_server import RedisServer  # noqa: E402
import service  # noqa: E402

CALL_DELAY = 0.1
BUDGET_S, WINDOW_S = 8, 20
ALLOWED_ROWS_PER_S = BUDGET_S / CALL_DELAY * 50 / WINDOW_S
PACING = {"BTXGATE_PAGE_PAUSE_MS": "500", "BTXGATE_RATE_LIMIT_PAUSE_MS": "5000",
          "BTXGATE_REST_PACING": "bucket", "BTXGATE_REST_BATCH": "1",
          "BTXGATE_OPERATING_WINDOW_S": str(WINDOW_S)}
BUDGET = {"off": dict(PACING, BTXGATE_OPERATING_BUDGET_S="0"),
          "on": dict(PACING, BTXGATE_OPERATING_BUDGET_S=str(BUDGET_S))}


class Result:
    def __init__(self, wall, rows, refused_rate, refused_time, identical):
        self.wall, self.rows = wall, rows
        self.refused_rate, self.refused_time, self.identical = refused_rate, refused_time, identical


def export(svc, portal):
    return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                            table="api_user"), timeout=3600).body


def reference_body(ids):
    with MockPortal() as portal, service.Service() as svc:
        PagedTable(ids).install(portal)
        return export(svc, portal)


def run(env, ids, reference, instances, exports, redis=None):
    """`exports` concurrent exports over `instances` services (the i-th export through service i % n)."""
    if redis is not None:
        env = dict(env, BTXGATE_REDIS_URL=redis.url())
    services = []
    try:
        for _ in range(instances):
            services.append(service.Service(env=env))
        with MockPortal() as portal:
            PagedTable(ids).install(portal)
            portal.enforce_limits(rate=2, burst=50, call_delay=CALL_DELAY, operating_budget=BUDGET_S,
                                  operating_window=WINDOW_S)
            bodies = [None] * exports

            def one(i):
                bodies[i] = export(services[i % instances], portal)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(exports)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.monotonic() - started
            return Result(wall, len(ids) * exports, portal.refusals("QUERY_LIMIT_EXCEEDED"),
                          portal.refusals("OPERATION_TIME_LIMIT"), all(b == reference for b in bodies))
    finally:
        for svc in services:
            svc.stop()


def row(case, mode, r, note=""):
    print("%-40s %-7s %8.1f %8.0f %6.2f %5d %5d %9s  %s"
          % (case, mode, r.wall, r.rows / r.wall, r.rows / r.wall / ALLOWED_ROWS_PER_S, r.refused_rate,
             r.refused_time, "yes" if r.identical else "NO", note))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--cases", default="one,two,redis")
    parser.add_argument("--modes", default="off,on")
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)
    cases = args.cases.split(",")

    ids = list(range(1, args.records + 1))
    reference = reference_body(ids)
    print("service %s; mock: bucket 50, 2/s, %d ms a list command, budget %d s per %d s (%.0f rows/s)"
          % (service.BIN, CALL_DELAY * 1000, BUDGET_S, WINDOW_S, ALLOWED_ROWS_PER_S))
    print("%-40s %-7s %8s %8s %6s %5s %5s %9s" % ("case", "budget", "wall s", "rows/s", "of max", "503",
                                                  "429", "identical"))
    plans = {"one": ("%d records, 1 export" % args.records, 1, 1, False),
             "two": ("2 exports of one portal, 1 instance", 1, 2, False),
             "redis": ("2 instances, 1 export each, Redis", 2, 2, True)}
    for case in cases:
        name, instances, exports, shared = plans[case]
        for mode in args.modes.split(","):
            if shared:
                with RedisServer() as redis:
                    r = run(BUDGET[mode], ids, reference, instances, exports, redis)
            else:
                r = run(BUDGET[mode], ids, reference, instances, exports)
            row(name, mode, r)


if __name__ == "__main__":
    main()
