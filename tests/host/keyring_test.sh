# A remembered key written through the host lands in the desktop keyring (a real gnome-keyring on the
# session bus) and is there again for a new process; names outside the allow-list are refused.
source "$(dirname "$0")/lib.sh"

# The test's own keyring, unlocked with a password on standard input.
echo -n "test-password" | gnome-keyring-daemon --foreground --components=secrets --unlock >"$TEST_WORK/keyring.log" 2>&1 &
KEYRING=$!
for i in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done

log=$TEST_WORK/keyring.out
run_probe keyring first "$log"
grep -q '"kind":"write","ok":true,"value":{"status":"ok"}' "$log" || fail "write: $(grep '"kind":"write"' "$log")"
grep -q '"kind":"refused","ok":false' "$log" || fail "a name outside the allow-list was accepted"

run_probe keyring second "$log"
grep -q '"kind":"read","ok":true,"value":{"status":"ok","value":"{\\"p1\\":\\"sk-test-123\\"}"}' "$log" ||
  fail "read after a restart: $(grep '"kind":"read"' "$log")"
# The secret went to the keyring, not to the page's storage on disk.
if grep -rqs "sk-test-123" "$XDG_DATA_HOME/dev.quorbench.ide/webview"; then fail "the key is in the webview's storage"; fi
kill "$KEYRING" 2>/dev/null || true
finish
