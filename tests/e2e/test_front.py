"""The service front through real HTTP: refusals, query rules, routing, framing, connections, HEAD requests,
start-up."""

import email.utils
import json
import socket
import subprocess
import time
import unittest

import service

from mock_portal import MockPortal, Reply
from service import Service, build_request, free_port, query_target, run_to_exit

MISSING_ADDRESS = "Не указан обязательный параметр <Адрес сервера Б24>: address"
MISSING_KEY = "Не указан обязательный параметр <Секретный ключ>: key"
MISSING_WEBHOOK = "Не указан обязательный параметр <Адрес вебхука>: webhook"
MISSING_TABLE = "Не указан обязательный параметр <Метод CRM аналитики>: table"
BAD_ZONE = "Неверный формат диапазона идентификаторов, используйте разделитель : (двоеточие)"
WEBHOOK_MISMATCH = "Адрес вебхука не соответсвует адресу портала"
NO_ROW = "Не найден метод "

# A request that passes every check and names a table no catalogue has: answered by the no-row envelope.
PASSING = "address=b24.example&key=k&webhook=https://b24.example/rest/1/t/"

ENVELOPE_OVERHEAD = len(b'[["error_query"],["') + len(b'"]]') + len(NO_ROW.encode())
HEADER_LIMIT = 1024 * 1024 + 4096


def envelope(message):
    return b'[["error_query"],["' + message.encode("utf-8") + b'"]]'


def no_row_target(table):
    return "/?" + PASSING + "&table=" + table


class FrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def assert_envelope(self, r, message):
        """A complete 200 answer carrying exactly the envelope, framed by Content-Length."""
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.body, envelope(message))
        self.assertFalse(r.chunked)
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_refusals_are_exact_and_in_check_order(self):
        ok = dict(address="b24.example", key="k", webhook="https://b24.example/rest/1/t/")
        cases = [
            ("/", MISSING_ADDRESS),
            ("/?", MISSING_ADDRESS),
            (query_target(table="crm_deal"), MISSING_ADDRESS),
            (query_target(webhook="w", table="t"), MISSING_ADDRESS),
            (query_target(address="a", webhook="a", table="t"), MISSING_KEY),
            (query_target(address="a", key="k", table="t", diapazon="bad"), MISSING_WEBHOOK),
            (query_target(address="a", key="k", webhook="a", diapazon="bad"), MISSING_TABLE),
            (query_target(address="a", key="k", webhook="a", table=""), MISSING_TABLE),
            (query_target(**ok, table="crm_deal", diapazon="100-200"), BAD_ZONE),
            (query_target(address="x", key="k", webhook="y", table="t", diapazon="1"), BAD_ZONE),
            (query_target(address="x", key="k", webhook="y", table="t"), WEBHOOK_MISMATCH),
            (query_target(address="B24.example", key="k", webhook="https://b24.example/", table="t"),
             WEBHOOK_MISMATCH),
            (query_target(**ok, table="zz_none", diapazon="100:200"), NO_ROW + "zz_none"),
            (query_target(**ok, table="zz_none", diapazon="abc:def"), NO_ROW + "zz_none"),
            (query_target(**ok, table="zz_none", diapazon=":"), NO_ROW + "zz_none"),
            (query_target(address="zz", key="k", webhook="https://h/zz/", table="zz_none"), WEBHOOK_MISMATCH),
            (query_target(**ok, mode="anything", other="x", table="zz_none"), NO_ROW + "zz_none"),
        ]
        for target, message in cases:
            with self.subTest(target=target):
                r = self.svc.request(target)
                self.assert_envelope(r, message)
                names = sorted(name.lower() for name, _ in r.headers)
                self.assertEqual(names, ["content-length", "content-type", "date", "x-content-type-options"])

    def test_query_rules(self):
        cases = [
            ("first value wins", "&table=zz_one&table=zz_two", NO_ROW + "zz_one"),
            ("semicolon drops the piece", "&table=zz_none;", MISSING_TABLE),
            ("semicolon piece is no first value", "&table=zz_a;b&table=zz_c", NO_ROW + "zz_c"),
            ("escaped semicolon is kept", "&table=zz_a%3Bb", NO_ROW + "zz_a;b"),
            ("plus and escapes", "&table=zz+a%41%d0%b0", NO_ROW + "zz aAа"),
            ("malformed escape drops the piece", "&table=zz%G1", MISSING_TABLE),
            ("malformed escape leaves later values", "&table=zz%4&table=zz_ok", NO_ROW + "zz_ok"),
            ("keys are case-sensitive", "&Table=zz_x", MISSING_TABLE),
            ("empty pieces skipped", "&&&table=zz_x&&", NO_ROW + "zz_x"),
        ]
        for what, tail, message in cases:
            with self.subTest(what):
                self.assert_envelope(self.svc.request("/?" + PASSING + tail), message)
        # A semicolon in the address piece drops it, so the request lacks its address.
        self.assert_envelope(self.svc.request("/?address=b24.example;&key=k&webhook=w&table=t"),
                             MISSING_ADDRESS)

    def test_every_path_and_method_reaches_the_handler(self):
        for path in ("/", "/a/b", "/index.html", "/%D0%B0/x/"):
            for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"):
                with self.subTest(path=path, method=method):
                    r = self.svc.request(path + "?" + PASSING + "&table=zz_p", method=method)
                    self.assert_envelope(r, NO_ROW + "zz_p")

    def test_form_body_is_not_read(self):
        body = (PASSING + "&table=zz_x").encode()
        r = self.svc.request("/", method="POST", body=body,
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assert_envelope(r, MISSING_ADDRESS)

    def test_unclean_paths_are_redirected_without_running_the_handler(self):
        cases = [
            ("//?" + PASSING + "&table=zz_x", "/?" + PASSING + "&table=zz_x"),
            ("/a//b?x=1&y=2", "/a/b?x=1&y=2"),
            ("/a/./b?t=%20", "/a/b?t=%20"),
            ("/a/../b", "/b"),
            ("/a/b/../?q", "/a/?q"),
            ("/..?table=zz_x", "/?table=zz_x"),
            ("/./", "/"),
            # A backslash goes out as %5C: "/\\evil.example/x" is read by browsers as "//evil.example/x".
            ("/./\\evil.example/x", "/%5Cevil.example/x"),
            ("//\\evil.example?q=\\", "/%5Cevil.example?q=%5C"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                r = self.svc.request(target)
                self.assertEqual(r.status, 301, r)
                self.assertEqual(r.header("Location"), location)
                self.assertNotIn(b"error_query", r.body)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_redirect_keeps_the_connection(self):
        with self.svc.connect() as conn:
            self.assertEqual(conn.request("/a//b?x=1").status, 301)
            self.assert_envelope(conn.request(no_row_target("zz_after")), NO_ROW + "zz_after")

    def filler_request(self, total):
        """A GET passing every check whose request line and headers take exactly `total` bytes."""
        target = no_row_target("zz_big")
        pairs = []
        size = len(build_request(target, headers=pairs))
        while total - size > 16000 + 100:
            pairs.append(("X-Fill-%d" % len(pairs), "v" * 16000))
            size = len(build_request(target, headers=pairs))
        name = "X-Fill-Last"
        pairs.append((name, ""))
        pad = total - len(build_request(target, headers=pairs))
        pairs[-1] = (name, "w" * pad)
        data = build_request(target, headers=pairs)
        self.assertEqual(len(data), total)
        return data

    def test_header_size_limit(self):
        with self.svc.connect() as conn:
            conn.send_raw(self.filler_request(HEADER_LIMIT - 64))
            self.assert_envelope(conn.read_response(), NO_ROW + "zz_big")
        with self.svc.connect() as conn:
            conn.send_raw(self.filler_request(HEADER_LIMIT + 2048))
            r = conn.read_response()
            self.assertEqual(r.status, 431, r)
            self.assertNotIn(b"error_query", r.body)
        self.assert_envelope(self.svc.request(no_row_target("zz_alive")), NO_ROW + "zz_alive")

    def test_one_header_field_over_64_kib(self):
        r = self.svc.request(no_row_target("zz_x"), headers={"X-Big": "b" * (100 * 1024)})
        self.assertIn(r.status, (200, 431), r)
        self.assertTrue(self.svc.alive())
        self.assert_envelope(self.svc.request(no_row_target("zz_alive")), NO_ROW + "zz_alive")

    def test_framing_around_2048_bytes(self):
        for body_size in (2047, 2048):
            with self.subTest(body_size=body_size):
                table = "t" * (body_size - ENVELOPE_OVERHEAD)
                r = self.svc.request(no_row_target(table))
                self.assert_envelope(r, NO_ROW + table)
                self.assertEqual(len(r.body), body_size)
        for body_size in (2049, 300 * 1024):
            with self.subTest(body_size=body_size):
                table = "t" * (body_size - ENVELOPE_OVERHEAD)
                r = self.svc.request(no_row_target(table))
                self.assertEqual(r.status, 200)
                self.assertTrue(r.chunked)
                self.assertTrue(r.complete)
                self.assertIsNone(r.header("Content-Length"))
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
                self.assertEqual(r.body, envelope(NO_ROW + table))

    def test_http10_client(self):
        small = "zz_small"
        r = self.svc.request(no_row_target(small), http10=True)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, envelope(NO_ROW + small))
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))

        table = "t" * (2049 - ENVELOPE_OVERHEAD)
        r = self.svc.request(no_row_target(table), http10=True)
        self.assertEqual(r.status, 200)
        self.assertFalse(r.chunked)
        self.assertIsNone(r.header("Transfer-Encoding"))
        self.assertIsNone(r.header("Content-Length"))
        self.assertTrue(r.closed)
        self.assertEqual(r.body, envelope(NO_ROW + table))

    def test_date_header(self):
        r = self.svc.request("/")
        date = r.header("Date")
        self.assertIsNotNone(date)
        self.assertTrue(date.endswith(" GMT"), date)
        when = email.utils.parsedate_to_datetime(date).timestamp()
        self.assertLess(abs(when - time.time()), 300)

    def test_keep_alive(self):
        long_table = "t" * 5000
        with self.svc.connect() as conn:
            self.assert_envelope(conn.request(no_row_target("zz_1")), NO_ROW + "zz_1")
            self.assert_envelope(conn.request(no_row_target("zz_2")), NO_ROW + "zz_2")
            r = conn.request(no_row_target(long_table))
            self.assertTrue(r.chunked and r.complete)
            self.assertEqual(r.body, envelope(NO_ROW + long_table))
            self.assert_envelope(conn.request(no_row_target("zz_3")), NO_ROW + "zz_3")
        with self.svc.connect() as conn:  # pipelined: both requests in one send
            conn.send_raw(build_request(no_row_target("zz_a")) + build_request(no_row_target("zz_b")))
            self.assert_envelope(conn.read_response(), NO_ROW + "zz_a")
            self.assert_envelope(conn.read_response(), NO_ROW + "zz_b")

    def test_request_body_keeps_the_connection(self):
        megabyte = b"x" * (1024 * 1024)
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece)
                           for piece in (megabyte[:1000], megabyte[1000:])) + b"0\r\n\r\n"
        cases = [
            ("small body", {}, b"a=b"),
            ("1 MB with Content-Length", {}, megabyte),
            ("1 MB chunked", {"Transfer-Encoding": "chunked"}, chunked),
        ]
        for what, headers, body in cases:
            with self.subTest(what):
                with self.svc.connect() as conn:
                    r = conn.request(no_row_target("zz_first"), method="POST", headers=headers, body=body)
                    self.assert_envelope(r, NO_ROW + "zz_first")
                    self.assert_envelope(conn.request(no_row_target("zz_second")), NO_ROW + "zz_second")

    def answers_until_close(self, data):
        """Every response the service gives to `data` sent at once on a fresh connection, up to its close (a
        connection the service keeps open fails the test with a time-out)."""
        answers = []
        with self.svc.connect(timeout=10) as conn:
            conn.send_raw(data)
            while True:
                r = conn.read_response()
                if r.status is None:
                    return answers
                answers.append(r)
                if r.closed:
                    return answers

    def test_request_framing_leaves_one_reading(self):
        """A head whose end could be read two ways is refused and its connection closed, so the bytes after
        it never run as a request of their own; bytes a proxy would pass as a body stay a body."""
        first, second = no_row_target("zz_first"), no_row_target("zz_second")
        after = build_request(second)

        def head(version=b"HTTP/1.1", lines=(b"Host: 127.0.0.1",), target=first):
            return b"GET " + target.encode() + b" " + version + b"\r\n" + b"".join(
                line + b"\r\n" for line in lines) + b"\r\n"

        refused = [
            ("a coding that is not chunked", head(lines=(b"Host: h", b"Transfer-Encoding: xchunked")), 501),
            ("chunked not last", head(lines=(b"Host: h", b"Transfer-Encoding: chunked, identity")), 501),
            ("a coding before chunked", head(lines=(b"Host: h", b"Transfer-Encoding: gzip, chunked")) +
             b"0\r\n\r\n", 501),
            ("chunked on a second line", head(lines=(b"Host: h", b"Transfer-Encoding: identity",
                                                     b"Transfer-Encoding: chunked")) + b"0\r\n\r\n", 501),
            ("an unknown coding on HTTP/1.0", head(b"HTTP/1.0", (b"Transfer-Encoding: xchunked",)), 501),
            ("a folded field", head(lines=(b"Host: h", b"X-Note: a", b" b")), 400),
            ("a folded Transfer-Encoding", head(lines=(b"Host: h", b"Transfer-Encoding:", b" chunked")) +
             b"0\r\n\r\n", 400),
            ("a folded Content-Length", head(lines=(b"Host: h", b"Content-Length:", b"\t0")), 400),
            ("HTTP/1.1 without Host", head(lines=()), 400),
            ("two Host lines", head(lines=(b"Host: h", b"Host: other")), 400),
        ]
        for what, data, status in refused:
            with self.subTest(what):
                answers = self.answers_until_close(data + after)
                self.assertEqual([r.status for r in answers], [status], answers)
                self.assertTrue(answers[0].closed)
                self.assertNotIn(b"error_query", answers[0].body)
                self.assertEqual(answers[0].header("Connection"), "close")
                self.assertEqual(answers[0].header("X-Content-Type-Options"), "nosniff")
        # Transfer-Encoding on HTTP/1.0, which has no transfer codings: answered, then the connection closes.
        answers = self.answers_until_close(
            head(b"HTTP/1.0", (b"Connection: keep-alive", b"Transfer-Encoding: chunked")) + b"0\r\n\r\n" +
            after)
        self.assertEqual(len(answers), 1, answers)
        self.assertEqual(answers[0].body, envelope(NO_ROW + "zz_first"))
        self.assertIsNone(answers[0].header("Connection"))
        # What stays served as before: chunked alone (in any case) on HTTP/1.1, kept alive for the next
        # request, and HTTP/1.0 without Host.
        chunked_body = b"5\r\nhello\r\n0\r\n\r\n"
        answers = self.answers_until_close(
            head(lines=(b"Host: h", b"Transfer-Encoding: Chunked")) + chunked_body + after +
            head(lines=(b"Host: h", b"Connection: close"), target=no_row_target("zz_third")))
        self.assertEqual([r.body for r in answers],
                         [envelope(NO_ROW + t) for t in ("zz_first", "zz_second", "zz_third")])
        answers = self.answers_until_close(head(b"HTTP/1.0", ()))
        self.assertEqual([r.body for r in answers], [envelope(NO_ROW + "zz_first")])

    def test_messages_are_valid_json(self):
        cases = [
            ("zz%22q", b'zz\\"q', 'zz"q'),
            ("zz%5Cq", b"zz\\\\q", "zz\\q"),
            ("zz%0Aq%09", b"zz\\nq\\t", "zz\nq\t"),
            ("zz%01", b"zz\\u0001", "zz\x01"),
            ("zz%FFq", b"zz\\ufffdq", "zz\ufffdq"),
            ("zz%3C%3E%26%D0%B0", "zz<>&а".encode(), "zz<>&а"),
        ]
        for raw, escaped, decoded in cases:
            with self.subTest(table=raw):
                r = self.svc.request(no_row_target(raw))
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b'[["error_query"],["' + NO_ROW.encode() + escaped + b'"]]')
                self.assertEqual(r.json(), [["error_query"], [NO_ROW + decoded]])


class SelectThroughExportTest(unittest.TestCase):
    """The select list as an export sees it, decoded from the query before it is split."""

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal()
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()
        self.portal.route("crm.quote.fields", Reply({"result": {"ID": {}, "TITLE": {}, "OPPORTUNITY": {}}}))
        self.portal.route("crm.quote.list", Reply({"result": [{"ID": "1", "TITLE": "A", "OPPORTUNITY": "5"}]}))

    def test_select_split(self):
        # The header row shows the columns the select list chose; rows are the exporter's business.
        cases = [
            ("ID%2CTITLE", b'["ID","TITLE"]'),
            ("ID,TITLE", b'["ID","TITLE"]'),
            ("ID,%20TITLE", b'["ID"]'),
            ("ID;TITLE", b'["ID","OPPORTUNITY","TITLE"]'),
        ]
        for select, header in cases:
            with self.subTest(select=select):
                target = (query_target(address=self.portal.host, key="k", webhook=self.portal.webhook,
                                       table="api_crm_quote") + "&select=" + select)
                r = self.svc.request(target)
                self.assertEqual(r.status, 200)
                self.assertTrue(r.body == b"[" + header or r.body.startswith(b"[" + header + b","), r.body)

    def test_abandoned_request_logs_the_table_only(self):
        self.portal.clear()
        self.portal.route("crm.quote.fields", Reply({"result": []}))
        r = self.svc.get(address=self.portal.host, key="very-secret-key", webhook=self.portal.webhook,
                         table="api_crm_quote")
        self.assertIsNone(r.status, r)
        deadline = time.monotonic() + 10
        while "api_crm_quote" not in self.svc.stderr_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.svc.stderr_text()
        self.assertIn("api_crm_quote", log)
        self.assertNotIn("very-secret-key", log)
        self.assertNotIn("secrettoken", log)
        # The service goes on serving.
        r = self.svc.request(no_row_target("zz_after"))
        self.assertEqual(r.body, envelope(NO_ROW + "zz_after"))


class HeadRequestTest(unittest.TestCase):
    """HEAD gets the intake checks and the headers an export would start with, and makes no portal call."""

    @classmethod
    def setUpClass(cls):
        cls.portal = MockPortal()
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def setUp(self):
        self.portal.clear()
        self.portal.route("crm.quote.fields", Reply({"result": {"ID": {}}}))
        self.portal.route("crm.quote.list", Reply({"result": [{"ID": "1"}]}))

    def target(self, table, **extra):
        return query_target(address=self.portal.host, key="k", webhook=self.portal.webhook, table=table,
                            **extra)

    def test_a_table_gets_the_headers_of_an_export_and_no_portal_call(self):
        cases = [
            # what, table, extra query, request headers, expected headers (None: absent)
            ("REST table", "api_crm_quote", {}, {},
             {"Content-Type": "text/plain; charset=utf-8", "Content-Disposition": None}),
            ("BI table as CSV", "crm_deal", {"format": "csv"}, {},
             {"Content-Type": "text/csv; charset=utf-8",
              "Content-Disposition": 'attachment; filename="crm_deal.csv"'}),
            ("BI family table, gzip", "crm_dynamic_items_128", {}, {"Accept-Encoding": "gzip"},
             {"Content-Encoding": "gzip", "Vary": "Accept-Encoding"}),
        ]
        for what, table, extra, headers, expected in cases:
            with self.subTest(what):
                with self.svc.connect() as conn:
                    r = conn.request(self.target(table, **extra), method="HEAD", headers=headers)
                    self.assertEqual(r.status, 200, r)
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertIsNone(r.header("Transfer-Encoding"))
                    self.assertFalse(r.closed)
                    for name, value in expected.items():
                        self.assertEqual(r.header(name), value, name)
                    # Nothing follows the headers: the next answer on the connection is the next request's.
                    self.assert_no_row(conn.request(no_row_target("zz_after")), "zz_after")
        self.assertEqual(self.portal.requests, [])

    def assert_no_row(self, r, table):
        self.assertEqual(r.body, envelope(NO_ROW + table))

    def test_refusals_keep_their_exact_length(self):
        for target in (query_target(key="k"), self.target("zz_none"), self.target("zz_none", format="tsv"),
                       query_target(address="a", key="k", webhook="https://b/", table="api_crm_quote")):
            with self.subTest(target=target):
                whole = self.svc.request(target)
                head = self.svc.request(target, method="HEAD")
                self.assertEqual(head.status, 200)
                self.assertEqual(head.body, b"")
                self.assertEqual(head.header("Content-Length"), str(len(whole.body)))
                self.assertEqual(head.header("Content-Type"), whole.header("Content-Type"))
        self.assertEqual(self.portal.requests, [])


def accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def listening_line(svc, timeout=5):
    """The service's start-up line on standard error (written by its log thread, possibly just after it
    began to accept connections)."""
    deadline = time.monotonic() + timeout
    while True:
        for line in svc.stderr_text().splitlines():
            if " listening on " in line:
                return line
        if time.monotonic() > deadline:
            return ""
        time.sleep(0.02)


class StartUpTest(unittest.TestCase):
    def test_help_prints_the_usage_and_exits(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                done = subprocess.run([service.BIN, flag], env=service.service_env({"PORT": None}),
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(done.stdout.startswith("usage: btxgate [PORT]\n"), done.stdout)
                for named in ("PORT", "BTXGATE_", "docs/operating.md"):
                    self.assertIn(named, done.stdout)
        # Anything else in the first place is a port text, as before.
        status, err = run_to_exit(env={"PORT": None}, args=["-x"])
        self.assertEqual(status, 1)
        self.assertIn('"-x"', err)

    def test_listening_failure_is_reported(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        taken_port = str(taken.getsockname()[1])
        try:
            cases = [
                ("port taken", {"PORT": taken_port}, [], taken_port),
                ("letters", {"PORT": "abc"}, [], "abc"),
                ("above the highest port", {"PORT": "99999"}, [], "99999"),
                ("letters as the argument", {"PORT": None}, ["abc"], "abc"),
            ]
            for what, env, args, port_text in cases:
                with self.subTest(what):
                    status, err = run_to_exit(env=env, args=args)
                    self.assertEqual(status, 1)
                    lines = err.splitlines()
                    self.assertEqual(len(lines), 1, err)
                    self.assertIn(port_text, lines[0])
            _, err = run_to_exit(env={"PORT": taken_port})
            self.assertIn("in use", err.lower())
        finally:
            taken.close()

    def test_invalid_setting_stops_start_up(self):
        # Not a whole number, or out of its range (a stall limit of 10^13 ms would overflow clock arithmetic).
        cases = [
            ("BTXGATE_CLIENT_STALL_MS", "0"),
            ("BTXGATE_CLIENT_STALL_MS", "10000000000000"),
            ("BTXGATE_PORTAL_STALL_MS", "12x"),
            ("BTXGATE_MEMORY_LIMIT_MB", "-5"),
            ("BTXGATE_ADMISSION_WAIT_MS", "1.5"),
            ("BTXGATE_PAGE_PAUSE_MS", " 10"),
            ("BTXGATE_HEAD_TIMEOUT_MS", "0"),
            ("BTXGATE_IDLE_TIMEOUT_MS", "-1"),
            ("BTXGATE_HEAD_MEMORY_MB", "0"),
            ("BTXGATE_LISTEN_ADDRESS", "localhost"),
            ("BTXGATE_LISTEN_ADDRESS", "127.0.0.1:3000"),
        ]
        for name, value in cases:
            with self.subTest(setting=name, value=value):
                status, err = run_to_exit(env={name: value, "PORT": str(free_port())})
                self.assertEqual(status, 1)
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertIn(name, lines[0])

    def test_listen_address(self):
        # Every interface by default: another loopback address reaches the service too.
        with Service() as svc:
            self.assertTrue(accepts(svc.port, "127.0.0.2"))
            self.assertRegex(listening_line(svc), r"listening on (\[::\]|0\.0\.0\.0):%d$" % svc.port)
        with Service(env={"BTXGATE_LISTEN_ADDRESS": "127.0.0.1"}) as svc:
            self.assertEqual(svc.request("/").body, envelope(MISSING_ADDRESS))
            self.assertFalse(accepts(svc.port, "127.0.0.2"))
            self.assertRegex(listening_line(svc), r"listening on 127\.0\.0\.1:%d$" % svc.port)
        # An address this machine does not have: listening fails with the address named.
        port = str(free_port())
        status, err = run_to_exit(env={"BTXGATE_LISTEN_ADDRESS": "192.0.2.1", "PORT": port})
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(port, err)
        self.assertIn("192.0.2.1", err)

    def test_port_precedence(self):
        env_port, arg_port = free_port(), free_port()
        with Service(env={"PORT": str(env_port)}, args=[str(arg_port)]) as svc:
            self.assertEqual(svc.port, env_port)
            self.assertEqual(svc.request("/").body, envelope(MISSING_ADDRESS))
            self.assertFalse(accepts(arg_port))
        with Service(env={"PORT": ""}, args=[str(arg_port)]) as svc:
            self.assertEqual(svc.port, arg_port)
            self.assertEqual(svc.request("/").body, envelope(MISSING_ADDRESS))


if __name__ == "__main__":
    unittest.main()
