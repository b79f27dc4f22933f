"""Nothing the service writes to standard output or standard error carries a secret.

Every request carries the portal's BI connector key and its webhook, whose path holds the webhook token;
both give full access to the portal. They are driven down every path that prints: start-up failures,
refusals, abandoned requests (including portal replies that echo the secrets back), failed portal calls,
clients that leave, and malformed or oversized requests.
"""

import base64
import json
import socket
import subprocess
import unittest
import urllib.parse
import warnings

import faults_util as fu
import service
from mock_portal import MockPortal, Reply
from service import Connection, build_request, query_target

KEY = "KEY-7f3a9"
TOKEN = "TOKEN-91bc"
STALL_MS = 300
SILENT_SECONDS = 2.0


def webhook_of(portal):
    return portal.base_url + "rest/1/" + TOKEN + "/"


def secret_forms(*webhooks):
    """Each secret as it stands and as a query carries it."""
    forms = {KEY, TOKEN}
    for webhook in webhooks:
        forms |= {webhook, urllib.parse.quote(webhook, safe=""), urllib.parse.quote(webhook)}
    return forms


class SecretsTest(unittest.TestCase):
    def assert_no_secret(self, text, secrets, where):
        for secret in secrets:
            self.assertNotIn(secret, text, "%s carries a secret" % where)

    def test_start_up_failures_print_no_secret(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        webhook = "https://portal.example/rest/1/%s/" % TOKEN
        proxy = {"HTTPS_PROXY": "http://user:%s@127.0.0.1:9/" % TOKEN,
                 "HTTP_PROXY": "http://%s@127.0.0.1:9" % KEY, "BTXGATE_PORTAL_HOSTS": "*"}
        cases = {
            "port taken": (dict(proxy, PORT=str(taken.getsockname()[1])), [KEY, webhook]),
            "port text not a port": (dict(proxy, PORT=None), ["not-a-port", KEY, webhook]),
            "port number too high": (dict(proxy, PORT="70000"), [webhook]),
            "proxy without a host list": (dict(proxy, BTXGATE_PORTAL_HOSTS=None), [webhook]),
        }
        try:
            for name, (env, args) in cases.items():
                with self.subTest(case=name):
                    done = subprocess.run([service.BIN] + args, env=service.service_env(env),
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertTrue(done.stderr, "a failed start-up says why")
                    text = (done.stdout + done.stderr).decode("utf-8", "replace")
                    self.assert_no_secret(text, secret_forms(webhook), name)
        finally:
            taken.close()

    def test_requests_on_every_path_print_no_secret(self):
        warnings.simplefilter("ignore", ResourceWarning)  # the mock drops connections the service cut
        admin_port = service.free_port()
        with MockPortal() as portal, MockPortal(tls=True) as bi, \
                fu.CapturedService(env={"BTXGATE_PORTAL_STALL_MS": str(STALL_MS),
                                        "BTXGATE_ADMIN_PORT": str(admin_port)}) as svc:
            rest_hook, bi_hook = webhook_of(portal), webhook_of(bi)

            def rest(**extra):
                query = dict(address=portal.host, key=KEY, webhook=rest_hook, table=fu.QUOTE_TABLE)
                query.update(extra)
                return query_target(**query)

            def deal(**extra):
                query = dict(address=bi.host, key=KEY, webhook=bi_hook, table=fu.DEAL_TABLE)
                query.update(extra)
                return query_target(**query)

            faults = fu.portal_faults(portal.base_url, SILENT_SECONDS)
            bi_faults = fu.portal_faults(bi.base_url, SILENT_SECONDS)
            echo = {"result": KEY + " " + rest_hook, "error_hint": TOKEN}

            # Refusals, each check with the secrets present.
            for target in (query_target(key=KEY, webhook=rest_hook, table="t"),
                           query_target(address=portal.host, webhook=rest_hook, table="t"),
                           query_target(address=portal.host, key=KEY, table="t"),
                           query_target(address=portal.host, key=KEY, webhook=rest_hook),
                           rest(diapazon="12"),
                           rest(address="elsewhere.example"),
                           rest(table="no_such_table")):
                self.assertEqual(svc.request(target).status, 200)

            # Failed fields calls (answered as an unreachable portal, or abandoned when the reply is no JSON),
            # and abandoned REST requests whose replies of other shapes echo the secrets.
            for name, fault in faults.items():
                portal.clear()
                portal.route_fn("crm.quote.fields", fault)
                self.assertEqual(svc.request(rest()).status, 200 if fu.FAULT_REASONS[name] else None)
            for fault in (lambda r: Reply(echo), lambda r: Reply("%s %s" % (KEY, rest_hook))):
                portal.clear()
                portal.route_fn("crm.quote.fields", fault)
                self.assertIsNone(svc.request(rest()).status)
            for record in ([KEY, TOKEN], {"ID": [rest_hook]}):
                portal.clear()
                fu.route_quotes(portal, 3)
                portal.route("crm.quote.list", Reply({"result": [record]}))
                svc.request(rest())

            # Failed list calls, portal errors relayed and rate limits, with the secrets in the answers.
            for fault in list(faults.values()) + [
                    lambda r: Reply({"error": KEY, "error_description": rest_hook}, status=401),
                    lambda r: Reply({"error": {"key": KEY}}, status=500)]:
                portal.clear()
                fu.route_quotes(portal, 120, fault_at=50, fault=fault)
                self.assertEqual(svc.request(rest(select="ID,TITLE," + KEY)).status, 200)

            # Webhooks that cannot be called at all, and portals that cannot be reached: each answered as an
            # unreachable portal, with a line naming the cause.
            for webhook in (portal.base_url + "rest/1/%s\x01/" % TOKEN,
                            "ftp://%s/rest/1/%s/" % (portal.host, TOKEN),
                            "http://%s/rest/1/%s/" % ("127.0.0.1:1/" + portal.host, TOKEN)):
                svc.request(rest(webhook=webhook))
            closed = "127.0.0.1:%d" % service.free_port()
            for address, webhook in ((closed, "http://%s/rest/1/%s/" % (closed, TOKEN)),
                                     ("portal.invalid", "https://portal.invalid/rest/1/%s/" % TOKEN)):
                for table in (fu.QUOTE_TABLE, fu.DEAL_TABLE, "user"):
                    r = svc.request(rest(address=address, webhook=webhook, table=table))
                    self.assertTrue(r.body.startswith(fu.unreachable_envelope("").rstrip(b'"]')), r)

            # BI: failed and echoing probes, failed and echoing windows.
            for name, fault in bi_faults.items():
                bi.clear()
                fu.route_deals(bi, 40000)
                bi.route_fn("crm.deal.list", fault)
                self.assertEqual(svc.request(deal()).status, 200 if fu.FAULT_REASONS[name] else None)
            for fault in (lambda r: Reply({"result": [{"ID": KEY}]}),
                          lambda r: Reply({"result": {"ID": bi_hook}})):
                bi.clear()
                fu.route_deals(bi, 40000)
                bi.route_fn("crm.deal.list", fault)
                self.assertIsNone(svc.request(deal()).status)
            for fault in list(bi_faults.values()) + [
                    lambda r: Reply({"error": {"key": KEY}, "error_description": bi_hook}),
                    lambda r: Reply([[KEY], [bi_hook]], gzip=True)]:
                bi.clear()
                fu.route_deals(bi, 40000, fault_high=22000, fault=fault)
                svc.request(deal(select="ID," + KEY))

            # The OData feed: the webhook and the key in Basic credentials, over failing, echoing and refusing
            # portals, for the metadata and an entity set.
            credentials = base64.b64encode(("%s:%s" % (rest_hook, KEY)).encode()).decode()
            feed_headers = {"Authorization": "Basic " + credentials}
            for fault in list(faults.values()) + [
                    lambda r: Reply(echo),
                    lambda r: Reply({"error": "invalid_token", "error_description": KEY + rest_hook}, status=401),
                    lambda r: Reply({"error": "ACCESS_DENIED", "error_description": rest_hook}, status=403)]:
                for resource in ("$metadata", fu.QUOTE_TABLE + "?$select=ID," + KEY, fu.QUOTE_TABLE):
                    portal.clear()
                    fu.route_quotes(portal, 3)
                    portal.route_fn("crm.quote.fields", fault)
                    portal.route_fn("crm.type.list", fault)
                    svc.request("/odata/%s/%s" % (portal.host, resource), headers=feed_headers)
            svc.request("/odata/%s/" % portal.host, headers={"Authorization": "Basic " + credentials + "x"})

            # Clients that leave, mid-export and at once.
            portal.clear()
            fu.route_quotes(portal, 100000, delay=0.02)
            for leave in (socket.socket.close, fu.reset_socket):
                sock = socket.create_connection(("127.0.0.1", svc.port))
                sock.sendall(build_request(rest()))
                fu.read_status_line(sock)
                leave(sock)
                sock = socket.create_connection(("127.0.0.1", svc.port))
                sock.sendall(build_request(rest()))
                leave(sock)

            # Malformed, oversized, redirected and HTTP/1.0 requests carrying the secrets.
            portal.clear()
            fu.route_quotes(portal, 3)
            heads = [
                b"GET %s extra HTTP/1.1\r\n\r\n" % rest().encode(),
                b"GET %s HTTP/1.1\r\nX-Webhook %s\r\n\r\n" % (rest().encode(), rest_hook.encode()),
                build_request(rest(), headers=[("X-Pad", KEY * 120000)]),
                build_request("//x/./" + rest()),
                build_request(rest(), http10=True),
            ]
            for head in heads:
                with Connection(svc.port) as conn:
                    conn.send_raw(head)
                    conn.read_response()

            # Let every request thread finish, then stop the service: what it printed is all there is.
            fu.settle(svc.proc.pid, quiet=1.0)
            status, _, metrics = service.admin_get(admin_port, "/metrics")
            self.assertEqual(status, 200, metrics)
            svc.stop()
            out, err = svc.stdout_text(), svc.stderr_text()

        secrets = secret_forms(rest_hook, bi_hook)
        self.assert_no_secret(out, secrets, "standard output")
        self.assert_no_secret(err, secrets, "standard error")
        self.assert_no_secret(metrics, secrets, "the metrics")
        # Every request left its access-log line, each a JSON object.
        access = [json.loads(line) for line in out.splitlines()]
        self.assertGreater(len(access), 40)
        self.assertIn(fu.QUOTE_TABLE, {line["table"] for line in access})
        self.assertTrue(any(line["path"].startswith("/odata/") and line["portal_calls"] > 0 for line in access),
                        "the feed's requests reached the portal")
        # The paths that print were taken: abandoned REST and BI requests each left their line, and so did
        # failed portal calls.
        self.assertIn(fu.QUOTE_TABLE, err)
        self.assertIn(fu.DEAL_TABLE, err)
        self.assertIn('portal call failed (table "user"): connection refused', err)
        self.assertIn('portal call failed (table "%s"): name not resolved' % fu.DEAL_TABLE, err)


if __name__ == "__main__":
    unittest.main()
