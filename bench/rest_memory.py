#!/usr/bin/env python3
"""Peak memory of one large REST list reply, end to end, against the mock portal on 127.0.0.1.

For each case a fresh service process (pauses 0) exports api_user once, the portal answering user.get with
one page (fewer than 50 records, so one call). The service's peak RSS (VmHWM from /proc/PID/status) is read
at rest, before the export, and after it; the growth is what reading the reply cost. The cases:

  numbers  ~10 MB of small numbers: 10 records whose UF_DEPARTMENT holds a long array of one-digit numbers
           (the worst case for the parser's index of the reply: 4 bytes for every byte of the reply)
  ids      ~10 MB of three-digit numbers, the same way
  one      ~10 MB of one-digit numbers in one record
  records  a typical page: 49 records of ten mixed cells, Cyrillic included (about 20 KB)
  texts    ~10 MB of typical records with long texts: 49 records whose WORK_POSITION is ~200 KB of text

Usage: python3 bench/rest_memory.py [--bin build-x/btxgate] [--size-mb 10]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. Run by hand; it is not a test.
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
import paged_table  # noqa: E402
import service  # noqa: E402

# paged_table's api_user columns and records, with a birthday as well.
FIELDS = dict(paged_table.FIELDS, PERSONAL_BIRTHDAY={})


def record(i, department=None, position=None):
    overrides = {"PERSONAL_BIRTHDAY": "1990-01-%02d" % (i % 28 + 1)}
    if department is not None:
        overrides["UF_DEPARTMENT"] = department
    if position is not None:
        overrides["WORK_POSITION"] = position
    return dict(paged_table.record(i), **overrides)


def page_body(case, size):
    if case == "numbers":
        per_record = size // 10 // 2  # "7," per number
        records = [record(i + 1, department=[(i + k) % 10 for k in range(per_record)]) for i in range(10)]
    elif case == "one":
        records = [record(1, department=[k % 10 for k in range(size // 2)])]
    elif case == "ids":
        per_record = size // 10 // 4  # "123,"
        records = [record(i + 1, department=[100 + (i + k) % 900 for k in range(per_record)])
                   for i in range(10)]
    elif case == "records":
        records = [record(i + 1) for i in range(49)]
    else:
        text = ("Инженер отдела продаж, <b>\"Север\"</b> & склад №5. " * (size // 49 // 80 + 1))
        records = [record(i + 1, position=text) for i in range(49)]
    return json.dumps({"result": records, "total": len(records)}, ensure_ascii=False,
                      separators=(",", ":")).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    parser.add_argument("--size-mb", type=float, default=10)
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)
    size = int(args.size_mb * 1e6)

    print("service %s" % service.BIN)
    print("%-8s %10s %10s %12s %12s %12s %8s" % ("case", "reply MB", "body MB", "rest KiB", "peak KiB",
                                                  "growth KiB", "x reply"))
    with MockPortal() as portal:
        for case in ("numbers", "ids", "one", "records", "texts"):
            body = page_body(case, size)
            portal.clear()
            portal.route("user.fields", Reply({"result": FIELDS}))
            portal.route("user.get", Reply(body))
            with service.Service() as svc:
                rest = fu.peak_rss_kib(svc.proc.pid)
                r = svc.get(address=portal.host, key="benchkey", webhook=portal.webhook, table="api_user")
                if not r.complete or len(json.loads(r.body)) < 2:
                    raise SystemExit("unexpected export of %s: %r" % (case, r.body[:200]))
                peak = fu.peak_rss_kib(svc.proc.pid)
            growth = peak - rest
            print("%-8s %10.2f %10.2f %12d %12d %12d %8.1f" % (case, len(body) / 1e6, len(r.body) / 1e6, rest,
                                                              peak, growth, growth * 1024 / len(body)))


if __name__ == "__main__":
    main()
