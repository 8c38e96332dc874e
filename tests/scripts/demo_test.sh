#!/usr/bin/env bash
# scripts/demo run without a display, as a user runs it in a terminal, and ended as a user ends it
# once the program runs; CASE says how:
#   ctrl-c           Ctrl+C: SIGINT to the demo's process group, as a terminal sends it;
#   second-ctrl-c    Ctrl+C, and another once the program has taken the first (the second ends it at
#                    once, before it has removed its sockets);
#   sigterm          SIGTERM to the script alone (kill);
#   terminal-closed  SIGHUP to the demo's process group, as when its terminal closes.
# The demo must end with the program's status (130 for Ctrl+C; 143 when the script asked the program
# to quit, with SIGTERM), no socket may be left in the runtime folder, and nothing the demo started may
# be left running (X server, session bus, dev service, screenshot job, web processes).
#
# Usage: demo_test.sh SCRIPT BUILD CASE, where SCRIPT is scripts/demo and BUILD a demo-configured build
# folder with the program and the dev service built (run as KORVANE_DEMO_BUILD). The dev service takes
# port 443 of 127.0.0.1: run this under the port's lock, as the program tests are run
# (flock -o /tmp/korvane-443.lock ctest ...).
set -euo pipefail
demo=$1
export KORVANE_DEMO_BUILD=$2
how=$3
work=$(mktemp -d)

# Hang bounds, by the clock (tests/CMakeLists.txt sets ctest's limit above their sum): the program's
# start (the dev service's, the X server's and the bus's included), the program taking a signal, the
# demo's end after the signal, and its web processes' end after it.
start_bound=180
taken_bound=60
end_bound=120
left_bound=30

# Every process the demo starts carries this in its environment, so that the test finds what is left
# of its own demo (and of no other).
mark="KORVANE_DEMO_TEST=$work"
left_behind() { grep -lzx -- "$mark" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
finish() {
  local pid
  for pid in $(left_behind); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
fail() {
  local left
  echo "FAIL ($how): $*" >&2
  echo "--- the demo's output:" >&2
  cat "$work/demo.log" >&2
  left=$(left_behind)
  if [ -n "$left" ]; then
    echo "--- what of the demo runs (pid, parent, group, seconds since its start, state):" >&2
    # shellcheck disable=SC2086
    ps -o pid=,ppid=,pgid=,etimes=,stat=,wchan:24=,args= -p ${left//$'\n'/,} >&2
  fi
  exit 1
}

# A home of the test's own, and no display or session bus: the demo makes its own.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY

# start_demo: starts the demo as a terminal runs a job (with job control): in a process group of its
# own, with SIGINT not ignored.
demo_pid=""
start_demo() {
  set -m
  env "$mark" bash "$demo" >"$work/demo.log" 2>&1 &
  demo_pid=$!
  set +m
}

# Whether the demo's script runs (its ending leaves it a zombie until it is waited for).
running() {
  local state
  state=$(ps -o stat= -p "$demo_pid") || return 1
  [[ $state != Z* ]]
}

# wait_until BOUND WHAT COMMAND...: waits until COMMAND succeeds, at most BOUND seconds, while the
# demo runs; WHAT says what is waited for.
wait_until() {
  local bound=$1 what=$2 start=$SECONDS
  shift 2
  until "$@"; do
    running || fail "the demo ended before $what"
    ((SECONDS - start < bound)) || fail "$bound s without $what"
    sleep 0.02
  done
}

# The sockets in the runtime folder, and whether the program runs: it does once it holds its
# single-instance socket and its navigation gate's socket (made with its first web view, in the
# program's folder there).
sockets() { find "$XDG_RUNTIME_DIR" -name '*.sock' -printf '%P\n' | sort; }
program_runs() {
  local socks
  socks=$(sockets)
  grep -qx 'com.korvane.app.instance.sock' <<<"$socks" && grep -q '^com\.korvane\.app/gate-.*\.sock$' <<<"$socks"
}
# The program's process (in the demo's process group; its web processes bear other names).
program_pid() { pgrep -g "$demo_pid" -x korvane | head -n 1; }
# taken PID NUMBER: whether process PID has taken the signal NUMBER sent to it (the signal is no longer
# pending), or has ended. Read without starting a process, so that it answers within microseconds.
taken() {
  local key mask
  while read -r key mask; do
    [ "$key" = ShdPnd: ] || continue
    ((!(16#$mask & (1 << ($2 - 1)))))
    return
  done 2>/dev/null <"/proc/$1/status"
  return 0
}

# signal_when WHAT CONDITION SIGNAL TARGET: once CONDITION holds (WHAT says what that is; within the
# start's bound), sends SIGNAL to TARGET: "group", the demo's process group, as a terminal sends it, or
# "script", the script alone.
signal_when() {
  wait_until "$start_bound" "$1" "$2"
  case $4 in
  group) kill "-$3" -- "-$demo_pid" ;;
  script) kill "-$3" "$demo_pid" ;;
  esac
}

start_demo
case $how in
ctrl-c)
  signal_when "the program's sockets" program_runs INT group
  expected=130
  ;;
second-ctrl-c)
  signal_when "the program's sockets" program_runs INT group
  # Two signals sent at once would be one: the second goes as soon as the program has taken the first,
  # while it quits.
  program=$(program_pid)
  sigint=$(kill -l INT)
  start=$SECONDS
  until taken "$program" "$sigint"; do
    ((SECONDS - start < taken_bound)) || fail "the program did not take SIGINT within $taken_bound s"
  done
  kill -INT -- "-$demo_pid"
  expected=130
  ;;
sigterm)
  signal_when "the program's sockets" program_runs TERM script
  expected=143
  ;;
terminal-closed)
  signal_when "the program's sockets" program_runs HUP group
  expected=143
  ;;
*) fail "no case $how" ;;
esac

start=$SECONDS
while running; do
  ((SECONDS - start < end_bound)) || fail "the demo did not end within $end_bound s of the signal"
  sleep 0.1
done
status=0
wait "$demo_pid" || status=$?
[ "$status" -eq "$expected" ] || fail "the demo ended with status $status, not $expected"
socks=$(sockets)
[ -z "$socks" ] || fail "sockets left in the runtime folder: $socks"
# The web and network processes end on their own once the program has gone.
start=$SECONDS
while left=$(left_behind) && [ -n "$left" ]; do
  # shellcheck disable=SC2086
  ((SECONDS - start < left_bound)) ||
    fail "processes left $left_bound s after the demo ended: $(ps -o pid=,args= -p ${left//$'\n'/,})"
  sleep 0.1
done
echo "$how: the demo ended with status $status; no socket and no process left"
