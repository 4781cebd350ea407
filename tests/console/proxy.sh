#!/usr/bin/env bash
# The console with --proxy on its embedded network: tinyproxy on loopback (started here,
# with a configuration of its own) carries the hub query and the connection to the login
# server, the login succeeds, and the proxy's log shows both. Every wait is bounded.
set -euo pipefail
console=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
program=$(command -v tinyproxy || true)
[ -x /usr/sbin/tinyproxy ] && program=/usr/sbin/tinyproxy
[ -n "$program" ] || { echo "tinyproxy is not installed (scripts/install-deps installs it)"; exit 1; }

proxy=0
cleanup() { [ "$proxy" -gt 0 ] && kill "$proxy" 2>/dev/null || true; }
trap cleanup EXIT
# A free port, chosen at random: another program may take it first, and tinyproxy then
# ends at once and the next attempt takes another.
for _ in 1 2 3 4 5; do
  port=$(( 20000 + RANDOM % 40000 ))
  cat >"$work/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Timeout 30
LogFile "$work/tinyproxy.log"
LogLevel Info
PidFile "$work/tinyproxy.pid"
MaxClients 20
Allow 127.0.0.1
DisableViaHeader Yes
CONF
  "$program" -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
  proxy=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$work/tinyproxy.log" 2>/dev/null && break
    kill -0 "$proxy" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$proxy" 2>/dev/null && grep -q "listening on" "$work/tinyproxy.log" && break
  proxy=0
done
[ "$proxy" -gt 0 ] || { echo "tinyproxy did not start"; cat "$work/tinyproxy.log" 2>/dev/null; exit 1; }

status=0
printf 'config login 1234567\nconfig pass haslo\nstatus online\nwait connected timeout=20\nquit\n' |
  timeout 60 "$console" --pretty --quiet-start --proxy "127.0.0.1:$port" >"$work/out" 2>"$work/err" ||
  status=$?
fail() {
  echo "$1"; echo "--- output"; cat "$work/out"; echo "--- errors"; cat "$work/err"
  echo "--- proxy"; cat "$work/tinyproxy.log"; exit 1
}
[ "$status" -eq 0 ] || fail "the console exited with $status"
grep -q 'HM_OWN_STATUS_CHANGED online' "$work/out" || fail "no login"
grep -q 'Request ([^)]*): GET http://127.0.0.1:[0-9]*/appsvc/appmsg4.asp' "$work/tinyproxy.log" || fail "the hub query did not go through the proxy"
grep -q 'Request ([^)]*): CONNECT 127.0.0.1:[0-9]* ' "$work/tinyproxy.log" || fail "the server connection did not go through the proxy"
echo "logged in through tinyproxy on port $port"
