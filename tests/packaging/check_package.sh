#!/usr/bin/env bash
# Builds the Debian package from a build tree (CPack), unpacks it into a temporary root (dpkg-deb -x, so the
# test installs nothing system-wide), and checks that it holds the binary, the unit, the settings file and the
# documents (each of docs/, and the README's links into them),
# that the unpacked binary starts, answers and stops gracefully, and that systemd accepts the unit.
#   check_package.sh BUILD_DIR
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
work="$(mktemp -d)"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
deb="$(ls "$work"/out/btxgate_*.deb)"
dpkg-deb -I "$deb" control | grep -q '^Package: btxgate$' || fail "package name"
dpkg-deb -I "$deb" control | grep -q '^Depends: .*libcurl4' || fail "library dependencies"
[ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/btxgate" ] || fail "settings file is a conffile"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >"$work/$script" || fail "$script missing"
  sh -n "$work/$script" || fail "$script syntax"
done
dpkg-deb -x "$deb" "$work/root"
for path in usr/bin/btxgate usr/lib/systemd/system/btxgate.service etc/default/btxgate \
            usr/share/doc/btxgate/README.md; do
  [ -e "$work/root/$path" ] || fail "$path missing"
done
doc_root="$work/root/usr/share/doc/btxgate"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
for doc in "$source_dir"/docs/*.md; do
  [ -e "$doc_root/docs/$(basename "$doc")" ] || fail "docs/$(basename "$doc") missing"
done
for link in $(grep -o '](docs/[^)#]*' "$doc_root/README.md" | cut -c3- | sort -u); do
  [ -e "$doc_root/$link" ] || fail "the README links to $link, which the package lacks"
done
unit="$work/root/usr/lib/systemd/system/btxgate.service"
for line in Type=notify DynamicUser=yes Restart=on-failure EnvironmentFile=-/etc/default/btxgate \
            NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes KillSignal=SIGTERM; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
# Every line of the settings file is a comment or empty: installing it changes no default.
if grep -vqE '^(#.*)?$' "$work/root/etc/default/btxgate"; then fail "settings file sets something"; fi

bin="$work/root/usr/bin/btxgate"
[ "$("$bin" --version)" = "btxgate $(dpkg-deb -f "$deb" Version)" ] || fail "--version"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
PORT="$port" "$bin" >"$work/stdout" 2>"$work/stderr" &
service_pid=$!
for _ in $(seq 1 200); do
  grep -q "listening on" "$work/stderr" && break
  sleep 0.05
done
answer="$(curl -sS "http://127.0.0.1:$port/?table=t")"
[ "$answer" = '[["error_query"],["Не указан обязательный параметр <Адрес сервера Б24>: address"]]' ] ||
  fail "answer: $answer"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q '"outcome":"refused"' "$work/stdout" || fail "access log line"

# systemd's own check of the unit, pointed at the unpacked binary (where systemd-analyze exists).
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/btxgate|ExecStart=$bin|" "$unit" >"$work/btxgate.service"
  systemd-analyze verify "$work/btxgate.service" || fail "systemd-analyze verify"
fi
echo "package ok: $(basename "$deb")"
