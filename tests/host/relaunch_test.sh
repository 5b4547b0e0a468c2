# relaunch_app starts the program again and the old process ends with status 0; the page's local storage
# survives the restart; the old daemon is gone before the new one is started; a restart that cannot start
# the new process leaves this one running with a healthy daemon.
source "$(dirname "$0")/lib.sh"

probe="$BUILD/quorbench-relaunch-probe"
# The daemon address a probe line carries ("daemon":"http://…").
daemon_of() { grep "\"kind\":\"$2\"" "$1" | head -n1 | sed -n 's/.*"daemon":"\([^"]*\)".*/\1/p'; }
health_pid() { curl -sf "$1/health" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'; }

log=$TEST_WORK/relaunch.log
"$probe" >"$log" 2>&1 &
APP=$!
wait_for_line "$log" '"kind":"relaunching"' 60 || { cat "$log"; fail "the page did not ask for a relaunch"; finish; }
old_url=$(daemon_of "$log" relaunching)
[ -n "$old_url" ] || fail "the first process had no daemon before the relaunch: $(grep relaunching "$log")"
old_daemon=${old_url:+$(health_pid "$old_url" || true)}

# Watch for the next daemon: the moment one with another pid exists, the old one must be gone.
overlap=""
for i in $(seq 1500); do
  others=$(pgrep -f -- "--home $XDG_DATA_HOME/" | grep -vx "${old_daemon:-none}" || true)
  if [ -n "$others" ]; then
    if [ -n "$old_daemon" ] && kill -0 "$old_daemon" 2>/dev/null; then overlap=$others; fi
    break
  fi
  sleep 0.02
done
[ -z "$overlap" ] || fail "the new daemon ($overlap) started while the old one ($old_daemon) was still running"

status=0
wait_for_exit "$APP" 15 || status=$?
check_eq "old process exit status" 0 "$status"
wait_for_line "$log" '"kind":"relaunched"' 60 || { cat "$log"; fail "the new process did not come up with the page's local storage"; }
# The old page sees no answer (its call dies with the process); a text would be the host refusing.
if grep -q '"relaunch-rejected","value":"' "$log"; then fail "relaunch refused: $(grep relaunch-rejected "$log")"; fi
new_url=$(daemon_of "$log" relaunched)
[ -n "$new_url" ] || fail "the new process has no daemon"
new_daemon=${new_url:+$(health_pid "$new_url" || true)}
[ -n "$new_daemon" ] && [ "$new_daemon" != "${old_daemon:-}" ] || fail "no new daemon answers ($new_daemon)"
newpid=$(pgrep -f "$probe" | head -n1 || true)
[ -n "$newpid" ] || fail "no new process"
check_eq "instances after the relaunch" 1 "$(pgrep -f "$probe" | wc -l)"
kill -TERM $newpid 2>/dev/null || true
for i in $(seq 100); do kill -0 "$newpid" 2>/dev/null || break; sleep 0.1; done

# A program that cannot be started: the relaunch is refused and this process keeps a working daemon.
blocked=$TEST_WORK/not-a-program.AppImage
printf 'not a program\n' >"$blocked"
chmod 0644 "$blocked"
log2=$TEST_WORK/relaunch-fail.log
# A fresh profile, so the page asks for the relaunch again.
fresh=$TEST_WORK/fresh
mkdir -p "$fresh/data" "$fresh/config" "$fresh/cache"
APPIMAGE=$blocked XDG_DATA_HOME=$fresh/data XDG_CONFIG_HOME=$fresh/config XDG_CACHE_HOME=$fresh/cache \
  "$probe" >"$log2" 2>&1 &
APP=$!
wait_for_line "$log2" '"kind":"relaunch-rejected"' 90 || { cat "$log2"; fail "the failed relaunch was not reported"; }
grep -q '"kind":"relaunch-rejected","value":"relaunch failed: ' "$log2" ||
  fail "the rejection does not say why: $(grep relaunch-rejected "$log2")"
kill -0 "$APP" 2>/dev/null || fail "the application ended after a failed relaunch"
back_url=$(daemon_of "$log2" relaunch-rejected)
[ -n "$back_url" ] && [ -n "$(health_pid "$back_url" || true)" ] ||
  fail "no healthy daemon after the failed relaunch: $(grep relaunch-rejected "$log2")"
kill -TERM "$APP" 2>/dev/null || true
for i in $(seq 100); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
finish
