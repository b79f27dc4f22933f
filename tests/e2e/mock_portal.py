"""A scriptable stand-in for a Bitrix24 portal, for end-to-end tests.

The mock listens on 127.0.0.1 (plain HTTP or HTTPS with a throw-away CA), records every request byte for
byte and answers from routes the test sets up. Replies can misbehave on purpose: delay, stall, drop the
connection mid-body, close without answering, send a corrupt gzip body or a small one that inflates hugely,
redirect, trickle.

    with MockPortal() as portal:
        portal.route("crm.quote.list", Reply({"result": []}))
        ...
        portal.requests_for("crm.quote.list")[0].target
"""

import atexit
import gzip as gzip_module
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading

__all__ = ["ca_bundle", "Reply", "Request", "MockPortal"]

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
                 pace=None, piece_size=1024, precompressed=None):
        self.is_json = isinstance(body, (dict, list))
        self.body = _body_bytes(body)
        self.status = 302 if redirect is not None and status == 200 else status
        if isinstance(headers, dict):
            headers = list(headers.items())
        self.headers = list(headers or [])
        self.gzip = gzip
        self.corrupt_gzip = corrupt_gzip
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
        reply = portal._record_and_choose(request)

        if reply.delay:
            portal._stopping.wait(reply.delay)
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
            step = reply.piece_size if reply.pace else 4096
            for offset in range(0, len(payload), step):
                if reply.pace:
                    portal._stopping.wait(reply.pace)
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


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, portal):
        self.portal = portal
        super().__init__(("127.0.0.1", 0), _Handler)

    def verify_request(self, request, client_address):
        with self.portal._lock:
            self.portal.connections += 1
        return True


class MockPortal:
    """A portal on 127.0.0.1 at a free port; plain HTTP, or HTTPS/1.1 when `tls` is true."""

    def __init__(self, tls=False):
        self.tls = tls
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._routes = []
        self._sockets = set()
        self.requests = []
        self.connections = 0
        self._context = None
        if tls:
            _, cert, key = _pki_paths()
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(cert, key)
            self._context.set_alpn_protocols(["http/1.1"])
        self._server = _Server(self)
        self.port = self._server.server_address[1]
        self.host = "127.0.0.1:%d" % self.port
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

    # Inspection -------------------------------------------------------------------------------------------
    def requests_for(self, substring):
        with self._lock:
            return [r for r in self.requests if substring in r.target]

    def clear(self):
        with self._lock:
            self.requests.clear()
            self._routes.clear()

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
