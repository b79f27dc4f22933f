#!/usr/bin/env python3
"""Compares the raw HTTP answers of two btxgate binaries, byte for byte.

    scripts/compare_answers.py OLD_BINARY NEW_BINARY [--ignore-header NAME]... [--case TEXT]... [--show]

A change that must not alter behaviour (a refactoring, a split, a faster path) is checked with it: keep a
binary of the code before the change, build the change, and run from the repository

    scripts/compare_answers.py /path/to/old/btxgate build/btxgate

Both binaries run at once, each on a port of its own with the same settings, against one mock portal
(HTTPS, tests/e2e/mock_portal.py) on loopback. Each case sets the portal up afresh for each binary, sends
both the same request bytes and compares every byte that came back: the status line, the headers (`Date`
aside) and the body as framed on the wire (chunk sizes, a gzip stream, a body cut short). The cases cover
REST and BI exports, CSV and TSV, gzip, HEAD, each refusal at intake and at the front door, portal errors
passed on, portals that cannot be reached or are not allowed, portals that die in the middle of a reply
(what reached the client up to the cut), `select` and `diapazon`, and the incremental keys. No case depends
on timing: each request goes out alone and every answer ends on its own (its length, its last chunk, or the
service closing the connection).

It prints one line per case, `same` or `DIFFERS` with the first offset where the answers part (counted with
the ignored headers left out), and exits with 1 when any case differs, 2 when a binary does not start or a
case cannot be run.

Options:
  --ignore-header NAME  leaves out a header that a later change adds or alters on purpose (repeatable).
  --case TEXT           runs only the cases whose name contains TEXT (repeatable).
  --show                prints both answers of each case that differs.
"""

import argparse
import json
import os
import socket
import sys

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(_REPO, "tests", "e2e"))

from dated_tables import DatedBiTable, DatedRestTable  # noqa: E402
from mock_portal import MockPortal, Reply  # noqa: E402
from paged_table import PAGE, PagedTable  # noqa: E402
import service  # noqa: E402

KEY = "compare-key"
REST_PATH = "/rest/1/secrettoken/"
CONNECTOR_PATH = "/bitrix/tools/biconnector/pbi.php?table="
ORIGIN = "https://bi.example.com"
# The same settings for both binaries; CORS is on so that the preflight and the allow-origin header are seen.
SERVICE_ENV = {"BTXGATE_CORS_ORIGINS": ORIGIN}
# Extra settings for both services, e.g. BTXGATE_BI_PREFETCH=0 when the mock hands out BI replies in
# arrival order (windows fetched ahead arrive out of order).
for _setting in os.environ.get("COMPARE_SERVICE_ENV", "").split():
    _name, _, _value = _setting.partition("=")
    SERVICE_ENV[_name] = _value
ANSWER_TIMEOUT = 60
ALWAYS_IGNORED = ("date",)  # the clock, not the build


# --------------------------------------------------------------------------------------------------------
# Portal set-ups: each takes the mock portal, freshly cleared, and installs its routes.

def users(count):
    def install(portal):
        PagedTable(range(1, count + 1)).install(portal)
    return install


def users_with_fault(count, low, reply):
    """api_user whose list call above identifier `low` gets `reply` (a fault) instead of its page."""
    def install(portal):
        table = PagedTable(range(1, count + 1))
        marker = "filter[>ID]=%d&" % low
        table.fault = lambda request: reply if marker in request.target else None
        table.install(portal)
    return install


def page_reply(first, count):
    """The list reply a PagedTable sends for `count` users from identifier `first`."""
    table = PagedTable(range(first, first + count))
    return json.dumps({"result": [table.make_record(i) for i in table.ids]}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def dated_users(portal):
    DatedRestTable(range(1, 121), {"DATE_REGISTER": lambda i: "2024-01-%02dT10:00:00+03:00" % (1 + i % 28),
                                   "TIMESTAMP_X": lambda i: "2024-02-%02dT10:00:00+03:00" % (1 + i % 28)}
                   ).install(portal)


def statuses(portal):
    portal.route("crm.status.fields", Reply({"result": {"STATUS_ID": {}, "ID": {}, "NAME": {}}}))
    portal.route("crm.status.list", Reply({"result": [
        {"ID": "3", "STATUS_ID": "NEW", "NAME": "Новый, \"горячий\""},
        {"ID": "4", "STATUS_ID": "WON", "NAME": "a\tb\r\nc <d> & e"}]}))


def fields_refused(portal):
    portal.route("user.fields", Reply({"error": "ACCESS_DENIED", "error_description": "Access denied!"},
                                      status=403))


def fields_html(portal):
    portal.route("user.fields", Reply("<html><body>Forbidden</body></html>", status=403))


def deals(top=40000):
    """crm_deal up to identifier `top`, created on one day in four from 2023-01-01."""
    def install(portal):
        DatedBiTable(top, lambda i: "2023-01-%02d" % (1 + (i // 400) % 28)).install(portal)
    return install


def deals_with_window(number, reply):
    """crm_deal whose connector window `number` (from 1) gets `reply`; the others answer 100 rows each."""
    def install(portal):
        portal.route("crm.deal.list", Reply({"result": [{"ID": "40000", "TITLE": "x"}]}))
        calls = []

        def window(request):
            calls.append(request)
            if len(calls) == number:
                return reply
            values = json.loads(request.body)["dimensionsFilters"][0][0]["values"]
            rows = [[str(values[0] + i), "Сделка %d" % len(calls)] for i in range(100)]
            return Reply([["ID", "TITLE"]] + rows)
        portal.route_fn(CONNECTOR_PATH + "crm_deal", window, method="POST")
    return install


def stages(portal):
    rows = [["ID", "NAME", "SORT"], ["1", "Новая", 10], ["2", "В работе", 20.5], ["3", None, True]]
    portal.route_fn(CONNECTOR_PATH + "crm_stages", lambda request: Reply(rows), method="POST")


def nothing(portal):
    pass


# --------------------------------------------------------------------------------------------------------
# Cases. A request is a function of the portal giving the bytes to send; `answers` is how many answers to
# read from the one connection.

class Case:
    def __init__(self, name, request, setup=nothing, answers=1):
        self.name = name
        self.request = request
        self.setup = setup
        self.answers = answers


def export_query(portal, table, **extra):
    """The query of an export of `table` from `portal`; a value of None in `extra` leaves that key out."""
    query = {"address": portal.host, "key": KEY, "webhook": portal.webhook, "table": table}
    query.update(extra)
    return {k: v for k, v in query.items() if v is not None}


def get(table, method="GET", headers=None, http10=False, path="/", **extra):
    def request(portal):
        target = path + service.query_target(**export_query(portal, table, **extra))[1:]
        return service.build_request(target, method, headers, http10=http10)
    return request


def raw(data):
    return lambda portal: data


def unreachable(table):
    """An export from a portal address where nothing listens."""
    def request(portal):
        port = service.free_port()
        host = "127.0.0.1:%d" % port
        webhook = "https://%s%s" % (host, REST_PATH)
        return service.build_request(service.query_target(address=host, key=KEY, webhook=webhook,
                                                          table=table))
    return request


GZIP = {"Accept-Encoding": "gzip"}
DENIED = {"error": "ACCESS_DENIED", "error_description": "Нет доступа"}
BAD_KEY = {"error": "ERROR_KEY", "error_description": "Неверный ключ"}
ASKED_HEADERS = ("Access-Control-Request-Headers", "X-Token, authorization")
CUT_PAGE = Reply(page_reply(PAGE + 1, PAGE), drop_after=700)


def preflight(origin, *headers):
    asked = [("Origin", origin), ("Access-Control-Request-Method", "GET")] + list(headers)
    return raw(service.build_request("/", "OPTIONS", asked))


def query_with_odd_pieces(portal):
    """A query with a malformed escape, a piece holding ";" and a repeated key, around a valid export."""
    target = get("api_crm_status")(portal).split(b" ")[1]
    return service.build_request(b"/?address=%zz&" + target[2:] + b"&key;x=1&table=api_user")


def post_with_body(portal):
    return service.build_request(get("api_user")(portal).split(b" ")[1], "POST", body=b"a=1")


def two_requests(portal):
    return get("api_crm_status")(portal) + get("api_crm_status", format="csv")(portal)


CASES = [
    # REST exports
    Case("rest json, three pages", get("api_user"), users(120)),
    Case("rest json, one request", get("api_crm_status"), statuses),
    Case("rest json, empty table", get("api_user"), users(0)),
    Case("rest csv", get("api_user", format="csv"), users(120)),
    Case("rest tsv", get("api_user", format="tsv"), users(120)),
    Case("rest csv, one request", get("api_crm_status", format="csv"), statuses),
    Case("rest tsv, one request", get("api_crm_status", format="tsv"), statuses),
    Case("rest gzip, streamed", get("api_user", headers=GZIP), users(120)),
    Case("rest gzip, whole", get("api_crm_status", headers=GZIP), statuses),
    Case("rest gzip;q=0", get("api_crm_status", headers={"Accept-Encoding": "gzip;q=0"}), statuses),
    Case("rest csv gzip", get("api_user", format="csv", headers=GZIP), users(120)),
    Case("rest select", get("api_user", select="ID,NAME,UF_RATING"), users(120)),
    Case("rest diapazon", get("api_user", diapazon="10:80"), users(120)),
    Case("rest select and open diapazon", get("api_user", select="EMAIL,ID", diapazon="5:"), users(120)),
    Case("rest since_id", get("api_user", since_id="70"), users(120)),
    Case("rest since_id with diapazon", get("api_user", since_id="30", diapazon="50:100"), users(120)),
    Case("rest created and modified range",
         get("api_user", created_from="2024-01-05", created_to="2024-01-20T00:00:00+03:00",
             modified_from="2024-02-03T00:00:00Z"), dated_users),
    Case("rest HTTP/1.0", get("api_user", http10=True), users(120)),
    Case("rest POST with a body", post_with_body, users(60)),
    Case("rest allowed origin", get("api_crm_status", headers={"Origin": ORIGIN}), statuses),
    Case("rest other origin", get("api_crm_status", headers={"Origin": "https://other.example"}), statuses),
    Case("query with odd pieces", query_with_odd_pieces, statuses),
    Case("two requests on one connection", two_requests, statuses, answers=2),

    # BI exports
    Case("bi json", get("crm_deal"), deals()),
    Case("bi csv", get("crm_deal", format="csv"), deals()),
    Case("bi tsv", get("crm_deal", format="tsv"), deals()),
    Case("bi gzip", get("crm_deal", headers=GZIP), deals()),
    Case("bi select", get("crm_deal", select="ID,DATE_CREATE"), deals()),
    Case("bi key-only table", get("crm_stages"), stages),
    Case("bi key-only table, csv gzip", get("crm_stages", format="csv", headers=GZIP), stages),
    Case("bi since_id", get("crm_deal", since_id="9000"), deals()),
    Case("bi since_id above the top", get("crm_deal", since_id="50000"), deals()),
    Case("bi created range", get("crm_deal", created_from="2023-01-05", created_to="2023-01-09"), deals()),

    # HEAD
    Case("head rest", get("api_user", method="HEAD"), users(120)),
    Case("head bi csv gzip", get("crm_deal", method="HEAD", format="csv", headers=GZIP), deals()),
    Case("head refusal", get("api_user", method="HEAD", key=None)),
    Case("head unknown table", get("no_such_table", method="HEAD")),

    # Refusals at intake
    Case("refusal: no address", get("api_user", address=None)),
    Case("refusal: no key", get("api_user", key=None)),
    Case("refusal: no webhook", get("api_user", webhook=None)),
    Case("refusal: no table", get(None)),
    Case("refusal: diapazon without a colon", get("api_user", diapazon="10")),
    Case("refusal: webhook of another portal", get("api_user", webhook="https://other.example/rest/1/x/")),
    Case("refusal: unknown format", get("api_user", format="xml")),
    Case("refusal: malformed since_id", get("api_user", since_id="-1")),
    Case("refusal: malformed date", get("api_user", created_from="2024-02-30")),
    Case("refusal: unknown table", get("api_nothing")),
    Case("refusal: key the table cannot honour", get("api_crm_status", since_id="5")),
    Case("refusal: modified range on a bi table", get("crm_deal", modified_from="2024-01-01")),
    Case("refusal: time of day on a bi table", get("crm_deal", created_from="2024-01-01T10:00:00")),
    Case("refusal: csv", get("api_user", key=None, format="csv")),
    Case("refusal: tsv without a table", get(None, key=None, format="tsv")),
    Case("refusal: gzip", get("api_user", key=None, headers=GZIP)),

    # Answers of the front door
    Case("front: unclean path", get("api_user", path="//a/./b/../")),
    Case("front: unclean path, HEAD", get("api_user", method="HEAD", path="/x/../")),
    Case("front: head too large",
         raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1024 * 1024 + 8192) + b"\r\n\r\n")),
    Case("front: malformed head", raw(b"GET / HTTP/1.1\r\nHost x\r\n\r\n")),
    Case("front: preflight", preflight(ORIGIN, ASKED_HEADERS)),
    Case("front: preflight of another origin", preflight("https://other.example")),

    # The portal's errors passed on, and portals that cannot be reached
    Case("portal error on the fields call", get("api_user"), fields_refused),
    Case("portal error page on the fields call", get("api_user"), fields_html),
    Case("portal error after rows", get("api_user"), users_with_fault(120, PAGE, Reply(DENIED, status=403))),
    Case("portal error after rows, gzip", get("api_user", headers=GZIP),
         users_with_fault(120, PAGE, Reply(DENIED, status=403))),
    Case("portal error after held csv rows", get("api_user", format="csv", select="ID"),
         users_with_fault(120, PAGE, Reply(DENIED))),
    Case("bi connector refuses window one", get("crm_deal"),
         deals_with_window(1, Reply(BAD_KEY, status=403))),
    Case("bi connector refuses window two", get("crm_deal"), deals_with_window(2, Reply(BAD_KEY))),
    Case("rest portal unreachable", unreachable("api_user")),
    Case("bi portal unreachable", unreachable("crm_deal")),
    Case("portal address not allowed",
         get("api_user", address="192.0.2.1", webhook="https://192.0.2.1/rest/1/secrettoken/")),

    # A portal that dies in the middle of a reply: what reached the client up to the cut
    Case("cut: rest page one", get("api_user"), users_with_fault(120, 0, Reply(page_reply(1, PAGE),
                                                                              drop_after=500))),
    Case("cut: rest page two", get("api_user"), users_with_fault(120, PAGE, CUT_PAGE)),
    Case("cut: rest page two, csv", get("api_user", format="csv"), users_with_fault(120, PAGE, CUT_PAGE)),
    Case("cut: rest page two, gzip", get("api_user", headers=GZIP), users_with_fault(120, PAGE, CUT_PAGE)),
    Case("cut: bi window two", get("crm_deal"),
         deals_with_window(2, Reply(b'[["ID","TITLE"],["5001","a"],["5002","b"]]', drop_after=20))),
    Case("cut: bi window two not json, tsv", get("crm_deal", format="tsv"),
         deals_with_window(2, Reply("<html>Bad gateway</html>", status=502))),
]


# --------------------------------------------------------------------------------------------------------
# Running and comparing.

class CaseFailed(Exception):
    pass


def answer_bytes(svc, portal, case, names):
    """Every byte the service sent for the case's request, up to its last answer's end or the close, with the
    headers of `names` left out."""
    data = case.request(portal)
    with service.Connection(svc.port, timeout=ANSWER_TIMEOUT) as conn:
        conn.send_raw(data)
        method = data.split(b" ", 1)[0].decode("latin-1")
        out = b""
        for _ in range(case.answers):
            try:
                answer = conn.read_response(method)
            except socket.timeout:
                raise CaseFailed("no end of the answer within %d s" % ANSWER_TIMEOUT)
            out += without_headers(answer.raw, names)
            if answer.closed:
                break
        return out


def without_headers(answer, names):
    """The answer with the header lines of the given names (lower case) left out of its head."""
    end = answer.find(b"\r\n\r\n")
    if not answer.startswith(b"HTTP/") or end < 0:
        return answer
    lines = answer[:end].split(b"\r\n")
    kept = [lines[0]] + [line for line in lines[1:]
                         if line.split(b":", 1)[0].strip().lower().decode("latin-1") not in names]
    return b"\r\n".join(kept) + answer[end:]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def excerpt(data, offset):
    return repr(data[max(0, offset - 20):offset + 40])


def run(old_binary, new_binary, ignored, only, show):
    cases = [c for c in CASES if not only or any(text in c.name for text in only)]
    if not cases:
        print("no case matches", file=sys.stderr)
        return 2
    names = set(ALWAYS_IGNORED) | {name.lower() for name in ignored}
    width = max(len(c.name) for c in cases)
    differing = 0
    with MockPortal(tls=True) as portal, \
            service.Service(env=SERVICE_ENV, binary=old_binary) as old, \
            service.Service(env=SERVICE_ENV, binary=new_binary) as new:
        for case in cases:
            answers = []
            for svc in (old, new):
                portal.clear()
                case.setup(portal)
                try:
                    answers.append(answer_bytes(svc, portal, case, names))
                except CaseFailed as failure:
                    print("FAILED   %s  (%s): %s" % (case.name.ljust(width), svc.binary, failure))
                    return 2
                if not svc.alive():
                    print("FAILED   %s  (%s): the service exited" % (case.name.ljust(width), svc.binary))
                    return 2
            offset = first_difference(*answers)
            if offset is None:
                print("same     %s  %d bytes" % (case.name.ljust(width), len(answers[0])))
                continue
            differing += 1
            print("DIFFERS  %s  at byte %d (old %d bytes, new %d): old %s new %s"
                  % (case.name.ljust(width), offset, len(answers[0]), len(answers[1]),
                     excerpt(answers[0], offset), excerpt(answers[1], offset)))
            if show:
                print("  old: %r\n  new: %r" % tuple(answers))
    print("%d of %d cases differ" % (differing, len(cases)))
    return 1 if differing else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old_binary")
    parser.add_argument("new_binary")
    parser.add_argument("--ignore-header", action="append", default=[], metavar="NAME")
    parser.add_argument("--case", action="append", default=[], metavar="TEXT")
    parser.add_argument("--show", action="store_true")
    args = parser.parse_args()
    for binary in (args.old_binary, args.new_binary):
        if not os.access(binary, os.X_OK):
            print("not an executable: %s" % binary, file=sys.stderr)
            return 2
    try:
        return run(args.old_binary, args.new_binary, args.ignore_header, args.case, args.show)
    except (service.ServiceExited, TimeoutError) as failure:
        print("a binary did not start: %s" % failure, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
