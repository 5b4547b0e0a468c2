# Shared helpers of the host test scripts.
set -euo pipefail
BUILD=${QUOR_BUILD_DIR:?}
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

check_eq() {  # check_eq WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; else echo "ok: $1"; fi
}

# The visible top-level window with the given title, waiting up to $2 seconds.
wait_for_window() {
  local title=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    local id
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits until the file holds a line matching the pattern.
wait_for_line() {
  local file=$1 pattern=$2 limit=${3:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
