#!/usr/bin/env python3
"""What the OData feed costs beside the array-of-arrays API it reads through, side by side in one run.

  entity set  api_crm_quote, --records records in pages of 50 (typed_tables.py's quote records), from the
              tests' mock portal on 127.0.0.1, pauses 0: the service's CPU time (user + system,
              /proc/PID/stat) of `GET /odata/HOST/api_crm_quote` (no paging) against the same export with
              types=1, least and median of --rounds, alternating; target feed / export <= 1.3.
  $metadata   the tests' whole-catalogue portal (catalogue_portal.py: every catalogue table described)
              with --smart-processes smart processes and --lists lists (the family instances): the
              portal calls of a cold `$metadata` (target <= 60), then of a warm one (target 0) and its
              wall time (target within 50 ms).
  $filter     `DATE_CREATE ge A and DATE_CREATE lt B` against `created_from=A&created_to=B`: the list calls
              each makes, which must be the same.

Usage: python3 bench/odata_feed.py [--bin build/btxgate] [--records 20000] [--rounds 5]
                                   [--smart-processes 5] [--lists 5] [--only entity-set|metadata|filter]
"""

import argparse
import base64
import statistics
import sys
import time
import urllib.parse
import urllib.request

import typed_tables  # noqa: E402  (puts tests/e2e on the path)
import bi_throughput  # noqa: E402
import catalogue_portal  # noqa: E402
import faults_util as fu  # noqa: E402
import mock_portal as mp  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
import service  # noqa: E402

KEY = bi_throughput.KEY
REPEATS = typed_tables.REST_REPEATS


def authorization(portal):
    user = portal.webhook  # the whole webhook as the user name
    return "Basic " + base64.b64encode(("%s:%s" % (user, KEY)).encode()).decode()


def feed_get(svc, portal, resource, query=""):
    url = "http://127.0.0.1:%d/odata/%s/%s" % (svc.port, portal.host, resource) + ("?" + query if query else "")
    request = urllib.request.Request(url, headers={"Authorization": authorization(portal)})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return answer.read()


def cpu_of(svc, fetch, repeats):
    before = fu.cpu_seconds(svc.proc.pid)
    size = 0
    for _ in range(repeats):
        size = fetch()
    return (fu.cpu_seconds(svc.proc.pid) - before) / repeats, size


def entity_set_against_export(records, rounds):
    portal = MockPortal()
    pages = typed_tables.quote_pages(records)
    portal.route("crm.quote.fields", Reply(typed_tables.QUOTE_FIELDS))
    marker = "filter[>ID]="
    portal.route_fn("crm.quote.list", lambda r: Reply(pages[r.target.split(marker, 1)[1].split("&")[0]]))
    cpu = {"export": [], "feed": []}
    size = {}
    try:
        with service.Service(env={"BTXGATE_ODATA_PAGE_ROWS": "0"}) as svc:
            feed_url = "http://127.0.0.1:%d/odata/%s/api_crm_quote" % (svc.port, portal.host)

            def export():
                return typed_tables.curl_export(svc, portal, "api_crm_quote", types="1")[0]

            def feed():
                return bi_throughput.curl_totals([[feed_url, "-H", "Authorization: " + authorization(portal)]])[0]
            fetchers = (("export", export), ("feed", feed))
            for _, fetch in fetchers:  # a warm-up of each
                fetch()
            for _ in range(rounds):
                for name, fetch in fetchers:
                    seconds, size[name] = cpu_of(svc, fetch, REPEATS)
                    cpu[name].append(seconds)
    finally:
        portal.stop()
    print("entity set: api_crm_quote, %d records in pages of 50" % records)
    print("  %-30s %12s %12s" % ("", "types=1", "feed"))
    print("  %-30s %12.1f %12.1f MB" % ("body", size["export"] / 1e6, size["feed"] / 1e6))
    for label, pick in (("CPU per answer, least", min), ("CPU per answer, median", statistics.median)):
        export, feed = pick(cpu["export"]), pick(cpu["feed"])
        print("  %-30s %12.3f %12.3f s   feed / export %.3f (target <= 1.3)" % (label, export, feed,
                                                                                  feed / export))


def metadata_calls(smart_processes, lists):
    portal = MockPortal(tls=True)
    tables = catalogue_portal.route_catalogue(portal, smart_processes, lists)
    try:
        with service.Service() as svc:
            portal.requests.clear()
            metadata = feed_get(svc, portal, "$metadata")
            cold = len(portal.requests)
            portal.requests.clear()
            started = time.monotonic()
            feed_get(svc, portal, "$metadata")
            warm_seconds = time.monotonic() - started
            warm = len(portal.requests)
    finally:
        portal.stop()
    missing = [t for t in tables if ('<EntitySet Name="%s"' % t).encode() not in metadata]
    print("$metadata: %d entity sets of the %d tables the portal describes (%d smart processes and %d lists"
          " among the families)" % (metadata.count(b"<EntitySet "), len(tables), smart_processes, lists))
    if missing:
        print("  MISSING: " + ", ".join(missing))
    print("  cold: %d portal calls (target <= 60)" % cold)
    print("  warm: %d portal calls (target 0), %.1f ms (target within 50 ms)" % (warm, warm_seconds * 1000))


def filter_against_created_range():
    portal = MockPortal(tls=True)
    mp.route_recorded(portal)
    portal.route("crm.quote.fields", Reply(mp.DEAL_FIELDS))
    portal.route("crm.quote.list", Reply({"result": [], "total": 0}))
    start, end = "2024-01-01T00:00:00Z", "2024-02-01T00:00:00Z"
    try:
        with service.Service() as svc:
            portal.requests.clear()
            feed_get(svc, portal, "api_crm_quote", "$filter=" + urllib.parse.quote(
                "DATE_CREATE ge %s and DATE_CREATE lt %s" % (start, end)))
            by_filter = [r.target for r in portal.requests if "crm.quote.list" in r.target]
            portal.requests.clear()
            typed_tables.curl_export(svc, portal, "api_crm_quote", types="1", created_from=start,
                                     created_to=end)
            by_range = [r.target for r in portal.requests if "crm.quote.list" in r.target]
    finally:
        portal.stop()

    def bounds(target):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        return sorted((k, v) for k, v in query.items() if k.startswith("filter") or k in ("start", "order[ID]"))
    same = [bounds(t) for t in by_filter] == [bounds(t) for t in by_range]
    print("$filter on the creation date: %d list calls, created_from/created_to: %d; the same filters: %s"
          % (len(by_filter), len(by_range), "yes" if same else "NO"))
    for target in by_filter[:1] + by_range[:1]:
        print("  " + urllib.parse.unquote(target.split("?", 1)[1] if "?" in target else target)[:150])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=service.BIN)
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--smart-processes", type=int, default=5)
    parser.add_argument("--lists", type=int, default=5)
    parser.add_argument("--only", choices=("entity-set", "metadata", "filter"))
    args = parser.parse_args()
    service.BIN = args.bin
    cases = (("entity-set", lambda: entity_set_against_export(args.records, args.rounds)),
             ("metadata", lambda: metadata_calls(args.smart_processes, args.lists)),
             ("filter", filter_against_created_range))
    for number, (name, run) in enumerate(c for c in cases if args.only in (None, c[0])):
        if number:
            print()
        run()


if __name__ == "__main__":
    sys.exit(main())
