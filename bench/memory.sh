# The web process's private memory at idle on the welcome screen: build/quorbench against a bare WebKitGTK
# window (quor-bare-window), alternating one run of each, three rounds. USS (private clean + private dirty of
# /proc/PID/smaps_rollup) of each window's web process once it has been idle; the host's largest private
# mappings are listed after the figures. Run by `make bench` through tests/host/run-isolated.sh, which gives
# it its own HOME, session bus and virtual display.
set -euo pipefail
BUILD=${QUOR_BUILD_DIR:?}
ROUNDS=${QUOR_BENCH_ROUNDS:-3}
IDLE_S=${QUOR_BENCH_IDLE_S:-8}

# The web process under PID (the first WebKitWebProcess among its descendants), waiting up to 30 s.
web_process() {
  local root=$1 i
  for ((i = 0; i < 300; i++)); do
    local found
    found=$(python3 - "$root" <<'PY'
import os, sys
root = int(sys.argv[1])
kids = {}
for pid in filter(str.isdigit, os.listdir('/proc')):
    try:
        stat = open(f'/proc/{pid}/stat').read()
    except OSError:
        continue
    comm = stat[stat.index('(') + 1:stat.rindex(')')]
    ppid = int(stat[stat.rindex(')') + 2:].split()[1])
    kids.setdefault(ppid, []).append((int(pid), comm))
todo = [root]
while todo:
    for pid, comm in kids.get(todo.pop(), []):
        if comm.startswith('WebKitWebProces'):
            print(pid)
            sys.exit(0)
        todo.append(pid)
PY
)
    if [ -n "$found" ]; then echo "$found"; return 0; fi
    sleep 0.1
  done
  return 1
}

uss_kib() {
  awk '/^Private_(Clean|Dirty):/ { sum += $2 } END { print sum }' "/proc/$1/smaps_rollup"
}

# The largest private mappings of a process, grouped by what they map.
spent_on() {
  python3 - "$1" <<'PY'
import re, sys
groups = {}
name = None
for line in open(f'/proc/{sys.argv[1]}/smaps'):
    head = re.match(r'^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$', line)
    if head:
        name = head.group(1).strip() or '[anonymous]'
        name = re.sub(r'.*/', '', name)
        continue
    m = re.match(r'^Private_(Clean|Dirty):\s+(\d+) kB', line)
    if m:
        groups[name] = groups.get(name, 0) + int(m.group(2))
for name, kib in sorted(groups.items(), key=lambda g: -g[1])[:8]:
    print(f'    {kib / 1024:7.1f} MiB  {name}')
PY
}

measure() {  # measure KIND: prints the web process's USS in KiB; leaves its largest mappings in $TEST_WORK/spent-KIND
  local kind=$1 app web
  if [ "$kind" = host ]; then
    "$BUILD/quorbench" >"$TEST_WORK/app.log" 2>&1 &
  else
    "$BUILD/quor-bare-window" >"$TEST_WORK/bare.log" 2>&1 &
  fi
  app=$!
  web=$(web_process "$app") || { kill -TERM "$app"; echo "no web process for $kind" >&2; exit 1; }
  sleep "$IDLE_S"
  uss_kib "$web"
  spent_on "$web" >"$TEST_WORK/spent-$kind"
  kill -TERM "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  # Let the display and the bus settle before the next window.
  sleep 1
}

hosts=()
bares=()
for ((round = 0; round < ROUNDS; round++)); do
  bares+=("$(measure bare)")
  hosts+=("$(measure host)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
host=$(median "${hosts[@]}")
bare=$(median "${bares[@]}")
awk -v h="$host" -v b="$bare" -v r="$ROUNDS" -v i="$IDLE_S" 'BEGIN {
  printf "web process memory at idle on the welcome screen, USS after %d s, median of %d alternating runs (aim <= 1.25)\n", i, r
  printf "  build/quorbench to a bare WebKitGTK window: %.2f  (%.1f MiB vs %.1f MiB)\n", h / b, h / 1024, b / 1024
}'
echo "  the host's web process, largest private mappings:"
cat "$TEST_WORK/spent-host"
echo "  the bare window's web process, largest private mappings:"
cat "$TEST_WORK/spent-bare"
