"""Portal calls as the portal receives them: URLs, headers and bodies byte for byte, replies returned whatever
their status, every failure giving the failure result and naming its cause, redirects, pooled connections,
stall limit, reply size limit, proxies and the CA store. Calls are made by the portal_call driver built
beside btxgate."""

import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import faults_util as fu
from mock_portal import MockPortal, Reply, ca_bundle

BIN = os.environ.get("BTXGATE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "btxgate"))
PORTAL_CALL = os.path.join(os.path.dirname(os.path.abspath(BIN)), "portal_call")

PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                   "ALL_PROXY", "all_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR")

FAILED_REST = b"error"
FAILED_BI = b""


def call_env(**overrides):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env["SSL_CERT_FILE"] = ca_bundle()
    # The mock portals listen on loopback, which the outbound guard refuses unless it is allowed.
    env["BTXGATE_PORTAL_NETWORKS"] = "127.0.0.0/8,::1/128"
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def call(*args, env=None, timeout=60):
    """Runs portal_call to its end; returns the finished process, its output captured."""
    argv = [PORTAL_CALL] + [a if isinstance(a, bytes) else str(a) for a in args]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env or call_env(),
                          timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("portal_call failed: %r" % done.stderr)
    return done


def run(*args, env=None, timeout=60):
    """Runs portal_call; returns its stdout bytes."""
    return call(*args, env=env, timeout=timeout).stdout


def run_for_cause(*args, env=None, timeout=60):
    """Runs portal_call; returns (stdout bytes, the failure cause it names on standard error, or None)."""
    done = call(*args, env=env, timeout=timeout)
    causes = [line[len("failure: "):] for line in done.stderr.decode().splitlines()
              if line.startswith("failure: ")]
    return done.stdout, (causes[0] if causes else None)


def rest(webhook, method, query="", env=None):
    return run("rest", webhook, method, query, env=env)


def bi(address, table, key="key1", select="", low="1", high="18000", alias="ID", env=None):
    return run("bi", select, low, high, address, key, alias, table, env=env)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def filter_body(key, select, alias, low, high):
    return ('{\n\t\t\t"key":"' + key + '",' + select +
            '\n\t"dimensionsFilters":[\n\t\t[\n\t\t\t{\n\t\t\t\t"fieldName":"' + alias +
            '",\n\t\t\t\t"values" : [' + low + "," + high +
            '],\n\t\t\t\t"type" : "INCLUDE",\n\t\t\t\t"operator" : "BETWEEN"\n\t\t\t}\n\t\t]\n\t]\n\t}'
            ).encode("utf-8")


def date_body(key, select, start, end):
    return ('{\n\t\t\t"key":"' + key + '",' + select + '\n\t\t"dateRange":{\n\t\t\t"startDate":"' + start +
            '",\n\t\t\t"endDate":"' + end + '"\n\t\t}\t\t\n\t\t}').encode("utf-8")


class PortalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plain = MockPortal()
        cls.tls = MockPortal(tls=True)

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.tls.stop()

    def setUp(self):
        self.plain.clear()
        self.tls.clear()


class RestRequests(PortalTest):
    def test_url_is_sent_byte_for_byte(self):
        self.plain.route("/", Reply({"result": []}))
        base = self.plain.base_url
        cases = [
            # (webhook, method, query, raw target received)
            (base + "rest/1/t/", "crm.quote.fields", "", b"/rest/1/t/crm.quote.fields"),
            (base + "rest/1/t", "crm.quote.fields", "", b"/rest/1/tcrm.quote.fields"),
            (base + "rest/1/t/", "crm.quote.list", "?start=-1&order[ID]=ASC&filter[>ID]=0&select[]=*",
             b"/rest/1/t/crm.quote.list?start=-1&order[ID]=ASC&filter[>ID]=0&select[]=*"),
            (base + "rest/1/t/", "voximplant.statistic.get", "?start=-1&SORT=ID&ORDER=DESC&FILTER[<ID]=77",
             b"/rest/1/t/voximplant.statistic.get?start=-1&SORT=ID&ORDER=DESC&FILTER[<ID]=77"),
            (base + "rest/1/t/", "crm.item.fields?entityTypeId=31", "",
             b"/rest/1/t/crm.item.fields?entityTypeId=31"),
            (base + "rest/1/t/", "lists.element.get", "?filter[NAME]=Привет%20мир\"'{}|^`",
             "/rest/1/t/lists.element.get?filter[NAME]=Привет%20мир\"'{}|^`".encode("utf-8")),
            (base + "a/./b/../rest/", "user.get", "", b"/a/./b/../rest/user.get"),
        ]
        for webhook, method, query, target in cases:
            with self.subTest(target=target):
                self.plain.clear()
                self.plain.route("/", Reply({"result": []}))
                self.assertEqual(rest(webhook, method, query), b'{"result": []}')
                self.assertEqual([r.raw_target for r in self.plain.requests], [target])

    def test_headers_of_a_get(self):
        self.tls.route("user.get", Reply({"result": []}))
        rest(self.tls.webhook, "user.get")
        request, = self.tls.requests
        self.assertEqual(request.method, "GET")
        self.assertEqual(request.header("Cookie"), "qmb=0.")
        self.assertEqual([v for k, v in request.headers if k.lower() == "cookie"], ["qmb=0."])
        self.assertIn("gzip", request.header("Accept-Encoding"))
        self.assertTrue(request.header("User-Agent").startswith("btxgate/"))
        self.assertEqual(request.header("Host"), self.tls.host)
        self.assertIsNone(request.header("Content-Type"))
        self.assertEqual(request.body, b"")

    def test_reply_body_returned_whatever_the_status(self):
        big = b'{"result":[' + b",".join(b'{"ID":"%d","NAME":"\xd0\xaf"}' % i for i in range(60000)) + b"]}"
        error = b'{"error":"ACCESS_DENIED","error_description":"\xd0\x9d\xd0\xb5\xd1\x82"}'
        cases = [
            ("plain", Reply(b'{"result":[1]}'), b'{"result":[1]}'),
            ("gzip decoded", Reply(big, gzip=True), big),
            ("chunked", Reply(big, chunked=True), big),
            ("403 body", Reply(error, status=403), error),
            ("401 body", Reply(error, status=401), error),
            ("500 body", Reply(b"<html>oops</html>", status=500), b"<html>oops</html>"),
            ("404 body", Reply(b"", status=404, headers=[("X-A", "1")]), b""),
            ("empty 200", Reply(b""), b""),
            ("bytes unchanged", Reply(b"\xff\xfe\x00 \r\n raw"), b"\xff\xfe\x00 \r\n raw"),
            ("3xx without Location", Reply(b"moved?", status=301), b"moved?"),
            ("300 not followed", Reply(b"choices", status=300, headers=[("Location", "/x")]), b"choices"),
            ("body of the word error", Reply(b"error"), b"error"),
        ]
        for portal in (self.plain, self.tls):
            for name, reply, expected in cases:
                with self.subTest(name, tls=portal.tls):
                    portal.clear()
                    portal.route("crm.deal.list", reply)
                    self.assertEqual(rest(portal.webhook, "crm.deal.list", "?start=-1"), expected)

    def test_failures_give_error(self):
        port = closed_port()
        self.plain.route("drop", Reply(b"x" * 5000, drop_after=1000))
        self.plain.route("dropchunked", Reply(b"x" * 5000, chunked=True, drop_after=1000))
        self.plain.route("nothing", Reply(close_before_headers=True))
        self.plain.route("badgzip", Reply(b'{"result":[1,2,3]}', corrupt_gzip=True))
        self.tls.route("drop", Reply(b"x" * 5000, drop_after=1000))
        cases = [
            ("unreachable", "http://127.0.0.1:%d/rest/1/t/" % port, "crm.deal.list", ""),
            ("unreachable tls", "https://127.0.0.1:%d/rest/1/t/" % port, "crm.deal.list", ""),
            ("ftp scheme", "ftp://%s/rest/" % self.plain.host, "crm.deal.list", ""),
            ("file scheme", "file:///etc/", "hostname", ""),
            ("no scheme", self.plain.host + "/rest/", "crm.deal.list", ""),
            ("empty webhook", "", "", ""),
            ("blank in URL", self.plain.webhook, "crm.deal.list", "?filter[NAME]=a b"),
            ("control byte", self.plain.webhook, "crm.deal.list", "?filter[NAME]=a\x01b"),
            ("line feed", self.plain.webhook, "crm.deal.list", "?x=1\r\nX-Injected: 1"),
            ("dropped mid-body", self.plain.webhook, "drop", ""),
            ("dropped mid-chunk", self.plain.webhook, "dropchunked", ""),
            ("dropped mid-body tls", self.tls.webhook, "drop", ""),
            ("closed before headers", self.plain.webhook, "nothing", ""),
            ("corrupt gzip", self.plain.webhook, "badgzip", ""),
        ]
        for name, webhook, method, query in cases:
            with self.subTest(name):
                self.assertEqual(rest(webhook, method, query), FAILED_REST)
        self.assertFalse([r for r in self.plain.requests if "X-Injected" in str(r.headers)])

    def test_untrusted_certificate_fails_and_ca_store_comes_from_the_environment(self):
        self.tls.route("user.get", Reply({"result": []}))
        with tempfile.TemporaryDirectory() as empty_dir, tempfile.TemporaryDirectory() as ca_dir:
            with open(ca_bundle(), "rb") as src, open(os.path.join(ca_dir, "mock-ca.pem"), "wb") as dst:
                dst.write(src.read())
            subprocess.run(["openssl", "rehash", ca_dir], check=True, capture_output=True)
            cases = [
                ("system store only", call_env(SSL_CERT_FILE=None), FAILED_REST),
                ("empty directory", call_env(SSL_CERT_FILE=None, SSL_CERT_DIR=empty_dir), FAILED_REST),
                ("SSL_CERT_FILE", call_env(), b'{"result": []}'),
                ("SSL_CERT_DIR", call_env(SSL_CERT_FILE=None, SSL_CERT_DIR=ca_dir), b'{"result": []}'),
            ]
            for name, env, expected in cases:
                with self.subTest(name):
                    self.assertEqual(rest(self.tls.webhook, "user.get", env=env), expected)


class Redirects(PortalTest):
    def test_http_to_https_same_host_keeps_cookie(self):
        self.plain.route("profile", Reply(redirect=self.tls.base_url + "rest/1/t/profile?x=[1]"))
        self.tls.route("profile", Reply({"result": {"ID": "1"}}))
        self.assertEqual(rest(self.plain.webhook, "profile"), b'{"result": {"ID": "1"}}')
        followed, = self.tls.requests
        self.assertEqual(followed.raw_target, b"/rest/1/t/profile?x=[1]")
        self.assertEqual(followed.header("Cookie"), "qmb=0.")

    def test_cookie_only_to_the_first_host(self):
        other = "http://localhost:%d/" % self.plain.port
        cases = [
            # (first URL host, redirect target, cookie expected on the followed request)
            ("127.0.0.1", other + "landing", None),
            ("127.0.0.1", self.plain.base_url + "landing", "qmb=0."),
            ("127.0.0.1", "/landing", "qmb=0."),
            ("localhost", self.plain.base_url + "landing", None),
        ]
        for first_host, target, cookie in cases:
            with self.subTest(first_host=first_host, target=target):
                self.plain.clear()
                self.plain.route("start", Reply(redirect=target))
                self.plain.route("landing", Reply(b"ok"))
                webhook = "http://%s:%d/" % (first_host, self.plain.port)
                self.assertEqual(rest(webhook, "start"), b"ok")
                first, followed = self.plain.requests
                self.assertEqual(first.header("Cookie"), "qmb=0.")
                self.assertEqual(followed.header("Cookie"), cookie)

    def test_https_to_http_is_refused(self):
        self.tls.route("start", Reply(redirect=self.plain.base_url + "landing"))
        self.tls.route("pbi.php", Reply(redirect=self.plain.base_url + "landing", status=307))
        self.plain.route("landing", Reply(b"ok"))
        self.assertEqual(rest(self.tls.webhook, "start"), FAILED_REST)
        self.assertEqual(bi(self.tls.host, "crm_deal"), FAILED_BI)
        self.assertEqual(self.plain.requests, [])

    def test_redirect_to_other_scheme_fails(self):
        self.plain.route("start", Reply(redirect="ftp://127.0.0.1:%d/x" % closed_port()))
        self.assertEqual(rest(self.plain.webhook, "start"), FAILED_REST)

    def test_ten_redirects_followed_eleventh_fails(self):
        for hops, expected in ((10, b"arrived"), (11, FAILED_REST)):
            with self.subTest(hops=hops):
                self.plain.clear()
                for i in range(hops):
                    status = (301, 302, 307, 308, 303)[i % 5]
                    self.plain.route("/hop%d/" % i, Reply(redirect="/hop%d/" % (i + 1), status=status))
                self.plain.route("/hop%d/" % hops, Reply(b"arrived"))
                self.assertEqual(rest(self.plain.base_url, "hop0/"), expected)
                self.assertEqual(len(self.plain.requests), 11)

    def test_method_and_body_after_a_redirect(self):
        body = filter_body("key1", "", "ID", "1", "18000")
        cases = [
            # (status, method of the followed request, its body)
            (301, "GET", b""), (302, "GET", b""), (303, "GET", b""), (307, "POST", body), (308, "POST", body),
        ]
        for status, method, followed_body in cases:
            with self.subTest(status=status):
                self.tls.clear()
                self.tls.route("pbi.php", Reply(redirect="/moved/pbi", status=status))
                self.tls.route("/moved/pbi", Reply([["ID"], [1]]))
                self.assertEqual(bi(self.tls.host, "crm_deal"), b'[["ID"], [1]]')
                first, followed = self.tls.requests
                self.assertEqual((first.method, first.body), ("POST", body))
                self.assertEqual((followed.method, followed.body), (method, followed_body))
                self.assertEqual(followed.header("Cookie"), "qmb=0.")
                if method == "GET":
                    self.assertIsNone(followed.header("Content-Type"))
                    self.assertIsNone(followed.header("Content-Length"))
                else:
                    self.assertEqual(followed.header("Content-Type"), "text/plain")


class BiRequests(PortalTest):
    SELECT = '\n\t"fields":[\n\t\t{"name":"ID"},\n\t\t{"name":"TITLE"}\n\t],'

    def test_bodies_and_headers_as_received(self):
        s = self.SELECT
        cases = [
            # (table, select, low, high, key, alias, body)
            ("crm_deal", s, "18001", "36000", "key1", "ID", filter_body("key1", s, "ID", "18001", "36000")),
            ("crm_lead_uf", "", "-17999", "1", "key1", "LEAD_ID",
             filter_body("key1", "", "LEAD_ID", "-17999", "1")),
            ("telephony_call", s, "2001-01-01", "2024-05-31", "key1", "CALL_ID",
             date_body("key1", s, "2001-01-01", "2024-05-31")),
            ("crm_stages", s, "1", "18000", "key1", "ID", b'{\n\t\t\t\t"key":"key1"}'),
            ("crm_entity_relation", s, "1", "18000", "key1", "ID", b'{\n\t\t\t\t"key":"key1"}'),
            ("crm_automated_solution", "", "1", "2", "key1", "ID", b'{\n\t\t\t\t"key":"key1"}'),
            ("crm_deal", "", "1", "2", 'k"\\ключ', "ID", filter_body('k\\"\\\\ключ', "", "ID", "1", "2")),
        ]
        for table, select, low, high, key, alias, body in cases:
            with self.subTest(table=table, key=key):
                self.tls.clear()
                self.tls.route("pbi.php", Reply([["ID"], ["1"]]))
                reply = bi(self.tls.host, table, key, select, low, high, alias)
                self.assertEqual(reply, b'[["ID"], ["1"]]')
                request, = self.tls.requests
                self.assertEqual(request.method, "POST")
                self.assertEqual(request.raw_target,
                                 b"/bitrix/tools/biconnector/pbi.php?table=" + table.encode())
                self.assertEqual(request.body, body)
                self.assertEqual(request.header("Content-Type"), "text/plain")
                self.assertEqual(request.header("Content-Length"), str(len(body)))
                self.assertIsNone(request.header("Transfer-Encoding"))
                self.assertIsNone(request.header("Expect"))
                self.assertEqual(request.header("Cookie"), "qmb=0.")
                self.assertIn("gzip", request.header("Accept-Encoding"))

    def test_replies_and_failures(self):
        rows = '[["ID","TITLE"]' + "".join(',["%d","Сделка %d"]' % (i, i) for i in range(40000)) + "]"
        port = closed_port()
        cases = [
            ("500 body", self.tls.host, Reply(b'{"error":"x"}', status=500), b'{"error":"x"}'),
            ("gzip window", self.tls.host, Reply(rows, gzip=True), rows.encode("utf-8")),
            ("unreachable", "127.0.0.1:%d" % port, None, FAILED_BI),
            ("plain http endpoint", self.plain.host, None, FAILED_BI),
            ("control byte in address", self.tls.host + "\x7f", None, FAILED_BI),
            ("corrupt gzip", self.tls.host, Reply(b"[[1]]", corrupt_gzip=True), FAILED_BI),
            ("dropped", self.tls.host, Reply(rows, drop_after=100), FAILED_BI),
        ]
        for name, address, reply, expected in cases:
            with self.subTest(name):
                self.tls.clear()
                if reply is not None:
                    self.tls.route("pbi.php", reply)
                self.assertEqual(bi(address, "crm_deal"), expected)


class Pool(PortalTest):
    def test_successive_calls_from_different_threads_share_one_connection(self):
        for portal in (self.plain, self.tls):
            with self.subTest(tls=portal.tls):
                portal.route("user.get", Reply({"result": []}))
                before = portal.connections
                out = run("repeat", 5, 0, portal.webhook, "user.get", "?start=0")
                self.assertEqual(out, b'{"result": []}\n' * 5)
                self.assertEqual(len(portal.requests_for("user.get")), 5)
                self.assertEqual(portal.connections - before, 1)

    def test_pool_keeps_two_idle_connections_per_host(self):
        # Eight calls at once hold eight connections; afterwards two stay pooled, so the next eight calls
        # at once open six more.
        self.plain.route("user.get", Reply({"result": []}, delay=0.5))
        before = self.plain.connections
        out = run("parallel", 8, 2, self.plain.webhook, "user.get", "")
        self.assertEqual(out, b'{"result": []}\n' * 16)
        self.assertEqual(self.plain.connections - before, 8 + 6)

    def test_idle_connection_closed_after_the_pool_idle_time(self):
        self.plain.route("user.get", Reply({"result": []}))
        cases = [("kept", "60000", 1), ("expired", "300", 2)]
        for name, idle_ms, connections in cases:
            with self.subTest(name):
                before = self.plain.connections
                out = run("repeat", 2, 1200, self.plain.webhook, "user.get", "",
                          env=call_env(BTXGATE_POOL_IDLE_MS=idle_ms))
                self.assertEqual(out, b'{"result": []}\n' * 2)
                self.assertEqual(self.plain.connections - before, connections)


class Limits(PortalTest):
    STALL_MS = 1500

    def test_silent_portal_fails_after_the_stall_limit(self):
        env = call_env(BTXGATE_PORTAL_STALL_MS=str(self.STALL_MS))
        cases = [
            ("silent before the body", Reply(b"[[1]]", stall=5)),
            ("silent before the headers", Reply(b"[[1]]", delay=5)),
            ("silent mid-body", Reply(b"x" * 4096, pace=5, piece_size=2048)),
        ]
        for portal in (self.plain, self.tls):
            for name, reply in cases:
                with self.subTest(name, tls=portal.tls):
                    portal.clear()
                    portal.route("crm.deal.list", reply)
                    started = time.monotonic()
                    self.assertEqual(rest(portal.webhook, "crm.deal.list", env=env), FAILED_REST)
                    self.assertGreaterEqual(time.monotonic() - started, self.STALL_MS / 1000)

    def test_slow_steady_reply_is_not_cut(self):
        # 3 s in all, never silent for the stall limit: there is no overall limit.
        body = b"y" * 6000
        self.tls.route("pbi.php", Reply(body, pace=0.5, piece_size=1000))
        env = call_env(BTXGATE_PORTAL_STALL_MS=str(self.STALL_MS))
        self.assertEqual(bi(self.tls.host, "crm_deal", env=env), body)

    def test_tls_handshake_that_never_completes_fails(self):
        # A listener that accepts and never answers the TLS client hello.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        held = []
        threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()
        try:
            started = time.monotonic()
            address = "127.0.0.1:%d" % listener.getsockname()[1]
            # The handshake limit (10 s) ends it, not the connection set-up limit (30 s).
            self.assertEqual(run_for_cause("bi", "", "1", "18000", address, "key1", "ID", "crm_deal"),
                             (FAILED_BI, "TLS handshake timed out"))
            self.assertGreaterEqual(time.monotonic() - started, 10)
        finally:
            for conn, _ in held:
                conn.close()
            listener.close()


class FailureCauses(PortalTest):
    """Each failure gives the failure result and the cause the service logs and answers with."""

    def test_each_failure_names_its_cause(self):
        port = closed_port()
        plain, tls = self.plain, self.tls
        plain.route("drop", Reply(b"x" * 5000, drop_after=1000))
        plain.route("nothing", Reply(close_before_headers=True))
        plain.route("badgzip", Reply(b'{"result":[1,2,3]}', corrupt_gzip=True))
        plain.route("to-ftp", Reply(redirect="ftp://127.0.0.1:%d/x" % port))
        plain.route("loop", Reply(redirect="/rest/1/secrettoken/loop", status=307))
        tls.route("to-http", Reply(redirect=plain.base_url + "landing"))
        tls.route("user.get", Reply({"result": []}))
        untrusting = call_env(SSL_CERT_FILE=None)
        cases = [
            # (name, portal_call arguments, environment, cause)
            ("closed port", ("rest", "http://127.0.0.1:%d/rest/1/t/" % port, "m", ""), None,
             "connection refused"),
            ("closed port, BI", ("bi", "", "1", "2", "127.0.0.1:%d" % port, "k", "ID", "crm_deal"), None,
             "connection refused"),
            ("name under .invalid", ("rest", "http://portal.invalid/rest/1/t/", "m", ""), None,
             "name not resolved"),
            ("ftp scheme", ("rest", "ftp://%s/rest/" % plain.host, "m", ""), None, "URL cannot be used"),
            ("blank in URL", ("rest", plain.webhook, "m", "?a b"), None, "URL cannot be used"),
            ("untrusted certificate", ("rest", tls.webhook, "user.get", ""), untrusting,
             "TLS certificate not trusted"),
            ("TLS to a plain HTTP port", ("bi", "", "1", "2", plain.host, "k", "ID", "crm_deal"), None,
             "TLS failure"),
            ("dropped mid-body", ("rest", plain.webhook, "drop", ""), None, "connection broken"),
            ("closed before headers", ("rest", plain.webhook, "nothing", ""), None, "connection broken"),
            ("corrupt gzip", ("rest", plain.webhook, "badgzip", ""), None, "reply body does not decode"),
            ("redirect to ftp", ("rest", plain.webhook, "to-ftp", ""), None, "redirect refused"),
            ("redirect https to http", ("rest", tls.webhook, "to-http", ""), None, "redirect refused"),
            ("redirect loop", ("rest", plain.webhook, "loop", ""), None, "too many redirects"),
        ]
        for name, args, env, cause in cases:
            with self.subTest(name):
                out, named = run_for_cause(*args, env=env)
                self.assertEqual(out, FAILED_BI if args[0] == "bi" else FAILED_REST)
                self.assertEqual(named, cause)
        self.assertEqual(run_for_cause("rest", tls.webhook, "user.get", ""), (b'{"result": []}', None))

    def test_a_call_goes_only_where_the_webhook_alone_points(self):
        # What the method name joins to the webhook would name the portal; every decision read the webhook.
        self.plain.route("user.get", Reply({"result": []}))
        port = self.plain.port
        cases = [
            ("webhook is no URL", "http://u@", "127.0.0.1:%d/rest/1/t/user.get" % port),
            ("host runs into the method", "http://localhost", ":%d/rest/1/t/user.get" % port),
            ("port runs into the method", "http://127.0.0.1:", "%d/rest/1/t/user.get" % port),
        ]
        for name, webhook, method in cases:
            with self.subTest(name):
                self.assertEqual(run_for_cause("rest", webhook, method, ""),
                                 (FAILED_REST, "URL cannot be used"))
        self.assertEqual(self.plain.requests, [])


class ReplySizeLimit(PortalTest):
    """The reply size limit counts the decoded bytes as they arrive, whether the body came plain, chunked
    or gzip-coded: a reply of exactly the limit is returned whole, one byte more fails the call."""

    LIMIT = 1 << 20

    def test_limit_counts_decoded_bytes(self):
        env = call_env(BTXGATE_PORTAL_REPLY_MAX_MB="1")
        for size, fails in ((self.LIMIT, False), (self.LIMIT + 1, True), (64 * self.LIMIT, True)):
            body = b"[" + b" " * (size - 2) + b"]"
            codings = {"plain": dict(), "chunked": dict(chunked=True), "gzip": dict(gzip=True)}
            for coding, options in codings.items():
                with self.subTest(size=size, coding=coding):
                    self.plain.clear()
                    self.tls.clear()
                    self.plain.route("big", Reply(body, **options))
                    self.tls.route("pbi.php", Reply(body, **options))
                    for out, cause in (run_for_cause("rest", self.plain.webhook, "big", "", env=env),
                                       run_for_cause("bi", "", "1", "2", self.tls.host, "k", "ID", "crm_deal",
                                                     env=env)):
                        self.assertEqual(cause, "reply over the size limit" if fails else None)
                        if not fails:
                            self.assertEqual(out, body)

    def test_small_gzip_reply_inflating_past_the_limit_fails(self):
        env = call_env(BTXGATE_PORTAL_REPLY_MAX_MB="1")
        bomb = fu.inflating_gzip(1 + (256 << 20), opening=b"[")  # "[" and 256 MiB of blanks
        self.assertLess(len(bomb), 300 << 10)
        self.plain.route("bomb", Reply(precompressed=bomb))
        self.assertEqual(run_for_cause("rest", self.plain.webhook, "bomb", "", env=env),
                         (FAILED_REST, "reply over the size limit"))


class Proxies(PortalTest):
    def test_loopback_never_goes_through_a_proxy(self):
        with MockPortal() as proxy:
            proxy.route("/", Reply(b"from the proxy"))
            self.plain.route("user.get", Reply(b"direct"))
            self.tls.route("user.get", Reply(b"direct"))
            url = "http://%s:%d/" % ("%s", self.plain.port)
            env = call_env(HTTP_PROXY=proxy.base_url, http_proxy=proxy.base_url,
                           HTTPS_PROXY=proxy.base_url, https_proxy=proxy.base_url, ALL_PROXY=proxy.base_url,
                           BTXGATE_PORTAL_HOSTS="*")
            for webhook in (url % "127.0.0.1", url % "localhost", self.tls.webhook):
                with self.subTest(webhook):
                    self.assertEqual(rest(webhook, "user.get", env=env), b"direct")
            self.assertEqual(proxy.requests, [])


if __name__ == "__main__":
    unittest.main()
