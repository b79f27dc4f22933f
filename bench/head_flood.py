#!/usr/bin/env python3
"""Request heads that never end, sent slowly on many connections: what they cost the service, measured on the
real binary.

300 connections each send about 1 MB of request head lines, a piece every 50 ms over 4 s (--send-seconds),
and never the blank line that would end the head: whole, the heads would hold 300 MB, and they are all sent
before the head time-out cuts them. The service runs with BTXGATE_HEAD_TIMEOUT_MS=5000 and its default bound on
what unfinished heads hold together (BTXGATE_HEAD_MEMORY_MB=64). Meanwhile a sampler reads the service's RSS
every 20 ms, and a client sends a normal request every 200 ms on a connection of its own. Printed beside
their targets:

  peak RSS above rest   the highest RSS sampled during the flood (and VmHWM) less the resting RSS before it.
                        Target: at most 64 MB + 32 MB.
  all closed            seconds from the first head byte until the service has closed every flood
                        connection. Target: within 7 s.
  normal request        the slowest answer to a normal request during the flood. Target: within 1 s.

With --unbounded the same flood also runs against a service whose head memory bound is out of reach
(BTXGATE_HEAD_MEMORY_MB=1048576), side by side, to show what the bound itself saves (the head time-out alone
still closes everything).

Usage: python3 bench/head_flood.py [--bin build/btxgate] [--connections 300] [--head-mb 1] [--unbounded]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. Run by hand; it is not a test. All traffic
stays on 127.0.0.1.
"""

import argparse
import errno
import os
import select
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
import service  # noqa: E402

MIB = 1024 * 1024
HEAD_TIMEOUT_MS = 5000
TICK = 0.05
MISSING_ADDRESS = '[["error_query"],["Не указан обязательный параметр <Адрес сервера Б24>: address"]]'.encode()


class RssSampler(threading.Thread):
    """Reads the RSS of `pid` every 20 ms until stopped; keeps the highest."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_kib = 0
        self.running = True

    def run(self):
        while self.running:
            try:
                self.peak_kib = max(self.peak_kib, fu.rss_kib(self.pid))
            except (OSError, KeyError):
                return
            time.sleep(0.02)


class NormalClient(threading.Thread):
    """A normal request every 200 ms on a fresh connection; keeps the slowest answer time."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.worst = 0.0
        self.failures = 0
        self.count = 0
        self.running = True

    def run(self):
        while self.running:
            started = time.monotonic()
            try:
                with service.Connection(self.port, timeout=10) as conn:
                    ok = conn.request(service.query_target(key="k")).body == MISSING_ADDRESS
            except OSError:
                ok = False
            self.worst = max(self.worst, time.monotonic() - started)
            self.count += 1
            self.failures += 0 if ok else 1
            time.sleep(0.2)


def flood(port, connections, head_bytes, send_seconds):
    """Opens the connections and sends each its unfinished head over `send_seconds`. Returns (seconds from the
    first byte until the service had closed every connection or None, connections closed before the head
    time-out, bytes the service took in all)."""
    payload = memoryview(fu.unfinished_head(head_bytes))
    piece = max(1, int(len(payload) * TICK / send_seconds))
    socks = []
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setblocking(False)
        socks.append(sock)
    sent = {sock: 0 for sock in socks}
    open_socks = set(socks)
    closed_early = 0
    first_byte = time.monotonic()
    deadline = first_byte + max(send_seconds, HEAD_TIMEOUT_MS / 1000) + 5
    while open_socks and time.monotonic() < deadline:
        tick_start = time.monotonic()
        for sock in list(open_socks):
            offset = sent[sock]
            if offset >= len(payload):
                continue
            try:
                sent[sock] += sock.send(payload[offset:offset + piece])
            except BlockingIOError:
                pass
            except OSError as error:
                if error.errno not in (errno.EPIPE, errno.ECONNRESET):
                    raise
                open_socks.discard(sock)
                closed_early += time.monotonic() - first_byte < HEAD_TIMEOUT_MS / 1000
                sock.close()
        readable, _, _ = select.select(list(open_socks), [], [], 0)
        for sock in readable:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                open_socks.discard(sock)
                closed_early += time.monotonic() - first_byte < HEAD_TIMEOUT_MS / 1000
                sock.close()
        time.sleep(max(0.0, TICK - (time.monotonic() - tick_start)))
    all_closed = time.monotonic() - first_byte if not open_socks else None
    for sock in open_socks:
        sock.close()
    return all_closed, closed_early, sum(sent.values())


def run_case(binary, name, head_memory_mb, connections, head_bytes, send_seconds):
    print("%s: %d connections, %.1f MB of unfinished head each, sent over %.1f s, "
          "BTXGATE_HEAD_TIMEOUT_MS=%d, BTXGATE_HEAD_MEMORY_MB=%d"
          % (name, connections, head_bytes / 1e6, send_seconds, HEAD_TIMEOUT_MS, head_memory_mb), flush=True)
    fu.raise_fd_limit(connections + 200)
    env = {"BTXGATE_HEAD_TIMEOUT_MS": str(HEAD_TIMEOUT_MS), "BTXGATE_HEAD_MEMORY_MB": str(head_memory_mb),
           "BTXGATE_PORTAL_NETWORKS": "127.0.0.0/8,::1/128", "BTXGATE_ACCESS_LOG": "0"}
    service.BIN = binary
    with fu.CapturedService(env=env) as svc:
        pid = svc.proc.pid
        assert svc.request(service.query_target(key="k")).body == MISSING_ADDRESS
        time.sleep(1.5)  # the trim after the first request
        rest_kib = fu.rss_kib(pid)
        sampler = RssSampler(pid)
        normal = NormalClient(svc.port)
        sampler.start()
        normal.start()
        all_closed, closed_early, flood_bytes = flood(svc.port, connections, head_bytes, send_seconds)
        time.sleep(0.3)
        normal.running = False
        sampler.running = False
        normal.join(15)
        sampler.join(5)
        hwm_kib = fu.peak_rss_kib(pid)
        alive = svc.alive()
    peak_mb = (sampler.peak_kib - rest_kib) / 1024
    print("  resting RSS %.1f MB; sampled peak %.1f MB; VmHWM %.1f MB" % (
        rest_kib / 1024, sampler.peak_kib / 1024, hwm_kib / 1024))
    print("  head bytes sent before the closes: %.0f MB" % (flood_bytes / 1e6))
    print("  closed before the head time-out (by the memory bound): %d of %d" % (closed_early, connections))
    print("  normal requests during the flood: %d, failed %d" % (normal.count, normal.failures))
    return {"peak": peak_mb, "hwm": (hwm_kib - rest_kib) / 1024, "closed": all_closed,
            "worst": normal.worst, "ok": alive and normal.failures == 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin",
                        default=os.environ.get("BTXGATE_BIN", os.path.join(REPO, "build", "btxgate")))
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--head-mb", type=float, default=1.0)
    parser.add_argument("--send-seconds", type=float, default=4.0,
                        help="each head is sent over this long (the head time-out is 5 s)")
    parser.add_argument("--unbounded", action="store_true",
                        help="also run against a service whose head memory bound is out of reach")
    args = parser.parse_args()
    head_bytes = int(args.head_mb * 1e6)
    cases = [("bounded", 64)] + ([("unbounded", 1 << 20)] if args.unbounded else [])
    results = {name: run_case(args.bin, name, mb, args.connections, head_bytes, args.send_seconds)
               for name, mb in cases}

    print()
    names = [name for name, _ in cases]
    print("  %-40s" % "" + "".join("%-14s" % name for name in names) + "target")

    def row(label, key, fmt, target):
        print("  %-40s" % label + "".join("%-14s" % (fmt(results[n][key])) for n in names) + target)

    row("peak RSS above rest, sampled (MB)", "peak", lambda v: "%.1f" % v, "<= 96 (64 + 32)")
    row("peak RSS above rest, VmHWM (MB)", "hwm", lambda v: "%.1f" % v, "<= 96 (64 + 32)")
    row("all flood connections closed after (s)", "closed",
        lambda v: "never" if v is None else "%.2f" % v, "<= 7")
    row("slowest normal request meanwhile (s)", "worst", lambda v: "%.3f" % v, "<= 1")
    bounded = results["bounded"]
    met = (bounded["peak"] <= 96 and bounded["hwm"] <= 96 and bounded["closed"] is not None
           and bounded["closed"] <= 7 and bounded["worst"] <= 1 and bounded["ok"])
    print("\n  bounded service: targets %s" % ("met" if met else "NOT MET"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
