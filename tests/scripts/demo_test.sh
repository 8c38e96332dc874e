#!/usr/bin/env bash
# Ctrl+C in the terminal that runs scripts/demo without a display, as a terminal sends it: SIGINT to
# the demo's process group, once the program runs. The program must quit as it does on a desktop
# (exit status 130, its sockets in the runtime folder removed), and nothing the demo started may be
# left running (X server, session bus, dev service, web processes).
#
# Usage: demo_test.sh SCRIPT BUILD, where SCRIPT is scripts/demo and BUILD a demo-configured build
# folder with the program and the dev service built (run as KORVANE_DEMO_BUILD). The dev service takes
# port 443 of 127.0.0.1: run this under the port's lock, as the program tests are run
# (flock -o /tmp/korvane-443.lock ctest ...).
set -euo pipefail
demo=$1
export KORVANE_DEMO_BUILD=$2
work=$(mktemp -d)

# Every process the demo starts carries this in its environment, so that the test finds what is left.
mark="KORVANE_DEMO_TEST=$work"
left_behind() { grep -lzx -- "$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
finish() {
  local pid
  for pid in $(left_behind); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- the demo's output:" >&2
  cat "$work/demo.log" >&2
  exit 1
}

# A home of the test's own, and no display or session bus: the demo makes its own.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY

# With job control the demo runs as a terminal's job does: in a process group of its own, with SIGINT
# not ignored.
set -m
env "$mark" bash "$demo" >"$work/demo.log" 2>&1 &
demo_pid=$!
set +m

# Whether the demo's script runs (its ending leaves it a zombie until it is waited for).
running() {
  local state
  state=$(ps -o stat= -p "$demo_pid") || return 1
  [[ $state != Z* ]]
}

# The program runs once it holds its single-instance socket and its navigation gate's socket (made
# with its first web view, in the program's folder there).
sockets() { find "$XDG_RUNTIME_DIR" -name '*.sock' -printf '%P\n' | sort; }
for ((i = 0; ; i++)); do
  socks=$(sockets)
  grep -qx 'com.korvane.app.instance.sock' <<<"$socks" && grep -q '^com\.korvane\.app/gate-.*\.sock$' <<<"$socks" && break
  running || fail "the demo ended before the program ran"
  ((i < 1800)) || fail "the program did not make its sockets within 180 s (runtime folder: $socks)"
  sleep 0.1
done

kill -INT -- "-$demo_pid"
status=0
for ((i = 0; ; i++)); do
  running || break
  ((i < 1200)) || fail "the demo did not end within 120 s of SIGINT"
  sleep 0.1
done
wait "$demo_pid" || status=$?

[ "$status" -eq 130 ] || fail "the demo ended with status $status, not 130"
socks=$(sockets)
[ -z "$socks" ] || fail "sockets left in the runtime folder: $socks"
# The web and network processes end on their own once the program has gone.
for ((i = 0; ; i++)); do
  left=$(left_behind)
  [ -z "$left" ] && break
  # shellcheck disable=SC2086
  ((i < 300)) || fail "processes left 30 s after the demo ended: $(ps -o pid=,args= -p ${left//$'\n'/,})"
  sleep 0.1
done
echo "the demo ended with status 130; no socket and no process left"
