#!/usr/bin/env python3
"""The download formats against the formats they are measured by, side by side in one run.

One BI export of crm_deal over --windows windows of --rows rows (the connector reply of bi_throughput.py,
served from memory over TLS) is made in each format, alternating between the formats round after round so
that a noisy machine weighs on all alike, each on a fresh service process:

  CPU        the service's user + system time for the export (/proc/PID/stat);
  peak RSS   the fresh service's VmHWM after the export;
  first      seconds from the request to the first byte of the answer (curl's time_starttransfer);
  total      seconds to the last byte.

It prints each figure's median over --rounds and the ratios the targets name: xlsx against csv (CPU <= 3x,
peak RSS <= csv's + 4 MiB, first bytes as early as csv's) and ndjson against json (CPU <= 1.2x).

Usage: python3 bench/downloads.py [--bin build/btxgate] [--windows 10] [--rows 18000] [--rounds 5]
                                  [--server mock|fast]
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bi_throughput as bt  # noqa: E402  (its reply, portals and paths)
import faults_util as fu  # noqa: E402
import service  # noqa: E402

FORMATS = ["json", "ndjson", "csv", "xlsx"]
MIB = 1024 * 1024


def one_export(portal, fmt):
    """(CPU s, peak RSS bytes, first byte s, total s, body bytes) of one export on a fresh service."""
    with service.Service() as svc:
        query = {} if fmt == "json" else {"format": fmt}
        url = "http://127.0.0.1:%d%s" % (svc.port, service.query_target(
            address=portal.host, key=bt.KEY, webhook=portal.webhook, table="crm_deal", **query))
        before = fu.cpu_seconds(svc.proc.pid)
        out = subprocess.run(["curl", "-s", "--http1.1", "-o", "/dev/null", "-w",
                              "%{size_download} %{time_starttransfer} %{time_total}", url],
                             check=True, capture_output=True, text=True).stdout.split()
        cpu = fu.cpu_seconds(svc.proc.pid) - before
        peak = fu.peak_rss_kib(svc.proc.pid) * 1024
    return cpu, peak, float(out[1]), float(out[2]), int(out[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=service.BIN)
    parser.add_argument("--windows", type=int, default=10)
    parser.add_argument("--rows", type=int, default=18000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--server", choices=["mock", "fast"], default="mock")
    args = parser.parse_args()
    service.BIN = os.path.abspath(args.bin)
    window_body = bt.generate_reply(args.rows)
    probe = ('{"result":[{"ID":"%d"}]}' % (args.rows * args.windows)).encode()
    portal = bt.start_portal(args.server, probe, window_body)
    print("one window reply: %d rows, %.1f MB; %d windows per export; %d rounds; portal: %s"
          % (args.rows, len(window_body) / 1e6, args.windows, args.rounds, args.server))
    figures = {fmt: [] for fmt in FORMATS}
    try:
        for round_number in range(args.rounds):
            order = FORMATS[round_number % len(FORMATS):] + FORMATS[:round_number % len(FORMATS)]
            for fmt in order:
                figures[fmt].append(one_export(portal, fmt))
    finally:
        portal.stop()

    def median(fmt, index):
        return statistics.median(f[index] for f in figures[fmt])

    print()
    print("%-7s %10s %8s %12s %9s %9s" % ("format", "body MB", "CPU s", "peak RSS MiB", "first s", "total s"))
    for fmt in FORMATS:
        print("%-7s %10.1f %8.3f %12.1f %9.3f %9.3f" % (
            fmt, median(fmt, 4) / 1e6, median(fmt, 0), median(fmt, 1) / MIB, median(fmt, 2), median(fmt, 3)))
    print()
    # Ratios of each round's pair (measured next to each other), then their median.
    def paired(a, b, index, how):
        return statistics.median(how(x[index], y[index]) for x, y in zip(figures[a], figures[b]))

    cpu_xlsx = paired("xlsx", "csv", 0, lambda x, y: x / y)
    rss_over = paired("xlsx", "csv", 1, lambda x, y: (x - y) / MIB)
    first_xlsx = paired("xlsx", "csv", 2, lambda x, y: x - y)
    cpu_ndjson = paired("ndjson", "json", 0, lambda x, y: x / y)
    print("xlsx / csv CPU:        %.2f x   (target <= 3)" % cpu_xlsx)
    print("xlsx - csv peak RSS:   %+.1f MiB (target <= +4)" % rss_over)
    print("xlsx - csv first byte: %+.3f s  (target: as early as csv's)" % first_xlsx)
    print("ndjson / json CPU:     %.2f x   (target <= 1.2)" % cpu_ndjson)
    print("(medians over the rounds of each round's pair; MB = 10^6 bytes)")


if __name__ == "__main__":
    main()
