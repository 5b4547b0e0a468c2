# The desktop folder dialog from the real window: the page opens the GTK folder chooser through the
# dialog plug-in, a folder typed into it (Ctrl+L, the path, Enter) becomes the new project, and a first
# task is created in it. Along the way the application writes no GTK critical.
source "$(dirname "$0")/lib.sh"

project=$TEST_WORK/projects/arc-engine
mkdir -p "$project"
log=$TEST_WORK/app.log
stop_app() {
  kill -TERM "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
}
trap stop_app EXIT

keys() {  # keys WINDOW KEY...: each key to the focused window, with a pause for the page to react
  local win=$1 key
  shift
  for key in "$@"; do
    xdotool windowfocus --sync "$win" key --clearmodifiers "$key"
    sleep 0.4
  done
}

"$BUILD/quorbench" >"$log" 2>&1 &
APP=$!
# Start-up: the splash, then the welcome view.
win=$(wait_for_window QuorBench 30) && sleep 4 || win=
kill -0 "$APP" 2>/dev/null || win=
[ -n "$win" ] || { cat "$log"; fail "no window"; finish; }

# Welcome view: the third stop is "Без входа"; then the six steps of the tour.
keys "$win" Tab Tab Tab Return
sleep 1
keys "$win" Return Return Return Return Return Return
sleep 1
# No project yet: the new-task shortcut opens the add-project dialog, its name field focused; the folder
# button sits just before it.
keys "$win" ctrl+n
sleep 1
keys "$win" shift+Tab Return

chooser=$(wait_for_window 'Выберите папку проекта' 20) || { cat "$log"; fail "the folder dialog did not open"; finish; }
echo "ok: the folder dialog opened"
sleep 1
# It opens in the home folder, so a folder typed into its location can be chosen at once.
xdotool windowfocus --sync "$chooser" key --clearmodifiers ctrl+l
sleep 0.5
xdotool windowfocus --sync "$chooser" type --delay 20 "$project"
sleep 0.5
xdotool windowfocus --sync "$chooser" key --clearmodifiers Return
for i in $(seq 50); do xdotool search --onlyvisible --name '^Выберите папку проекта$' >/dev/null 2>&1 || break; sleep 0.1; done
sleep 1

# Back in the page. Without a window manager the window does not get the keyboard back reliably after
# the chooser, so the rest is clicks at the places of the fixed 1440x900 layout: "Создать" of the
# centred dialog, then the rail's "Новая задача".
import -window root "$TEST_WORK/screen.png" 2>/dev/null || true
xdotool mousemove --window "$win" 939 731 click 1
sleep 1
# A first task in the new project: it has a folder now, so the task is created there.
xdotool mousemove --window "$win" 91 88 click 1
sleep 2
import -window root "$TEST_WORK/screen.png" 2>/dev/null && cp "$TEST_WORK/screen.png" "$BUILD/host-folder-dialog.png" || true
stop_app
trap - EXIT

# What the page stored, read from its local storage on disk: the project with that folder and its task.
stored=$(python3 - "$XDG_DATA_HOME" "$project" <<'PY'
import json, pathlib, sqlite3, sys
root, folder = pathlib.Path(sys.argv[1]), sys.argv[2]
def item(db, key):
    rows = db.execute("select value from ItemTable where key=?", (key,)).fetchall()
    if not rows:
        return None
    value = rows[0][0]
    return json.loads(value.decode('utf-16-le') if isinstance(value, bytes) else value)
for path in root.rglob('*.localstorage'):
    try:
        db = sqlite3.connect(f'file:{path}?mode=ro', uri=True)
        projects = [w for w in item(db, 'quor.workspaces') or [] if w.get('path') == folder]
        tasks = [t for t in item(db, 'quor.sessions') or [] if projects and t.get('workspace_id') == projects[0]['id']]
    except (sqlite3.Error, ValueError):
        continue
    for w in projects:
        print(w.get('name'), w.get('domain'), len(tasks), tasks[0].get('title') if tasks else '-')
PY
)
check_eq "stored project (name, domain, tasks, title)" "arc-engine code 1 Новая задача" "$stored"
finish
