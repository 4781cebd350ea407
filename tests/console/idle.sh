#!/usr/bin/env bash
# The console at its prompt: it takes no CPU while nobody types, and it still serves its
# host meanwhile, so a reconnection the plug-in asks for after a failed login happens
# without another command. Every wait is bounded.
set -euo pipefail
console=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
mkfifo "$work/in"

# A hub that nobody answers: every login fails for want of the network, which is worth
# another attempt (a refused password is not).
"$console" --hub 127.0.0.1:1 --pretty --quiet-start <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"  # held open: the console waits for more input
fail() {
  echo "$1"; echo "--- output"; cat "$work/out"; echo "--- errors"; cat "$work/err"
  kill -KILL "$pid" 2>/dev/null || true
  exit 1
}
printf 'echo started\n' >&3
for _ in $(seq 1 200); do
  grep -q '^# started' "$work/out" && break
  sleep 0.05
done
grep -q '^# started' "$work/out" || fail "the console did not start"

# CPU time (user + system, in clock ticks) of the console so far.
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ticks=$(getconf CLK_TCK)
before=$(cpu)
sleep 2
used=$(( $(cpu) - before ))
# A loop that polls takes a whole core (2 s); an idle console next to nothing.
[ "$used" -le $(( ticks / 5 )) ] || fail "idle at the prompt it used $used ticks of CPU in 2 s"

# A login that finds no network asks for a reconnection (host column 20 on): the host sends HM_CONNECT
# a second later while the console waits at its prompt for the next line.
printf 'config 20 1\nconfig login 1234567\nconfig pass haslo\nstatus online\n' >&3
for _ in $(seq 1 200); do
  grep -q -- '^-> HM_CONNECT' "$work/out" && break
  sleep 0.05
done
grep -q -- '^-> HM_CONNECT' "$work/out" || fail "no reconnection while the console sat at its prompt"
printf 'config 20 0\nquit\n' >&3
status=0
for _ in $(seq 1 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "still running after quit"
wait "$pid" || status=$?
exec 3>&-
[ "$status" -eq 0 ] || fail "exit status $status after quit, not 0"
echo "idle at the prompt with $used ticks in 2 s; the reconnection came meanwhile"
