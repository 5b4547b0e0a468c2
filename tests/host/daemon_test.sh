# The bundled daemon beside the host: started on loopback with a fresh token and instance id, logged,
# brought back when it dies, one daemon for one instance, stopped when the application ends.
source "$(dirname "$0")/lib.sh"

"$BUILD/quorbench" >"$TEST_WORK/app.log" 2>&1 &
APP=$!
wait_for_window QuorBench 30 >/dev/null || { cat "$TEST_WORK/app.log"; fail "no window"; finish; }
first=$(wait_for_daemon) || { cat "$TEST_WORK/app.log"; fail "no daemon was started"; finish; }
grep -q '^\[quor\] starting the bundled daemon ' "$TEST_WORK/app.log" || fail "no starting line on stderr"

environ=$(tr '\0' '\n' <"/proc/$first/environ")
echo "$environ" | grep -Eq '^QUOR_DAEMON_TOKEN=[0-9a-f]{32}$' || fail "the daemon got no 32-hex token"
echo "$environ" | grep -Eq '^QUOR_INSTANCE_ID=[0-9a-f]{32}$' || fail "the daemon got no 32-hex instance id"
port=$(daemon_port "$first")
[ -n "$port" ] || fail "no --port on the daemon's command line"
wait_for_health "$port" || true
curl -sf "http://127.0.0.1:$port/health" | grep -q '"instanceId"' || fail "the daemon does not answer its health check"

log="$XDG_DATA_HOME/dev.quorbench.ide/logs/daemon.log"
wait_for_line "$log" '^\[quor-sidecar ' 10 || fail "no supervisor lines in $log"

# Killed, it comes back.
kill -9 "$first"
second=$(wait_for_daemon "$first") || fail "the daemon was not restarted after it died"

# A second start of the program changes nothing here.
timeout 5 "$BUILD/quorbench" >/dev/null 2>&1 || fail "second start failed"
check_eq "daemons after a second start" 1 "$(pgrep -x quor -P "$APP" | wc -l)"

# Ending the application stops its daemon before it leaves.
kill -TERM "$APP"
set +e
wait "$APP"
status=$?
set -e
check_eq "exit status" 0 "$status"
sleep 0.5
if [ -n "${second:-}" ] && kill -0 "$second" 2>/dev/null; then fail "the daemon outlived the application"; fi
finish
