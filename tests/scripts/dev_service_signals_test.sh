#!/usr/bin/env bash
# The dev service as a program (korvane-dev-service) ends on SIGINT or SIGTERM, and a signal that comes
# while it ends (its objects being destroyed, a sanitized build's leak check) ends it at once: nothing
# of the ended service may run in a handler then. Each case starts the service, waits until it serves,
# and sends its signals:
#   INT        Ctrl+C;
#   TERM       kill;
#   INT TERM   Ctrl+C in scripts/demo's terminal, which reaches the service, and then the script's own
#              SIGTERM as it stops what it started: here SIGTERM again and again until the service has
#              ended, so that one arrives during its exit, however short that is.
# The service must end with status 0, or be ended by a later signal, and say nothing of a sanitizer.
#
# Usage: dev_service_signals_test.sh SERVICE, where SERVICE is the korvane-dev-service executable. It
# listens on a port that the system picks (--port 0), so it runs beside anything.
set -euo pipefail
service=$1
work=$(mktemp -d)
pid=""
finish() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# Hang bounds, by the clock. The first start makes the certificate.
start_bound=120
end_bound=60

case_name=""
out=""
fail() {
  echo "FAIL ($case_name): $*" >&2
  echo "--- the service's output:" >&2
  cat "$out" >&2
  exit 1
}

# Whether the service runs (once ended, it is a zombie until it is waited for). Read without starting
# a process, so that the signals below follow each other closely.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
  [[ ${stat##*) } != Z* ]]
}

# run_case FIRST [THEN]: sends signal FIRST once the service serves and, with THEN, that signal again
# and again until the service has ended.
run_case() {
  local first=$1 then=${2:-} start status=0
  case_name="$first${then:+ $then}"
  # A file of the case's own: the service's process makes it, after this shell has gone on.
  out=$work/out-$first${then:+-$then}
  "$service" --cert-dir "$work/cert" --address 127.0.0.1 --port 0 --host localhost >"$out" 2>&1 &
  pid=$!
  start=$SECONDS
  until grep -qs '^listening https://' "$out"; do
    running || fail "the service ended before it served"
    ((SECONDS - start < start_bound)) || fail "the service did not serve within $start_bound s"
    sleep 0.05
  done

  kill "-$first" "$pid"
  start=$SECONDS
  while running; do
    ((SECONDS - start < end_bound)) || fail "the service did not end within $end_bound s of SIG$first"
    if [ -n "$then" ]; then
      kill "-$then" "$pid" 2>/dev/null || true
    else
      sleep 0.05
    fi
  done
  wait "$pid" || status=$?
  pid=""

  local allowed=0
  [ -z "$then" ] || allowed="0 $((128 + $(kill -l "$then")))"
  [[ " $allowed " == *" $status "* ]] || fail "the service ended with status $status, not ${allowed// / or }"
  ! grep -q 'Sanitizer\|runtime error' "$out" || fail "a sanitizer reported a fault"
  echo "$case_name: the service ended with status $status"
}

run_case INT
run_case TERM
run_case INT TERM
