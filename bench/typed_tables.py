#!/usr/bin/env python3
"""What typed cells cost, end to end: the same exports with types=1 and without, side by side in one run.

  REST  api_crm_quote, --records records in pages of 50 (crm shapes: numbers, flags and dates as texts),
        from the tests' mock portal on 127.0.0.1, pauses 0: the service's CPU time per export (user +
        system, /proc/PID/stat, over 10 exports in a row), least and median of --rounds, typed over untyped.
  BI    crm_deal, --windows windows of --rows rows (bi_throughput.py's mixed reply, its columns described
        as the connector describes them), from a TLS portal on 127.0.0.1: the CPU time per export as above,
        and the peak RSS (VmHWM) of a fresh service after one cold and one warm export, typed over untyped.

Both in the answer format --format (JSON by default; CSV and TSV write the wall-clock dates and take the
record encoder's typed path). The two kinds alternate round by round on one machine, so load weighs on both alike; each figure is printed
beside its untyped one with the ratio. Targets: CPU typed / untyped <= 1.3 for both, peak RSS <= 1.1 (BI).

Usage: python3 bench/typed_tables.py [--bin build/btxgate] [--records 20000] [--windows 10] [--rows 18000]
                                     [--rounds 5] [--format json|csv|tsv]
"""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, HERE)

import bi_throughput  # noqa: E402
import faults_util as fu  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
import service  # noqa: E402

QUOTE_FIELDS = {"result": {
    "ID": {"type": "integer", "isMultiple": False, "title": "ID"},
    "TITLE": {"type": "string", "isMultiple": False, "title": "Name"},
    "OPPORTUNITY": {"type": "double", "isMultiple": False, "title": "Amount"},
    "TAX_VALUE": {"type": "double", "isMultiple": False, "title": "Tax"},
    "CLOSED": {"type": "char", "isMultiple": False, "title": "Closed"},
    "OPENED": {"type": "char", "isMultiple": False, "title": "Opened"},
    "BEGINDATE": {"type": "date", "isMultiple": False, "title": "Begins"},
    "CLOSEDATE": {"type": "date", "isMultiple": False, "title": "Closes"},
    "DATE_CREATE": {"type": "datetime", "isMultiple": False, "title": "Created"},
    "DATE_MODIFY": {"type": "datetime", "isMultiple": False, "title": "Modified"},
    "ASSIGNED_BY_ID": {"type": "user", "isMultiple": False, "title": "Responsible"},
    "COMPANY_ID": {"type": "crm_company", "isMultiple": False, "title": "Company"},
    "STATUS_ID": {"type": "crm_status", "statusType": "QUOTE_STATUS", "isMultiple": False, "title": "Status"},
    "CURRENCY_ID": {"type": "crm_currency", "isMultiple": False, "title": "Currency"},
    "COMMENTS": {"type": "string", "isMultiple": False, "title": "Comment"},
}}

# The connector's description of bi_throughput's reply columns.
BI_TYPES = {"ID": "NUMBER", "OPPORTUNITY": "NUMBER", "PROBABILITY": "NUMBER", "IS_CLOSED": "BOOLEAN",
            "DATE_CREATE": "YEAR_MONTH_DAY_SECOND", "DATE_MODIFY": "YEAR_MONTH_DAY", "TAX_VALUE": "NUMBER",
            "LEAD_ID": "NUMBER", "UF_CRM_RATING": "NUMBER", "UF_CRM_FLAGS": "BOOLEAN"}


# REST exports measured together: one takes about 50 ms of the service's CPU, five ticks of its clock.
REST_REPEATS = 10


def quote_record(i):
    return {"ID": str(i), "TITLE": "Предложение №%d «Ромашка»" % i, "OPPORTUNITY": "%d.%02d" % (i * 7, i % 100),
            "TAX_VALUE": "" if i % 3 else "18.00", "CLOSED": "Y" if i % 2 else "N", "OPENED": "N",
            "BEGINDATE": "2024-%02d-%02dT00:00:00+03:00" % (i % 12 + 1, i % 28 + 1), "CLOSEDATE": "",
            "DATE_CREATE": "2023-%02d-%02dT10:%02d:00+03:00" % (i % 12 + 1, i % 28 + 1, i % 60),
            "DATE_MODIFY": "0000-00-00 00:00:00" if i % 5 == 0 else "2024-01-02T03:04:05+03:00",
            "ASSIGNED_BY_ID": str(i % 40 + 1), "COMPANY_ID": "" if i % 4 else str(i % 300),
            "STATUS_ID": "DRAFT", "CURRENCY_ID": "RUB", "COMMENTS": "Комментарий & <b>примечание</b> %d" % i}


def quote_pages(records):
    """Every page of a paged export of `records` records, by its lower bound."""
    pages = {}
    for first in range(1, records + 2, 50):
        page = [quote_record(i) for i in range(first, min(first + 50, records + 1))]
        pages[str(first - 1)] = json.dumps({"result": page}, ensure_ascii=False).encode()
    return pages


def bi_description(header):
    return json.dumps([{"ID": code, "NAME": code, "TYPE": BI_TYPES.get(code, "STRING")} for code in header])


def curl_export(svc, portal, table, **query):
    url = "http://127.0.0.1:%d%s" % (svc.port, service.query_target(
        address=portal.host, key=bi_throughput.KEY, webhook=portal.webhook, table=table, **query))
    return bi_throughput.curl_totals([[url]])


def cpu_of_export(svc, portal, table, repeats=1, **query):
    """CPU seconds per export of the service over `repeats` exports in a row (the process's clock counts in
    ticks of 10 ms: a short export is measured over several), and the body size."""
    before = fu.cpu_seconds(svc.proc.pid)
    for _ in range(repeats):
        size, _ = curl_export(svc, portal, table, **query)
    return (fu.cpu_seconds(svc.proc.pid) - before) / repeats, size


def line(name, untyped, typed, unit, scale=1.0):
    print("  %-34s %10.3f %10.3f %s   typed / untyped %.3f" % (name, untyped * scale, typed * scale, unit,
                                                               typed / untyped))


def run(bin_path, records, windows, rows, rounds, answer_format):
    service.BIN = bin_path
    chosen = {"format": answer_format} if answer_format != "json" else {}
    kinds = (("untyped", dict(chosen)), ("typed", dict(chosen, types="1")))

    print("answers: %s" % answer_format)
    print("REST: api_crm_quote, %d records in pages of 50" % records)
    rest_portal = MockPortal()
    pages = quote_pages(records)
    rest_portal.route("crm.quote.fields", Reply(QUOTE_FIELDS))
    marker = "filter[>ID]="
    rest_portal.route_fn("crm.quote.list", lambda r: Reply(pages[r.target.split(marker, 1)[1].split("&")[0]]))
    rest_cpu = {name: [] for name, _ in kinds}
    rest_size = {}
    try:
        with service.Service() as svc:
            for name, query in kinds:  # a warm-up of each
                cpu_of_export(svc, rest_portal, "api_crm_quote", **query)
            for _ in range(rounds):
                for name, query in kinds:
                    cpu, size = cpu_of_export(svc, rest_portal, "api_crm_quote", REST_REPEATS, **query)
                    rest_cpu[name].append(cpu)
                    rest_size[name] = size
    finally:
        rest_portal.stop()
    print("  %-34s %10s %10s" % ("", "untyped", "typed"))
    print("  %-34s %10.1f %10.1f MB" % ("body", rest_size["untyped"] / 1e6, rest_size["typed"] / 1e6))
    line("CPU per export, least", min(rest_cpu["untyped"]), min(rest_cpu["typed"]), "s")
    line("CPU per export, median", statistics.median(rest_cpu["untyped"]),
         statistics.median(rest_cpu["typed"]), "s")

    print()
    window_body = bi_throughput.generate_reply(rows)
    header = json.loads(window_body[:window_body.index(b"]") + 1] + b"]")[0]
    print("BI: crm_deal, %d windows of %d rows (%.1f MB each)" % (windows, rows, len(window_body) / 1e6))
    probe = ('{"result":[{"ID":"%d"}]}' % (18000 * windows)).encode()
    bi_portal = MockPortal(tls=True)
    bi_portal.route("/rest/", Reply(probe))
    bi_portal.route(bi_throughput.CONNECTOR_PATH, Reply(window_body), method="POST")
    bi_portal.route("gds.php?desc", Reply(bi_description(header)), method="POST")
    bi_cpu = {name: [] for name, _ in kinds}
    bi_peak = {name: [] for name, _ in kinds}
    bi_size = {}
    try:
        for round_index in range(rounds):
            for name, query in kinds:
                # A fresh service for each, so that its peak RSS is this export's alone: a cold export,
                # then a warm one whose CPU time counts.
                with service.Service() as svc:
                    cpu_of_export(svc, bi_portal, "crm_deal", **query)
                    cpu, size = cpu_of_export(svc, bi_portal, "crm_deal", **query)
                    bi_peak[name].append(fu.peak_rss_kib(svc.proc.pid) * 1024)
                bi_cpu[name].append(cpu)
                bi_size[name] = size
            print("  round %d of %d done" % (round_index + 1, rounds))
    finally:
        bi_portal.stop()
    print("  %-34s %10s %10s" % ("", "untyped", "typed"))
    print("  %-34s %10.1f %10.1f MB" % ("body", bi_size["untyped"] / 1e6, bi_size["typed"] / 1e6))
    line("CPU per export, least", min(bi_cpu["untyped"]), min(bi_cpu["typed"]), "s")
    line("CPU per export, median", statistics.median(bi_cpu["untyped"]), statistics.median(bi_cpu["typed"]),
         "s")
    line("peak RSS, least", min(bi_peak["untyped"]), min(bi_peak["typed"]), "MB", 1e-6)
    line("peak RSS, median", statistics.median(bi_peak["untyped"]), statistics.median(bi_peak["typed"]),
         "MB", 1e-6)
    print()
    print("targets: CPU typed / untyped <= 1.3 (REST and BI); peak RSS typed / untyped <= 1.1 (BI)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("BTXGATE_BIN", os.path.join(REPO, "build", "btxgate")))
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--windows", type=int, default=10)
    parser.add_argument("--rows", type=int, default=18000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--format", choices=("json", "csv", "tsv"), default="json")
    args = parser.parse_args()
    run(args.bin, args.records, args.windows, args.rows, args.rounds, args.format)


if __name__ == "__main__":
    main()
