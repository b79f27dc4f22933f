"""Helpers for the reliability tests and the concurrency benchmark.

- `CapturedService`: the binary with its standard output captured as well as its standard error, and a hook
  to raise its descriptor limit before it starts.
- Polling a condition until it holds or a timeout passes.
- Resource counts and CPU time of a running process from /proc, and polling the counts back to a resting
  level.
- Scripted portal tables: a paged REST table (crm.quote.list) and BI connector windows (crm_deal), the
  request targets that export them, the exact bytes the service must answer for them, and a way to put a
  fault on one page or one window.
- The answer to a failed portal call made before anything was written ("portal unreachable"), the reason
  each portal fault gives, and gzip replies that inflate far beyond their size on the wire.
- Client misbehaviour on raw sockets: reading only the status line, resetting, trickling a request, heads
  that never end, waiting for the service to close a connection.
"""

import os
import re
import resource
import socket
import struct
import subprocess
import tempfile
import time
import warnings
import zlib

import service
from mock_portal import MockPortal, Reply

# --------------------------------------------------------------------------------------------------------
# The service, with standard output captured.


class CapturedService(service.Service):
    """Like service.Service, but standard output goes to a file too, and `preexec_fn` runs in the child."""

    def __init__(self, env=None, args=None, preexec_fn=None, start_timeout=service.START_TIMEOUT):
        self.args = list(args or [])
        # A port picked here may be taken by another test between the pick and the bind: then pick again.
        attempts = 1 if (env or {}).get("PORT") else 3
        for attempt in range(attempts):
            self.env = service.service_env(env, service.free_port())
            port_text = self.env.get("PORT") or (self.args[0] if self.args else "3000")
            self.port = int(port_text)
            self._stderr = tempfile.TemporaryFile()
            self._stdout = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([service.BIN] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=self._stdout, stderr=self._stderr, preexec_fn=preexec_fn)
            try:
                self._wait_listening(start_timeout)
                return
            except service.ServiceExited as exited:
                self.stop()
                if attempt + 1 == attempts or "Address already in use" not in str(exited):
                    raise
            except BaseException:
                self.stop()
                raise

    def stdout_text(self):
        return service.read_whole_file(self._stdout)


def raise_fd_limit(wanted):
    """Raises this process's soft descriptor limit towards `wanted` (never above the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft == resource.RLIM_INFINITY or soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# The mock portals of a test listen on one host, 127.0.0.1, so their exports are all one portal host's to
# the service: a test of the service-wide bounds (threads, memory, descriptors) lifts the caps of one portal
# host, which would otherwise bind first.
ONE_PORTAL_HOST_UNCAPPED = {"BTXGATE_EXPORTS_PER_PORTAL": "1000000", "BTXGATE_PORTAL_MEMORY_SHARE": "100"}


# --------------------------------------------------------------------------------------------------------
# Waiting for a condition.


def wait_until(condition, timeout, step=0.02):
    """Polls condition() every `step` seconds: the seconds until it held, or None once `timeout` has passed
    without it (it is asked at least once, and once more at the deadline)."""
    started = time.monotonic()
    while True:
        if condition():
            return time.monotonic() - started
        if time.monotonic() - started > timeout:
            return None
        time.sleep(step)


# --------------------------------------------------------------------------------------------------------
# /proc counts.


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def _status_field(pid, name):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def threads(pid):
    return _status_field(pid, "Threads")


def rss_kib(pid):
    return _status_field(pid, "VmRSS")


def peak_rss_kib(pid):
    return _status_field(pid, "VmHWM")


def cpu_seconds(pid):
    """User + system CPU time of a process so far, in steps of a clock tick."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the whole line (utime, stime) are 12 and 13 after the command name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def describe_fds(pid):
    """What each open descriptor is, for a failure message: counts by kind."""
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kind = target.split(":[", 1)[0] if ":[" in target else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def _socket_inodes(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


# States in /proc/net/tcp.
ESTABLISHED = "01"
LISTEN = "0A"


def tcp_sockets(pid):
    """(local port, remote port, state) of each of the process's own TCP sockets, IPv4 and IPv6; the state
    as the table writes it (ESTABLISHED, LISTEN, ...)."""
    inodes = _socket_inodes(pid)
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as lines:
                rows = lines.readlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if fields[9] in inodes:
                yield (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16), fields[3])


def connections_to(pid, port):
    """How many of the process's TCP sockets are established to 127.0.0.1:`port`."""
    return sum(1 for _, remote, state in tcp_sockets(pid) if remote == port and state == ESTABLISHED)


def settle(pid, timeout=20.0, quiet=1.0):
    """Waits until the fd and thread counts have not changed for `quiet` seconds; returns (fds, threads)."""
    deadline = time.monotonic() + timeout
    last = (open_fds(pid), threads(pid))
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = (open_fds(pid), threads(pid))
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def wait_for_resting(pid, fds_limit, threads_limit, timeout=30.0):
    """Polls until open fds <= fds_limit and threads <= threads_limit; returns the last (fds, threads)."""
    deadline = time.monotonic() + timeout
    while True:
        now = (open_fds(pid), threads(pid))
        if (now[0] <= fds_limit and now[1] <= threads_limit) or time.monotonic() > deadline:
            return now
        time.sleep(0.1)


# --------------------------------------------------------------------------------------------------------
# A paged REST table: api_crm_quote, records with identifiers 1..total, 50 to a page.

QUOTE_TABLE = "api_crm_quote"
QUOTE_FIELDS = Reply({"result": {"TITLE": {"type": "string"}, "ID": {"type": "integer"}}})
QUOTE_HEADER = b'[["ID","TITLE"]'
PAGE = 50
# Long enough that a page of rows outgrows the 2048 bytes the server holds back.
_PAD = "x" * 24


def quote_target(portal, webhook=None, table=QUOTE_TABLE, **extra):
    """The request target of an export of `table` (the quote table) from `portal`, `extra` query parameters
    after the four the service needs."""
    return service.query_target(address=portal.host, key="k", webhook=webhook or portal.webhook, table=table,
                                **extra)


def quote_record(i):
    return {"ID": str(i), "TITLE": "Quote <%d> «%d» %s" % (i, i, _PAD), "OPPORTUNITY": i * 10}


def quote_row(i):
    """The bytes the service writes for record i (after the separator)."""
    return ('["%d","Quote \\u003c%d\\u003e «%d» %s"]' % (i, i, i, _PAD)).encode("utf-8")


def quote_body(last, first=1, closed=True):
    """Header row and rows first..last; with the closing bracket when `closed`."""
    body = QUOTE_HEADER + b"".join(b"," + quote_row(i) for i in range(first, last + 1))
    return body + b"]" if closed else body


_LOWER = re.compile(r"filter\[>ID\]=(-?\d+)")
_UPPER = re.compile(r"filter\[<ID\]=(-?\d+)")


def lower_bound(target):
    """The lower bound of a list request's target (filter[>ID]), or None."""
    found = _LOWER.search(target)
    return int(found.group(1)) if found else None


def quote_page(target, total):
    """The list reply for one paged request of a table of `total` records."""
    low = lower_bound(target) or 0
    found = _UPPER.search(target)
    high = int(found.group(1)) if found else total + 1
    ids = list(range(low + 1, min(total, high - 1) + 1))[:PAGE]
    return Reply({"result": [quote_record(i) for i in ids], "total": total})


def paged_quotes(total, fault_at=None, fault=None, delay=0.0):
    """A route function for crm.quote.list: the table page by page, with `fault` (a function of the request
    giving a Reply) in place of the page whose lower bound is `fault_at`."""

    def answer(request):
        if fault is not None and lower_bound(request.target) == fault_at:
            return fault(request)
        reply = quote_page(request.target, total)
        reply.delay = delay
        return reply

    return answer


def route_quotes(portal, total, fault_at=None, fault=None, delay=0.0, fields=None):
    portal.route("crm.quote.fields", fields or QUOTE_FIELDS)
    portal.route_fn("crm.quote.list", paged_quotes(total, fault_at, fault, delay))


# --------------------------------------------------------------------------------------------------------
# BI connector windows: crm_deal, whose identifier probe answers `top`; each window answers the header row
# and two rows, the window's top identifier and the one below it.

DEAL_TABLE = "crm_deal"
DEAL_HEADER = ["ID", "TITLE", "OPPORTUNITY"]
BI_PATH = "/bitrix/tools/biconnector/pbi.php"
_VALUES = re.compile(rb'"values" : \[(-?\d+),(-?\d+)\]')


def deal_target(portal, table=DEAL_TABLE, key="k", webhook=None):
    """The request target of an export of a BI connector table from `portal`."""
    return service.query_target(address=portal.host, key=key, webhook=webhook or portal.webhook, table=table)


def window_of(request):
    """(low, high) of a BI connector request's dimension filter, or None."""
    found = _VALUES.search(request.body)
    return (int(found.group(1)), int(found.group(2))) if found else None


def deal_rows(high):
    return [[str(high), "Deal <%d> «ü»" % high, high + 0.5],
            [str(high - 1), "Deal <%d> «ü»" % (high - 1), 7]]


def deal_window_bytes(high):
    """The bytes the service writes for one window's two rows, each after its separator."""
    return (',["%d","Deal \\u003c%d\\u003e «ü»",%d.5],["%d","Deal \\u003c%d\\u003e «ü»",7]'
            % (high, high, high, high - 1, high - 1)).encode("utf-8")


def deal_tops(top, width=18000):
    """The window tops of an identifier export from `top` down."""
    tops = []
    while top > 0:
        tops.append(top)
        top -= width
    return tops


def deal_body(tops, closed=True):
    """"[", the header row, the rows of the windows with these tops; "]" when `closed`."""
    body = b'[["ID","TITLE","OPPORTUNITY"]' + b"".join(deal_window_bytes(t) for t in tops)
    return body + b"]" if closed else body


def deal_windows(fault_high=None, fault=None, delay=0.0):
    """A route function for the BI connector: each window's header and rows, `fault` for the window whose
    top is `fault_high`."""

    def answer(request):
        window = window_of(request)
        if window is None:
            return Reply({"error": "BAD_QUERY"}, status=400)
        if fault is not None and window[1] == fault_high:
            return fault(request)
        return Reply([DEAL_HEADER] + deal_rows(window[1]), delay=delay)

    return answer


def route_deals(portal, top, fault_high=None, fault=None, delay=0.0, probe=None):
    portal.route("crm.deal.list", probe or Reply({"result": [{"ID": str(top), "TITLE": "newest"}]}))
    portal.route_fn(BI_PATH, deal_windows(fault_high, fault, delay), method="POST")


# --------------------------------------------------------------------------------------------------------
# Big BI windows, for the bounds on memory and on clients that stop reading.

MIB = 1024 * 1024
# The answer to an export refused for want of memory.
OVERLOAD = '[["error_query"],["Сервис перегружен, повторите запрос позже"]]'.encode()


def window_reply(size):
    """One BI window of short cells, about `size` bytes: the header row and numbered deals."""
    body = bytearray(b'[["ID","TITLE","OPPORTUNITY"]')
    i = 0
    while len(body) < size:
        i += 1
        body += (',["%d","Deal <%d> «ü»",%d.5]' % (i, i, i)).encode()
    return bytes(body + b"]")


def route_big_deals(portal, top, window_for_top, delay=0.0, rate=None):
    """crm_deal with identifier top `top`; the window whose top is t answers window_for_top(t), after
    `delay` seconds and at most `rate` bytes a second."""
    portal.route("crm.deal.list", Reply({"result": [{"ID": str(top)}]}))
    portal.route_fn(BI_PATH, lambda r: Reply(window_for_top(window_of(r)[1]), delay=delay, rate=rate),
                    method="POST")


# --------------------------------------------------------------------------------------------------------
# Portal faults: each a function of the failing request giving the Reply that fails it.

def portal_faults(base_url, stall_seconds):
    """name -> fault. Each leaves the step that made the call without a usable reply: the call fails (reset,
    silence past the stall limit, a body that does not decode, an eleventh redirect, no answer) or its
    reply is not JSON at all (garbage, an empty body)."""
    origin = base_url.rstrip("/")
    body = b'{"result":[]}'
    return {
        "reset mid-body": lambda r: Reply(body * 20, drop_after=9),
        "stall after headers": lambda r: Reply(body, stall=stall_seconds),
        "stall before headers": lambda r: Reply(body, delay=stall_seconds),
        "corrupt gzip": lambda r: Reply(body, corrupt_gzip=True),
        "redirect loop": lambda r: Reply(redirect=origin + r.target, status=307),
        "garbage": lambda r: Reply(b"<html><body>502 Bad Gateway</body></html>", status=502),
        "empty body": lambda r: Reply(b""),
        "close before headers": lambda r: Reply(close_before_headers=True),
    }


# --------------------------------------------------------------------------------------------------------
# Failed calls made before anything of the body was written.

UNREACHABLE = "Портал недоступен: "

# The short reason of each way a call fails, as the client's answer names it.
REASONS = {
    "unusable URL": "адрес портала непригоден",
    "name not resolved": "имя портала не найдено",
    "connection refused": "соединение отклонено",
    "certificate not trusted": "сертификат портала не прошёл проверку",
    "stall limit": "портал не отвечает",
    "redirect refused": "перенаправление отклонено",
    "too many redirects": "слишком много перенаправлений",
    "reply too large": "ответ портала слишком велик",
    "connection broken": "соединение прервано",
    "gzip does not decode": "ответ портала не распаковывается",
}

# The reason each of `portal_faults` gives when it fails a call made before anything was written; None for
# a reply that arrives whole but is no usable JSON, which keeps the step's own path (abandon or stop).
FAULT_REASONS = {
    "reset mid-body": REASONS["connection broken"],
    "stall after headers": REASONS["stall limit"],
    "stall before headers": REASONS["stall limit"],
    "corrupt gzip": REASONS["gzip does not decode"],
    "redirect loop": REASONS["too many redirects"],
    "garbage": None,
    "empty body": None,
    "close before headers": REASONS["connection broken"],
}


def _stderr_lines_when(svc, done, after, timeout):
    """The standard-error lines of `svc` from line number `after` on, once done(lines) holds or `timeout`
    has passed (log lines are written by a thread of their own, possibly just after the answer went out)."""
    lines = []

    def ready():
        lines[:] = svc.stderr_text().splitlines()[after:]
        return done(lines)

    wait_until(ready, timeout, step=0.05)
    return lines


def wait_for_line(svc, line, after=0, timeout=5.0):
    """The standard-error lines of `svc` from line number `after` on, once `line` is among them."""
    return _stderr_lines_when(svc, lambda lines: line in lines, after, timeout)


def when_quiet(read, quiet=0.2, timeout=3.0):
    """read() once its value has stayed the same for `quiet` seconds (or `timeout` has passed): log lines of
    earlier requests are written by a thread of their own and may still be on their way."""
    value = read()
    steady_since = time.monotonic()
    deadline = steady_since + timeout
    while time.monotonic() < deadline and time.monotonic() - steady_since < quiet:
        time.sleep(0.02)
        now = read()
        if now != value:
            value, steady_since = now, time.monotonic()
    return value


def stderr_line_count(svc):
    """The number of standard-error lines of `svc` once no more are coming."""
    return when_quiet(lambda: svc.stderr_text().count("\n"))


def wait_for_lines(svc, count, after=0, timeout=5.0):
    """The standard-error lines of `svc` from line number `after` on, once there are `count` of them."""
    return _stderr_lines_when(svc, lambda lines: len(lines) >= count, after, timeout)


def unreachable_envelope(reason):
    """The whole body of the answer to a failed call made before anything was written."""
    return ('[["error_query"],["%s%s"]]' % (UNREACHABLE, reason)).encode("utf-8")


_inflating = {}


def inflating_gzip(size, opening=b'{"result":['):
    """gzip bytes of a JSON text of `size` bytes: `opening` and then blanks, which deflate packs about a
    thousand to one (1 GiB inflates from about 1 MB)."""
    if (size, opening) not in _inflating:
        coder = zlib.compressobj(9, zlib.DEFLATED, 31)
        pieces = [coder.compress(opening)]
        block = b" " * (1 << 20)
        left = size - len(opening)
        while left > 0:
            pieces.append(coder.compress(block[:left]))
            left -= min(left, len(block))
        pieces.append(coder.flush())
        _inflating[size, opening] = b"".join(pieces)
    return _inflating[size, opening]


# --------------------------------------------------------------------------------------------------------
# Client misbehaviour.

def reset_socket(sock):
    """Closes with an RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_status_line(sock, timeout=30):
    """Reads until the end of the status line (or the close); returns what arrived."""
    sock.settimeout(timeout)
    got = b""
    while b"\r\n" not in got:
        piece = sock.recv(4096)
        if not piece:
            break
        got += piece
    return got


def wait_for_close(sock, timeout):
    """Reads until the peer closes the connection (a FIN or a reset) or `timeout` passes: (closed, the
    bytes that arrived before)."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return True, got
            got += piece
    except ConnectionResetError:
        return True, got
    except socket.timeout:
        return False, got


def unfinished_head(size):
    """About `size` bytes of a request head that never ends: a request line and header lines of 1000 bytes,
    never the blank line."""
    lines = [b"GET /?key=k HTTP/1.1\r\nHost: 127.0.0.1\r\n"]
    total = len(lines[0])
    while total < size:
        line = b"X-Pad-%d: %s\r\n" % (len(lines), b"p" * 980)
        lines.append(line)
        total += len(line)
    return b"".join(lines)


def trickle(sock, data, piece=5, pause=0.01):
    """Sends `data` a few bytes at a time with a pause between pieces."""
    for offset in range(0, len(data), piece):
        sock.sendall(data[offset:offset + piece])
        time.sleep(pause)


class Portals:
    """Mixed into a test class: a mock REST portal and a mock BI portal over TLS, shared by the class's tests;
    each test starts with no routes and no recorded requests."""

    @classmethod
    def setUpClass(cls):
        # The mock's handler threads drop sockets of connections the service cut; that is expected here.
        warnings.simplefilter("ignore", ResourceWarning)
        cls.portal = MockPortal()
        cls.bi = MockPortal(tls=True)

    @classmethod
    def tearDownClass(cls):
        cls.portal.stop()
        cls.bi.stop()

    def setUp(self):
        self.portal.clear()
        self.bi.clear()


class PortalsAndService(Portals):
    """Portals, and one running service shared by the class's tests."""

    SERVICE_ENV = None

    @classmethod
    def start_service(cls):
        return service.Service(env=cls.SERVICE_ENV)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = cls.start_service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        super().tearDownClass()
