# relaunch_app starts the program again and the old process ends with status 0; the page's local storage
# survives the restart.
source "$(dirname "$0")/lib.sh"

log=$TEST_WORK/relaunch.log
"$BUILD/quorbench-relaunch-probe" >"$log" 2>&1 &
APP=$!
wait_for_line "$log" '"kind":"relaunching"' 60 || { cat "$log"; fail "the page did not ask for a relaunch"; finish; }
set +e
for i in $(seq 150); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
wait "$APP"
status=$?
set -e
check_eq "old process exit status" 0 "$status"
wait_for_line "$log" '"kind":"relaunched"' 60 || { cat "$log"; fail "the new process did not come up with the page's local storage"; }
# The old page sees no answer (its call dies with the process); a text would be the host refusing.
if grep -q '"relaunch-rejected","value":"' "$log"; then fail "relaunch refused: $(grep relaunch-rejected "$log")"; fi
newpid=$(pgrep -f "$BUILD/quorbench-relaunch-probe" | head -n1 || true)
[ -n "$newpid" ] || fail "no new process"
check_eq "instances after the relaunch" 1 "$(pgrep -f "$BUILD/quorbench-relaunch-probe" | wc -l)"
kill -TERM $newpid 2>/dev/null || true
for i in $(seq 100); do kill -0 "$newpid" 2>/dev/null || break; sleep 0.1; done
finish
