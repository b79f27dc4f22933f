#!/usr/bin/env bash
# Tries btxgate without a real portal: installs what is missing, builds the service, starts a small sample
# portal on 127.0.0.1 (REST methods and BI connector over HTTPS, with a throw-away CA the service is told to
# trust), starts the service, and prints URLs to paste into a browser, Power BI or curl. Ctrl-C stops both.
#
#   bash scripts/demo.sh   service on port 3000 (or PORT), sample portal on 8443 (or DEMO_PORTAL_PORT)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh btxgate >/dev/null

service_port="${PORT:-3000}"
portal_port="${DEMO_PORTAL_PORT:-8443}"
workdir="$(mktemp -d)"
portal_pid=""
service_pid=""
stop_all() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$portal_pid" ] && kill -TERM "$portal_pid" 2>/dev/null && wait "$portal_pid" 2>/dev/null
  rm -rf "$workdir"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

python3 -u tests/e2e/demo_portal.py --port "$portal_port" >"$workdir/portal.json" &
portal_pid=$!
for _ in $(seq 1 200); do
  [ -s "$workdir/portal.json" ] && break
  kill -0 "$portal_pid" 2>/dev/null || { echo "demo: the sample portal did not start" >&2; exit 1; }
  sleep 0.05
done
read -r address webhook key ca < <(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["address"], d["webhook"], d["key"], d["ca"])' "$workdir/portal.json")

# The sample portal listens on loopback, which portal calls may reach only where the operator allows it.
export BTXGATE_PORTAL_NETWORKS="127.0.0.0/8,::1/128"

# The access log (one JSON line per request) goes to a file so the URLs below stay readable.
SSL_CERT_FILE="$ca" PORT="$service_port" ./build/btxgate >"$workdir/access.log" &
service_pid=$!
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "demo: btxgate did not start" >&2; exit 1; }
  sleep 0.05
done

base="http://localhost:$service_port/?address=$address&key=$key&webhook=$webhook"
cat <<TEXT

btxgate is serving a sample portal ($address). Paste a URL into a browser or Power BI (Get Data > Web):

  REST table, users:          $base&table=api_user
  REST table, smart process:  $base&table=api_crm_item_1032
  BI table, deals:            $base&table=crm_deal
  BI table, tasks:            $base&table=task

Or with curl:

  curl '$base&table=crm_deal&select=ID,TITLE,OPPORTUNITY'

Other tables here: api_task, api_crm_status, user, crm_dynamic_items_1032, crm_smart_proc.
Access log: $workdir/access.log. Ctrl-C stops the service and the sample portal.
TEXT
wait "$service_pid"
