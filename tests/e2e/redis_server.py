"""A redis-server of a test's own (Debian's package, brought by scripts/install-deps.sh): on a free loopback
port, without persistence, stopped with the test. No system service is used.

`command` speaks just enough RESP to look at what the store keeps.
"""

import socket
import subprocess
import time

import service

START_TIMEOUT = 10.0


class RedisServer:
    def __init__(self, password=None, port=None):
        self.password = password
        self.port = port or service.free_port()
        self.proc = None
        self.start()

    def start(self):
        """Starts the server (again, on the same port, empty) and waits until it answers."""
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--loglevel", "warning"]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                if self.command("PING") == "PONG":
                    return
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start on port %d" % self.port)
            time.sleep(0.02)

    def url(self, password=None):
        password = self.password if password is None else password
        userinfo = ":%s@" % password if password else ""
        return "redis://%s127.0.0.1:%d" % (userinfo, self.port)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def command(self, *parts):
        """One command on a fresh connection: its reply (text, integer, list, or None for a nil)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
            reader = sock.makefile("rb")
            if self.password:
                sock.sendall(_encode(["AUTH", self.password]))
                _read_reply(reader)
            sock.sendall(_encode(parts))
            return _read_reply(reader)


def _encode(parts):
    out = b"*%d\r\n" % len(parts)
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode()
        out += b"$%d\r\n%s\r\n" % (len(data), data)
    return out


def _read_reply(reader):
    line = reader.readline()
    if not line:
        raise OSError("redis closed the connection")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        if size < 0:
            return None
        data = reader.read(size + 2)[:-2]
        return data.decode()
    if kind == b"*":
        return [_read_reply(reader) for _ in range(int(rest))]
    raise RuntimeError("unexpected reply %r" % line)
