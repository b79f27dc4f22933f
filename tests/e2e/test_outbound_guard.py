"""The outbound guard, on loopback only: a request's portal calls go to the host its `address` names, connect
only to public addresses unless the operator allows a network (on the ports its entry names; judged on each
connection, redirect hops included), never to the service's own ports, and only to listed hosts when a host
list is set; a proxy needs a host list; a redirect that repeats the BI key's body stays where it was sent.
A refused destination is answered as a failed call, and no connection reaches it: the mock portals count the
connections they accept."""

import itertools
import json
import time
import unittest

import faults_util as fu
import service
from mock_portal import MockPortal, Reply
from service import query_target

MISMATCH = "Адрес вебхука не соответсвует адресу портала"
ADDRESS_CAUSE = "destination address not allowed (not public, not in BTXGATE_PORTAL_NETWORKS)"
HOST_CAUSE = "host not in BTXGATE_PORTAL_HOSTS"
# The whole answers, byte for byte.
MISMATCH_BODY = ('[["error_query"],["%s"]]' % MISMATCH).encode()
ADDRESS_REFUSED = '[["error_query"],["Портал недоступен: адрес портала не разрешён"]]'.encode()
HOST_REFUSED = '[["error_query"],["Портал недоступен: имя портала не разрешено"]]'.encode()
REDIRECT_CAUSE = "redirect refused"
REDIRECT_REFUSED = fu.unreachable_envelope(fu.REASONS["redirect refused"])


def access_log(svc):
    """The access-log lines written so far (whole lines only)."""
    text = svc.stdout_text()
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]


class OutboundGuardTest(fu.Portals, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A listener on another loopback address, reached only by redirects.
        cls.other = MockPortal(host="127.0.0.2")
        # A forward proxy: the mock answers the absolute-form targets it is sent.
        cls.proxy = MockPortal()
        cls.services = []

        def start(env):
            svc = fu.CapturedService(env=env)
            cls.services.append(svc)
            return svc

        # As every other test runs it: loopback allowed.
        cls.loopback_allowed = start(None)
        # Nothing but public addresses.
        cls.public_only = start({"BTXGATE_PORTAL_NETWORKS": None})
        cls.one_address = start({"BTXGATE_PORTAL_NETWORKS": "127.0.0.1/32"})
        cls.listed_hosts = start({"BTXGATE_PORTAL_HOSTS": "127.0.0.1,.portal.example"})
        # "*": the operator leaves the hosts to the proxy.
        cls.through_proxy = start({"BTXGATE_PORTAL_NETWORKS": None, "HTTP_PROXY": cls.proxy.base_url,
                                   "BTXGATE_PORTAL_HOSTS": "*"})
        cls.through_tunnels = start({"BTXGATE_PORTAL_NETWORKS": None, "HTTPS_PROXY": cls.proxy.base_url,
                                     "BTXGATE_PORTAL_HOSTS": "*"})
        # Loopback on the two portals' ports only; the other listeners on 127.0.0.1 are other ports.
        cls.portal_ports = start({"BTXGATE_PORTAL_NETWORKS": "127.0.0.1/32:%d,%d, [::1/128]:%d"
                                  % (cls.portal.port, cls.bi.port, cls.bi.port)})
        cls.admin_port = service.free_port()
        cls.with_admin = start({"BTXGATE_ADMIN_PORT": str(cls.admin_port)})

    @classmethod
    def tearDownClass(cls):
        for svc in cls.services:
            svc.stop()
        cls.other.stop()
        cls.proxy.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.other.clear()
        self.proxy.clear()

    def connections(self):
        return {"portal": self.portal.connections, "bi": self.bi.connections,
                "127.0.0.2": self.other.connections, "proxy": self.proxy.connections}

    def assert_answer(self, svc, target, body, table, cause=None,
                      untouched=("portal", "bi", "127.0.0.2", "proxy")):
        """Requests `target` from `svc`: the answer is a complete 200 of exactly `body`, none of the
        `untouched` listeners accepted a connection meanwhile, and, for a failed call, the standard-error
        line and the access log name `cause`."""
        before = self.connections()
        line = 'btxgate: portal call failed (table "%s"): %s\n' % (table, cause)
        lines_before = svc.stderr_text().count(line)
        logged_before = len(access_log(svc))
        r = svc.request(target)
        self.assertEqual((r.status, r.complete), (200, True), r)
        self.assertEqual(r.body, body)
        if body.startswith(b'[["error_query"]'):
            self.assertFalse(r.chunked)
            self.assertEqual(r.header("Content-Length"), str(len(body)))
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        after = self.connections()
        for name in untouched:
            self.assertEqual(after[name], before[name], "%s accepted a connection" % name)
        # Every request leaves its access-log line (written just after the answer); waiting for it here keeps
        # a late line from passing for the next request's.
        fu.wait_until(lambda: len(access_log(svc)) > logged_before, 5)
        logged = access_log(svc)[logged_before:]
        self.assertEqual(len(logged), 1, logged)
        if cause is not None:
            fu.wait_until(lambda: svc.stderr_text().count(line) > lines_before, 5)
            self.assertEqual(svc.stderr_text().count(line), lines_before + 1, svc.stderr_text())
            self.assertEqual((logged[0]["outcome"], logged[0].get("detail"), logged[0]["table"]),
                             ("portal unreachable", cause, table))
        return r

    def test_webhook_host_must_be_the_address_host(self):
        port = self.portal.port
        cases = [
            # The webhook's query names the address; the calls would go to the webhook's host.
            ("portal.example", "http://127.0.0.1:%d/metrics?portal.example" % port),
            ("portal.example", "http://127.0.0.1:%d/portal.example/rest/1/t/" % port),
            ("portal.example", "http://portal.example@127.0.0.1:%d/rest/1/t/" % port),
            ("127.0.0.2:%d" % port, "http://127.0.0.1:%d/rest/1/t/?127.0.0.2:%d" % (port, port)),
            # The BI connector's calls would go past the user information, to 127.0.0.2.
            ("127.0.0.1:%d@127.0.0.2:%d" % (port, port),
             "http://127.0.0.1:%d/rest/1/t/?127.0.0.1:%d@127.0.0.2:%d" % (port, port, port)),
        ]
        for address, webhook in cases:
            for table in (fu.QUOTE_TABLE, fu.DEAL_TABLE):
                with self.subTest(address=address, webhook=webhook, table=table):
                    fu.route_quotes(self.portal, 3)
                    target = query_target(address=address, key="k", webhook=webhook, table=table)
                    self.assert_answer(self.loopback_allowed, target, MISMATCH_BODY, table)
                    self.assertEqual(self.portal.requests, [])

    def test_loopback_and_link_local_portals_are_refused_without_a_connection(self):
        cases = []
        for host in ("127.0.0.1", "127.1", "localhost", "[::ffff:127.0.0.1]"):
            address = "%s:%d" % (host, self.portal.port)
            cases.append((fu.QUOTE_TABLE, address, "http://%s/rest/1/t/" % address))
        bi_address = "localhost:%d" % self.bi.port
        cases.append((fu.DEAL_TABLE, bi_address, "https://%s/rest/1/t/" % bi_address))
        cases.append((fu.QUOTE_TABLE, "169.254.169.254", "http://169.254.169.254/latest/meta-data/"))
        for table, address, webhook in cases:
            with self.subTest(address=address, table=table):
                fu.route_quotes(self.portal, 3)
                fu.route_deals(self.bi, 40000)
                target = query_target(address=address, key="k", webhook=webhook, table=table)
                self.assert_answer(self.public_only, target, ADDRESS_REFUSED, table, ADDRESS_CAUSE)
        # The same portals, allowed.
        self.assert_answer(self.loopback_allowed, fu.quote_target(self.portal), fu.quote_body(3), None,
                           untouched=("bi", "127.0.0.2", "proxy"))

    def test_each_redirect_hop_is_judged_on_its_own_connection(self):
        # The portal on 127.0.0.1 is allowed; its first call redirects to 127.0.0.2, which is not.
        hop = self.other.base_url + "rest/1/t/crm.quote.fields.json"
        fu.route_quotes(self.other, 3)
        for status in (302, 307):
            with self.subTest(status=status):
                self.portal.clear()
                fu.route_quotes(self.portal, 3)
                self.portal.route("crm.quote.fields", Reply(redirect=hop, status=status))
                self.assert_answer(self.one_address, fu.quote_target(self.portal), ADDRESS_REFUSED,
                                   fu.QUOTE_TABLE, ADDRESS_CAUSE, untouched=("bi", "127.0.0.2", "proxy"))
                self.assertEqual(len(self.portal.requests), 1)

        # A later page redirected there: the rows so far stay, the export stops as after any failed call.
        self.portal.clear()
        fu.route_quotes(self.portal, 120, fault_at=50,
                        fault=lambda r: Reply(redirect=self.other.base_url + "x"))
        self.assert_answer(self.one_address, fu.quote_target(self.portal), fu.quote_body(50, closed=False),
                           fu.QUOTE_TABLE, ADDRESS_CAUSE, untouched=("bi", "127.0.0.2", "proxy"))

        # Where 127.0.0.2 is allowed, the same redirect is followed: the hop is what the guard refused.
        self.portal.clear()
        fu.route_quotes(self.portal, 3)
        self.portal.route("crm.quote.fields", Reply(redirect=hop))
        self.assert_answer(self.loopback_allowed, fu.quote_target(self.portal), fu.quote_body(3), None,
                           untouched=("bi",))
        self.assertEqual([r.target for r in self.other.requests], ["/rest/1/t/crm.quote.fields.json"])

    def test_host_list_refuses_the_address_and_redirects(self):
        # "localhost" is not on the list, although its address would be allowed.
        address = "localhost:%d" % self.portal.port
        for table in (fu.QUOTE_TABLE, fu.DEAL_TABLE):
            with self.subTest(address=address, table=table):
                target = query_target(address=address, key="k", webhook="http://%s/rest/1/t/" % address,
                                      table=table)
                self.assert_answer(self.listed_hosts, target, HOST_REFUSED, table, HOST_CAUSE)

        # Listed, so the portal is called; its redirect to a host that is not listed is refused.
        fu.route_quotes(self.other, 3)
        for location in (self.other.base_url + "rest/1/t/crm.quote.fields",
                         "http://localhost:%d/rest/1/t/crm.quote.fields" % self.other.port):
            with self.subTest(location=location):
                self.portal.clear()
                fu.route_quotes(self.portal, 3)
                self.portal.route("crm.quote.fields", Reply(redirect=location))
                self.assert_answer(self.listed_hosts, fu.quote_target(self.portal), HOST_REFUSED,
                                   fu.QUOTE_TABLE, HOST_CAUSE, untouched=("bi", "127.0.0.2", "proxy"))
                self.assertEqual(len(self.portal.requests), 1)

        # A listed host is exported as usual.
        fu.route_quotes(self.portal, 3)
        self.assert_answer(self.listed_hosts, fu.quote_target(self.portal), fu.quote_body(3), None,
                           untouched=("bi", "127.0.0.2", "proxy"))

    def test_through_a_proxy_literal_targets_are_judged_before_the_proxy_is_asked(self):
        # The proxy's own (loopback) address is the operator's choice: a portal named by a host name is
        # called through it although no network is allowed.
        fu.route_quotes(self.proxy, 3)
        webhook = "http://portal.example/rest/1/t/"
        target = query_target(address="portal.example", key="k", webhook=webhook, table=fu.QUOTE_TABLE)
        self.assert_answer(self.through_proxy, target, fu.quote_body(3), None,
                           untouched=("portal", "bi", "127.0.0.2"))
        self.assertTrue(self.proxy.requests)
        self.assertTrue(all(r.target.startswith(webhook) for r in self.proxy.requests))

        # An IP address, in any spelling, or a localhost name is judged before anything goes to the proxy.
        for host in ("10.1.2.3", "169.254.169.254", "2130706433", "0x7f.1", "[::ffff:10.0.0.1]",
                     "portal.localhost"):
            with self.subTest(host=host):
                target = query_target(address=host, key="k", webhook="http://%s/rest/1/t/" % host,
                                      table=fu.QUOTE_TABLE)
                self.assert_answer(self.through_proxy, target, ADDRESS_REFUSED, fu.QUOTE_TABLE, ADDRESS_CAUSE)

        # A loopback portal is called directly, never through the proxy, and judged like any other.
        self.assert_answer(self.through_proxy, fu.quote_target(self.portal), ADDRESS_REFUSED, fu.QUOTE_TABLE,
                           ADDRESS_CAUSE)

    def test_a_proxy_needs_a_host_list(self):
        # A proxy connects to whatever name it is given, out of the guard's sight.
        proxy = "http://user:secret@127.0.0.1:%d" % self.proxy.port
        for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY"):
            with self.subTest(name=name):
                status, err = service.run_to_exit(env={name: proxy})
                self.assertEqual(status, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("BTXGATE_PORTAL_HOSTS", err)
                self.assertNotIn("secret", err)
        # With a host list, a name that is not on it goes nowhere, the proxy included.
        with fu.CapturedService(env={"HTTPS_PROXY": proxy, "BTXGATE_PORTAL_HOSTS": ".portal.example"}) as svc:
            for host in ("internal.example", "portal.example.evil.example"):
                with self.subTest(host=host):
                    target = query_target(address=host, key="k", webhook="https://%s/rest/1/t/" % host,
                                          table=fu.DEAL_TABLE)
                    self.assert_answer(svc, target, HOST_REFUSED, fu.DEAL_TABLE, HOST_CAUSE)

    def test_a_proxy_refusing_the_tunnel_is_named(self):
        self.proxy.route("portal.example:443", Reply(b"denied by policy", status=403), method="CONNECT")
        for table in (fu.QUOTE_TABLE, fu.DEAL_TABLE, "user"):
            with self.subTest(table=table):
                target = query_target(address="portal.example", key="k",
                                      webhook="https://portal.example/rest/1/t/", table=table)
                connects_before = len(self.proxy.requests)
                self.assert_answer(self.through_tunnels, target,
                                   fu.unreachable_envelope("прокси отказал в соединении"), table,
                                   "the proxy refused the tunnel to the portal",
                                   untouched=("portal", "bi", "127.0.0.2"))
                asked = self.proxy.requests[connects_before:]
                self.assertEqual([(r.method, r.target) for r in asked], [("CONNECT", "portal.example:443")])

    def test_allowed_networks_open_only_the_ports_they_name(self):
        # The two portals' ports are allowed; the proxy mock on 127.0.0.1, another port, is not.
        fu.route_quotes(self.portal, 3)
        self.assert_answer(self.portal_ports, fu.quote_target(self.portal), fu.quote_body(3), None,
                           untouched=("bi", "127.0.0.2", "proxy"))
        fu.route_deals(self.bi, 40000)
        self.assert_answer(self.portal_ports, fu.deal_target(self.bi), fu.deal_body(fu.deal_tops(40000)),
                           None, untouched=("portal", "127.0.0.2", "proxy"))
        fu.route_quotes(self.proxy, 3)
        fu.route_deals(self.proxy, 40000)
        for table in (fu.QUOTE_TABLE, fu.DEAL_TABLE):
            for host in ("127.0.0.1", "localhost"):
                with self.subTest(table=table, host=host):
                    address = "%s:%d" % (host, self.proxy.port)
                    target = query_target(address=address, key="k", webhook="http://%s/rest/1/t/" % address,
                                          table=table)
                    self.assert_answer(self.portal_ports, target, ADDRESS_REFUSED, table, ADDRESS_CAUSE)
        # A redirect to another port of the allowed address is judged on its port too.
        self.portal.clear()
        fu.route_quotes(self.portal, 3)
        elsewhere = self.proxy.base_url + "rest/1/t/crm.quote.fields"
        self.portal.route("crm.quote.fields", Reply(redirect=elsewhere))
        self.assert_answer(self.portal_ports, fu.quote_target(self.portal), ADDRESS_REFUSED, fu.QUOTE_TABLE,
                           ADDRESS_CAUSE)
        self.assertEqual(len(self.portal.requests), 1)

    def test_the_service_never_calls_its_own_ports(self):
        # Loopback is allowed, every port of it; the service's own ports are not, however they are named,
        # directly or through a portal's redirect. Its access log shows no request but the caller's.
        fu.route_quotes(self.portal, 3)
        own = {"service port": self.with_admin.port, "admin port": self.admin_port}
        hosts = ("127.0.0.1", "127.0.0.2", "localhost", "[::ffff:127.0.0.1]")
        for (what, port), host in itertools.product(own.items(), hosts):
            with self.subTest(port=what, host=host):
                address = "%s:%d" % (host, port)
                for table in (fu.QUOTE_TABLE, fu.DEAL_TABLE):
                    target = query_target(address=address, key="k", webhook="http://%s/metrics?" % address,
                                          table=table)
                    self.assert_answer(self.with_admin, target, ADDRESS_REFUSED, table, ADDRESS_CAUSE)
        for what, port in own.items():
            with self.subTest(port=what, redirect=True):
                self.portal.clear()
                fu.route_quotes(self.portal, 3)
                self.portal.route("crm.quote.fields", Reply(redirect="http://127.0.0.1:%d/metrics" % port))
                self.assert_answer(self.with_admin, fu.quote_target(self.portal), ADDRESS_REFUSED,
                                   fu.QUOTE_TABLE, ADDRESS_CAUSE, untouched=("bi", "127.0.0.2", "proxy"))
        # Its neighbours on loopback are portals like any other.
        self.portal.clear()
        fu.route_quotes(self.portal, 3)
        self.assert_answer(self.with_admin, fu.quote_target(self.portal), fu.quote_body(3), None,
                           untouched=("bi", "127.0.0.2", "proxy"))

    def test_a_repeated_body_is_redirected_only_where_it_was_sent(self):
        # The first BI window (a POST holding the key) is answered with a 307 or 308; the probe before it is a
        # GET, redirected nowhere.
        other_port = "https://127.0.0.1:%d%s?table=crm_deal" % (self.portal.port, fu.BI_PATH)
        other_host = "https://127.0.0.2:%d%s?table=crm_deal" % (self.other.port, fu.BI_PATH)
        same_address_by_name = "https://localhost:%d%s?table=crm_deal" % (self.bi.port, fu.BI_PATH)
        in_clear = "http://127.0.0.1:%d%s?table=crm_deal" % (self.bi.port, fu.BI_PATH)
        for status, location in itertools.product((307, 308), (other_port, other_host, same_address_by_name,
                                                               in_clear)):
            with self.subTest(status=status, location=location):
                self.bi.clear()
                fu.route_deals(self.bi, 40000, fault_high=40000,
                               fault=lambda r, s=status, l=location: Reply(redirect=l, status=s))
                self.assert_answer(self.loopback_allowed, fu.deal_target(self.bi), REDIRECT_REFUSED,
                                   fu.DEAL_TABLE, REDIRECT_CAUSE, untouched=("portal", "127.0.0.2", "proxy"))
                # The window was asked once (later windows may have been asked ahead of it).
                asked = [r for r in self.bi.requests if r.method == "POST" and fu.window_of(r)[1] == 40000]
                self.assertEqual(len(asked), 1)

        # To the same origin it is followed, and the body goes again, unchanged.
        def moved_once(request, windows=fu.deal_windows()):
            if "moved" not in request.target:
                return Reply(redirect=self.bi.base_url + fu.BI_PATH.lstrip("/") + "?moved&table=crm_deal",
                             status=307)
            return windows(request)

        self.bi.clear()
        fu.route_deals(self.bi, 40000)
        self.bi.route_fn(fu.BI_PATH, moved_once, method="POST")
        self.assert_answer(self.loopback_allowed, fu.deal_target(self.bi), fu.deal_body(fu.deal_tops(40000)),
                           None, untouched=("portal", "127.0.0.2", "proxy"))
        for top in fu.deal_tops(40000):
            asked = [r for r in self.bi.requests if r.method == "POST" and fu.window_of(r)[1] == top]
            self.assertEqual(sorted("moved" in r.target for r in asked), [False, True], top)
            self.assertEqual(asked[0].body, asked[1].body)

    def test_a_location_with_user_information_is_refused(self):
        # libcurl would send the user information as Basic authorisation.
        for status, location in ((302, "http://user:secret@%s/rest/1/t/crm.quote.fields" % self.portal.host),
                                 (301, "http://user@%s/rest/1/t/crm.quote.fields" % self.portal.host),
                                 (307, "http://:secret@%s/rest/1/t/crm.quote.fields" % self.portal.host)):
            with self.subTest(status=status, location=location):
                self.portal.clear()
                fu.route_quotes(self.portal, 3)
                self.portal.route("crm.quote.fields", Reply(redirect=location, status=status))
                self.assert_answer(self.loopback_allowed, fu.quote_target(self.portal), REDIRECT_REFUSED,
                                   fu.QUOTE_TABLE, REDIRECT_CAUSE, untouched=("bi", "127.0.0.2", "proxy"))
                self.assertEqual(len(self.portal.requests), 1)
                self.assertIsNone(self.portal.requests[0].header("Authorization"))

    def test_an_address_that_is_more_than_a_host_is_refused_at_intake(self):
        # Each would make the BI connector's URL point past the host the webhook check compares, or name a
        # user whose Basic authorisation goes with the key.
        host = self.bi.host
        addresses = ["u@" + host, "u:p@" + host, host + "/x", host + "?x", host + "#x", host + "\\x",
                     host + " x", host + "\tx", host + "\x01", host + "\x7f",
                     "portal.example:1@%s/ok" % host]
        for address, table in itertools.product(addresses, (fu.QUOTE_TABLE, fu.DEAL_TABLE, "user")):
            with self.subTest(address=address, table=table):
                self.bi.clear()
                fu.route_quotes(self.bi, 3)
                fu.route_deals(self.bi, 40000)
                webhook = self.bi.webhook + "?" + address
                target = query_target(address=address, key="k", webhook=webhook, table=table)
                self.assert_answer(self.loopback_allowed, target, MISMATCH_BODY, table)
                self.assertEqual(self.bi.requests, [])

    def test_invalid_lists_stop_start_up(self):
        for name, value in (("BTXGATE_PORTAL_NETWORKS", "127.0.0.0/33"),
                            ("BTXGATE_PORTAL_NETWORKS", "localhost"),
                            ("BTXGATE_PORTAL_NETWORKS", "127.0.0.0/8:0"),
                            ("BTXGATE_PORTAL_NETWORKS", "::1/128:443"),
                            ("BTXGATE_PORTAL_HOSTS", "*,portal.example"),
                            ("BTXGATE_PORTAL_HOSTS", "*.bitrix24.ru")):
            with self.subTest(name=name, value=value):
                status, err = service.run_to_exit(env={name: value})
                self.assertEqual(status, 1)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(name, err)


if __name__ == "__main__":
    unittest.main()
