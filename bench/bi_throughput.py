#!/usr/bin/env python3
"""BI export throughput and memory, end to end, against a TLS portal on 127.0.0.1.

One connector reply of WINDOW_ROWS rows (mixed cells, Cyrillic included) is generated once and served from
memory for every window. The bench runs, side by side in one run:

  service      curl reads crm_deal from btxgate, which probes the top and fetches every window from the
               portal over TLS, re-encodes each element and streams it on (MB/s of response body);
  pass-through curl fetches the same reply bytes the same number of times straight from the same portal,
               over the same TLS and HTTP/1.1 (the best any relay of these bytes could do);
  ratio        service / pass-through;
  peak RSS     VmHWM of a fresh service process after an export of 2 windows and one of N windows, beside
               the size of one window reply.

With --base-bin it prints instead the four figures of the streaming BI windows for two binaries side by side
(today's and the changed one), each measured in the same run, alternating between the binaries and the
direct fetch so that a noisy machine weighs on both alike:

  ratio        service MB/s / pass-through MB/s, warm 10-window exports (best and median of --rounds, each
               beside the direct fetch made just before it);
  peak / win   VmHWM of a fresh service after its 10-window exports, over the size of one window reply; and
               over / win, the same less the VmHWM of the same export of one-row windows (what any export
               takes: the process, its threads, TLS), which is what the windows' size costs;
  20 x 2       VmHWM of a fresh service after 20 concurrent 2-window exports, beside 20 x 1.3 windows + 64 MB;
  CPU          the service's CPU time per 10-window export (least and median of --rounds) and per MB.

With --formats it compares the answer formats instead, on one export of --windows windows each: identity
JSON, gzip at levels 1 and 6 (Accept-Encoding: gzip), and CSV. For each it prints the bytes on the wire, the
uncompressed body, the service's CPU time (user + system, /proc/PID/stat) per uncompressed MB, and the output
MB/s, each beside the identity JSON export.

With --prefetch it compares windows fetched ahead (BTXGATE_BI_PREFETCH) with windows one after another,
each measured in the same run on the same binary:

  slow portal  the test mock building each window for --think seconds before its first byte and sending
               each reply at --rate MB/s: the export's wall time beside one think time plus the bytes at that
               rate, and the peak RSS of a fresh service over the size of one window reply;
  fast portal  no think time and no cap (--server): wall time and CPU per export (median of --rounds, the
               two settings alternating), each over the same figure one window after another.

Usage: python3 bench/bi_throughput.py [--bin build-x/btxgate] [--windows 10] [--rows 18000] [--server mock|fast]
                                      [--formats | --base-bin OLD/btxgate [--rounds 3] [--concurrent 20]
                                       | --prefetch [--think 1.5] [--rate 40] [--rounds 3]]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. "--server fast" serves from the small
threaded TLS server below instead of the test mock, to check that the mock is not what limits the numbers.
"""

import argparse
import concurrent.futures
import os
import random
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
import mock_portal  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
import service  # noqa: E402

CONNECTOR_PATH = "/bitrix/tools/biconnector/pbi.php?table=crm_deal"
KEY = "benchkey"

FIRST_NAMES = ["Иван", "Мария", "Алексей", "Ольга", "Дмитрий", "Анна", "John", "Zoë"]
WORDS = ["сделка", "поставка", "оборудование", "услуги", "монтаж", "консультация", "лицензия", "доставка",
         "invoice", "support", "Москва", "Санкт-Петербург", "Новосибирск", "склад №3", "«ООО Ромашка»"]


def generate_reply(rows, seed=7):
    """One connector reply: a header row and `rows` data rows of mixed cells, as compact JSON bytes."""
    rnd = random.Random(seed)
    header = ["ID", "TITLE", "STAGE_ID", "OPPORTUNITY", "CURRENCY_ID", "PROBABILITY", "IS_CLOSED",
              "ASSIGNED_BY_NAME", "COMMENTS", "DATE_CREATE", "DATE_MODIFY", "SOURCE_DESCRIPTION",
              "UTM_SOURCE", "ADDRESS", "TAX_VALUE", "LEAD_ID", "COMPANY_NAME", "CONTACT_NAME", "TAGS",
              "UF_CRM_NOTE", "UF_CRM_RATING", "UF_CRM_URL", "UF_CRM_FLAGS", "UF_CRM_EXTRA"]
    out = [b"[", _dumps(header)]
    for i in range(rows):
        text = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(6, 22)))
        row = [
            str(100000 + i),
            "Сделка #%d: %s" % (i, rnd.choice(WORDS)),
            rnd.choice(["NEW", "PREPARATION", "WON", "LOSE", "C3:EXECUTING"]),
            "%d.%02d" % (rnd.randint(0, 9999999), rnd.randint(0, 99)),
            "RUB",
            rnd.randint(0, 100),
            rnd.choice(["Y", "N"]),
            "%s %s" % (rnd.choice(FIRST_NAMES), rnd.choice(FIRST_NAMES)),
            text + ("\n<b>важно</b> & \"срочно\"" if i % 7 == 0 else ""),
            "2023-%02d-%02dT%02d:%02d:00+03:00" % (rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23),
                                                  rnd.randint(0, 59)),
            "2024-%02d-%02dT10:00:00+03:00" % (rnd.randint(1, 12), rnd.randint(1, 28)),
            None if i % 3 else "Источник: " + rnd.choice(WORDS),
            rnd.choice(["google", "yandex", "email", None]),
            "г. %s, ул. %s, д. %d" % (rnd.choice(WORDS), rnd.choice(WORDS), rnd.randint(1, 200)),
            rnd.random() * 1000,
            str(rnd.randint(1, 50000)) if i % 2 else None,
            "ООО «%s %s»" % (rnd.choice(WORDS).capitalize(), rnd.choice(WORDS)),
            "%s %s" % (rnd.choice(FIRST_NAMES), rnd.choice(WORDS)),
            [rnd.choice(WORDS) for _ in range(rnd.randint(0, 4))],
            " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(10, 40))),
            rnd.randint(-5, 5) * 1.5,
            "https://example.invalid/deal/%d?x=1&y=%d" % (i, rnd.randint(0, 9)),
            rnd.random() < 0.5,
            {"weight": rnd.randint(1, 9), "note": rnd.choice(WORDS), "ok": True},
        ]
        out.append(b",")
        out.append(_dumps(row))
    out.append(b"]")
    return b"".join(out)


def _dumps(value):
    import json
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class FastPortal:
    """A minimal threaded TLS HTTP/1.1 server on 127.0.0.1 with keep-alive: GET answers the probe reply,
    POST answers the window reply, both from memory."""

    def __init__(self, probe_body, window_body):
        _, cert, key = mock_portal._pki_paths()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols(["http/1.1"])
        self.probe_head = self._head(len(probe_body)) + probe_body
        self.window_head = self._head(len(window_body))
        self.window_body = window_body
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.host = "127.0.0.1:%d" % self.port
        self.webhook = "https://%s/rest/1/secrettoken/" % self.host
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _head(length):
        return ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % length).encode()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            reader = conn.makefile("rb")
            while True:
                line = reader.readline()
                if not line:
                    return
                length = 0
                while True:
                    header = reader.readline()
                    if header in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = header.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if length:
                    reader.read(length)
                if line.startswith(b"POST"):
                    conn.sendall(self.window_head)
                    conn.sendall(self.window_body)
                else:
                    conn.sendall(self.probe_head)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            raw.close()

    def stop(self):
        self.listener.close()


def window_request_body(lo, hi):
    return ('{\n\t\t\t"key":"' + KEY + '",\n\t"dimensionsFilters":[\n\t\t[\n\t\t\t{\n\t\t\t\t"fieldName":"ID'
            '",\n\t\t\t\t"values" : [' + str(lo) + "," + str(hi) + '],\n\t\t\t\t"type" : "INCLUDE",'
            '\n\t\t\t\t"operator" : "BETWEEN"\n\t\t\t}\n\t\t]\n\t]\n\t}')


CURL_OUTPUT = ["-s", "--http1.1", "-o", "/dev/null", "-w", "%{size_download} %{time_total}\n"]


def curl_totals(groups):
    """Runs one curl over the given transfers (each a list of arguments; connections are reused between
    them); returns (bytes received, seconds spent in the transfers)."""
    args = []
    for i, group in enumerate(groups):
        if i:
            args.append("--next")
        args += CURL_OUTPUT + group
    out = subprocess.run(["curl"] + args, check=True, capture_output=True, text=True).stdout
    sizes = [line.split() for line in out.splitlines() if line.strip()]
    return sum(int(s) for s, _ in sizes), sum(float(t) for _, t in sizes)


def pass_through(host, windows):
    groups = []
    for i in range(windows):
        top = 18000 * (windows - i)
        groups.append(["--cacert", mock_portal.ca_bundle(), "-X", "POST", "-H", "Content-Type: text/plain",
                       "-H", "Cookie: qmb=0.", "--data-binary", window_request_body(top - 17999, top),
                       "https://%s%s" % (host, CONNECTOR_PATH)])
    return curl_totals(groups)


def export_through_service(svc, host, webhook, curl_args=(), **query):
    url = "http://127.0.0.1:%d%s" % (svc.port, service.query_target(
        address=host, key=KEY, webhook=webhook, table="crm_deal", **query))
    return curl_totals([list(curl_args) + [url]])


def start_portal(kind, probe, window_body):
    if kind == "fast":
        return FastPortal(probe, window_body)
    portal = MockPortal(tls=True)
    portal.route("/rest/", Reply(probe))
    portal.route(CONNECTOR_PATH, Reply(window_body), method="POST")
    return portal


def run(bin_path, windows, rows, kind):
    service.BIN = bin_path
    t = time.monotonic()
    window_body = generate_reply(rows)
    mb = 1e6
    print("one window reply: %d rows, %.1f MB (generated in %.1f s)"
          % (rows, len(window_body) / mb, time.monotonic() - t))
    print("portal: %s" % ("small threaded TLS server" if kind == "fast" else "tests/e2e mock portal"))

    results = {}
    for count in sorted({2, windows}):
        probe = ('{"result":[{"ID":"%d"}]}' % (18000 * count)).encode()
        portal = start_portal(kind, probe, window_body)
        try:
            # A fresh service per size, so that its peak RSS belongs to this export alone. The first export
            # also pays the process's warm-up (first TLS set-up, first large allocations); the second shows
            # a service that has served before.
            with service.Service() as svc:
                cold = export_through_service(svc, portal.host, portal.webhook)
                hwm_cold = fu.peak_rss_kib(svc.proc.pid)
                direct = pass_through(portal.host, count)
                warm = export_through_service(svc, portal.host, portal.webhook)
                hwm = fu.peak_rss_kib(svc.proc.pid)
        finally:
            portal.stop()
        results[count] = (cold, warm, direct, hwm_cold, hwm)

    def rate(totals):
        return totals[0] / totals[1] / mb

    print()
    print("%7s %10s %10s %10s %10s %10s %10s %10s %10s %10s" % (
        "windows", "body MB", "cold MB/s", "warm MB/s", "pass MB/s", "ratio cold", "ratio warm",
        "HWM 1 MB", "HWM 2 MB", "limit MB"))
    limit = (3 * len(window_body) + 32 * 1024 * 1024) / mb
    for count, (cold, warm, direct, hwm_cold, hwm) in sorted(results.items()):
        print("%7d %10.1f %10.1f %10.1f %10.1f %10.2f %10.2f %10.1f %10.1f %10.1f" % (
            count, warm[0] / mb, rate(cold), rate(warm), rate(direct), rate(cold) / rate(direct),
            rate(warm) / rate(direct), hwm_cold * 1024 / mb, hwm * 1024 / mb, limit))
    print()
    print("MB = 10^6 bytes. pass = the same reply bytes fetched %s times by curl straight from the portal."
          % "/".join(str(c) for c in sorted(results)))
    print("HWM 1 / HWM 2 = the service's VmHWM after its first / second export; limit = 3 x one window "
          "reply + 32 MiB.")
    print("targets: ratio >= 0.5 (aim 0.8); peak RSS within the limit, the same for 2 windows as for %d."
          % windows)


def concurrent_peak(svc, host, webhook, count):
    """Peak RSS (MB) of the service after `count` exports run at once by as many curls."""
    with concurrent.futures.ThreadPoolExecutor(count) as clients:
        sizes = list(clients.map(lambda _: export_through_service(svc, host, webhook)[0], range(count)))
    if len(set(sizes)) != 1:
        print("  warning: concurrent answers differ in size: %s" % sorted(set(sizes)))
    return fu.peak_rss_kib(svc.proc.pid) * 1024 / 1e6


def own_cpu_seconds():
    """CPU time of this process so far: the portal's threads serve from here (curl runs in children)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_side_by_side(bins, windows, rows, kind, rounds, concurrent_count):
    """The figures of the streaming BI windows for each binary in `bins` (name -> path), in one run."""
    window_body = generate_reply(rows)
    mb = 1e6
    window_mb = len(window_body) / mb
    print("one window reply: %d rows, %.1f MB; %d windows per export; portal: %s"
          % (rows, window_mb, windows, "small threaded TLS server" if kind == "fast" else "tests/e2e mock"))
    probe = ('{"result":[{"ID":"%d"}]}' % (18000 * windows)).encode()
    portal = start_portal(kind, probe, window_body)
    pair = start_portal(kind, ('{"result":[{"ID":"%d"}]}' % 36000).encode(), window_body)
    tiny = start_portal(kind, probe, generate_reply(1))
    figures = {name: {"ratio": [], "rate": [], "pass": [], "cpu": [], "portal": [], "body": 0} for name in bins}
    try:
        services = {}
        for name, path in bins.items():
            service.BIN = path
            services[name] = service.Service()
        try:
            for name, svc in services.items():  # the cold export of each, not counted
                export_through_service(svc, portal.host, portal.webhook)
            for _ in range(rounds):
                for name, svc in services.items():
                    direct = pass_through(portal.host, windows)
                    before, portal_before = fu.cpu_seconds(svc.proc.pid), own_cpu_seconds()
                    got = export_through_service(svc, portal.host, portal.webhook)
                    cpu = fu.cpu_seconds(svc.proc.pid) - before
                    figures[name]["portal"].append(own_cpu_seconds() - portal_before)
                    rate, direct_rate = got[0] / got[1] / mb, direct[0] / direct[1] / mb
                    f = figures[name]
                    f["ratio"].append(rate / direct_rate)
                    f["rate"].append(rate)
                    f["pass"].append(direct_rate)
                    f["cpu"].append(cpu)
                    f["body"] = got[0]
            for name, svc in services.items():
                figures[name]["hwm"] = fu.peak_rss_kib(svc.proc.pid) * 1024 / mb
        finally:
            for svc in services.values():
                svc.stop()
        for name, path in bins.items():
            service.BIN = path
            with service.Service() as svc:  # what any export takes: the same export of one-row windows
                export_through_service(svc, tiny.host, tiny.webhook)
                figures[name]["floor"] = fu.peak_rss_kib(svc.proc.pid) * 1024 / mb
            with service.Service() as svc:
                figures[name]["concurrent"] = concurrent_peak(svc, pair.host, pair.webhook, concurrent_count)
    finally:
        portal.stop()
        pair.stop()
        tiny.stop()

    print()
    print("%-8s %9s %9s %11s %9s %8s %8s %9s %8s %11s %11s %9s %9s" % (
        "binary", "svc MB/s", "pass MB/s", "ratio", "med/med", "peak MB", "floor MB", "peak/win", "over/win",
        "%dx2 MB" % concurrent_count, "CPU s", "CPU ms/MB", "+portal"))
    for name in bins:
        f = figures[name]
        best = max(range(len(f["ratio"])), key=lambda i: f["ratio"][i])
        cpu = statistics.median(f["cpu"])
        portal_cpu = statistics.median(f["portal"])
        print("%-8s %9.1f %9.1f %5.2f/%5.2f %9.2f %8.1f %8.1f %9.2f %8.2f %11.1f %5.2f/%5.2f %9.2f %9.2f" % (
            name, f["rate"][best], f["pass"][best], f["ratio"][best], statistics.median(f["ratio"]),
            statistics.median(f["rate"]) / statistics.median(f["pass"]),
            f["hwm"], f["floor"], f["hwm"] / window_mb, (f["hwm"] - f["floor"]) / window_mb, f["concurrent"],
            min(f["cpu"]), cpu, cpu / (f["body"] / mb) * 1000, (cpu + portal_cpu) / (f["body"] / mb) * 1000))
    print()
    print("MB = 10^6 bytes. svc and pass MB/s: the warm export of the best ratio and the direct fetch made")
    print("just before it; ratio: best/median of %d warm exports (all: %s);" % (rounds, "; ".join(
        "%s %s" % (name, " ".join("%.2f" % r for r in figures[name]["ratio"])) for name in bins)))
    print("med/med: the median service MB/s over the median direct MB/s (the direct fetch varies most).")
    print("peak: VmHWM after a cold and %d warm exports; floor: VmHWM of a fresh service after the same"
          % rounds)
    print("export of one-row windows; over/win: (peak - floor) / one window reply. %dx2: VmHWM after %d"
          % (concurrent_count, concurrent_count))
    print("concurrent 2-window exports of a fresh service.")
    print("CPU: least/median of the warm exports; ms/MB of the median; +portal: ms/MB of the service and the")
    print("portal together (on loopback, part of the portal's sending runs on the service's CPU time).")
    print("targets: ratio >= 0.8; peak/win <= 1.3; %dx2 <= %.1f MB (%d x 1.3 windows + 64 MB); CPU no worse."
          % (concurrent_count, concurrent_count * 1.3 * window_mb + 64 * 1.048576, concurrent_count))


def run_prefetch(bin_path, windows, rows, kind, rounds, think, rate_mb, ahead_values=("0", "1", "2")):
    """Windows fetched ahead against windows one after another, on a slow portal and on a fast one."""
    service.BIN = bin_path
    window_body = generate_reply(rows)
    mb = 1e6
    window_mb = len(window_body) / mb
    probe = ('{"result":[{"ID":"%d"}]}' % (18000 * windows)).encode()
    ideal = think + windows * window_mb / rate_mb
    print("one window reply: %d rows, %.1f MB; %d windows per export" % (rows, window_mb, windows))

    slow = MockPortal(tls=True)
    slow.route("/rest/", Reply(probe))
    slow.route(CONNECTOR_PATH, Reply(window_body, delay=think, rate=rate_mb * mb), method="POST")
    fast = start_portal(kind, probe, window_body)
    figures = {ahead: {"slow": [], "slow cpu": [], "hwm": [], "wall": [], "cpu": []}
               for ahead in ahead_values}
    try:
        for _ in range(max(1, rounds // 3)):
            for ahead in ahead_values:
                with service.Service(env={"BTXGATE_BI_PREFETCH": ahead}) as svc:  # a fresh one: its peak
                    before = fu.cpu_seconds(svc.proc.pid)
                    got = export_through_service(svc, slow.host, slow.webhook)
                    f = figures[ahead]
                    f["slow cpu"].append(fu.cpu_seconds(svc.proc.pid) - before)
                    f["slow"].append(got[1])
                    f["hwm"].append(fu.peak_rss_kib(svc.proc.pid) * 1024 / mb)
        services = {}
        try:
            for ahead in ahead_values:
                services[ahead] = service.Service(env={"BTXGATE_BI_PREFETCH": ahead})
                export_through_service(services[ahead], fast.host, fast.webhook)  # warm-up, not counted
            for _ in range(rounds):
                for ahead, svc in services.items():
                    before = fu.cpu_seconds(svc.proc.pid)
                    got = export_through_service(svc, fast.host, fast.webhook)
                    figures[ahead]["cpu"].append(fu.cpu_seconds(svc.proc.pid) - before)
                    figures[ahead]["wall"].append(got[1])
        finally:
            for svc in services.values():
                svc.stop()
    finally:
        slow.stop()
        fast.stop()

    base = figures[ahead_values[0]]
    print()
    print("%-8s %9s %8s %9s %9s %9s | %9s %8s %9s %8s" % (
        "prefetch", "slow s", "/ ideal", "slow CPU", "peak MB", "peak/win", "fast s", "x none", "fast CPU",
        "x none"))
    for ahead in ahead_values:
        f = figures[ahead]
        slow_s = statistics.median(f["slow"])
        wall, cpu = statistics.median(f["wall"]), statistics.median(f["cpu"])
        print("%-8s %9.2f %8.2f %9.2f %9.1f %9.2f | %9.3f %8.3f %9.3f %8.3f" % (
            ahead, slow_s, slow_s / ideal, statistics.median(f["slow cpu"]), max(f["hwm"]),
            max(f["hwm"]) / window_mb, wall, wall / statistics.median(base["wall"]), cpu,
            cpu / statistics.median(base["cpu"])))
    print()
    print("MB = 10^6 bytes. slow: the mock portal thinks %.1f s before each window's first byte and sends"
          % think)
    print("each reply at %.0f MB/s; slow s: curl's time for the export of a fresh service (median of %d);"
          % (rate_mb, max(1, rounds // 3)))
    print("ideal = one think time plus the bytes at that rate = %.2f s; peak: VmHWM of that service after it."
          % ideal)
    print("fast: the %s portal, no think time, no cap; fast s and CPU: median of %d warm exports, the"
          % (kind, rounds))
    print("settings alternating; x none: over prefetch %s." % ahead_values[0])
    print("targets (prefetch 2): slow <= 1.3 x ideal, peak/win <= 3.2; fast wall and CPU within 5 %% of"
          " prefetch %s." % ahead_values[0])


# name, service environment, curl arguments, query additions
FORMAT_VARIANTS = [
    ("identity", {}, [], {}),
    ("gzip 1", {"BTXGATE_GZIP_LEVEL": "1"}, ["-H", "Accept-Encoding: gzip"], {}),
    ("gzip 6", {"BTXGATE_GZIP_LEVEL": "6"}, ["-H", "Accept-Encoding: gzip"], {}),
    ("csv", {}, [], {"format": "csv"}),
]


def run_formats(bin_path, windows, rows, kind, repeats=5):
    """Wire bytes, CPU per uncompressed MB and output MB/s of each answer format, on one export of
    `windows` windows (the least CPU and the least time of `repeats` warm exports of a fresh service per
    variant)."""
    service.BIN = bin_path
    window_body = generate_reply(rows)
    mb = 1e6
    print("one window reply: %d rows, %.1f MB; %d windows per export; portal: %s"
          % (rows, len(window_body) / mb, windows, kind))
    probe = ('{"result":[{"ID":"%d"}]}' % (18000 * windows)).encode()
    portal = start_portal(kind, probe, window_body)
    results = {}
    try:
        for name, env, curl_args, query in FORMAT_VARIANTS:
            with service.Service(env=env) as svc:
                export_through_service(svc, portal.host, portal.webhook, curl_args, **query)  # warm-up
                best = None
                for _ in range(repeats):
                    before = fu.cpu_seconds(svc.proc.pid)
                    wire, seconds = export_through_service(svc, portal.host, portal.webhook, curl_args,
                                                           **query)
                    cpu = fu.cpu_seconds(svc.proc.pid) - before
                    best = (wire, seconds, cpu) if best is None else (wire, min(best[1], seconds),
                                                                       min(best[2], cpu))
            results[name] = best
    finally:
        portal.stop()
    json_body = results["identity"][0]
    print()
    print("%-9s %9s %9s %8s %9s %11s %9s %10s %9s" % (
        "format", "wire MB", "body MB", "wire %", "CPU s", "CPU ms/MB", "CPU x", "out MB/s", "out x"))
    base_cpu = results["identity"][2] / (json_body / mb)
    base_rate = json_body / mb / results["identity"][1]
    for name, _, _, _ in FORMAT_VARIANTS:
        wire, seconds, cpu = results[name]
        body = wire if not name.startswith("gzip") else json_body  # gzip bodies decompress to identity
        per_mb = cpu / (body / mb) * 1000
        rate = body / mb / seconds
        print("%-9s %9.1f %9.1f %7.1f%% %9.2f %11.2f %9.2f %10.1f %9.2f" % (
            name, wire / mb, body / mb, 100.0 * wire / json_body, cpu, per_mb, per_mb / (base_cpu * 1000),
            rate, rate / base_rate))
    print()
    print("MB = 10^6 bytes; wire = body bytes as received (compressed for gzip); body = uncompressed answer;")
    print("CPU = the service's user + system time for the export (least of %d warm runs); out MB/s = body MB"
          " over curl's shortest transfer time." % repeats)
    print("targets: gzip 1 wire <= 30 % of identity; gzip 1 CPU per MB <= 2.5 x identity; csv out MB/s"
          " >= 0.8 x identity.")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=service.BIN)
    parser.add_argument("--windows", type=int, default=10)
    parser.add_argument("--rows", type=int, default=18000)
    parser.add_argument("--server", choices=["mock", "fast"], default="mock")
    parser.add_argument("--formats", action="store_true", help="compare identity, gzip 1 and 6, and csv")
    parser.add_argument("--base-bin", help="a second binary (today's) measured side by side with --bin")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--concurrent", type=int, default=20)
    parser.add_argument("--prefetch", action="store_true",
                        help="compare windows fetched ahead with windows one after another")
    parser.add_argument("--think", type=float, default=1.5, help="with --prefetch: seconds before each window")
    parser.add_argument("--rate", type=float, default=40.0, help="with --prefetch: MB/s of each reply")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                        help="with --base-bin: one more binary measured beside the two")
    args = parser.parse_args()
    if args.base_bin:
        bins = {"today": os.path.abspath(args.base_bin), "now": os.path.abspath(args.bin)}
        for extra in args.also:
            name, _, path = extra.partition("=")
            bins[name] = os.path.abspath(path)
        run_side_by_side(bins, args.windows, args.rows, args.server, args.rounds, args.concurrent)
    elif args.prefetch:
        run_prefetch(os.path.abspath(args.bin), args.windows, args.rows, args.server, args.rounds, args.think,
                     args.rate)
    elif args.formats:
        run_formats(os.path.abspath(args.bin), args.windows, args.rows, args.server)
    else:
        run(os.path.abspath(args.bin), args.windows, args.rows, args.server)


if __name__ == "__main__":
    main()
