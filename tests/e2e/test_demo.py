"""The demo portal (scripts/demo.sh) serves a REST table and a BI connector table through the service, in the
portal's own reply shapes, and honours the incremental-refresh keys the way a portal does; the script itself
serves its URLs, stops on Ctrl-C keeping the logs it pointed to, and refuses to report success for a port it
does not hold."""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import ssl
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
        self.assertIn("", birthdays, "user.get sends an empty date as the empty text")
        self.assertTrue(any(cell for row in users[1:] for cell in row if isinstance(cell, str)
                            and any("а" <= ch <= "я" for ch in cell)), "Cyrillic texts")

    def test_a_bi_table(self):
        deals = self.table("crm_deal", select="ID,TITLE,OPPORTUNITY,CLOSEDATE")
        self.assertEqual(deals[0], ["ID", "TITLE", "OPPORTUNITY", "CLOSEDATE"])
        self.assertEqual(len(deals), 1 + 400)
        self.assertTrue(all(isinstance(row[2], (int, float)) for row in deals[1:]))
        closing = [row[3] for row in deals[1:]]
        self.assertIn(None, closing)
        self.assertTrue(all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", day)
                            for day in closing if day is not None), "the connector's datetime form")

    def test_the_rest_methods_answer_in_the_portal_shapes(self):
        context = ssl.create_default_context(cafile=self.info["ca"])
        # method and query, where its records are, member -> the JSON type the portal sends it as
        cases = [
            ("crm.deal.list?start=-1&order[ID]=ASC", lambda r: r,
             {"ID": str, "OPPORTUNITY": str, "ASSIGNED_BY_ID": str}),
            ("crm.status.list?start=-1", lambda r: r, {"ID": str, "SORT": str}),
            ("crm.item.list?start=-1&entityTypeId=1032", lambda r: r["items"],
             {"id": int, "assignedById": int}),
            ("tasks.task.list?start=-1", lambda r: r["tasks"], {"id": str, "timeEstimate": str}),
            ("user.get?start=-1", lambda r: r, {"ID": str, "ACTIVE": bool, "UF_DEPARTMENT": list}),
        ]
        for query, records_of, types in cases:
            with self.subTest(query):
                with urllib.request.urlopen(self.info["webhook"] + query, context=context, timeout=30) as r:
                    records = records_of(json.loads(r.read())["result"])
                self.assertGreater(len(records), 0)
                for member, kind in types.items():
                    self.assertTrue(all(isinstance(record[member], kind) for record in records), member)
        with urllib.request.urlopen(self.info["webhook"] + "crm.deal.list?start=-1&order[ID]=ASC",
                                    context=context, timeout=30) as r:
            self.assertEqual(json.loads(r.read())["result"][0]["OPPORTUNITY"], "621811.55")

    def test_the_incremental_keys_select_what_a_portal_would(self):
        data = demo_portal.DemoData()

        def moment(text):
            return datetime.datetime.fromisoformat(text)

        utc_new_year = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
        # table, keys, the records the answer must hold, their identifier column
        cases = [
            ("crm_deal", {"created_from": "2024-01-01T00:00:00", "created_to": "2024-02-01T00:00:00"},
             [d["ID"] for d in data.deals if d["DATE_CREATE"].startswith("2024-01")], "ID"),
            ("crm_deal", {"since_id": "390", "created_from": "2023-01-01"},
             [d["ID"] for d in data.deals if int(d["ID"]) > 390 and d["DATE_CREATE"] >= "2023"], "ID"),
            ("task", {"created_to": "2023-01-01"},
             [t["ID"] for t in data.tasks if t["CREATED_DATE"] < "2023"], "ID"),
            ("user", {"created_from": "2025-06-01"},
             [u["ID"] for u in data.users if u["DATE_REGISTER"] >= "2025-06-01"], "ID"),
            ("api_user", {"since_id": "290"}, [str(i) for i in range(291, 301)], "ID"),
            ("api_user", {"modified_from": "2025-01-01T12:00:00+03:00"},
             [u["ID"] for u in data.users if moment(u["TIMESTAMP_X"]) >= moment("2025-01-01T12:00:00+03:00")],
             "ID"),
            ("api_task", {"created_from": "2024-01-01", "modified_to": "2025-01-01"},
             [t["ID"] for t in data.tasks
              if t["CREATED_DATE"] >= "2024-01-01" and t["CHANGED_DATE"] < "2025"],
             "id"),
            ("api_crm_item_1032", {"created_to": "2024-01-01T00:00:00Z"},
             [i["id"] for i in data.items if moment(i["createdTime"]) < utc_new_year], "id"),
        ]
        for table, keys, expected, id_column in cases:
            with self.subTest(table=table, keys=keys):
                rows = self.table(table, **keys)
                self.assertNotIn("error_query", rows[0])
                self.assertGreater(len(expected), 0, "a case that selects nothing proves little")
                self.assertLess(len(expected), {"crm_deal": 400, "task": 250, "user": 300, "api_user": 300,
                                                "api_task": 250, "api_crm_item_1032": 150}[table])
                column = rows[0].index(id_column)
                self.assertEqual(sorted(row[column] for row in rows[1:]), sorted(expected))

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

    def start_demo(self, port, portal_port=None):
        env = service.service_env({"BTXGATE_BIN": service.BIN,
                                   "DEMO_PORTAL_PORT": str(portal_port or service.free_port())}, port=port)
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

    def taken_port(self):
        other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.bind(("0.0.0.0", 0))
        other.listen()
        return other.getsockname()[1]

    def test_a_port_another_program_listens_on_is_reported(self):
        port = self.taken_port()
        proc = self.start_demo(port)
        out, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertNotIn(b"localhost:%d" % port, out, "the demo printed its URLs for another program's port")
        self.assertIn(b"cannot listen on port %d" % port, err)
        self.assertIn(b"PORT=", err)

    def test_a_taken_sample_portal_port_is_one_line_naming_its_setting(self):
        portal_port = self.taken_port()
        proc = self.start_demo(service.free_port(), portal_port=portal_port)
        out, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(out, b"")
        self.assertNotIn(b"Traceback", err)
        lines = err.decode().splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn("DEMO_PORTAL_PORT=", lines[0])
        self.assertIn(str(portal_port), lines[0])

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
        access_log = next(line for line in lines if line.startswith("Access log: ")).split()[2].rstrip(",")
        self.addCleanup(shutil.rmtree, os.path.dirname(access_log), True)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        with open(access_log) as log:
            self.assertIn('"table":"crm_deal"', log.read(),
                          "the access log the demo pointed to outlives the stop")


if __name__ == "__main__":
    unittest.main()
