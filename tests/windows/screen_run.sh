#!/bin/sh
# Runs a Windows program under wine on a virtual screen of its own: a private Xvfb of the
# given size (on a display number it picks itself, -displayfd) and a private wine prefix,
# whose desktop process then draws on that screen. The prefix's wine server and the screen
# are ended when the program ends, also on failure; the prefix is kept for the next run.
#   screen_run.sh WIDTHxHEIGHT PREFIX PROGRAM [ARGUMENTS...]
set -u
size=$1
prefix=$2
shift 2
dir=$(mktemp -d "${TMPDIR:-/tmp}/plover-screen.XXXXXX")
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$dir/display" \
  >"$dir/log" 2>&1 &
pid=$!
WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
end() {
  wineserver -k 2>/dev/null
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
# The number and a newline arrive once the server accepts connections; bounded wait.
tries=0
until [ "$(wc -l <"$dir/display")" -ge 1 ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "screen_run: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    end
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
status=0
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot -i >/dev/null 2>&1 && wineserver -w || status=$?
fi
[ "$status" -eq 0 ] && { wine "$@" || status=$?; }
end
exit "$status"
