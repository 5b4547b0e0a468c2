# The data archive's native save from a real window: the save dialog shown by the host writes the page's
# text to the file the user chose (private, complete), and a cancelled dialog writes nothing.
source "$(dirname "$0")/lib.sh"

target=$TEST_WORK/exports/моя-копия.json
mkdir -p "$(dirname "$target")"
log=$TEST_WORK/save.out
stop_app() {
  kill -TERM "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
}
trap stop_app EXIT

"$BUILD/quorbench-save-probe" >"$log" 2>&1 &
APP=$!
chooser=$(wait_for_window 'Сохранить архив данных' 60) || { cat "$log"; fail "the save dialog did not open"; finish; }
sleep 1
# The name field has the focus: the whole path typed there chooses the file.
xdotool windowfocus --sync "$chooser" key --clearmodifiers ctrl+a
xdotool windowfocus --sync "$chooser" type --delay 20 "$target"
sleep 0.5
xdotool windowfocus --sync "$chooser" key --clearmodifiers Return
wait_for_line "$log" '"kind":"saved"' 30 || { cat "$log"; fail "the first dialog did not answer"; }
grep -q "\"kind\":\"saved\",\"ok\":true,\"value\":\"$target\"" "$log" || fail "saved: $(grep '"kind":"saved"' "$log")"

expected='{
  "format": "quorbench.data-archive",
  "version": 1,
  "note": "архив «данных»"
}'
check_eq "the chosen file holds the archive" "$expected" "$(cat "$target" 2>/dev/null)"
check_eq "the file is private" "600" "$(stat -c %a "$target" 2>/dev/null)"

chooser=$(wait_for_window 'Сохранить архив данных' 30) || { cat "$log"; fail "the second dialog did not open"; finish; }
sleep 1
xdotool windowfocus --sync "$chooser" key --clearmodifiers Escape
wait_for_line "$log" '"kind":"done"' 30 || { cat "$log"; fail "the second dialog did not answer"; }
grep -q '"kind":"cancelled","ok":true,"value":null' "$log" || fail "cancelled: $(grep '"kind":"cancelled"' "$log")"
check_eq "nothing else was written" "моя-копия.json" "$(ls "$(dirname "$target")")"
stop_app
trap - EXIT
finish
