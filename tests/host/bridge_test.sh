# The page reaches every own command through the bridge and gets a result or the command error object;
# unknown names, missing arguments and refused plug-in commands get the shell's texts.
source "$(dirname "$0")/lib.sh"

log=$TEST_WORK/probe.log
"$BUILD/quorbench-probe" >"$log" 2>&1 &
APP=$!
wait_for_line "$log" '"kind":"done"' 60 || { cat "$log"; fail "the probe page did not finish"; kill "$APP"; finish; }
kill "$APP" 2>/dev/null || true
wait "$APP" 2>/dev/null || true

# One JSON object a line, as the page printed it.
lines=$(grep -o 'QUOR-PROBE {.*}' "$log" | sed 's/^QUOR-PROBE //')
result() { echo "$lines" | grep -F "\"name\":\"$1\"" | head -n1; }

answered=$(echo "$lines" | grep -c '"kind":"result"')
check_eq "answers (29 commands and 6 probes)" 35 "$answered"
# Every own command answers: a value, a command error object or an argument text; never "not found".
if echo "$lines" | grep '"kind":"result"' | grep -F -v 'Relaunch_app' | grep -F -v 'abcdefghijklm' | grep -q 'not found'; then
  fail "an own command was not found"; fi
check_eq "wrong case" '{"kind":"result","name":"Relaunch_app","ok":false,"value":"Command Relaunch_app not found"}' "$(result Relaunch_app)"
check_eq "13-byte name" '{"kind":"result","name":"abcdefghijklm","ok":false,"value":"Command abcdefghijklm not found"}' "$(result abcdefghijklm)"
check_eq "refused plug-in command" '{"kind":"result","name":"plugin:dialog|message","ok":false,"value":"Command plugin:dialog|message not allowed by ACL"}' "$(result 'plugin:dialog|message')"
check_eq "granted plug-in command" '{"kind":"result","name":"plugin:app|version","ok":true,"value":"0.10.2"}' "$(result 'plugin:app|version')"
missing=$(echo "$lines" | grep -F '"name":"session_store_read"' | sed -n 2p)
check_eq "missing key" '{"kind":"result","name":"session_store_read","ok":false,"value":"invalid args `id` for command `session_store_read`: command session_store_read missing required key id"}' "$missing"
deep=$(echo "$lines" | grep -F '"name":"session_store_list"' | sed -n 2p)
check_eq "deeply nested arguments" '{"kind":"result","name":"session_store_list","ok":false,"value":"invalid args `workspace` for command `session_store_list`: the value nests deeper than 256 levels"}' "$deep"
boot=$(result daemon_bootstrap)
echo "$boot" | grep -Eq '"ok":true,"value":\{"url":"http://127\.0\.0\.1:[0-9]+","token":"[0-9a-f]{32}","source":"sidecar","detail":null\}' ||
  fail "daemon_bootstrap: $boot"
check_eq "inserted style applies" '{"kind":"style","color":"rgb(1, 2, 3)"}' "$(echo "$lines" | grep '"kind":"style"')"
# Frames inside the app page reach the message handler but not the host: without the top frame's key
# nothing is answered. The sandboxed frame (origin null) runs and is refused; the web-origin frame is not
# even loaded (or, if it were, refused the same way).
refused='{\"ok\":false,\"value\":\"calls from this frame are not accepted\"}'
sandboxed=$(echo "$lines" | grep -F '"kind":"frame","name":"sandboxed"' || true)
check_eq "sandboxed frame" \
  '{"kind":"frame","name":"sandboxed","reported":true,"probeFrame":true,"origin":"null","handler":true,"plain":{"answered":true,"reply":"'"$refused"'"},"guessed":{"answered":true,"reply":"'"$refused"'"}}' \
  "$sandboxed"
web=$(echo "$lines" | grep -F '"kind":"frame","name":"web"' || true)
case "$web" in
  '{"kind":"frame","name":"web","reported":false}') echo "ok: web-origin frame not loaded" ;;
  *'"plain":{"answered":true,"reply":"'"$refused"'"},"guessed":{"answered":true,"reply":"'"$refused"'"}}') echo "ok: web-origin frame refused" ;;
  *) fail "web-origin frame: $web" ;;
esac
if echo "$lines" | grep -q '"kind":"violation"'; then fail "policy violations: $(echo "$lines" | grep '"kind":"violation"')"; fi
finish
