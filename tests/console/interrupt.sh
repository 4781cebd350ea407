#!/usr/bin/env bash
# Ctrl-C in the middle of a session: the console logs off (HM_END, the plug-in goes
# offline) and exits with 130. Every wait is bounded.
set -euo pipefail
console=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
mkfifo "$work/in"

"$console" --pretty --quiet-start <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"  # held open: the console waits for more input
printf 'config login 1234567\nconfig pass haslo\nstatus online\nwait connected\necho logged in\n' >&3

for _ in $(seq 1 200); do
  grep -q '^# logged in' "$work/out" && break
  sleep 0.05
done
grep -q '^# logged in' "$work/out" || { echo "not logged in"; cat "$work/out" "$work/err"; kill "$pid"; exit 1; }

kill -INT "$pid"
status=0
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "still running after Ctrl-C"
  kill -KILL "$pid"
  exit 1
fi
wait "$pid" || status=$?
exec 3>&-

fail() { echo "$1"; echo "--- output"; cat "$work/out"; echo "--- errors"; cat "$work/err"; exit 1; }
[ "$status" -eq 130 ] || fail "exit status $status, not 130"
grep -q 'interrupted; logging off' "$work/err" || fail "no word about logging off"
grep -q -- '-> HM_END' "$work/out" || fail "no HM_END"
grep -q 'HM_OWN_STATUS_CHANGED offline' "$work/out" || fail "the plug-in did not go offline"
echo "logged off after Ctrl-C with status 130"
