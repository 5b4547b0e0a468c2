# On a desktop without a tray host (no StatusNotifierWatcher on the session bus) closing the window quits:
# the daemon is stopped and the application ends with status 0, instead of a hidden window with no way back.
source "$(dirname "$0")/lib.sh"

"$BUILD/quorbench" >"$TEST_WORK/app.log" 2>&1 &
APP=$!
win=$(wait_for_window QuorBench 30) || { cat "$TEST_WORK/app.log"; fail "no window"; finish; }
daemon=$(wait_for_daemon) || fail "no daemon was running"

"$BUILD/quor-xclose" "$win"
for i in $(seq 150); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$APP" 2>/dev/null; then
  fail "the application still runs after its window was closed"
  kill -TERM "$APP"
fi
status=0
wait "$APP" || status=$?
check_eq "exit status after closing the window" 0 "$status"
if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then fail "the daemon outlived the close"; fi

finish
