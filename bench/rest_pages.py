#!/usr/bin/env python3
"""Paged REST export cost per page and peak memory, end to end, against the mock portal on 127.0.0.1.

One service process (pauses 0) exports api_user twice in the same run: a short export of SHORT pages, then a
long one of LONG pages (50 records a page, mixed cells, Cyrillic included). For each it prints the wall
time, the service's CPU time per page (user + system, from /proc/PID/stat) and its peak RSS so far (VmHWM
from /proc/PID/status). Memory must not grow with the number of pages: the peak after the long export
should stay next to the peak after the short one. /proc/PID/stat counts CPU time in clock ticks (10 ms), so
the short export's figure is coarse; the long one's is the one to read.

The wall time is the mock's more than the service's: the mock, a Python server, answers each list call in
tens of milliseconds; the service's own CPU time per page is the figure that matters.

Usage: python3 bench/rest_pages.py [--bin build-x/btxgate] [--pages 2000] [--short 20]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. Run by hand; it is not a test.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
import service  # noqa: E402

PAGE = 50
FIELDS = {"ID": {}, "NAME": {}, "LAST_NAME": {}, "EMAIL": {}, "ACTIVE": {}, "UF_DEPARTMENT": {},
          "WORK_POSITION": {}, "PERSONAL_BIRTHDAY": {}, "UF_RATING": {}, "XML_ID": {}}
NAMES = ["Иван", "Мария", "Алексей", "Ольга", "Дмитрий", "Анна", "John", "Zoë"]


def record(i):
    return {"ID": str(i), "NAME": NAMES[i % len(NAMES)], "LAST_NAME": "Петров-%d" % i,
            "EMAIL": "user%d@example.com" % i, "ACTIVE": i % 7 != 0, "UF_DEPARTMENT": [1, i % 13],
            "WORK_POSITION": "инженер <отдел \"%d\">" % (i % 5),
            "PERSONAL_BIRTHDAY": "1990-01-%02d" % (i % 28 + 1),
            "UF_RATING": i * 0.25, "XML_ID": None, "NOT_A_COLUMN": "dropped"}


def list_route(pages):
    """Answers user.get by its lower bound: full pages until the last, which holds 10 records."""
    last_first = (pages - 1) * PAGE + 1

    def answer(request):
        low = int(request.target.split("filter[>ID]=", 1)[1].split("&", 1)[0])
        first = low + 1
        count = 10 if first >= last_first else PAGE
        body = json.dumps({"result": [record(first + k) for k in range(count)], "total": pages * PAGE},
                          ensure_ascii=False, separators=(",", ":"))
        return Reply(body)
    return answer


def run_export(portal, svc, pages):
    portal.clear()
    portal.route("user.fields", Reply({"result": FIELDS}))
    portal.route_fn("user.get", list_route(pages))
    cpu_before = fu.cpu_seconds(svc.proc.pid)
    started = time.monotonic()
    r = svc.get(address=portal.host, key="benchkey", webhook=portal.webhook, table="api_user")
    wall = time.monotonic() - started
    cpu = fu.cpu_seconds(svc.proc.pid) - cpu_before
    calls = len(portal.requests_for("user.get"))
    rows = len(json.loads(r.body)) - 1
    if calls != pages or rows != (pages - 1) * PAGE + 10 or not r.complete:
        raise SystemExit("unexpected export: %d calls, %d rows, complete=%s" % (calls, rows, r.complete))
    return wall, cpu, len(r.body), fu.peak_rss_kib(svc.proc.pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--pages", type=int, default=2000)
    parser.add_argument("--short", type=int, default=20)
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)

    with MockPortal() as portal, service.Service() as svc:
        print("service %s, pid %d, %d records a page" % (service.BIN, svc.proc.pid, PAGE))
        print("%-8s %9s %10s %8s %14s %14s" % ("pages", "wall s", "body MB", "CPU s", "CPU ms/page",
                                               "VmHWM KiB"))
        for pages in (args.short, args.pages):
            wall, cpu, size, hwm = run_export(portal, svc, pages)
            print("%-8d %9.2f %10.2f %8.2f %14.3f %14d" % (pages, wall, size / 1e6, cpu, cpu * 1000 / pages,
                                                           hwm))


if __name__ == "__main__":
    main()
