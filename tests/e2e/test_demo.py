"""The demo portal (scripts/demo.sh) serves a REST table and a BI connector table through the service."""

import json
import os
import signal
import subprocess
import sys
import unittest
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


if __name__ == "__main__":
    unittest.main()
