"""Bounds on what a portal can take from the service: an inflating reply, and calls a departed client left.

    python3 bench/bounds_portal.py --bin build/btxgate [--inflated-mib 1024] [--clients 20]

1. A gzip reply of about 1 MB that inflates to `--inflated-mib` MiB, as a REST fields reply and as a BI
   window, each against a fresh service at the default reply limit (256 MiB): the answer, the service's
   peak RSS (VmHWM) and whether the next request is served normally. Target: peak RSS under 400 MB.
2. `--clients` requests against a portal trickling one byte a second (fields calls, list pages,
   identifier probes and BI windows in turn), the clients gone after 1 s: the service's threads and
   descriptors at rest, while the calls run, and how long after the clients left they were back at rest.
   Target: within 3 s.
"""

import argparse
import os
import socket
import sys
import time
import warnings

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import faults_util as fu  # noqa: E402
import service  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
from service import build_request  # noqa: E402


def mb(kib):
    return kib / 1000.0 * 1024 / 1000.0


def inflating_reply(inflated_mib):
    started = time.monotonic()
    wire = fu.inflating_gzip(inflated_mib << 20)
    print("gzip reply: %.2f MB on the wire, %d MiB inflated (made in %.1f s)"
          % (len(wire) / 1e6, inflated_mib, time.monotonic() - started))
    return Reply(precompressed=wire)


def inflating_case(inflated_mib):
    reply = inflating_reply(inflated_mib)
    with MockPortal() as portal, MockPortal(tls=True) as bi:
        cases = {
            "REST fields reply": (lambda: portal.route("crm.quote.fields", reply), fu.quote_target(portal)),
            "BI window reply": (lambda: (bi.route("crm.deal.list", Reply({"result": [{"ID": "100"}]})),
                                         bi.route(fu.BI_PATH, reply, method="POST")),
                                fu.deal_target(bi)),
        }
        for name, (route, target) in cases.items():
            portal.clear()
            bi.clear()
            route()
            with fu.CapturedService() as svc:
                pid = svc.proc.pid
                rest_kib = fu.rss_kib(pid)
                started = time.monotonic()
                r = svc.request(target, timeout=300)
                took = time.monotonic() - started
                peak_kib = fu.peak_rss_kib(pid)
                portal.clear()
                fu.route_quotes(portal, 3)
                after = svc.request(fu.quote_target(portal))
                served = (after.status, after.body) == (200, fu.quote_body(3))
                print("%-18s answer %s %s in %.1f s; RSS at rest %.0f MB, peak %.0f MB (target < 400); "
                      "next request served normally: %s"
                      % (name + ":", r.status, r.body.decode("utf-8", "replace"), took, mb(rest_kib),
                         mb(peak_kib), "yes" if served else "NO (%r)" % after))


def trickle_case(clients):
    trickle = Reply(b'{"result":[]}' * 1000, pace=1.0, piece_size=1)
    with MockPortal() as portal, MockPortal(tls=True) as bi, fu.CapturedService() as svc:
        pid = svc.proc.pid
        for mock in (portal, bi):
            mock.route_fn("crm.quote.fields",
                          lambda r: trickle if "/fields/" in r.target else Reply(fu.QUOTE_FIELDS.body))
            mock.route_fn("crm.quote.list",
                          lambda r: trickle if "/page/" in r.target else fu.quote_page(r.target, 3))
            mock.route_fn("crm.deal.list",
                          lambda r: trickle if "/probe/" in r.target else Reply({"result": [{"ID": "40"}]}))
        bi.route_fn(fu.BI_PATH, lambda r: trickle if b'"key":"window"' in r.body else fu.deal_windows()(r),
                    method="POST")

        def target(kind):
            if kind in ("fields", "page", "good"):
                return fu.quote_target(portal, webhook=portal.base_url + "rest/1/%s/" % kind)
            return fu.deal_target(bi, key=kind, webhook=bi.base_url + "rest/1/%s/" % kind)

        svc.request(target("good"))
        svc.request(target("goodbi"))
        rest_fds, rest_threads = fu.settle(pid, quiet=1.0)
        kinds = ("fields", "page", "probe", "window")
        socks = []
        for n in range(clients):
            sock = socket.create_connection(("127.0.0.1", svc.port))
            sock.sendall(build_request(target(kinds[n % len(kinds)])))
            socks.append(sock)
        time.sleep(1.0)
        held = (fu.open_fds(pid), fu.threads(pid))
        for sock in socks:
            sock.close()
        back = fu.wait_until(lambda: fu.open_fds(pid) <= rest_fds and fu.threads(pid) <= rest_threads, 20)
        print("trickling portal, %d clients gone after 1 s: at rest %d threads / %d descriptors; "
              "while held %d / %d; back to rest %s after the clients left (target within 3 s)"
              % (clients, rest_threads, rest_fds, held[1], held[0],
                 "%.2f s" % back if back is not None else "NOT within 20 s"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.environ.get("BTXGATE_BIN", os.path.join(REPO, "build", "btxgate")))
    parser.add_argument("--inflated-mib", type=int, default=1024)
    parser.add_argument("--clients", type=int, default=20)
    args = parser.parse_args()
    service.BIN = os.path.abspath(args.bin)
    warnings.simplefilter("ignore", ResourceWarning)
    inflating_case(args.inflated_mib)
    trickle_case(args.clients)


if __name__ == "__main__":
    main()
