#!/bin/sh
# Runs a command on a virtual screen of its own: Xvfb on a display it picks itself
# (-displayfd), exported as DISPLAY, ended when the command ends (also on failure).
#   with_xvfb.sh WIDTHxHEIGHT COMMAND [ARGUMENTS...]
set -u
size=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/plover-xvfb.XXXXXX")
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" \
  >"$dir/log" 2>&1 &
pid=$!
end() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
# The number and a newline arrive once the server accepts connections; bounded wait.
tries=0
until [ "$(wc -l <"$dir/display")" -ge 1 ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with_xvfb: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    end
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
status=0
"$@" || status=$?
end
exit "$status"
