# Shared helpers of the host test scripts.
set -euo pipefail
BUILD=${QUOR_BUILD_DIR:?}
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

check_eq() {  # check_eq WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; else echo "ok: $1"; fi
}

# The visible top-level window with the given title, waiting up to $2 seconds.
wait_for_window() {
  local title=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    local id
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Starts the application in the test's home and waits up to $1 seconds (60 unless given) for its window; APP
# is its pid, stopped when the script ends. No window ends the script.
start_app() {
  "$BUILD/quorbench" >"$TEST_WORK/app.log" 2>&1 &
  APP=$!
  trap 'kill -TERM "$APP" 2>/dev/null || true; wait "$APP" 2>/dev/null || true' EXIT
  wait_for_window QuorBench "${1:-60}" >/dev/null || { cat "$TEST_WORK/app.log"; fail "no window"; finish; }
}

# Waits until the file holds a line matching the pattern.
wait_for_line() {
  local file=$1 pattern=$2 limit=${3:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Runs the probe build $BUILD/quorbench-NAME-probe, its output added to LOG, until it prints the line of
# its STEP run ("kind":"STEP-done", up to 60 s), then stops it. A probe that never gets there is a failure.
run_probe() {  # run_probe NAME STEP LOG
  local probe
  "$BUILD/quorbench-$1-probe" >>"$3" 2>&1 &
  probe=$!
  wait_for_line "$3" "\"kind\":\"$2-done\"" 60 || { cat "$3"; fail "the $2 run did not finish"; }
  kill -TERM "$probe"; wait "$probe" 2>/dev/null || true
}

# Waits up to $2 seconds for the child process $1 to end; its exit status is the function's.
wait_for_exit() {  # status=0; wait_for_exit PID SECONDS || status=$?
  local i
  for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  wait "$1"
}

# The bundled daemon the application $APP started, its port, and a wait for its health check.
daemon_pid() { pgrep -x quor -P "$APP" | head -n1 || true; }

wait_for_daemon() {  # wait_for_daemon [NOT-THIS-PID]
  local i pid
  for ((i = 0; i < 150; i++)); do
    pid=$(daemon_pid)
    if [ -n "$pid" ] && [ "$pid" != "${1:-}" ]; then echo "$pid"; return 0; fi
    sleep 0.1
  done
  return 1
}

daemon_port() { tr '\0' ' ' <"/proc/$1/cmdline" | grep -o -- '--port [0-9]*' | awk '{print $2}'; }

wait_for_health() {  # wait_for_health PORT: up to 10 s
  local i
  for ((i = 0; i < 100; i++)); do curl -sf "http://127.0.0.1:$1/health" >/dev/null && return 0; sleep 0.1; done
  return 1
}

# Driving the window as a person does: where things are and what they say is read from its accessibility
# tree (a11y.py), and only the pointer and the keys act on it.
A11Y="/usr/bin/python3 $(dirname "${BASH_SOURCE[0]}")/a11y.py"

# The window's part of the screen (it sits at the top left without a window manager), as $SHOTS/NAME.png.
shot() { import -window root -crop 1440x900+0+0 "${SHOTS:-$BUILD}/$1.png" 2>/dev/null || true; }

# A step that cannot go on ends the test with a screenshot and the app's output.
die() {
  fail "$*"
  shot failure
  tail -n 40 "$TEST_WORK/app.log" >&2 || true
  finish
}

# click ROLE NAME [SECONDS]: the centre of the first visible match, scrolling the page to reach it.
click() {
  local at
  at=$(find_shown "$1" "$2" "${3:-15}") || die "no '$2' ($1) to click"
  # shellcheck disable=SC2086
  xdotool mousemove $at click 1
  sleep 0.3
}

# click_until ROLE NAME ROLE2 NAME2: clicks again until what the click opens is there (the page may still be
# starting when the button first shows).
click_until() {
  local i
  for ((i = 0; i < 5; i++)); do
    click "$1" "$2" 60
    $A11Y find --timeout 4 "$3" "$4" >/dev/null && return 0
  done
  die "'$2' does not lead to '$4'"
}

# see PATTERN [SECONDS]: some name or text of the window matches.
see() { $A11Y text --timeout "${2:-15}" "$1" || die "the window does not show /$1/"; }

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# find_shown ROLE NAME [SECONDS]: prints the centre of the first visible match, scrolling the page under
# the pointer towards a match that is only scrolled out of view; fails when there is none.
find_shown() {
  local at i
  for ((i = 0; i < 12; i++)); do
    at=$($A11Y find --timeout "${3:-15}" "$1" "$2") && { echo "$at"; return 0; }
    case $at in
      up) xdotool mousemove 720 450 click 4 click 4 click 4 ;;
      down) xdotool mousemove 720 450 click 5 click 5 click 5 ;;
      *) return 1 ;;
    esac
    sleep 0.2
  done
  return 1
}
