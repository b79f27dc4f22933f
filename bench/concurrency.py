#!/usr/bin/env python3
"""Many requests at once: held exports, a fresh request's answer time under them, and concurrent BI exports.

Phase 1, held exports. HELD client connections each send a REST export (api_crm_quote) whose webhook points
at a slow portal: a small asyncio server in this process that reads each request and does not answer until it
is released. Once every export's fields call waits on it, the service holds HELD request threads, each blocked
in a portal call. Then PROBES refused requests (no address) are sent one after another, each on a fresh
connection, and their time from connect to the end of the answer is measured. The service's threads, RSS and
descriptors are read from /proc/PID/status and /proc/PID/fd at rest, while held, and after the release (when
every held export has been answered and its thread has ended).

Phase 2, concurrent BI exports. BI exports of crm_deal with two windows each (identifier probe top 36000,
30 rows a window, every row carrying the request's key) against the mock portal over HTTPS: first each one
alone, then all of them at once; every concurrent answer must be byte-equal to its lone answer.

Targets: a refused request answered within 50 ms at worst while HELD=2000 exports are held, RSS under 300 MB
while held, and RSS back near its resting level once they end.

Usage: python3 bench/concurrency.py [--bin build-x/btxgate] [--held 2000] [--probes 200] [--bi 200]
                                   [--rounds 1] [--env NAME=VALUE ...]
The service binary defaults to $BTXGATE_BIN, else build/btxgate. Run by hand; it is not a test. All traffic
stays on 127.0.0.1.
"""

import argparse
import asyncio
import concurrent.futures
import os
import re
import resource
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
import service  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402

FD_LIMIT = 65536
FIELDS_BODY = b'{"result":{"ID":{"type":"integer"},"TITLE":{"type":"string"}}}'
EMPTY_LIST_BODY = b'{"result":[],"total":0}'
HELD_ANSWER = b'[["ID","TITLE"]]'
REFUSAL = '[["error_query"],["Не указан обязательный параметр <Адрес сервера Б24>: address"]]'.encode()
_KEY = re.compile(rb'"key":"([^"]*)"')


# --------------------------------------------------------------------------------------------------------
# The slow portal: answers REST calls under /rest/1/held/ only once released, others at once.

class SlowPortal:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.received = 0
        self.held_now = 0
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.released = asyncio.Event()
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=8192, limit=1 << 20))
        self.port = self.server.sockets[0].getsockname()[1]
        self.host = "127.0.0.1:%d" % self.port
        self._ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.received += 1
                target = head.split(b" ", 2)[1]
                if b"/rest/1/held/" in target and not self.released.is_set():
                    self.held_now += 1
                    await self.released.wait()
                    self.held_now -= 1
                body = FIELDS_BODY if b".fields" in target else EMPTY_LIST_BODY
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    def release(self):
        self.loop.call_soon_threadsafe(self.released.set)

    def hold_again(self):
        self.loop.call_soon_threadsafe(self.released.clear)

    def stop(self):
        async def shut():
            self.server.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            self.loop.stop()

        asyncio.run_coroutine_threadsafe(shut(), self.loop)
        self._thread.join(10)


# --------------------------------------------------------------------------------------------------------

def raise_child_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(FD_LIMIT, hard), hard))


def held_service(extra_env=None):
    """A service for exports held on a SlowPortal: it waits ten minutes on a silent portal, and may open as
    many descriptors as the hard limit allows (up to FD_LIMIT). Its one portal host may run every export."""
    env = dict(fu.ONE_PORTAL_HOST_UNCAPPED, **(extra_env or {}))
    env["BTXGATE_PORTAL_STALL_MS"] = "600000"
    return fu.CapturedService(env=env, preexec_fn=raise_child_fd_limit)


def held_target(portal, token):
    """A quote export from a SlowPortal, `token` in its webhook (the portal holds "held" calls)."""
    return fu.quote_target(portal, webhook="http://%s/rest/1/%s/" % (portal.host, token))


def snapshot(pid):
    return {"threads": fu.threads(pid), "rss_mib": fu.rss_kib(pid) / 1024.0, "fds": fu.open_fds(pid)}


def show(label, figures):
    print("  %-34s threads %5d   RSS %7.1f MiB   fds %5d" % (label, figures["threads"], figures["rss_mib"],
                                                               figures["fds"]), flush=True)


def timed_refusal(port):
    started = time.perf_counter()
    with service.Connection(port, timeout=30) as conn:
        r = conn.request(service.query_target(key="k", table="t"))
    elapsed = time.perf_counter() - started
    if r.body != REFUSAL:
        raise RuntimeError("unexpected refusal answer: %r" % r)
    return elapsed


def read_whole_response(sock):
    sock.settimeout(120)
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            length = re.search(rb"Content-Length: (\d+)", head)
            if length and len(body) >= int(length.group(1)):
                return data


def hold_and_release(svc, portal, request, held, probes):
    """One round: `held` exports held, `probes` refusals timed meanwhile, then released and read back.
    Returns (figures while held, refusal times, exports answered)."""
    pid = svc.proc.pid
    started = time.monotonic()
    socks = []
    for _ in range(held):
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=60)
        sock.sendall(request)
        socks.append(sock)
    while portal.held_now < held:
        if time.monotonic() - started > 300:
            raise RuntimeError("only %d of %d exports reached the portal" % (portal.held_now, held))
        time.sleep(0.05)
    print("  all %d held after %.1f s" % (held, time.monotonic() - started))
    holding = snapshot(pid)
    show("while held", holding)
    latencies = [timed_refusal(svc.port) for _ in range(probes)]
    holding["rss_mib"] = max(holding["rss_mib"], snapshot(pid)["rss_mib"])

    portal.release()
    answered = sum(1 for sock in socks if read_whole_response(sock).endswith(b"\r\n\r\n" + HELD_ANSWER))
    for sock in socks:
        sock.close()
    portal.hold_again()
    return holding, latencies, answered


def held_phase(held, probes, rounds, extra_env):
    print("Phase 1: %d exports held on a silent portal, %d refused requests meanwhile, %d round(s)"
          % (held, probes, rounds))
    portal = SlowPortal()
    with held_service(extra_env) as svc:
        pid = svc.proc.pid
        warm = svc.request(held_target(portal, "warm"))
        assert warm.body == HELD_ANSWER, warm
        idle_latencies = [timed_refusal(svc.port) for _ in range(probes)]
        fu.settle(pid, quiet=1.0)
        rest = snapshot(pid)
        show("at rest", rest)

        latencies, holding, answered, afters = [], [], 0, []
        for round_number in range(rounds):
            request = service.build_request(held_target(portal, "held"))
            figures, times, done = hold_and_release(svc, portal, request, held, probes)
            holding.append(figures)
            latencies += times
            answered += done
            fu.wait_for_resting(pid, float("inf"), rest["threads"], timeout=120)
            fu.settle(pid, quiet=2.0)
            afters.append(snapshot(pid))
            show("after release, round %d" % (round_number + 1), afters[-1])
        time.sleep(5)
        show("5 s later", snapshot(pid))
        print("  VmHWM (peak RSS) %.1f MiB" % (fu.peak_rss_kib(pid) / 1024.0))
    portal.stop()

    def ms(values):
        values = sorted(values)
        return "min %.2f  median %.2f  p99 %.2f  max %.2f ms" % (
            values[0] * 1e3, statistics.median(values) * 1e3, values[int(len(values) * 0.99) - 1] * 1e3,
            values[-1] * 1e3)

    print("  refused request, idle service:  " + ms(idle_latencies))
    print("  refused request, %d held:     " % held + ms(latencies))
    return [
        ("refused request within 50 ms at worst while held", max(latencies) <= 0.050),
        ("RSS under 300 MB while held", max(f["rss_mib"] for f in holding) < 300),
        ("RSS back within 20 MiB of rest", afters[-1]["rss_mib"] <= rest["rss_mib"] + 20),
        ("every held export answered", answered == held * rounds),
    ]


def bi_phase(count, extra_env):
    print("Phase 2: %d BI exports of 2 windows each, alone and then all at once" % count)

    def window(request):
        low_high = fu.window_of(request)
        key = _KEY.search(request.body).group(1).decode()
        rows = [[str(low_high[1] - i), "%s «%d»" % (key, i), i + 0.25] for i in range(30)]
        return Reply([fu.DEAL_HEADER] + rows)

    with MockPortal(tls=True) as bi, \
            fu.CapturedService(env=dict(fu.ONE_PORTAL_HOST_UNCAPPED, **extra_env),
                               preexec_fn=raise_child_fd_limit) as svc:
        bi.route("crm.deal.list", Reply({"result": [{"ID": "36000"}]}))
        bi.route_fn(fu.BI_PATH, window, method="POST")
        targets = [service.query_target(address=bi.host, key="key-%d" % i, webhook=bi.webhook,
                                        table=fu.DEAL_TABLE) for i in range(count)]
        started = time.monotonic()
        alone = [svc.request(t) for t in targets]
        alone_s = time.monotonic() - started
        calls_alone = len(bi.requests)
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(count) as clients:
            together = list(clients.map(lambda t: svc.request(t, timeout=300), targets))
        together_s = time.monotonic() - started
        same = sum(1 for a, b in zip(alone, together) if a.body == b.body and b.complete and b.status == 200)
        print("  alone: %.1f s in all; together: %.1f s; byte-equal: %d of %d; portal calls %d then %d"
              % (alone_s, together_s, same, count, calls_alone, len(bi.requests) - calls_alone))
        show("after", snapshot(svc.proc.pid))
        print("  VmHWM (peak RSS) %.1f MiB" % (fu.peak_rss_kib(svc.proc.pid) / 1024.0))
    return [("every concurrent BI export byte-equal to its lone run", same == count),
            ("distinct answers per request", len({a.body for a in alone}) == count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=service.BIN)
    parser.add_argument("--held", type=int, default=2000)
    parser.add_argument("--probes", type=int, default=200)
    parser.add_argument("--bi", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=1, help="hold-and-release rounds (RSS growth per round "
                        "tells a leak from memory the allocator keeps)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment for the service, e.g. MALLOC_ARENA_MAX=2")
    args = parser.parse_args()
    extra_env = dict(item.split("=", 1) for item in args.env)
    service.BIN = os.path.abspath(args.bin)
    print("btxgate: %s" % service.BIN)
    print("descriptor limit of this process: %d" % fu.raise_fd_limit(FD_LIMIT))

    verdicts = held_phase(args.held, args.probes, args.rounds, extra_env) + bi_phase(args.bi, extra_env)
    print("Targets:")
    for name, ok in verdicts:
        print("  %-58s %s" % (name, "met" if ok else "MISSED"))
    return 0 if all(ok for _, ok in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
