# Downloads from the real window: a file the page opens in a new window after an awaited request lands in
# the user's download folder under a free name, and the file already there is left as it was.
source "$(dirname "$0")/lib.sh"

served=$TEST_WORK/served
mkdir -p "$served" "$HOME/Downloads"
printf 'PNG-BYTES' >"$served/result.png"
printf 'mine' >"$HOME/Downloads/result.png"
log=$TEST_WORK/download.out
stop_all() {
  kill -TERM "${APP:-}" "${FILES:-}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all EXIT

python3 -m http.server 47913 --bind 127.0.0.1 --directory "$served" >"$TEST_WORK/files.out" 2>&1 &
FILES=$!
"$BUILD/quorbench-download-probe" >"$log" 2>&1 &
APP=$!
wait_for_line "$log" '"kind":"opened","n":2' 60 || { cat "$log"; fail "the page did not open both addresses"; }
for ((i = 0; i < 100; i++)); do
  [ -f "$HOME/Downloads/result (2).png" ] && [ "$(cat "$HOME/Downloads/result (2).png")" = PNG-BYTES ] && break
  sleep 0.1
done
check_eq "the user's own file is kept" "mine" "$(cat "$HOME/Downloads/result.png")"
check_eq "the first download" "PNG-BYTES" "$(cat "$HOME/Downloads/result (1).png" 2>/dev/null)"
check_eq "the second download" "PNG-BYTES" "$(cat "$HOME/Downloads/result (2).png" 2>/dev/null)"
check_eq "nothing else was written" "result (1).png|result (2).png|result.png" "$(ls "$HOME/Downloads" | sort | paste -sd'|')"
grep -q 'downloaded .*result (1).png' "$log" || fail "the host did not report the download: $(cat "$log")"
stop_all
trap - EXIT
finish
