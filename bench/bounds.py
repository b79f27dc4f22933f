#!/usr/bin/env python3
"""Bounds on what a hostile client or portal can take from the service, measured on the real binary.

Each case starts a fresh service and a misbehaving peer, and prints its figures beside the target:

  stall    A client that sends a BI export request (about 20 MB of answer) and never reads, under
           BTXGATE_CLIENT_STALL_MS=2000: seconds until the service has dropped the connection and the request
           thread is gone. Target: within 5 s.
  memory   40 concurrent BI exports of one 22 MB window each under BTXGATE_MEMORY_LIMIT_MB=400: peak RSS
           (VmHWM), and every answer either complete and byte-equal to a lone run or the overload envelope.
           Target: peak RSS at most 400 + 64 MB.
  fds      The service started with a soft descriptor limit of 1024 and a hard one of 65536 (or the highest
           this machine allows), 1,100 idle connections open: the time until a new request is answered.
           Target: within 1 s.
  heads    200 connections that each sent a 1 MB request head and were answered, kept open: RSS against the
           resting level. Target: within 32 MB.
  held     2000 REST exports held by a portal that never answers: the worst time of a refused request
           meanwhile, and RSS. Then the clients leave (the portal still holding every call): seconds until the
           threads are back at rest. Targets: refusal under 5 ms at worst; RSS under 250 MB; threads back
           within 3 s. The last one depends on the portal client noticing a departed client during a call.

Usage: python3 bench/bounds.py [--bin build/btxgate] [--only stall,memory,fds,heads,held] [--held 2000]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. Run by hand; it is not a test. All traffic
stays on 127.0.0.1.
"""

import argparse
import concurrent.futures
import os
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, HERE)

import faults_util as fu  # noqa: E402
import service  # noqa: E402
from concurrency import SlowPortal, held_service, held_target, raise_child_fd_limit, timed_refusal  # noqa: E402
from mock_portal import MockPortal  # noqa: E402

def connections_from(pid, port):
    """The process's TCP sockets, other than listening ones, whose local port is `port` (its clients'
    connections)."""
    return sum(1 for local, _, state in fu.tcp_sockets(pid) if local == port and state != fu.LISTEN)


def report(name, value, target, passed):
    verdict = ("met" if passed else "NOT MET") + " (" + target + ")"
    print("  %-62s %-18s %s" % (name, value, verdict), flush=True)
    return passed


# --------------------------------------------------------------------------------------------------------

def case_stall():
    print("stall: a client that never reads a 20 MB BI export, BTXGATE_CLIENT_STALL_MS=2000", flush=True)
    # Ten windows of 2 MB (top 180000, windows of 18000).
    window = fu.window_reply(2 * fu.MIB)
    with MockPortal(tls=True) as bi, fu.CapturedService(env={"BTXGATE_CLIENT_STALL_MS": "2000"}) as svc:
        fu.route_big_deals(bi, 180000, lambda top: window)
        pid = svc.proc.pid
        whole = svc.request(fu.deal_target(bi), timeout=120)  # a reading client gets it all; starts the pools
        assert whole.complete and len(whole.body) > 20 * 1000 * 1000, whole
        rest_fds, rest_threads = fu.settle(pid, quiet=0.5)
        bi.clear()
        fu.route_big_deals(bi, 180000, lambda top: window)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", svc.port))
        sock.sendall(service.build_request(fu.deal_target(bi)))
        # The stall can only start once the socket buffers are full: wait for the portal calls to stop
        # moving, which is when the export blocks on its write.
        calls = lambda: len(bi.requests_for(fu.BI_PATH))  # noqa: E731
        fu.wait_until(lambda: calls() > 0, 30)
        last, since = calls(), time.monotonic()
        while time.monotonic() - since < 0.3:
            time.sleep(0.02)
            if calls() != last:
                last, since = calls(), time.monotonic()
        blocked_at = since
        dropped = fu.wait_until(
            lambda: connections_from(pid, svc.port) == 0 and fu.threads(pid) <= rest_threads, 60)
        seconds = None if dropped is None else time.monotonic() - blocked_at
        sock.close()
        windows = calls()
        log = [line for line in svc.stderr_text().splitlines() if "client dropped" in line]
    print("  windows fetched before the client stalled the export: %d of 10; log: %s" % (windows, log[:1]))
    value = "%.2f s" % seconds if seconds is not None else "never"
    return [report("dropped and thread gone, from the last portal call", value, "within 5 s",
                   seconds is not None and seconds <= 5.0)]


def case_memory(count=40, megabytes=22, limit_mb=400):
    print("memory: %d concurrent %d MB-window BI exports, BTXGATE_MEMORY_LIMIT_MB=%d"
          % (count, megabytes, limit_mb), flush=True)
    window = fu.window_reply(megabytes * fu.MIB)
    with MockPortal(tls=True) as bi, fu.CapturedService(env=dict(fu.ONE_PORTAL_HOST_UNCAPPED,
                                                                 BTXGATE_MEMORY_LIMIT_MB=str(limit_mb)),
                                                        preexec_fn=raise_child_fd_limit) as svc:
        fu.route_big_deals(bi, 18000, lambda top: window)
        pid = svc.proc.pid
        target = fu.deal_target(bi)
        lone = svc.request(target, timeout=300)
        assert lone.complete and len(lone.body) > megabytes * fu.MIB, lone
        lone_peak = fu.peak_rss_kib(pid) / 1024.0
    print("  a lone export: %.1f MB answer, peak RSS %.1f MiB (a fresh service per run)"
          % (len(lone.body) / 1e6, lone_peak), flush=True)
    with MockPortal(tls=True) as bi, fu.CapturedService(env=dict(fu.ONE_PORTAL_HOST_UNCAPPED,
                                                                 BTXGATE_MEMORY_LIMIT_MB=str(limit_mb)),
                                                        preexec_fn=raise_child_fd_limit) as svc:
        fu.route_big_deals(bi, 18000, lambda top: window)
        pid = svc.proc.pid
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(count) as clients:
            answers = list(clients.map(lambda _: svc.request(fu.deal_target(bi), timeout=600), range(count)))
        took = time.monotonic() - started
        peak = fu.peak_rss_kib(pid) / 1024.0
    equal = sum(1 for r in answers if r.status == 200 and r.complete and r.body == lone.body)
    refused = sum(1 for r in answers if r.status == 200 and r.complete and r.body == fu.OVERLOAD)
    other = count - equal - refused
    print("  %.1f s for all; complete and byte-equal %d, overload envelope %d, other %d"
          % (took, equal, refused, other))
    return [report("peak RSS (VmHWM)", "%.1f MiB" % peak, "at most %d MiB" % (limit_mb + 64),
                   peak <= limit_mb + 64),
            report("answers byte-equal to a lone run or the overload envelope",
                   "%d of %d" % (equal + refused, count), "all", other == 0)]


def case_fds(idle=1100):
    soft, hard = 1024, 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # raising the hard limit takes root
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    fu.raise_fd_limit(idle + 200)
    print("fds: service started with soft %d, hard %d descriptors; %d idle connections" % (soft, hard, idle),
          flush=True)

    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    with fu.CapturedService(preexec_fn=limits) as svc:
        with open("/proc/%d/limits" % svc.proc.pid) as text:
            line = next(l for l in text if l.startswith("Max open files"))
        print("  service's limit now: %s" % " ".join(line.split()[3:5]))
        socks = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(idle)]
        time.sleep(0.5)
        try:
            started = time.perf_counter()
            with service.Connection(svc.port, timeout=10) as conn:
                r = conn.request(service.query_target(key="k"))
            took = time.perf_counter() - started
            answered = r.status == 200
        except OSError:
            answered, took = False, None
        finally:
            for sock in socks:
                sock.close()
    value = "%.1f ms" % (took * 1e3) if answered else "no answer"
    return [report("new request answered with %d idle connections open" % idle, value, "within 1 s",
                   answered and took <= 1.0)]


def case_heads(count=200):
    print("heads: %d connections that sent a 1 MB request head and were answered" % count, flush=True)
    fu.raise_fd_limit(count + 200)
    with fu.CapturedService() as svc:
        pid = svc.proc.pid
        svc.request("/?warm")
        time.sleep(1.5)
        rest = fu.rss_kib(pid) / 1024.0
        conns = []
        for _ in range(count):
            conn = service.Connection(svc.port)
            r = conn.request(service.query_target(key="k"), headers=[("X-Pad", "p" * (1024 * 1024 - 200))])
            assert r.status == 200, r
            conns.append(conn)
        time.sleep(1.5)  # one trim interval
        held = fu.rss_kib(pid) / 1024.0
        peak = fu.peak_rss_kib(pid) / 1024.0
        for conn in conns:
            conn.close()
    print("  RSS at rest %.1f MiB, with the answered connections open %.1f MiB, peak %.1f MiB"
          % (rest, held, peak))
    return [report("RSS with %d answered 1 MB-head connections, above rest" % count,
                   "%.1f MiB" % (held - rest), "within 32 MB", held - rest <= 32)]


def case_held(held=2000, probes=200):
    print("held: %d REST exports held by a portal that never answers; then the clients leave" % held,
          flush=True)
    fu.raise_fd_limit(held * 2 + 500)
    portal = SlowPortal()
    try:
        with held_service() as svc:
            pid = svc.proc.pid
            svc.request(held_target(portal, "warm"))
            [timed_refusal(svc.port) for _ in range(20)]
            fu.settle(pid, quiet=1.0)
            rest_threads, rest_rss = fu.threads(pid), fu.rss_kib(pid) / 1024.0
            request = service.build_request(held_target(portal, "held"))
            socks = []
            for _ in range(held):
                sock = socket.create_connection(("127.0.0.1", svc.port), timeout=60)
                sock.sendall(request)
                socks.append(sock)
            reached = fu.wait_until(lambda: portal.held_now >= held, 300, step=0.05)
            gave_up = "" if reached is not None else " (gave up waiting)"
            print("  %d of %d exports held at the portal%s" % (portal.held_now, held, gave_up))
            latencies = [timed_refusal(svc.port) for _ in range(probes)]
            rss = fu.rss_kib(pid) / 1024.0
            threads_held = fu.threads(pid)
            for sock in socks:
                sock.close()
            back = fu.wait_until(lambda: fu.threads(pid) <= rest_threads, 10, step=0.05)
            print("  at rest: threads %d, RSS %.1f MiB; held: threads %d, RSS %.1f MiB; threads after the "
                  "clients left (10 s later at most): %d"
                  % (rest_threads, rest_rss, threads_held, rss, fu.threads(pid)))
            portal.release()
            fu.wait_until(lambda: fu.threads(pid) <= rest_threads, 60, step=0.1)
    finally:
        # Its idle keep-alive connections are cancelled on the way out; that is no failure worth printing.
        portal.loop.call_soon_threadsafe(portal.loop.set_exception_handler, lambda loop, context: None)
        portal.stop()
    worst = max(latencies)
    return [report("worst refused request while held", "%.2f ms" % (worst * 1e3), "under 5 ms",
                   worst < 0.005),
            report("RSS while held", "%.1f MiB" % rss, "under 250 MB", rss < 250),
            report("threads back at rest after the clients left, portal holding",
                   "%.2f s" % back if back is not None else "not within 10 s", "within 3 s",
                   back is not None and back <= 3.0)]


CASES = {"stall": case_stall, "memory": case_memory, "fds": case_fds, "heads": case_heads, "held": case_held}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=service.BIN)
    parser.add_argument("--only", default=",".join(CASES), help="comma-separated cases: " + ", ".join(CASES))
    parser.add_argument("--held", type=int, default=2000)
    args = parser.parse_args()
    service.BIN = os.path.abspath(args.bin)
    print("btxgate: %s" % service.BIN)
    import warnings
    warnings.simplefilter("ignore", ResourceWarning)
    results = []
    for name in args.only.split(","):
        if name == "held":
            results += case_held(args.held)
        else:
            results += CASES[name]()
    print("%d of %d targets met" % (sum(results), len(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
