# The main window: title, size, minimum, the start page in it, one instance, and the renderer guards and the
# allocator setting as the webview's own processes see them.
source "$(dirname "$0")/lib.sh"

start_app() {
  "$BUILD/quorbench" >"$TEST_WORK/app.log" 2>&1 &
  APP=$!
}

stop_app() {
  kill "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
}

child_env_has() {  # child_env_has VAR=VALUE: some webview child process of the app carries it
  local pid
  for pid in $(pgrep -P "$APP"); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx -- "$1"; then return 0; fi
  done
  return 1
}

wait_for_children() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(pgrep -P "$APP" | wc -l)" -ge 1 ] && return 0
    sleep 0.1
  done
  return 1
}

unset WEBKIT_DISABLE_COMPOSITING_MODE QUOR_WEBKIT_COMPOSITING GLIBC_TUNABLES JSC_thresholdForJITAfterWarmUp
start_app
win=$(wait_for_window QuorBench 30) || { cat "$TEST_WORK/app.log"; fail "no window"; finish; }
geometry=$(xwininfo -id "$win" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
check_eq "window size" "1440x900" "$geometry"
check_eq "window title" 'WM_NAME(STRING) = "QuorBench"' "$(xprop -id "$win" WM_NAME)"
minimum=$(xprop -id "$win" WM_NORMAL_HINTS | grep -o 'minimum size: [0-9]* by [0-9]*' || true)
check_eq "minimum size" "minimum size: 1200 by 640" "$minimum"

# The page draws something: many colours in the window, not one flat background.
sleep 3
import -window "$win" "$TEST_WORK/window.png"
colours=$(convert "$TEST_WORK/window.png" -format %k info:)
if [ "$colours" -lt 16 ]; then fail "the window looks blank ($colours colours)"; else echo "ok: page drawn ($colours colours)"; fi
cp "$TEST_WORK/window.png" "$BUILD/host-window.png" 2>/dev/null || true
# The page mounted under its policy: WebKit reports every refused load or script on the console.
if grep -Eiq 'refused to|content security policy|content-security-policy' "$TEST_WORK/app.log"; then
  fail "policy violations in the real window: $(grep -Ei 'refused to|content security policy' "$TEST_WORK/app.log" | head -n3)"
else
  echo "ok: no policy violation in the real window"
fi

wait_for_children || fail "no webview process"
if child_env_has WEBKIT_DISABLE_COMPOSITING_MODE=1; then echo "ok: compositing guard reaches the webview"; else
  fail "WEBKIT_DISABLE_COMPOSITING_MODE=1 missing in the webview's processes"; fi
if child_env_has GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304; then
  echo "ok: allocator setting reaches the webview"
else
  fail "the allocator setting is missing in the webview's processes"
fi
if child_env_has JSC_thresholdForJITAfterWarmUp=5000; then
  echo "ok: script engine warm-up reaches the webview"
else
  fail "the script engine warm-up is missing in the webview's processes"
fi

# A second start hands over to the first and leaves at once with status 0.
started=$(date +%s%N)
set +e
timeout 5 "$BUILD/quorbench" >"$TEST_WORK/second.log" 2>&1
second=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
check_eq "second start status" 0 "$second"
if [ "$elapsed_ms" -gt 2000 ]; then fail "second start took ${elapsed_ms} ms"; fi
check_eq "windows after a second start" 1 "$(xdotool search --onlyvisible --name '^QuorBench$' | wc -l)"
kill -0 "$APP" 2>/dev/null || fail "the first instance ended"
stop_app

# With compositing asked for, the guard leaves the variable unset.
QUOR_WEBKIT_COMPOSITING=1 start_app
wait_for_window QuorBench 30 >/dev/null || fail "no window on the second run"
wait_for_children || fail "no webview process on the second run"
sleep 1
if child_env_has WEBKIT_DISABLE_COMPOSITING_MODE=1; then fail "compositing was switched off despite QUOR_WEBKIT_COMPOSITING=1"; else
  echo "ok: QUOR_WEBKIT_COMPOSITING=1 keeps compositing"; fi
stop_app
finish
