#!/usr/bin/env python3
"""Several instances against one portal, with and without the bucket shared through Redis.

A mock portal enforces its bucket (2 requests a second, 50 at most, per source address: every instance here
calls from 127.0.0.1, so all draw on one bucket) and answers each call after 50 ms. Every service paces by
the bucket (BTXGATE_REST_PACING=bucket) with the written pauses (5 s after a 503). Each export is `api_user`
of --records records; every body is compared with the one an unpaced export gets from a portal that enforces
nothing. Printed side by side, from one run:

  1. one instance running all 6 exports at once (the reference for case 2's time);
  2. 3 instances, 6 concurrent exports spread over them (2 each), one Redis: target 0 x 503 and a total time
     no worse than case 1;
  3. the same without Redis: the 503s the portal sent (shows the case bites);
  4. the same with Redis stopped 3 s after the start: every export complete and byte-identical; the calls the
     instances paced without Redis (btxgate_pacing_store_fallbacks_total) counted;
  5. one instance, one export, Redis on vs off, twice each, alternating: mean wall times within 5 %.

At the issue's figures (5,000 records, 2 a second) each of cases 1 to 4 takes about five minutes: the portal's
drain rate bounds them. --rate and --records scale a quick run (e.g. --rate 10 --records 2000).

Usage: python3 bench/shared_pacing.py [--bin build/btxgate] [--records 5000] [--rate 2] [--burst 50]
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

CALL_DELAY = 0.05
WRITTEN_PAUSES = {"BTXGATE_PAGE_PAUSE_MS": "500", "BTXGATE_RATE_LIMIT_PAUSE_MS": "5000",
                  "BTXGATE_DATE_PROBE_PAUSE_MS": "200"}
# The portal lives on loopback: allowed where an outbound guard refuses non-public addresses.
LOOPBACK = {"BTXGATE_PORTAL_NETWORKS": "127.0.0.0/8,::1/128"}


class Result:
    def __init__(self, wall, refused, identical, fallbacks):
        self.wall, self.refused, self.identical, self.fallbacks = wall, refused, identical, fallbacks


def export(svc, portal):
    return svc.request(service.query_target(address=portal.host, key="k", webhook=portal.webhook,
                                            table="api_user"), timeout=3600).body


def fallbacks(admin_port):
    status, _, text = service.admin_get(admin_port, "/metrics")
    for line in text.splitlines():
        if status == 200 and line.startswith("btxgate_pacing_store_fallbacks_total "):
            return int(line.split()[1])
    return 0


def reference_body(ids):
    with MockPortal() as portal, service.Service(env=dict(LOOPBACK)) as svc:
        PagedTable(ids).install(portal)
        return export(svc, portal)


def run(args, ids, reference, instances, exports, redis=None, stop_redis_after=None):
    """`exports` concurrent exports over `instances` services (the i-th export through service i % n)."""
    env = dict(WRITTEN_PAUSES, **LOOPBACK, BTXGATE_REST_PACING="bucket", BTXGATE_PORTAL_RATE=str(args.rate),
               BTXGATE_PORTAL_BURST=str(args.burst))
    if redis is not None:
        env["BTXGATE_REDIS_URL"] = redis.url()
    services = []
    try:
        for _ in range(instances):
            admin_port = service.free_port()
            svc = service.Service(env=dict(env, BTXGATE_ADMIN_PORT=str(admin_port)))
            svc.admin_port = admin_port
            services.append(svc)
        with MockPortal() as portal:
            PagedTable(ids).install(portal)
            portal.enforce_limits(rate=args.rate, burst=args.burst, call_delay=CALL_DELAY)
            bodies = [None] * exports

            def one(i):
                bodies[i] = export(services[i % instances], portal)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(exports)]
            stopper = threading.Timer(stop_redis_after, redis.stop) if stop_redis_after else None
            started = time.monotonic()
            if stopper:
                stopper.start()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.monotonic() - started
            if stopper:
                stopper.join()
            return Result(wall, portal.refusals("QUERY_LIMIT_EXCEEDED"),
                          all(body == reference for body in bodies),
                          sum(fallbacks(svc.admin_port) for svc in services))
    finally:
        for svc in services:
            svc.stop()


def row(case, r, note=""):
    print("%-52s %8.1f %5d %9s %9d  %s" % (case, r.wall, r.refused, "yes" if r.identical else "NO",
                                            r.fallbacks, note))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--records", type=int, default=5000)
    parser.add_argument("--rate", type=int, default=2)
    parser.add_argument("--burst", type=int, default=50)
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)

    ids = list(range(1, args.records + 1))
    reference = reference_body(ids)
    print("service %s; mock: bucket %d, %d/s, %d ms a call; %d records an export"
          % (service.BIN, args.burst, args.rate, CALL_DELAY * 1000, args.records))
    print("%-52s %8s %5s %9s %9s" % ("case", "wall s", "503", "identical", "fallbacks"))

    alone = run(args, ids, reference, 1, 6)
    row("1 instance, 6 exports", alone)
    with RedisServer() as redis:
        shared = run(args, ids, reference, 3, 6, redis)
    row("3 instances, 6 exports, Redis", shared,
        "time %.3f of 1 instance (target <= 1, 0 x 503)" % (shared.wall / alone.wall))
    apart = run(args, ids, reference, 3, 6)
    row("3 instances, 6 exports, no Redis", apart, "time %.3f of 1 instance" % (apart.wall / alone.wall))
    with RedisServer() as redis:
        stopped = run(args, ids, reference, 3, 6, redis, stop_redis_after=3.0)
    row("3 instances, 6 exports, Redis stopped after 3 s", stopped,
        "time %.3f of 1 instance" % (stopped.wall / alone.wall))

    on, off = [], []
    with RedisServer() as redis:
        for _ in range(2):
            on.append(run(args, ids, reference, 1, 1, redis))
            off.append(run(args, ids, reference, 1, 1))
    for name, results in (("1 instance, 1 export, Redis on", on), ("1 instance, 1 export, Redis off", off)):
        mean = sum(r.wall for r in results) / len(results)
        merged = Result(mean, sum(r.refused for r in results), all(r.identical for r in results),
                        sum(r.fallbacks for r in results))
        row(name + " (mean of 2)", merged, "runs " + ", ".join("%.2f" % r.wall for r in results))
    ratio = (sum(r.wall for r in on) / len(on)) / (sum(r.wall for r in off) / len(off))
    print("Redis on / off, one export: %.3f (target within 0.95 to 1.05)" % ratio)


if __name__ == "__main__":
    main()
