"""Runs the real btxgate binary for end-to-end tests and talks HTTP to it over raw sockets.

The client is deliberately hand-made: it sends exactly the bytes a test asks for and reports the response's
framing as it arrived (Content-Length or chunked, complete or cut), which a library client would hide.
"""

import functools
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

_HERE = os.path.dirname(os.path.abspath(__file__))
_REPO = os.path.dirname(os.path.dirname(_HERE))

BIN = os.environ.get("BTXGATE_BIN", os.path.join(_REPO, "build", "btxgate"))

# Outbound calls honour these; a test environment must not route the service through a stray proxy.
_PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "REQUEST_METHOD",
                    "http_proxy", "https_proxy", "no_proxy", "all_proxy")

START_TIMEOUT = 30.0


def free_port():
    """A TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query_target(**query):
    """"/?k1=v1&k2=v2" with every key and value percent-encoded (nothing left safe), keys in the given order."""
    parts = []
    for key, value in query.items():
        parts.append(urllib.parse.quote(str(key), safe="") + "=" + urllib.parse.quote(str(value), safe=""))
    return "/?" + "&".join(parts)


def service_env(env=None, port=None):
    """The environment a service starts with: the caller's, minus proxies, plus test defaults and `env`.

    A value of None in `env` removes that variable.
    """
    result = {k: v for k, v in os.environ.items() if k not in _PROXY_VARIABLES}
    if port is not None:
        result["PORT"] = str(port)
    result["BTXGATE_PAGE_PAUSE_MS"] = "0"
    result["BTXGATE_RATE_LIMIT_PAUSE_MS"] = "0"
    result["BTXGATE_DATE_PROBE_PAUSE_MS"] = "0"
    # A test that stops the service while a request still runs should not wait the full minute of grace.
    result["BTXGATE_SHUTDOWN_GRACE_MS"] = "1000"
    # The mock portals listen on loopback, which the outbound guard refuses unless it is allowed.
    result["BTXGATE_PORTAL_NETWORKS"] = "127.0.0.0/8,::1/128"
    if env is None or "SSL_CERT_FILE" not in env:
        try:
            import mock_portal
            result["SSL_CERT_FILE"] = mock_portal.ca_bundle()
        except ImportError:
            pass
    for key, value in (env or {}).items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = value
    return result


def run_to_exit(env=None, args=None, timeout=30):
    """Starts the binary with service_env(env) and `args`, waits for it to end; (exit status, stderr text).

    For start-ups that must fail; raises subprocess.TimeoutExpired (after killing it) if it keeps running.
    """
    proc = subprocess.Popen([BIN] + list(args or []), env=service_env(env), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.returncode, err.decode("utf-8", "replace")


def admin_get(port, path, method="GET"):
    """(status, Content-Type, body text) of a request to the metrics and health listener on `port`; an error
    status is an answer like any other."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode()


class ServiceExited(RuntimeError):
    pass


class HttpResponse:
    def __init__(self):
        self.status = None      # None when the connection closed before a full status line and headers
        self.reason = ""
        self.version = ""
        self.headers = []       # [(name, value)] in arrival order
        self.body = b""         # chunked coding removed
        self.raw = b""          # every byte of this response as received
        self.chunked = False
        self.complete = False   # False when the connection closed before the body ended
        self.closed = False     # the server closed the connection after (or during) this response

    def header(self, name):
        """The first header of that name (case-insensitive), or None."""
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return None

    def header_values(self, name):
        lname = name.lower()
        return [value for key, value in self.headers if key.lower() == lname]

    def json(self):
        import json
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return "HttpResponse(status=%r, headers=%r, body=%r, complete=%r)" % (
            self.status, self.headers, self.body[:300], self.complete)


class _Closed(Exception):
    pass


class Connection:
    """One TCP connection to the service; several requests may go over it in turn (keep-alive)."""

    def __init__(self, port, host="127.0.0.1", timeout=30, source=None):
        """`source`: the local address to connect from (another loopback address, to be another client)."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buf = bytearray()
        self._raw = bytearray()
        self._eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def settimeout(self, timeout):
        self.sock.settimeout(timeout)

    def send_raw(self, data):
        """Sends bytes as they are; a connection the server already closed is not an error here."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def request(self, target, method="GET", headers=None, body=b"", http10=False):
        self.send_raw(build_request(target, method, headers, body, http10))
        return self.read_response(method)

    # --- reading ---------------------------------------------------------------------------------------

    def _fill(self):
        if self._eof:
            raise _Closed()
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self._eof = True
            raise _Closed()
        self._buf += data

    def _take(self, n):
        while len(self._buf) < n:
            self._fill()
        out = bytes(self._buf[:n])
        del self._buf[:n]
        self._raw += out
        return out

    def _take_line(self):
        while True:
            i = self._buf.find(b"\r\n")
            if i >= 0:
                return self._take(i + 2)[:-2]
            self._fill()

    def _take_rest(self):
        while True:
            try:
                self._fill()
            except _Closed:
                break
        out = bytes(self._buf)
        self._buf.clear()
        self._raw += out
        return out

    def read_response(self, method="GET"):
        """Reads exactly one response (or up to the close); raises socket.timeout if the server goes quiet."""
        r = HttpResponse()
        self._raw = bytearray()
        try:
            self._read_head(r)
        except _Closed:
            self._raw += self._buf
            self._buf.clear()
            r.status = None
            r.raw = bytes(self._raw)
            r.closed = True
            return r
        try:
            self._read_body(r, method)
        except _Closed:
            self._raw += self._buf
            self._buf.clear()
            r.closed = True
        r.raw = bytes(self._raw)
        return r

    def _read_head(self, r):
        status_line = self._take_line().decode("latin-1")
        headers = []
        while True:
            line = self._take_line()
            if not line:
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
        version, _, rest = status_line.partition(" ")
        code, _, reason = rest.partition(" ")
        r.version = version
        r.status = int(code)
        r.reason = reason
        r.headers = headers

    def _read_body(self, r, method):
        body = bytearray()
        try:
            if method == "HEAD" or r.status in (204, 304) or 100 <= r.status < 200:
                r.complete = True
                return
            te = r.header("Transfer-Encoding")
            cl = r.header("Content-Length")
            if te is not None and "chunked" in te.lower():
                r.chunked = True
                while True:
                    size_line = self._take_line().decode("latin-1")
                    size = int(size_line.split(";", 1)[0].strip(), 16)
                    if size == 0:
                        while self._take_line():  # trailers, up to the empty line
                            pass
                        break
                    body += self._take(size)
                    if self._take(2) != b"\r\n":
                        raise ValueError("chunk not followed by CRLF")
                r.complete = True
            elif cl is not None:
                n = int(cl)
                while len(body) < n:
                    if not self._buf:
                        self._fill()
                    piece = self._take(min(n - len(body), len(self._buf)))
                    body += piece
                r.complete = True
            else:
                body += self._take_rest()
                r.complete = True
                r.closed = True
        finally:
            if not r.complete:
                # Keep whatever arrived of a cut body, chunk headers aside.
                leftover = bytes(self._buf)
                self._buf.clear()
                self._raw += leftover
                if not r.chunked:
                    body += leftover
            r.body = bytes(body)


def build_request(target, method="GET", headers=None, body=b"", http10=False):
    """The bytes of one request. `headers` is a dict or a list of pairs; Host and Content-Length are added
    unless given (Content-Length only for a non-empty body)."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    if isinstance(target, str):
        target = target.encode("latin-1")
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    names = {str(k).lower() for k, _ in pairs}
    if "host" not in names:
        pairs.insert(0, ("Host", "127.0.0.1"))
    if body and "content-length" not in names and "transfer-encoding" not in names:
        pairs.append(("Content-Length", str(len(body))))
    out = bytearray()
    out += method.encode("latin-1") + b" " + target + (b" HTTP/1.0\r\n" if http10 else b" HTTP/1.1\r\n")
    for name, value in pairs:
        if isinstance(value, str):
            value = value.encode("latin-1")
        out += str(name).encode("latin-1") + b": " + value + b"\r\n"
    out += b"\r\n"
    out += body
    return bytes(out)


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:")


@functools.lru_cache(maxsize=None)
def _has_sanitizer_runtime(path):
    with open(path, "rb") as binary:
        content = binary.read()
    return b"__asan_init" in content or b"__tsan_init" in content


def sanitized():
    """Whether the binary was built with AddressSanitizer or ThreadSanitizer. Their allocators keep freed
    memory in quarantine and shadow every byte: the RSS of such a build says nothing of the service's own."""
    return _has_sanitizer_runtime(BIN)


def read_whole_file(file):
    """The bytes of a capture file the service writes to, as text. Read with pread: the child shares the
    file's offset, so seeking it would make the service's next line overwrite lines already there."""
    fd = file.fileno()
    return os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")


def sanitizer_report(text):
    """The part of a process's standard error from the first sanitizer report on, or ""."""
    positions = [text.find(marker) for marker in SANITIZER_MARKERS if marker in text]
    return text[min(positions):][:4000] if positions else ""


class Service:
    """The btxgate binary (BIN unless `binary` names another) running on its own port; a context manager
    that stops it on exit."""

    def __init__(self, env=None, args=None, port=None, start_timeout=START_TIMEOUT, binary=None):
        self.args = list(args or [])
        self.binary = binary or BIN
        # A port this class picks may be taken by another test between the pick and the bind: then it picks
        # again. A port the caller names, or the environment's PORT, is the caller's to get right.
        attempts = 3 if port is None and not (env or {}).get("PORT") else 1
        for attempt in range(attempts):
            self.env = service_env(env, port if port is not None else free_port())
            if port is not None:
                self.env["PORT"] = str(port)
            # The port the binary will take: a non-empty PORT, else the first argument.
            port_text = self.env.get("PORT") or (self.args[0] if self.args else "3000")
            self.port = int(port_text)
            self._stderr = tempfile.TemporaryFile()
            self.proc = subprocess.Popen([self.binary] + self.args, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=self._stderr)
            try:
                self._wait_listening(start_timeout)
                return
            except ServiceExited as exited:
                self.stop()
                if attempt + 1 == attempts or "Address already in use" not in str(exited):
                    raise
            except BaseException:
                self.stop()
                raise

    def _wait_listening(self, start_timeout):
        deadline = time.monotonic() + start_timeout
        while True:
            if self.proc.poll() is not None:
                raise ServiceExited("btxgate exited with status %s before listening: %s"
                                    % (self.proc.returncode, self.stderr_text()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise TimeoutError("btxgate did not listen on port %d" % self.port)
            time.sleep(0.02)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stderr_text(self):
        if self._stderr.closed:
            return self._stderr_final
        return read_whole_file(self._stderr)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # In sanitizer builds a report on standard error is a failure of whatever test ran the service.
        report = sanitizer_report(self.stderr_text())
        if report:
            raise AssertionError("btxgate printed a sanitizer report:\n" + report)
        if not self._stderr.closed:
            self._stderr_final = self.stderr_text()
            self._stderr.close()

    def connect(self, timeout=30, source=None):
        return Connection(self.port, timeout=timeout, source=source)

    def request(self, target, method="GET", headers=None, body=b"", http10=False, timeout=30, source=None):
        """One request on a fresh connection (from `source`, if given); reads one response (or up to the
        close)."""
        with self.connect(timeout, source) as conn:
            return conn.request(target, method, headers, body, http10)

    def get(self, **query):
        return self.request(query_target(**query))
