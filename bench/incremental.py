#!/usr/bin/env python3
"""Incremental refresh: portal calls with and without the keys, end to end, against the mock portal.

Two cases, each exported twice by the same service in one run, first whole (as a refresh without the keys
asks) and then with the keys:

- BI: the table crm_deal of 200,000 deals, the top 2,000 created in June 2024 (created_from=2024-06-01,
  created_to=2024-07-01). Whole: the identifier probe and 12 windows of 18,000 identifiers. With the range:
  the two creation probes (highest and lowest identifier created in it) and the windows over that span.
  Target: at most the probes plus one window.
- REST: the table api_user of 20,000 users, 500 of them (every 40th) changed in January 2024
  (modified_from=2024-01-01T00:00:00+03:00, modified_to=2024-02-01T00:00:00+03:00). Whole: the fields call
  and 401 list calls of 50 records. With the range: the fields call and the list calls of the changed
  records only. Target: at most 11 list calls besides the fields call.

For each it prints the portal calls, the rows and bytes of the answer and the wall time of both exports, and
their ratios. The service's pauses are set to 0 so that the run is short; at the default REST page pause of
500 ms each list call adds half a second, which the line "at default pacing" shows. The wall times are mostly
the Python mock's (it builds every window's rows).

Usage: python3 bench/incremental.py [--bin build/btxgate]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. Run by hand; it is not a test.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from dated_tables import CONNECTOR_PATH, REST_PATH, DatedBiTable, DatedRestTable  # noqa: E402
from mock_portal import MockPortal  # noqa: E402
import service  # noqa: E402

BI_TOP = 200_000
BI_CREATED = 2_000
REST_RECORDS = 20_000
REST_CHANGED_EVERY = 40  # 500 of 20,000
DEFAULT_PAGE_PAUSE_S = 0.5


def deal_created_day(i):
    return "2024-06-15" if i > BI_TOP - BI_CREATED else "2023-%02d-01" % (1 + i % 12)


def user_changed(i):
    if i % REST_CHANGED_EVERY == 0:
        return "2024-01-%02dT12:00:00+03:00" % (1 + i % 28)
    return "2023-%02d-10T12:00:00+03:00" % (1 + i % 12)


def export(svc, portal, table, keys):
    """(portal calls by kind, data rows, body bytes, wall seconds) of one export."""
    portal.requests.clear()
    started = time.monotonic()
    r = svc.get(address=portal.host, key="benchkey", webhook=portal.webhook, table=table, **keys)
    wall = time.monotonic() - started
    if r.status != 200 or not r.complete:
        raise SystemExit("export of %s failed: %r" % (table, r))
    rows = len(r.json()) - 1
    calls = {"probe": 0, "window": 0, "fields": 0, "list": 0}
    for request in portal.requests:
        if request.target.startswith(CONNECTOR_PATH):
            calls["window"] += 1
        elif request.target.startswith(REST_PATH + "user.fields"):
            calls["fields"] += 1
        elif request.target.startswith(REST_PATH + "user.get"):
            calls["list"] += 1
        else:
            calls["probe"] += 1
    return calls, rows, len(r.body), wall


def report(name, whole, ranged, counted):
    print("\n" + name)
    print("  %-12s %8s %8s %9s %12s %9s" % ("export", "calls", counted, "rows", "bytes", "wall s"))
    for label, (calls, rows, size, wall) in (("whole", whole), ("with keys", ranged)):
        print("  %-12s %8d %8d %9d %12d %9.2f"
              % (label, sum(calls.values()), calls[counted], rows, size, wall))
    print("  ratio with keys / whole: calls %.4f, bytes %.4f, wall %.3f" % (
        sum(ranged[0].values()) / sum(whole[0].values()), ranged[2] / whole[2], ranged[3] / whole[3]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)
    args = parser.parse_args()
    if args.bin:
        service.BIN = os.path.abspath(args.bin)

    env = {"BTXGATE_PORTAL_NETWORKS": "127.0.0.0/8,::1/128"}
    with MockPortal(tls=True) as portal, service.Service(env=env) as svc:
        print("service %s, pid %d" % (service.BIN, svc.proc.pid))

        DatedBiTable(BI_TOP, deal_created_day).install(portal)
        bi_keys = dict(created_from="2024-06-01", created_to="2024-07-01")
        bi_whole = export(svc, portal, "crm_deal", {})
        bi_ranged = export(svc, portal, "crm_deal", bi_keys)
        report("BI crm_deal: %d identifiers, %d created in the range at the top" % (BI_TOP, BI_CREATED),
               bi_whole, bi_ranged, "window")
        probes, windows = bi_ranged[0]["probe"], bi_ranged[0]["window"]
        ok = windows <= 1 and bi_ranged[1] == BI_CREATED
        print("  target: calls <= probes + one window: %d probes + %d window(s) = %d calls (whole: %d) -> %s"
              % (probes, windows, probes + windows, sum(bi_whole[0].values()), "met" if ok else "NOT MET"))

        portal.clear()
        DatedRestTable(range(1, REST_RECORDS + 1), {"TIMESTAMP_X": user_changed}).install(portal)
        rest_keys = dict(modified_from="2024-01-01T00:00:00+03:00", modified_to="2024-02-01T00:00:00+03:00")
        rest_whole = export(svc, portal, "api_user", {})
        rest_ranged = export(svc, portal, "api_user", rest_keys)
        changed = REST_RECORDS // REST_CHANGED_EVERY
        report("REST api_user: %d records, %d changed in the range" % (REST_RECORDS, changed),
               rest_whole, rest_ranged, "list")
        lists = rest_ranged[0]["list"]
        ok = lists <= 11 and rest_ranged[1] == changed
        print("  target: list calls <= 11 + the fields call: %d list + %d fields (whole: %d list) -> %s" % (
            lists, rest_ranged[0]["fields"], rest_whole[0]["list"], "met" if ok else "NOT MET"))
        print("  at default pacing (%.1f s after each list call): whole %.1f s, with keys %.1f s" % (
            DEFAULT_PAGE_PAUSE_S, rest_whole[0]["list"] * DEFAULT_PAGE_PAUSE_S, lists * DEFAULT_PAGE_PAUSE_S))


if __name__ == "__main__":
    main()
