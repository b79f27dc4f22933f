#!/usr/bin/env bash
# Tries btxgate without a real portal: installs what is missing, builds the service, starts a small sample
# portal on 127.0.0.1 (REST methods and BI connector over HTTPS, with a throw-away CA the service is told to
# trust), starts the service, and prints URLs to paste into a browser, Power BI or curl. Ctrl-C stops both
# and keeps the access log and the service log it pointed to.
#
#   bash scripts/demo.sh   service on port 3000 (or PORT), sample portal on 8443 (or DEMO_PORTAL_PORT)
#
# BTXGATE_BIN names a binary to run instead of installing and building (the tests use it).
set -euo pipefail
cd "$(dirname "$0")/.."
service_bin="${BTXGATE_BIN:-}"
if [ -z "$service_bin" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh btxgate >/dev/null
  service_bin=./build/btxgate
fi

service_port="${PORT:-3000}"
portal_port="${DEMO_PORTAL_PORT:-8443}"
workdir="$(mktemp -d -t btxgate-demo.XXXXXX)"
portal_pid=""
service_pid=""
# Once the URLs and the log paths are printed, the logs are the user's: a stop keeps them.
keep_logs=""
stop_all() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$portal_pid" ] && kill -TERM "$portal_pid" 2>/dev/null && wait "$portal_pid" 2>/dev/null
  if [ -n "$keep_logs" ]; then
    rm -f "$workdir/portal.json" "$workdir/portal.err"
    echo "demo: stopped; the logs stay in $workdir" >&2
  else
    rm -rf "$workdir"
  fi
}
trap stop_all EXIT
trap 'exit 0' INT TERM

python3 -u tests/e2e/demo_portal.py --port "$portal_port" >"$workdir/portal.json" 2>"$workdir/portal.err" &
portal_pid=$!
for _ in $(seq 1 600); do
  [ -s "$workdir/portal.json" ] && break
  if ! kill -0 "$portal_pid" 2>/dev/null; then
    reason="$(grep -o "cannot listen on .*" "$workdir/portal.err" | head -n 1 || true)"
    if [ -n "$reason" ]; then
      hint="choose another port, e.g.: DEMO_PORTAL_PORT=8444 bash scripts/demo.sh"
      echo "demo: the sample portal $reason; $hint" >&2
    else
      cat "$workdir/portal.err" >&2
      echo "demo: the sample portal did not start" >&2
    fi
    exit 1
  fi
  sleep 0.05
done
[ -s "$workdir/portal.json" ] || { echo "demo: the sample portal did not start within 30 s" >&2; exit 1; }
read -r address webhook key ca < <(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["address"], d["webhook"], d["key"], d["ca"])' "$workdir/portal.json")

# The sample portal listens on loopback, which portal calls may reach only where the operator allows it.
# The access log (one JSON line per request) and standard error go to files so the URLs below stay
# readable; standard error also tells whether this service is the one listening on the port.
SSL_CERT_FILE="$ca" PORT="$service_port" BTXGATE_PORTAL_NETWORKS="127.0.0.0/8,::1/128" \
  "$service_bin" >"$workdir/access.log" 2>"$workdir/service.err" &
service_pid=$!
# Something answering on the port proves nothing (Grafana and Metabase use 3000 too): wait for this
# service's own line saying it listens, or for its exit.
listening=""
for _ in $(seq 1 200); do
  if grep -q " listening on " "$workdir/service.err" 2>/dev/null; then
    listening=yes
    break
  fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$listening" ] || ! kill -0 "$service_pid" 2>/dev/null; then
  cat "$workdir/service.err" >&2
  if grep -q "cannot listen" "$workdir/service.err" 2>/dev/null; then
    echo "demo: btxgate cannot listen on port $service_port; another program probably uses it." >&2
    echo "demo: choose a free port, e.g.: PORT=3001 bash scripts/demo.sh" >&2
  else
    echo "demo: btxgate did not start listening on port $service_port" >&2
  fi
  exit 1
fi

base="http://localhost:$service_port/?address=$address&key=$key&webhook=$webhook"
keep_logs=yes
cat <<TEXT

btxgate is serving a sample portal ($address). Paste a URL into a browser or Power BI (Get Data > Web):

  REST table, users:          $base&table=api_user
  REST table, smart process:  $base&table=api_crm_item_1032
  BI table, deals:            $base&table=crm_deal
  BI table, tasks:            $base&table=task

Or with curl:

  curl '$base&table=crm_deal&select=ID,TITLE,OPPORTUNITY'

Incremental refresh: the deals created in January 2024, the users whose ID is above 290:

  $base&table=crm_deal&created_from=2024-01-01&created_to=2024-02-01
  $base&table=api_user&since_id=290

Other tables here: api_task, api_crm_status, user, crm_dynamic_items_1032, crm_smart_proc.
Access log: $workdir/access.log, service log: $workdir/service.err (both kept after the stop).
Ctrl-C stops the service and the sample portal.
TEXT
wait "$service_pid"
