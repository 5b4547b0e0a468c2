# A conversation saved from the page lands in <workspace>/.quorbench/sessions/<id>/ and is read back by a
# new process of the host.
source "$(dirname "$0")/lib.sh"
mkdir -p "$HOME/ws"
log=$TEST_WORK/sessions.out
run_probe sessions first "$log"
grep -q '"kind":"write","ok":true,"value":{"bytes":[0-9]*,"indexEntries":1}' "$log" || fail "write: $(grep '"kind":"write"' "$log")"
dir="$HOME/ws/.quorbench/sessions/probe-1"
[ -f "$dir/transcript.json" ] && [ -f "$dir/meta.json" ] || fail "no transcript and meta in $dir"
[ -f "$HOME/.quorbench/sessions-index.json" ] || fail "no home index"
check_eq "session folder mode" 700 "$(stat -c %a "$dir")"
check_eq "transcript mode" 600 "$(stat -c %a "$dir/transcript.json")"

run_probe sessions second "$log"
grep -q '"kind":"read","ok":true,"same":true' "$log" || fail "read after a restart: $(grep '"kind":"read"' "$log")"
grep '"kind":"list"' "$log" | grep -q '"id":"probe-1"' || fail "the list lacks the session: $(grep '"kind":"list"' "$log")"
finish
