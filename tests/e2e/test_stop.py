"""Graceful stop: SIGTERM or SIGINT lets running exports finish within the grace, refuses new connections at
once, closes idle keep-alive connections and ends with status 0; past the grace the rest are cut; a second
signal ends the process at once, with the status of an interrupted stop (128 + the signal)."""

import signal
import socket
import threading
import time
import unittest
import warnings

import faults_util as fu
import service
from mock_portal import MockPortal
from service import Connection, build_request, query_target

# A quote table of this many records, one page of 50 every PAGE_DELAY seconds.
TOTAL = 200
PAGE_DELAY = 0.6


class Export(threading.Thread):
    """One export read to its end (or its cut) on a thread of its own; `started` is set once the status line
    and headers are in, so the export is known to be running."""

    def __init__(self, port, target):
        super().__init__(daemon=True)
        self.conn = Connection(port, timeout=60)
        self.target = target
        self.started = threading.Event()
        self.response = None

    def run(self):
        self.conn.send_raw(build_request(self.target))
        original = self.conn._read_head

        def read_head(r):
            original(r)
            self.started.set()

        self.conn._read_head = read_head
        self.response = self.conn.read_response()
        self.started.set()
        self.conn.close()


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return False
    except ConnectionRefusedError:
        return True


class GracefulStopTest(unittest.TestCase):
    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.portal = MockPortal()
        self.addCleanup(self.portal.stop)
        fu.route_quotes(self.portal, TOTAL, delay=PAGE_DELAY)

    def start(self, **env):
        admin_port = service.free_port()
        svc = fu.CapturedService(env=dict({"BTXGATE_ADMIN_PORT": str(admin_port)}, **env))
        svc.admin_port = admin_port
        self.addCleanup(svc.stop)
        return svc

    def start_export(self, svc):
        export = Export(svc.port, fu.quote_target(self.portal))
        export.start()
        self.assertTrue(export.started.wait(30), "the export started")
        return export

    def test_a_running_export_finishes_byte_exact_while_new_connections_are_refused(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                svc = self.start(BTXGATE_SHUTDOWN_GRACE_MS="60000")
                idle = svc.connect()
                self.assertEqual(idle.request(query_target(table="t")).status, 200)  # now idle, kept alive
                self.assertEqual(service.admin_get(svc.admin_port, "/readyz")[::2], (200, "ready\n"))
                export = self.start_export(svc)

                svc.proc.send_signal(signum)
                self.assertIsNotNone(fu.wait_until(lambda: "stopping" in svc.stderr_text(), 20), svc.stderr_text())
                self.assertTrue(refused(svc.port), "a new connection is refused once the stop began")
                idle.settimeout(10)
                self.assertEqual(idle.sock.recv(1), b"", "the idle keep-alive connection is closed")
                idle.close()
                self.assertEqual(service.admin_get(svc.admin_port, "/readyz")[::2], (503, "stopping\n"))
                self.assertTrue(svc.alive(), "the service waits for the running export")

                export.join(60)
                self.assertEqual(svc.proc.wait(30), 0)
                r = export.response
                self.assertEqual(r.status, 200)
                self.assertTrue(r.complete and r.chunked)
                self.assertEqual(r.body, fu.quote_body(TOTAL))
                err = svc.stderr_text()
                self.assertIn(signum.name + ": stopping; 1 exports running", err)
                self.assertIn("stopped: 1 exports finished, 0 cut", err)

    def test_an_export_past_the_grace_is_cut_and_the_exit_status_is_zero(self):
        svc = self.start(BTXGATE_SHUTDOWN_GRACE_MS="1000")
        export = self.start_export(svc)
        signalled = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.proc.wait(30), 0)
        self.assertGreaterEqual(time.monotonic() - signalled, 1.0, "the grace was waited out")
        export.join(30)
        r = export.response
        self.assertEqual(r.status, 200)
        self.assertTrue(r.chunked)
        self.assertFalse(r.complete, "the cut body ends without its last chunk")
        self.assertTrue(fu.quote_body(TOTAL).startswith(r.body))
        self.assertIn("stopped: 0 exports finished, 1 cut", svc.stderr_text())
        lines = [line for line in svc.stdout_text().splitlines() if fu.QUOTE_TABLE in line]
        self.assertEqual(len(lines), 1, svc.stdout_text())
        self.assertIn('"outcome":"abandoned","detail":"service stopping"', lines[0])

    def test_a_stop_with_nothing_running_ends_at_once_with_both_lines(self):
        svc = self.start(BTXGATE_SHUTDOWN_GRACE_MS="60000")
        svc.proc.send_signal(signal.SIGTERM)
        self.assertEqual(svc.proc.wait(30), 0)
        err = svc.stderr_text()
        self.assertIn("SIGTERM: stopping; 0 exports running", err)
        self.assertIn("stopped: 0 exports finished, 0 cut", err)

    def test_a_second_signal_ends_the_process_at_once(self):
        svc = self.start(BTXGATE_SHUTDOWN_GRACE_MS="600000")
        export = self.start_export(svc)
        svc.proc.send_signal(signal.SIGINT)
        self.assertIsNotNone(fu.wait_until(lambda: "stopping" in svc.stderr_text(), 20))
        svc.proc.send_signal(signal.SIGTERM)
        # Far below the ten minutes of grace the first signal granted; the export was cut, so the stop was
        # not clean: the status is the shell's for an end by that signal.
        self.assertEqual(svc.proc.wait(30), 128 + signal.SIGTERM)
        self.assertIn("SIGTERM again: stopping at once", svc.stderr_text())
        export.join(30)
        self.assertFalse(export.response.complete)
        # The cut export still leaves its access-log line, as every request does.
        lines = [line for line in svc.stdout_text().splitlines() if fu.QUOTE_TABLE in line]
        self.assertEqual(len(lines), 1, svc.stdout_text())
        self.assertIn('"outcome":"abandoned","detail":"service stopping"', lines[0])


if __name__ == "__main__":
    unittest.main()
