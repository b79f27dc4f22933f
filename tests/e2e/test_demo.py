"""The demo portal (scripts/demo.sh) serves a REST table and a BI connector table through the service; the
script itself serves its URLs, stops on Ctrl-C and refuses to report success for a port it does not hold."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
import warnings

import demo_portal
import service


class DemoPortalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        warnings.simplefilter("ignore", ResourceWarning)
        cls.portal = demo_portal.start_demo_portal()
        cls.info = demo_portal.describe(cls.portal)
        cls.svc = service.Service(env={"SSL_CERT_FILE": cls.info["ca"]})

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.portal.stop()

    def table(self, name, **extra):
        r = self.svc.get(address=self.info["address"], key=self.info["key"], webhook=self.info["webhook"],
                         table=name, **extra)
        self.assertEqual(r.status, 200)
        self.assertTrue(r.complete)
        return r.json()

    def test_a_rest_table(self):
        users = self.table("api_user")
        self.assertEqual(users[0], sorted(demo_portal.DemoData().users[0].keys()))
        self.assertEqual(len(users), 1 + 300)
        self.assertEqual([row[users[0].index("ID")] for row in users[1:]], [str(i) for i in range(1, 301)])
        birthdays = [row[users[0].index("PERSONAL_BIRTHDAY")] for row in users[1:]]
        self.assertIn(None, birthdays)
        self.assertTrue(any(cell for row in users[1:] for cell in row if isinstance(cell, str)
                            and any("а" <= ch <= "я" for ch in cell)), "Cyrillic texts")

    def test_a_bi_table(self):
        deals = self.table("crm_deal", select="ID,TITLE,OPPORTUNITY,CLOSEDATE")
        self.assertEqual(deals[0], ["ID", "TITLE", "OPPORTUNITY", "CLOSEDATE"])
        self.assertEqual(len(deals), 1 + 400)
        self.assertTrue(all(isinstance(row[2], (int, float)) for row in deals[1:]))
        self.assertIn(None, [row[3] for row in deals[1:]])

    def test_the_script_entry_prints_where_it_listens(self):
        proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "demo_portal.py")],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            info = json.loads(proc.stdout.readline())
            self.assertEqual(sorted(info), ["address", "ca", "key", "webhook"])
            self.assertTrue(info["webhook"].startswith("https://" + info["address"] + "/"))
            self.assertTrue(os.path.exists(info["ca"]))
        finally:
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0)
            proc.stdout.close()


SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "scripts", "demo.sh")


class DemoScriptTest(unittest.TestCase):
    """scripts/demo.sh with the binary under test (BTXGATE_BIN: nothing installed or built)."""

    def start_demo(self, port):
        env = service.service_env({"BTXGATE_BIN": service.BIN,
                                   "DEMO_PORTAL_PORT": str(service.free_port())}, port=port)
        proc = subprocess.Popen(["bash", SCRIPT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)
        proc.stdout.close()
        proc.stderr.close()

    def test_a_port_another_program_listens_on_is_reported(self):
        other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.bind(("0.0.0.0", 0))
        other.listen()
        port = other.getsockname()[1]
        proc = self.start_demo(port)
        out, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertNotIn(b"localhost:%d" % port, out, "the demo printed its URLs for another program's port")
        self.assertIn(b"cannot listen on port %d" % port, err)
        self.assertIn(b"PORT=", err)

    def test_the_demo_serves_its_urls_and_stops_on_ctrl_c(self):
        port = service.free_port()
        proc = self.start_demo(port)
        lines = []

        def read_lines():
            for line in iter(proc.stdout.readline, b""):
                lines.append(line.decode())

        threading.Thread(target=read_lines, daemon=True).start()
        started = lambda: any("Ctrl-C stops" in line for line in lines)  # noqa: E731
        deadline = time.monotonic() + 60
        while not started() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(started(), "".join(lines))
        url = next(line.split()[-1] for line in lines if "BI table, deals:" in line)
        self.assertTrue(url.startswith("http://localhost:%d/" % port), url)
        with urllib.request.urlopen(url.replace("localhost", "127.0.0.1"), timeout=30) as reply:
            deals = json.loads(reply.read())
        self.assertEqual(len(deals), 1 + 400)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


if __name__ == "__main__":
    unittest.main()
