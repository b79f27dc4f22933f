"""A scriptable stand-in for a Bitrix24 portal, for end-to-end tests.

The mock listens on 127.0.0.1 (plain HTTP or HTTPS with a throw-away CA), records every request byte for
byte and answers from routes the test sets up. Replies can misbehave on purpose: delay, stall, drop the
connection mid-body, close without answering, send a corrupt gzip body or a small one that inflates hugely,
redirect, trickle. A reply's `delay` also stands for the time a portal spends building it before its first
byte (a BI connector's window), and `rate` caps the bytes per second its body is sent at; `calls_in_flight`
tells which calls the mock is still serving.

    with MockPortal() as portal:
        portal.route("crm.quote.list", Reply({"result": []}))
        ...
        portal.requests_for("crm.quote.list")[0].target

Off by default, the mock can also enforce a portal's documented limits (`enforce_limits`): a leaky bucket of
requests per source address (503 QUERY_LIMIT_EXCEEDED over it), an operating-time budget per method (429
OPERATION_TIME_LIMIT until the reset time; every reply then carries `time.operating` and
`time.operating_reset_at`), the `batch` method (`cmd[name]=method?query`, URL-encoded, in the query string or
a form body) and a delay per call. Nested batch calls are answered by the same routes and recorded in
`nested_requests`.

`RECORDED` holds what a portal says about its tables in the shapes the portal documents (fields methods of
each form, crm.type.list, lists.get, crm.category.list, the connector's table list and a table's
description); `route_recorded(portal)` routes them all. `list_pages(records)` answers a list method page
by page, 50 records from the query's `start`, as the portal pages its lists.
"""

import atexit
import copy
import gzip as gzip_module
import http.server
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

__all__ = ["ca_bundle", "Reply", "Request", "MockPortal", "Limits", "RECORDED", "route_recorded", "list_pages"]

NOT_FOUND_BODY = b'{"error":"NOT_FOUND","error_description":"no route"}'

_REASONS = {
    200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found", 303: "See Other",
    307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request", 401: "Unauthorized",
    403: "Forbidden", 404: "Not Found", 429: "Too Many Requests", 500: "Internal Server Error",
    502: "Bad Gateway", 503: "Service Unavailable",
}

# --------------------------------------------------------------------------------------------------------
# Throw-away certificate authority and server certificate (one per process).

_pki_lock = threading.Lock()
_pki = None  # (ca_pem, server_cert_pem, server_key_pem)


def _make_pki():
    directory = tempfile.mkdtemp(prefix="btxgate-mock-ca-")
    atexit.register(shutil.rmtree, directory, True)

    def path(name):
        return os.path.join(directory, name)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "3650",
            "-subj", "/CN=btxgate test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", path("server.key"), "-out", path("server.csr"),
            "-subj", "/CN=127.0.0.1")
    with open(path("server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-out", path("server.pem"), "-days", "3650", "-extfile", path("server.ext"))
    return path("ca.pem"), path("server.pem"), path("server.key")


def _pki_paths():
    global _pki
    with _pki_lock:
        if _pki is None:
            _pki = _make_pki()
        return _pki


def ca_bundle():
    """Path of the PEM certificate of the CA that signed the mock's server certificate."""
    return _pki_paths()[0]


# --------------------------------------------------------------------------------------------------------
# Replies and recorded requests.

def _body_bytes(body):
    if body is None:
        return b""
    if isinstance(body, (bytes, bytearray)):
        return bytes(body)
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


class Reply:
    """What the mock sends for one request."""

    def __init__(self, body=b"", status=200, headers=None, gzip=False, corrupt_gzip=False, delay=0.0,
                 redirect=None, drop_after=None, close_before_headers=False, stall=None, chunked=False,
                 pace=None, piece_size=1024, precompressed=None, rate=None):
        self.is_json = isinstance(body, (dict, list))
        self.body = _body_bytes(body)
        self.status = 302 if redirect is not None and status == 200 else status
        if isinstance(headers, dict):
            headers = list(headers.items())
        self.headers = list(headers or [])
        self.gzip = gzip
        self.corrupt_gzip = corrupt_gzip
        # Seconds before the status line: the portal building the reply. A caller that hangs up meanwhile
        # ends the call.
        self.delay = delay
        self.redirect = redirect
        self.drop_after = drop_after
        self.close_before_headers = close_before_headers
        self.stall = stall
        self.chunked = chunked
        self.pace = pace  # seconds of silence before each piece of `piece_size` body bytes
        self.piece_size = piece_size
        # gzip bytes sent as they stand with Content-Encoding gzip (e.g. a small body that inflates hugely)
        self.precompressed = precompressed
        self.rate = rate  # at most this many body bytes a second, or None

    def wire_body(self):
        """The body bytes as they go on the wire (after any content coding)."""
        if self.precompressed is not None:
            return self.precompressed
        if self.corrupt_gzip:
            # A valid gzip member header followed by a deflate block of the reserved type: any decoder
            # must reject it.
            return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"\xff" * 32 + self.body[:16]
        if self.gzip:
            return gzip_module.compress(self.body)
        return self.body


class Request:
    """One request as the mock received it."""

    def __init__(self, method, raw_target, headers, body):
        self.method = method
        self.raw_target = raw_target
        self.target = raw_target.decode("latin-1")
        self.headers = headers
        self.body = body

    def header(self, name):
        lower = name.lower()
        for key, value in self.headers:
            if key.lower() == lower:
                return value
        return None

    def __repr__(self):
        return "Request(%s %r)" % (self.method, self.target)


class _Route:
    def __init__(self, substring, method, replies=None, fn=None):
        self.substring = substring
        self.method = method
        self.replies = list(replies or [])
        self.fn = fn
        self.next = 0

    def matches(self, request):
        if self.method is not None and request.method != self.method:
            return False
        return self.substring in request.target

    def reply_for(self, request):
        if self.fn is not None:
            return self.fn(request)
        reply = self.replies[min(self.next, len(self.replies) - 1)]
        self.next += 1
        return reply


# --------------------------------------------------------------------------------------------------------
# The server.

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MockPortal"
    # Headers and body go out in separate writes; with Nagle on, the body would wait for the client's
    # delayed ACK of the headers (about 40 ms a reply).
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # keep test output clean
        pass

    def setup(self):
        portal = self.server.portal
        portal._track(self.request)
        self._handshake_failed = False
        if portal.tls:
            plain = self.request
            try:
                plain.settimeout(30)
                self.request = portal._context.wrap_socket(plain, server_side=True)
                self.request.settimeout(None)
            except (OSError, ssl.SSLError, ValueError):
                # A client that does not trust the mock's CA, or that hangs up: nothing to serve.
                self._handshake_failed = True
                portal._untrack(plain)
                plain.close()
                return
            portal._untrack(plain)
            portal._track(self.request)
        super().setup()

    def handle(self):
        if self._handshake_failed:
            return
        try:
            super().handle()
        except (OSError, ssl.SSLError, ValueError):
            pass

    def finish(self):
        if self._handshake_failed:
            return
        try:
            super().finish()
        except (OSError, ValueError):
            pass
        self.server.portal._untrack(self.request)
        try:
            self.request.close()
        except OSError:
            pass

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
        except (OSError, ValueError):
            self.close_connection = True
            return
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        self._serve()
        try:
            self.wfile.flush()
        except (OSError, ValueError):
            self.close_connection = True

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _serve(self):
        portal = self.server.portal
        parts = self.raw_requestline.rstrip(b"\r\n").split(b" ")
        raw_target = parts[1] if len(parts) >= 2 else b""
        headers = list(self.headers.items())
        body = self._read_body()
        request = Request(self.command, raw_target, headers, body)
        with portal._lock:
            portal._serving.append(request)
        try:
            self._answer(portal, request)
        finally:
            with portal._lock:
                portal._serving.remove(request)

    def _caller_hung_up_during(self, seconds):
        """Waits `seconds`; True as soon as the caller closes the connection (no request is pipelined)."""
        deadline = time.monotonic() + seconds
        while not self.server.portal._stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                readable, _, _ = select.select([self.connection], [], [], min(left, 0.05))
                if readable and not self.connection.recv(1):
                    return True
            except (OSError, ValueError):
                return True
        return False

    def _answer(self, portal, request):
        if portal.limits is not None:
            reply = portal._serve_within_limits(request, self.client_address[0])
        else:
            reply = portal._record_and_choose(request)

        if reply.delay and self._caller_hung_up_during(reply.delay):
            self.close_connection = True
            return
        if reply.close_before_headers:
            self.close_connection = True
            self._hard_close()
            return

        payload = reply.wire_body()
        head = ["HTTP/1.1 %d %s" % (reply.status, _REASONS.get(reply.status, "Status"))]
        names = {name.lower() for name, _ in reply.headers}
        if reply.redirect is not None and "location" not in names:
            head.append("Location: %s" % reply.redirect)
        if "content-type" not in names:
            head.append("Content-Type: %s" % ("application/json; charset=utf-8" if reply.is_json
                                              else "text/plain; charset=utf-8"))
        coded = reply.gzip or reply.corrupt_gzip or reply.precompressed is not None
        if coded and "content-encoding" not in names:
            head.append("Content-Encoding: gzip")
        if reply.chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            head.append("Content-Length: %d" % len(payload))
        for name, value in reply.headers:
            head.append("%s: %s" % (name, value))
        if self.headers.get("Connection", "").lower() == "close":
            self.close_connection = True
        wire_head = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")

        try:
            self.wfile.write(wire_head)
            self.wfile.flush()
            if reply.stall:
                portal._stopping.wait(reply.stall)
            if reply.drop_after is not None:
                piece = payload[:reply.drop_after]
                if reply.chunked and piece:
                    piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                self.wfile.write(piece)
                self.wfile.flush()
                self.close_connection = True
                self._hard_close()
                return
            if self.command == "HEAD":
                return
            step = reply.piece_size if reply.pace else 65536 if reply.rate else 4096
            started = time.monotonic()
            for offset in range(0, len(payload), step):
                if reply.pace:
                    portal._stopping.wait(reply.pace)
                if reply.rate:
                    portal._stopping.wait(max(0.0, started + offset / reply.rate - time.monotonic()))
                piece = payload[offset:offset + step]
                if reply.chunked:
                    piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                self.wfile.write(piece)
                if reply.pace:
                    self.wfile.flush()
            if reply.chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (OSError, ValueError):
            self.close_connection = True

    def _hard_close(self):
        try:
            self.wfile.flush()
        except (OSError, ValueError):
            pass
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


# --------------------------------------------------------------------------------------------------------
# The portal's documented limits, enforced when a test asks for them.

QUERY_LIMIT_BODY = b'{"error":"QUERY_LIMIT_EXCEEDED","error_description":"Too many requests"}'
OPERATION_TIME_LIMIT_ERROR = "OPERATION_TIME_LIMIT"
OPERATION_TIME_LIMIT_DESCRIPTION = "Method is blocked due to operation time limit."
BATCH_MAX_COMMANDS = 50


class Limits:
    """What `MockPortal.enforce_limits` enforces.

    rate, burst: the leaky bucket per source address (every HTTP request adds 1, `rate` drain per second, at
    most `burst`; a request over it is refused with 503 and not counted). operating_budget, operating_window:
    each method may spend `operating_budget` seconds of execution time per window of `operating_window`
    seconds (the window starts with the method's first call); past it every call of the method is refused
    with 429 until the window's end, `operating_reset_at`. A call's execution time is `call_delay` (at least
    1 ms), which the mock also waits before answering; a batch's nested calls run one after another.
    """

    def __init__(self, rate=2.0, burst=50, operating_budget=None, operating_window=600.0, call_delay=0.0,
                 batch=True):
        self.rate = float(rate)
        self.burst = float(burst)
        self.operating_budget = operating_budget
        self.operating_window = float(operating_window)
        self.call_delay = float(call_delay)
        self.batch = batch


class _LimitState:
    def __init__(self):
        self.levels = {}      # source address -> (level, monotonic time)
        self.operating = {}   # method -> [window start (unix), seconds used]
        self.refusals = {"QUERY_LIMIT_EXCEEDED": 0, OPERATION_TIME_LIMIT_ERROR: 0}
        self.peak_level = 0.0


def _method_of(target):
    """The REST method of a request target: the last path segment before the query."""
    path = target.split("?", 1)[0]
    return path.rsplit("/", 1)[-1]


def _with_time_member(body, time_member):
    """The reply body with a `time` member added as its last member, when it is a JSON object."""
    stripped = body.rstrip()
    if not stripped.startswith(b"{") or not stripped.endswith(b"}"):
        return body
    inner = stripped[1:-1].strip()
    encoded = json.dumps(time_member, separators=(",", ":")).encode("utf-8")
    return b"{" + inner + (b"," if inner else b"") + b'"time":' + encoded + b"}"


def _php_map(mapping):
    """A map as PHP's json_encode writes it: [] when empty, an array when keyed 0..n-1 in order."""
    if not mapping:
        return []
    if list(mapping.keys()) == [str(i) for i in range(len(mapping))]:
        return list(mapping.values())
    return mapping



class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, portal, port=0, host="127.0.0.1"):
        self.portal = portal
        super().__init__((host, port), _Handler)

    def verify_request(self, request, client_address):
        with self.portal._lock:
            self.portal.connections += 1
        return True


class MockPortal:
    """A portal on 127.0.0.1 (or another loopback address) at a free port; plain HTTP, or HTTPS/1.1 when `tls`
    is true."""

    def __init__(self, tls=False, port=0, host="127.0.0.1"):
        """`port` 0 takes any free port (tests); the demo portal asks for a fixed one."""
        self.tls = tls
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._routes = []
        self._sockets = set()
        self.requests = []
        self.nested_requests = []  # calls run inside `batch`, in the order they ran
        self._serving = []  # requests being answered
        self.connections = 0
        self.limits = None
        self._limit_state = _LimitState()
        self._context = None
        if tls:
            _, cert, key = _pki_paths()
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(cert, key)
            self._context.set_alpn_protocols(["http/1.1"])
        self._server = _Server(self, port, host)
        self.port = self._server.server_address[1]
        self.host = "%s:%d" % (host, self.port)
        self.base_url = "%s://%s/" % ("https" if tls else "http", self.host)
        self.webhook = self.base_url + "rest/1/secrettoken/"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    # Routes -------------------------------------------------------------------------------------------
    def route(self, substring, *replies, method=None):
        """Requests whose raw target contains `substring` get `replies` in order; the last one repeats."""
        if not replies:
            raise ValueError("route needs at least one reply")
        with self._lock:
            self._routes.append(_Route(substring, method, replies=replies))

    def route_fn(self, substring, fn, method=None):
        """Requests whose raw target contains `substring` get fn(request)."""
        with self._lock:
            self._routes.append(_Route(substring, method, fn=fn))

    def _record_and_choose(self, request):
        with self._lock:
            self.requests.append(request)
        return self._choose(request)

    def _choose(self, request):
        with self._lock:
            for route in reversed(self._routes):
                if route.matches(request):
                    chosen = route
                    break
            else:
                return Reply(NOT_FOUND_BODY, status=404,
                             headers=[("Content-Type", "application/json; charset=utf-8")])
            if chosen.fn is None:
                return chosen.reply_for(request)
        return chosen.reply_for(request)

    # Limits ---------------------------------------------------------------------------------------------
    def enforce_limits(self, limits=None, **settings):
        """Enforces the portal's limits from now on (`Limits(**settings)` unless `limits` is given)."""
        with self._lock:
            self.limits = limits if limits is not None else Limits(**settings)
            self._limit_state = _LimitState()

    def refusals(self, error):
        """How many requests were refused with `error` (QUERY_LIMIT_EXCEEDED or OPERATION_TIME_LIMIT)."""
        with self._lock:
            return self._limit_state.refusals[error]

    def peak_bucket_level(self):
        """The highest level any source address's bucket reached."""
        with self._lock:
            return self._limit_state.peak_level

    def _admit_to_bucket(self, address):
        """Adds the request to its address's bucket; False when that would overfill it."""
        limits, state = self.limits, self._limit_state
        now = time.monotonic()
        with self._lock:
            level, at = state.levels.get(address, (0.0, now))
            level = max(0.0, level - (now - at) * limits.rate)
            if level + 1 > limits.burst:
                state.levels[address] = (level, now)
                state.refusals["QUERY_LIMIT_EXCEEDED"] += 1
                return False
            state.levels[address] = (level + 1, now)
            state.peak_level = max(state.peak_level, level + 1)
            return True

    def _spend_operating_time(self, method):
        """Charges one call of `method`; returns (allowed, its `time` member)."""
        limits, state = self.limits, self._limit_state
        now = time.time()
        execution = max(limits.call_delay, 0.001)
        with self._lock:
            window = state.operating.get(method)
            if window is None or now >= window[0] + limits.operating_window:
                window = [now, 0.0]
                state.operating[method] = window
            reset_at = int(window[0] + limits.operating_window + 0.999)
            allowed = limits.operating_budget is None or window[1] < limits.operating_budget
            if allowed:
                window[1] += execution
            else:
                state.refusals[OPERATION_TIME_LIMIT_ERROR] += 1
            used = window[1]
        time_member = {"start": now, "finish": now + execution, "duration": execution,
                       "processing": execution, "operating": round(used, 3), "operating_reset_at": reset_at}
        return allowed, time_member

    def _answer_call(self, request, record=True):
        """One REST call under the operating-time budget: (reply body bytes, status, time member)."""
        method = _method_of(request.target)
        allowed, time_member = self._spend_operating_time(method)
        if not allowed:
            body = {"error": OPERATION_TIME_LIMIT_ERROR,
                    "error_description": OPERATION_TIME_LIMIT_DESCRIPTION, "time": time_member}
            return json.dumps(body).encode("utf-8"), 429, time_member, None
        if self.limits.call_delay:
            self._stopping.wait(self.limits.call_delay)
        if record:
            reply = self._record_and_choose(request)
        else:
            with self._lock:
                self.nested_requests.append(request)
            reply = self._choose(request)
        return reply.body, reply.status, time_member, reply

    def _serve_within_limits(self, request, address):
        if not self._admit_to_bucket(address):
            with self._lock:
                self.requests.append(request)
            return Reply(QUERY_LIMIT_BODY, status=503,
                         headers=[("Content-Type", "application/json; charset=utf-8")])
        if self.limits.batch and _method_of(request.target) == "batch":
            with self._lock:
                self.requests.append(request)
            return self._answer_batch(request)
        body, status, time_member, reply = self._answer_call(request)
        if status == 429:
            return Reply(body, status=429, headers=[("Content-Type", "application/json; charset=utf-8")])
        # The route's reply as it stands, with the `time` member added to a JSON object body (on a copy: a
        # route's reply may be sent again).
        reply = copy.copy(reply)
        reply.body = _with_time_member(reply.body, time_member)
        return reply

    def _answer_batch(self, request):
        target = request.target
        prefix = target.split("?", 1)[0][:-len("batch")]
        query = target.split("?", 1)[1] if "?" in target else ""
        if request.body:
            query = request.body.decode("utf-8")
        commands = []
        for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
            if key.startswith("cmd[") and key.endswith("]"):
                commands.append((key[4:-1], value))
        if len(commands) > BATCH_MAX_COMMANDS:
            return Reply({"error": "ERROR_BATCH_LENGTH_EXCEEDED",
                          "error_description": "Max batch length exceeded"}, status=400)
        result, errors, totals, nexts, times = {}, {}, {}, {}, {}
        for name, command in commands:
            nested = Request("GET", (prefix + command).encode("utf-8"), request.headers, b"")
            body, status, time_member, _ = self._answer_call(nested, record=False)
            try:
                decoded = json.loads(body)
            except ValueError:
                # A nested reply that does not decode spoils the whole batch reply.
                return Reply(body)
            if isinstance(decoded, dict) and "error" in decoded:
                errors[name] = {"error": decoded.get("error"),
                                "error_description": decoded.get("error_description", "")}
                continue
            result[name] = decoded.get("result") if isinstance(decoded, dict) else decoded
            if isinstance(decoded, dict) and "total" in decoded:
                totals[name] = decoded["total"]
            if isinstance(decoded, dict) and "next" in decoded:
                nexts[name] = decoded["next"]
            times[name] = time_member
        _, batch_time = self._spend_operating_time("batch")
        body = {"result": {"result": _php_map(result), "result_error": _php_map(errors),
                           "result_total": _php_map(totals), "result_next": _php_map(nexts),
                           "result_time": _php_map(times)},
                "time": batch_time}
        return Reply(json.dumps(body, ensure_ascii=False, separators=(",", ":")))


    # Inspection -------------------------------------------------------------------------------------------
    def requests_for(self, substring):
        with self._lock:
            return [r for r in self.requests if substring in r.target]

    def calls_in_flight(self, substring=""):
        """The requests whose target contains `substring` that the mock is still answering."""
        with self._lock:
            return [r for r in self._serving if substring in r.target]

    def clear(self):
        with self._lock:
            self.requests.clear()
            self.nested_requests.clear()
            self._routes.clear()
            self._limit_state = _LimitState()

    # Lifetime -------------------------------------------------------------------------------------------
    def _track(self, sock):
        with self._lock:
            self._sockets.add(sock)

    def _untrack(self, sock):
        with self._lock:
            self._sockets.discard(sock)

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            sockets = list(self._sockets)
            self._sockets.clear()
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                sock.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


# --------------------------------------------------------------------------------------------------------
# What a portal says about its tables, in the shapes it documents.

# crm.deal.fields: {"result":{CODE:{...}}}; a custom field carries its labels, an enumeration its items, a
# status field its status entity, a link the linked record's id.
DEAL_FIELDS = {"result": {
    "ID": {"type": "integer", "isRequired": False, "isReadOnly": True, "isImmutable": False,
           "isMultiple": False, "isDynamic": False, "title": "ID"},
    "TITLE": {"type": "string", "isRequired": False, "isReadOnly": False, "isImmutable": False,
              "isMultiple": False, "isDynamic": False, "title": "Name"},
    "OPPORTUNITY": {"type": "double", "isMultiple": False, "isDynamic": False, "title": "Income"},
    "CLOSED": {"type": "char", "isMultiple": False, "isDynamic": False, "title": "Closed"},
    "BEGINDATE": {"type": "date", "isMultiple": False, "isDynamic": False, "title": "Start date"},
    "DATE_CREATE": {"type": "datetime", "isMultiple": False, "isDynamic": False, "title": "Created on"},
    "STAGE_ID": {"type": "crm_status", "isRequired": False, "isReadOnly": False, "isImmutable": False,
                 "isMultiple": False, "isDynamic": False, "statusType": "DEAL_STAGE", "title": "Deal Stage"},
    "COMPANY_ID": {"type": "crm_company", "isMultiple": False, "isDynamic": False, "title": "Company",
                   "settings": {"parentEntityTypeId": 4}},
    "ASSIGNED_BY_ID": {"type": "user", "isMultiple": False, "isDynamic": False, "title": "Responsible"},
    "CURRENCY_ID": {"type": "crm_currency", "isMultiple": False, "isDynamic": False, "title": "Currency"},
    "CONTACT_IDS": {"type": "crm_contact", "isMultiple": True, "isDynamic": False, "title": "Contacts"},
    "UF_CRM_64A29A1CD5CC2": {"type": "string", "isRequired": False, "isReadOnly": False, "isImmutable": False,
                             "isMultiple": False, "isDynamic": True, "title": "UF_CRM_64A29A1CD5CC2",
                             "listLabel": "New Field", "formLabel": "New Field", "filterLabel": "New Field",
                             "settings": {"SIZE": 20, "ROWS": 1, "DEFAULT_VALUE": ""}},
    "UF_CRM_COLOUR": {"type": "enumeration", "isMultiple": False, "isDynamic": True, "title": "UF_CRM_COLOUR",
                      "listLabel": "Name", "formLabel": "Colour",
                      "items": [{"ID": "79", "VALUE": "Red"}, {"ID": "80", "VALUE": "Blue"}]},
}}

# crm.item.fields: {"result":{"fields":{...}}}, camel-case names with their upper-case codes.
ITEM_FIELDS = {"result": {"fields": {
    "id": {"type": "integer", "isMultiple": False, "isDynamic": False, "title": "ID", "upperName": "ID"},
    "title": {"type": "string", "isMultiple": False, "isDynamic": False, "title": "Name", "upperName": "TITLE"},
    "opportunity": {"type": "double", "isMultiple": False, "isDynamic": False, "title": "Amount",
                    "upperName": "OPPORTUNITY"},
    "opened": {"type": "boolean", "isMultiple": False, "isDynamic": False, "title": "Available to everyone",
               "upperName": "OPENED"},
    "stageId": {"type": "crm_status", "isMultiple": False, "isDynamic": False,
                "statusType": "DYNAMIC_177_STAGE_3", "title": "Stage", "upperName": "STAGE_ID"},
    "ufCrm44_1721812814433": {"type": "enumeration", "isMultiple": True, "isDynamic": True,
                              "items": [{"ID": "79", "VALUE": "List item #1"},
                                        {"ID": "80", "VALUE": "List item #2"}],
                              "title": "Custom field (list)", "listLabel": "Custom field (list)",
                              "upperName": "UF_CRM_44_1721812814433"},
}}}

# tasks.task.getFields: {"result":{"fields":{CODE:{"title","type","values"?}}}}, the task's own type texts.
TASK_FIELDS = {"result": {"fields": {
    "ID": {"title": "ID", "type": "integer", "primary": True},
    "TITLE": {"title": "Name", "type": "string", "required": "Y"},
    "PRIORITY": {"title": "Priority", "type": "enum", "values": {"0": "Low", "1": "Medium", "2": "High"}},
    "DEADLINE": {"title": "Deadline", "type": "datetime"},
    "RESPONSIBLE_ID": {"title": "Assignee", "type": "integer"},
    "UF_CRM_TASK": {"title": "CRM items", "type": "crm"},
    "TIME_ESTIMATE": {"title": "Planned time", "type": "integer", "default": 0},
}}}

# lists.field.get: {"result":{CODE:{TYPE, NAME, MULTIPLE, DISPLAY_VALUES_FORM?}}}.
LIST_FIELDS = {"result": {
    "NAME": {"FIELD_ID": "NAME", "SORT": "10", "NAME": "Name", "IS_REQUIRED": "Y", "MULTIPLE": "N",
             "TYPE": "S"},
    "PROPERTY_61": {"FIELD_ID": "PROPERTY_61", "NAME": "Amount", "MULTIPLE": "N", "TYPE": "N"},
    "PROPERTY_62": {"FIELD_ID": "PROPERTY_62", "NAME": "Kind", "MULTIPLE": "N", "TYPE": "L",
                    "DISPLAY_VALUES_FORM": {"31": "Vacation", "32": "Sick leave"}},
    "PROPERTY_63": {"FIELD_ID": "PROPERTY_63", "NAME": "Starts", "MULTIPLE": "N", "TYPE": "S:Date"},
    "PROPERTY_64": {"FIELD_ID": "PROPERTY_64", "NAME": "Approvers", "MULTIPLE": "Y", "TYPE": "S:employee"},
}}

# user.fields: a code-to-title map, no types.
USER_FIELDS = {"result": {"ID": "ID", "NAME": "First name", "LAST_NAME": "Last name", "ACTIVE": "Active"}}

# crm.type.list, lists.get and crm.category.list: a portal's instances.
TYPE_LIST = {"result": {"types": [
    {"id": 1, "entityTypeId": 177, "title": "Deliveries"},
    {"id": 2, "entityTypeId": 1032, "title": "Трансферы"},
]}, "total": 2}
LISTS = {"result": [
    {"ID": "12", "IBLOCK_TYPE_ID": "lists", "NAME": "Vacations"},
    {"ID": "14", "IBLOCK_TYPE_ID": "lists", "NAME": "Assets"},
], "total": 2}
CATEGORY_LIST = {"result": {"categories": [
    {"id": 0, "name": "General", "sort": 100, "entityTypeId": 2, "isDefault": "Y"},
    {"id": 1, "name": "Wholesale", "sort": 200, "entityTypeId": 2, "isDefault": "N"},
]}}

# The connector: gds.php?show_tables (an array of [name, title]) and gds.php?desc&table=T (an array of
# column objects).
SHOW_TABLES = [["crm_deal", "Deals (connector)"], ["task_efficiency", "Task work efficiency"],
               ["crm_dynamic_items_177", "Smart process: Deliveries"]]
DEAL_DESCRIPTION = [
    {"CONCEPT_TYPE": "DIMENSION", "ID": "ID", "NAME": "Unique key", "DESCRIPTION": "", "TYPE": "NUMBER",
     "IS_PRIMARY": "Y", "AGGREGATION_TYPE": None, "GROUP_KEY": None, "GROUP_CONCAT": None, "GROUP_COUNT": None,
     "IS_VALUE_SPLITABLE": None},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "TITLE", "NAME": "Name", "DESCRIPTION": "", "TYPE": "STRING",
     "IS_PRIMARY": "N", "AGGREGATION_TYPE": None, "GROUP_KEY": None, "GROUP_CONCAT": None, "GROUP_COUNT": None,
     "IS_VALUE_SPLITABLE": None},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "DATE_CREATE", "NAME": "Created", "DESCRIPTION": "",
     "TYPE": "YEAR_MONTH_DAY_SECOND", "IS_PRIMARY": "N"},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "CLOSEDATE", "NAME": "Closed on", "DESCRIPTION": "",
     "TYPE": "YEAR_MONTH_DAY", "IS_PRIMARY": "N"},
    {"CONCEPT_TYPE": "DIMENSION", "ID": "IS_RETURN_CUSTOMER", "NAME": "Name", "DESCRIPTION": "",
     "TYPE": "BOOLEAN", "IS_PRIMARY": "N"},
    {"CONCEPT_TYPE": "METRIC", "ID": "OPPORTUNITY", "NAME": "Amount", "DESCRIPTION": "", "TYPE": "NUMBER",
     "IS_PRIMARY": "N", "AGGREGATION_TYPE": "SUM"},
]

CONNECTOR_TOOLS = "/bitrix/tools/biconnector/"
RECORDED = {
    "crm.deal.fields": DEAL_FIELDS,
    "crm.item.fields": ITEM_FIELDS,
    "tasks.task.getFields": TASK_FIELDS,
    "lists.field.get": LIST_FIELDS,
    "user.fields": USER_FIELDS,
    "crm.type.list": TYPE_LIST,
    "lists.get": LISTS,
    "crm.category.list": CATEGORY_LIST,
    CONNECTOR_TOOLS + "gds.php?show_tables": SHOW_TABLES,
    CONNECTOR_TOOLS + "gds.php?desc&table=crm_deal": DEAL_DESCRIPTION,
}


def list_pages(records, wrap=None, page_size=50):
    """A route function answering a list method as the portal pages it: `page_size` records from the
    query's `start` on (0 without one), `total`, and `next` (the next page's start) while more follow.
    `wrap(page)` is the `result` of a method that keeps its records in an object (crm.type.list: types)."""
    def answer(request):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(request.target).query)
        start = int(query.get("start", ["0"])[0])
        page = records[start:start + page_size]
        body = {"result": wrap(page) if wrap else page, "total": len(records)}
        if start + page_size < len(records):
            body["next"] = start + page_size
        return Reply(body)
    return answer


def route_recorded(portal):
    """Routes every reply of RECORDED on `portal` (a REST method by its name, the connector's by its path)."""
    for substring, body in RECORDED.items():
        portal.route(substring, Reply(body))
