# Close to tray, the one-time hint, and the tray menu's quit, with a real notification server and a
# StatusNotifierWatcher on the session bus.
source "$(dirname "$0")/lib.sh"

notes=$TEST_WORK/notifications.jsonl
"$BUILD/quor-notify-recorder" --log "$notes" >"$TEST_WORK/recorder.out" 2>&1 &
RECORDER=$!
wait_for_line "$TEST_WORK/recorder.out" '"ready"' 10 || fail "notification server did not start"
"$BUILD/quor-sni-watcher" --click "Выход" --defer-click --wait-gone --timeout 0 >"$TEST_WORK/watcher.out" 2>&1 &
WATCHER=$!
wait_for_line "$TEST_WORK/watcher.out" '"ready"' 10 || fail "tray host did not start"

"$BUILD/quorbench" >"$TEST_WORK/app.log" 2>&1 &
APP=$!
win=$(wait_for_window QuorBench 30) || { cat "$TEST_WORK/app.log"; fail "no window"; finish; }
wait_for_line "$TEST_WORK/watcher.out" '"event":"menu"' 15 || fail "the tray menu was not published"
labels=$(grep '"event":"menu"' "$TEST_WORK/watcher.out" | head -n1)
for label in "Показать/Скрыть окно" "Статус Companion" "Выход"; do
  echo "$labels" | grep -qF "\"label\":\"$label\"" || fail "tray menu lacks $label"
done

# First close: hidden, one notification.
"$BUILD/quor-xclose" "$win"
for i in $(seq 50); do xdotool search --onlyvisible --name '^QuorBench$' >/dev/null 2>&1 || break; sleep 0.1; done
if xdotool search --onlyvisible --name '^QuorBench$' >/dev/null 2>&1; then fail "the window is still visible after a close"; fi
kill -0 "$APP" 2>/dev/null || fail "closing the window ended the application"
wait_for_line "$notes" 'продолжает работать' 10 || fail "no close-to-tray notification"

# A second start brings the window back; a second close sends no second notification.
timeout 5 "$BUILD/quorbench" >/dev/null 2>&1 || fail "second start failed"
win=$(wait_for_window QuorBench 10) || fail "the window did not come back"
"$BUILD/quor-xclose" "$win"
sleep 1.5
check_eq "notifications after two closes" 1 "$(wc -l <"$notes")"

# "Выход" in the tray menu stops the daemon and ends the application with status 0.
daemon=""
for i in $(seq 100); do daemon=$(pgrep -x quor -P "$APP" | head -n1 || true); [ -n "$daemon" ] && break; sleep 0.1; done
[ -n "$daemon" ] || fail "no daemon was running"
kill -USR1 "$WATCHER"
status=0
wait_for_exit "$APP" 10 || status=$?
check_eq "exit status after tray quit" 0 "$status"
if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then fail "the daemon outlived the tray quit"; fi
grep -q '"event":"clicked"' "$TEST_WORK/watcher.out" || fail "the quit item was not clicked"
kill "$RECORDER" "$WATCHER" 2>/dev/null || true
finish
