# A local process holding 500 connections to the bundled daemon, each sending a byte a second, for 30 s:
# the daemon's health check keeps answering and the supervisor restarts nothing.
source "$(dirname "$0")/lib.sh"
SRC=${QUOR_SOURCE_DIR:?}

start_app 30
daemon=$(wait_for_daemon) || { cat "$TEST_WORK/app.log"; fail "no daemon"; finish; }
port=$(daemon_port "$daemon")
wait_for_health "$port" || { fail "the daemon does not answer its health check"; finish; }
log="$XDG_DATA_HOME/dev.quorbench.ide/logs/daemon.log"
spawned=$(grep -c ' spawning ' "$log" || true)

result=$(/usr/bin/python3 "$SRC/tests/host/tools/slow_flood.py" "$port" 500 30)
echo "$result"
check_eq "health answers during the flood" "health 30/30" "$result"
check_eq "daemon spawns (no restart)" "$spawned" "$(grep -c ' spawning ' "$log" || true)"
check_eq "the same daemon" "$daemon" "$(daemon_pid)"
finish
