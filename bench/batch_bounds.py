#!/usr/bin/env python3
"""Batch reading inside the bounds every export keeps, measured on the real binary beside paged reading.

A mock portal serves `api_user` with 20,000 records of about 4 KB. Bucket pacing, with the bucket (service
and mock alike) set wide and the pauses short so that the run takes a minute rather than the portal's
2 requests a second; BTXGATE_MEMORY_LIMIT_MB=8. Each case runs on a fresh service; printed side by side:

  1. One export, paged (bucket) and batch (bucket + BTXGATE_REST_BATCH=1): wall time, peak RSS (VmHWM),
     whether the body equals the paged one, and the access log's `portal_calls` against the requests the
     portal received. Targets: batch peak RSS within 1.5 times paged; `portal_calls` equal to the requests.
  2. Four batch exports at once: each answer complete and equal to the paged body, or the overload
     envelope; peak RSS against the resting RSS. Target: within 8 MB + 64 MB of rest; `portal_calls` of
     the four lines together equal to the requests.

Usage: python3 bench/batch_bounds.py [--bin build/btxgate] [--records 20000] [--size 4000]
All traffic stays on 127.0.0.1.
"""

import argparse
import concurrent.futures
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
from mock_portal import MockPortal  # noqa: E402
from paged_table import PagedTable, record  # noqa: E402
import service  # noqa: E402

LIMIT_MB = 8
RATE = 200  # the bucket, wide: pacing still runs every call through it, without the portal's slow drain
PACED = {"BTXGATE_REST_PACING": "bucket", "BTXGATE_PORTAL_RATE": str(RATE), "BTXGATE_PORTAL_BURST": str(RATE),
         "BTXGATE_RATE_LIMIT_PAUSE_MS": "100", "BTXGATE_PAGE_PAUSE_MS": "0",
         "BTXGATE_MEMORY_LIMIT_MB": str(LIMIT_MB), "BTXGATE_PORTAL_NETWORKS": "127.0.0.0/8,::1/128",
         **fu.ONE_PORTAL_HOST_UNCAPPED}
BATCH = dict(PACED, BTXGATE_REST_BATCH="1")


def padded(size):
    def make(i):
        r = record(i)
        r["XML_ID"] = "x%d-" % i + "x" * size
        return r
    return make


def access_lines(svc, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        text = svc.stdout_text()
        lines = [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


class Run:
    pass


def run(env, table, exports):
    """`exports` concurrent exports of `table` through a fresh service."""
    with MockPortal() as portal, fu.CapturedService(env=env) as svc:
        table.install(portal)
        portal.enforce_limits(rate=RATE, burst=RATE, call_delay=0.002)
        pid = svc.proc.pid
        time.sleep(0.3)
        result = Run()
        result.rest_mib = fu.rss_kib(pid) / 1024.0
        target = service.query_target(address=portal.host, key="k", webhook=portal.webhook, table="api_user")
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(exports) as clients:
            result.answers = list(clients.map(lambda _: svc.request(target, timeout=900), range(exports)))
        result.wall = time.monotonic() - started
        result.peak_mib = fu.peak_rss_kib(pid) / 1024.0
        result.requests = len(portal.requests)
        result.batches = len(portal.requests_for("/batch"))
        result.portal_calls = sum(line["portal_calls"] for line in access_lines(svc, exports))
        return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--size", type=int, default=4000)
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)

    table = PagedTable(range(1, args.records + 1), make_record=padded(args.size))
    print("service %s; %d records of about %d bytes; BTXGATE_MEMORY_LIMIT_MB=%d; bucket %d/s"
          % (service.BIN, args.records, args.size, LIMIT_MB, RATE), flush=True)
    print("%-26s %8s %8s %10s %10s %8s %9s %9s  %s" % ("case", "wall s", "batches", "rest MiB", "peak MiB",
                                                         "portal", "requests", "bodies", "verdict"))

    paged = run(PACED, table, 1)
    reference = paged.answers[0].body
    batch = run(BATCH, table, 1)
    concurrent_batch = run(BATCH, table, 4)

    def line(case, r, verdict):
        kinds = ["same" if a.complete and a.body == reference else
                 "overload" if a.complete and a.body == fu.OVERLOAD else "OTHER" for a in r.answers]
        summary = ",".join("%d %s" % (kinds.count(k), k) for k in ("same", "overload", "OTHER") if k in kinds)
        print("%-26s %8.1f %8d %10.1f %10.1f %8d %9d %9s  %s" % (case, r.wall, r.batches, r.rest_mib,
                                                                 r.peak_mib, r.portal_calls, r.requests,
                                                                 summary, verdict), flush=True)
        return "OTHER" not in kinds

    ratio = batch.peak_mib / paged.peak_mib
    line("1 export, paged", paged, "%d bytes" % len(reference))
    ok = line("1 export, batch", batch, "peak %.2fx paged (target <= 1.5): %s; portal_calls %s"
              % (ratio, "met" if ratio <= 1.5 else "NOT MET",
                 "equal" if batch.portal_calls == batch.requests else "NOT EQUAL"))
    growth = concurrent_batch.peak_mib - concurrent_batch.rest_mib
    counted = concurrent_batch.portal_calls == concurrent_batch.requests
    ok = line("4 exports at once, batch", concurrent_batch,
              "peak %.1f MiB over rest (target <= %d): %s; portal_calls %s"
              % (growth, LIMIT_MB + 64, "met" if growth <= LIMIT_MB + 64 else "NOT MET",
                 "equal" if counted else "NOT EQUAL")) and ok
    if not ok:
        print("an answer was neither the paged body nor the overload envelope")


if __name__ == "__main__":
    main()
