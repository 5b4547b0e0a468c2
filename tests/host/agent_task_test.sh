# A first task as a person does it in the real window, against a scripted OpenAI-compatible provider on
# loopback: the provider added in the settings with its key and its model picked, a small git repository
# added as a project and a task in it; a prompt answered, a file read and edited after its approval (and
# refused read-only), a command run after its approval (with a desktop notification while another window has
# the focus), a background job listed in the inspector, the delegation dialog opened and closed, an answer
# stopped with Esc, and after a restart
# the task with its transcript and rows back. Only keys and clicks act on the window; where things are and
# what they say is read from its accessibility tree (a11y.py). The provider's key is looked for afterwards
# in every place the product writes to. Screenshots and the model's requests land in build/host-agent-task.
source "$(dirname "$0")/lib.sh"
SRC=${QUOR_SOURCE_DIR:?}
KEY=sk-host-e2e-5c1f0a9d3b7e4216
MODEL=host-coder
OUT=$BUILD/host-agent-task
SHOTS=$OUT
rm -rf "$OUT" && mkdir -p "$OUT"
log=$TEST_WORK/app.log

# The project: a small git repository.
project=$TEST_WORK/projects/sample-notes
mkdir -p "$project/src"
printf 'Заметки проекта\nпервая строка\n' >"$project/notes.txt"
printf 'print("hello")\n' >"$project/src/main.py"
git -C "$project" init -q -b main
git -C "$project" -c user.name=test -c user.email=test@localhost add notes.txt src
git -C "$project" -c user.name=test -c user.email=test@localhost commit -q -m 'notes'

# The provider and what it replays.
# The prompts are typed, so they stay in ASCII: xdotool cannot always type other letters.
cat >"$TEST_WORK/scripts.json" <<EOF
{"model": "$MODEL", "scripts": [
  {"match": "Say hello", "turns": [{"text": "Привет! Я агент QuorBench, проект sample-notes открыт и готов к работе."}]},
  {"match": "Update notes.txt", "turns": [
    {"calls": [{"name": "read_file", "arguments": {"path": "notes.txt"}}]},
    {"calls": [{"name": "edit_file", "arguments": {"path": "notes.txt", "old_string": "первая строка\\n", "new_string": "первая строка\\nвторая строка от агента\\n"}}]},
    {"text": "Готово: правка notes.txt отработана."}]},
  {"match": "Run git status", "turns": [
    {"calls": [{"name": "shell", "arguments": {"command": "git status"}}]},
    {"text": "Команда выполнена, статус получен."}]},
  {"match": "Run git log", "turns": [
    {"calls": [{"name": "shell", "arguments": {"command": "git log --oneline"}}]},
    {"calls": [{"name": "shell", "arguments": {"command": "echo tick; sleep 30", "run_in_background": true}}]},
    {"text": "История получена."}]},
  {"match": "Tell a long story", "turns": [{"text": "Долгий рассказ, часть", "slow": true}]}
]}
EOF
node "$SRC/tests/host/fake-provider.mjs" "$TEST_WORK/scripts.json" "$KEY" "$TEST_WORK/provider.port" \
  "$TEST_WORK/requests.jsonl" >"$TEST_WORK/provider.log" 2>&1 &
PROVIDER=$!
# The desktop's notification service, recording what the application shows.
notes=$TEST_WORK/notifications.jsonl
"$BUILD/quor-notify-recorder" --log "$notes" >"$TEST_WORK/recorder.out" 2>&1 &
RECORDER=$!
APP=
stop_all() {
  [ -z "$APP" ] || { kill -TERM "$APP" 2>/dev/null || true; wait "$APP" 2>/dev/null || true; }
  kill -TERM "$PROVIDER" "$RECORDER" 2>/dev/null || true
  wait "$PROVIDER" "$RECORDER" 2>/dev/null || true
  # What the model was sent (the key cut out), for a person to read beside the screenshots.
  cp "$TEST_WORK/requests.jsonl" "$OUT/" 2>/dev/null || true
}
trap stop_all EXIT
wait_for_line "$TEST_WORK/provider.port" '^[0-9]' 20 || { cat "$TEST_WORK/provider.log"; fail "the provider did not start"; finish; }
wait_for_line "$TEST_WORK/recorder.out" '"ready"' 10 || fail "the notification server did not start"
provider_url=http://127.0.0.1:$(cat "$TEST_WORK/provider.port")/v1

type_in() { xdotool type --delay 12 "$1"; }
keys() {
  local k
  for k in "$@"; do xdotool key --clearmodifiers "$k"; sleep 0.2; done
}

start_app() {
  "$BUILD/quorbench" >>"$log" 2>&1 &
  APP=$!
  WINDOW=$(wait_for_window QuorBench 60) || die "no window"
}
stop_app() {
  kill -TERM "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
  APP=
}

start_app
# Welcome view without an account, then the tour's model step sends us to the providers section.
click_until 'push button' '^Без входа$' 'push button' '^Далее$'
click 'push button' '^Далее$'
click 'push button' '^Открыть Провайдеры$'
see '^Провайдеры$'

# Step 1: the own provider with its address, key and protocol; its models fetched with that key.
click 'push button' '^\+ Свой API$'
click entry '^Base URL$'
type_in "$provider_url"
click 'password text' '^API key'
type_in "$KEY"
click 'combo box' '^Протокол API'
click 'list item' '^Chat$'
click 'push button' '^Получить модели'
# The host asks once before the page may reach the provider's origin.
click 'push button' '^Разрешить$' 20
see 'Найдено 1 модель, добавлено 1' 20
echo "ok: the provider's models were fetched"
grep -q '"path":"/v1/models","keyed":true' "$TEST_WORK/requests.jsonl" || fail "the models were not asked for with the key"
keys Escape
$A11Y find --timeout 10 --gone dialog '^Настройки$' || die "the settings stay open"

# The model picker: the provider's model chosen for the tasks.
click 'combo box' '^Модель:'
click 'list item' "^$MODEL"
$A11Y find --timeout 10 'combo box' "^Модель: $MODEL\$" >/dev/null || die "the picker does not show $MODEL"
echo "ok: $MODEL picked"

# Step 2: the folder as a project from the desktop folder dialog, and a task in it.
click 'push button' '^Добавить проект'
click 'push button' '^Выбрать папку'
chooser=$(wait_for_window 'Выберите папку проекта' 20) || die "the folder dialog did not open"
# It opens in the home folder, so a typed folder can be chosen at once.
$A11Y find --timeout 10 label '^Home$' >/dev/null || die "the folder dialog shows no places"
xdotool windowfocus --sync "$chooser" key --clearmodifiers ctrl+l
xdotool windowfocus --sync "$chooser" type --delay 12 "$project"
# Return would take the completion the location offers; the dialog's own button takes the typed folder.
click 'push button' '^Select$'
$A11Y find --timeout 15 'push button' " $project Выбрать папку" >/dev/null || die "the project dialog does not show the chosen folder"
click 'push button' '^Создать$'
$A11Y find --timeout 10 'combo box' '^Проект: sample-notes' >/dev/null || die "the project is not the current one"
click 'push button' 'Новая задача · sample-notes'
$A11Y find --timeout 10 'push button' '^Открыть задачу: Новая задача$' >/dev/null || die "no task in the list"
$A11Y find --timeout 10 'combo box' "^Модель: $MODEL\$" >/dev/null || die "the new task does not use $MODEL"
shot step-2-task
echo "ok: a task in the project"

# send PROMPT: typed into the composer and sent with Enter.
send() {
  click entry '^Задача для агента$'
  type_in "$1"
  keys Return
}
# The turn is over: no Stop any more, no error banner.
turn_over() {
  $A11Y find --timeout 30 --gone 'push button' '^Остановить' || die "the turn does not end ($1)"
  if $A11Y text 'Не удалось завершить задачу'; then fail "an error banner after $1"; fi
}
access() {  # access LABEL: the task's access mode from its control
  click 'combo box' '^Режим доступа'
  click 'toggle button' "^$1"
  $A11Y find --timeout 10 'combo box' "^Режим доступа: $1\$" >/dev/null || die "the access mode is not $1"
}
# The decision shortcuts do not act inside a text field: the pointer first leaves the composer (on the
# card's countdown), then the key.
approve_with_keys() {
  click section '^осталось '
  keys ctrl+y
}
# The requests the model got, as one text: what the tools answered it.
tool_results() {
  python3 - "$TEST_WORK/requests.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    try:  # the provider may be writing the last line right now
        body = json.loads(json.loads(line)['body'] or '{}')
    except ValueError:
        continue
    for m in body.get('messages', []):
        if m.get('role') == 'tool':
            print(m.get('content') if isinstance(m.get('content'), str) else json.dumps(m.get('content'), ensure_ascii=False))
PY
}
got_result() {  # got_result PATTERN SECONDS: some tool result the model got matches
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    # Read whole first: grep -q would stop reading early, and pipefail would count that as a failure.
    grep -q -- "$1" <<<"$(tool_results)" && return 0
    sleep 0.5
  done
  return 1
}
original=$(cat "$project/notes.txt")
edited=$(printf '%s\nвторая строка от агента' "$original")

# Step 3: a prompt from the composer; the answer streams in and the turn ends well.
send 'Say hello to the project'
see 'Привет! Я агент QuorBench, проект sample-notes открыт и готов к работе\.' 30
turn_over 'the greeting'
if $A11Y text 'ответ прерван|ответ обрезан|ждёт подтверждения'; then fail "the greeting is not a finished answer"; fi
shot step-3-answer
echo "ok: the answer streamed in"

# Step 4: the model reads a file and edits it; with write access the card shows the diff and waits.
access 'Workspace Work'
send 'Update notes.txt with a second line'
see 'Агент хочет изменить файл' 30
see 'вторая строка от агента'
check_eq "notes.txt before the approval" "$original" "$(cat "$project/notes.txt")"
shot step-4-approval
approve_with_keys
see 'Готово: правка notes.txt отработана\.' 30
turn_over 'the edit'
check_eq "notes.txt after the approval" "$edited" "$(cat "$project/notes.txt")"
got_result 'Заметки проекта' 1 || fail "the model did not get the file it read"
echo "ok: the approved edit is on disk"

# The same script read-only: nothing changes on disk and the model gets the refusal.
access 'Read-Only'
send 'Update notes.txt once more'
got_result 'edit_file: запись недоступна в режиме Read-Only.*На диске ничего не изменено' 30 ||
  fail "the model did not get the read-only refusal"
turn_over 'the read-only edit'
check_eq "notes.txt after the read-only edit" "$edited" "$(cat "$project/notes.txt")"

# Step 5: a command in the folder, after its approval; its output shows in the conversation.
access 'Workspace Work'
send 'Run git status in the project'
# Another window takes the focus: the waiting command raises one desktop notification, then back to ours.
xmessage -geometry +1500+950 away >/dev/null 2>&1 &
AWAY=$!
away=$(wait_for_window xmessage 10) || die "the other window did not open"
xdotool windowfocus --sync "$away"
see 'Агент хочет выполнить команду' 30
wait_for_line "$notes" '"summary":"Нужно решение"' 15 || fail "no desktop notification for the waiting command"
check_eq "the notification's text" '"body":"git status"' "$(grep -o '"body":"[^"]*"' "$notes" | head -n1)"
kill "$AWAY" 2>/dev/null || true
xdotool windowfocus --sync "$WINDOW"
see 'git status'
approve_with_keys
see 'Команда выполнена, статус получен\.' 30
turn_over 'the command'
# The row can move while the answer settles, so a click may land beside it: click until the output shows.
for ((i = 0; i < 5; i++)); do
  click 'push button' '^Запустил git status'
  $A11Y text --timeout 4 'On branch main' >/dev/null && break
done
see 'On branch main' 1
got_result 'modified: *notes.txt' 1 || fail "the model did not get the command's output"
echo "ok: the command ran after its approval"

# In Full Access (after its confirmation) a command runs at once: no card, the model gets its output; then
# it starts a job in the background.
click 'combo box' '^Режим доступа'
click 'toggle button' '^Full Access'
click 'check box' '^Соглашаюсь'
click 'push button' '^Включить Full Access$'
$A11Y find --timeout 10 'combo box' '^Режим доступа: Full Access$' >/dev/null || die "the access mode is not Full Access"
send 'Run git log in the project'
see 'История получена\.' 30
turn_over 'the full-access command'
if $A11Y text 'Агент хочет выполнить команду'; then fail "a full-access command asked for approval"; fi
got_result '[0-9a-f]\{7,\} notes' 1 || fail "the model did not get the full-access command's output"
echo "ok: the command ran at once in Full Access"

# The job the same turn started in the background shows in the inspector's context, read from the daemon.
click 'toggle button' '^Показать инспектор$'
click 'page tab' '^Контекст$'
click 'page tab' '^Фоновые$'
# The row's toggle names the job with its kind (the conversation's row shows the command too).
$A11Y find --timeout 15 'push button' '^echo tick; sleep 30 job-1 · shell' >/dev/null ||
  fail "the inspector does not list the job ($($A11Y read --timeout 5 landmark '^Фоновые задания$' || true))"
click 'toggle button' '^Скрыть инспектор$'
echo "ok: the background job is in the inspector"

# "/delegate" opens the delegation dialog (its notice under the composer is hidden behind it); closing the
# dialog takes the notice away too.
send '/delegate Check the notes'
$A11Y find --timeout 15 dialog '^Делегировать задачу$' >/dev/null || die "the delegation dialog did not open"
keys Escape
$A11Y find --timeout 10 --gone dialog '^Делегировать задачу$' || die "the delegation dialog stays open"
$A11Y text --timeout 5 --gone 'Открыто окно делегирования задачи' || fail "the delegation notice stays after the dialog closed"
echo "ok: the delegation dialog opened and closed"

# Step 7: Esc while the answer streams stops it, marked as cut, with no error.
send 'Tell a long story'
see 'Долгий рассказ, часть 2\.' 30
keys Escape
see 'ответ прерван — показана только полученная часть' 15
turn_over 'the stopped answer'
echo "ok: Esc stopped the answer"

# The page's diagnostic log as the data section shows it (it lives until the page goes).
click 'push button' '^Настройки$'
click 'push button' '^Данные$'
diagnostics=$($A11Y read --timeout 10 '*' '^Журнал сессии$' || true)
[ -n "$diagnostics" ] || fail "the diagnostic log is not shown"
case $diagnostics in *"$KEY"*) fail "the key is in the diagnostic log" ;; *) echo "ok: the key is not in the diagnostic log" ;; esac
keys Escape
stop_app

# Step 6: started again, the task comes back with its transcript and its rows.
start_app
click 'push button' '^Открыть задачу: ' 60
see 'Say hello to the project' 30
see 'Привет! Я агент QuorBench'
see 'Готово: правка notes.txt отработана\.'
$A11Y find --timeout 10 'push button' '^Запустил git status' >/dev/null || fail "the command's row is not back"
see 'Долгий рассказ, часть 2\.'
shot step-6-restored
transcripts=$(find "$project/.quorbench/sessions" -name transcript.json | wc -l)
check_eq "transcript files" 1 "$transcripts"
echo "ok: the task is back after a restart"
stop_app

# What the page stored, read from its local storage on disk.
storage=$(find "$XDG_DATA_HOME" -name '*.localstorage' | head -n1)
[ -n "$storage" ] || fail "no local storage"
stored=$(python3 - "$storage" "$project" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect(f'file:{sys.argv[1]}?mode=ro', uri=True)
def item(key):
    rows = db.execute("select value from ItemTable where key=?", (key,)).fetchall()
    if not rows:
        return None
    value = rows[0][0]
    return json.loads(value.decode('utf-16-le') if isinstance(value, bytes) else value)
providers = item('quor.providers') or []
projects = [w for w in item('quor.workspaces') or [] if w.get('path') == sys.argv[2]]
tasks = [t for t in item('quor.sessions') or [] if projects and t.get('workspace_id') == projects[0]['id']]
print(len(providers), providers[0].get('wire_api') if providers else '-', ','.join(providers[0].get('configured_models', [])) if providers else '-',
      len(projects), len(tasks))
PY
)
check_eq "stored (providers, protocol, models, projects, tasks)" "1 chat_completions $MODEL 1 1" "$stored"

# The key went to the provider and nowhere else the product writes: local storage (UTF-16 inside), the
# daemon's log, the sessions and the app's output.
daemon_log=$(find "$HOME" -name daemon.log | head -n1)
[ -s "$daemon_log" ] || fail "no daemon.log"
leaks=$(python3 - "$KEY" "$HOME" "$project" "$log" <<'PY'
import pathlib, sys
key = sys.argv[1]
needles = [key.encode(), key.encode('utf-16-le')]
for root in map(pathlib.Path, sys.argv[2:]):
    for path in [root] if root.is_file() else root.rglob('*'):
        if path.is_file() and not path.is_symlink():
            data = path.read_bytes()
            if any(n in data for n in needles):
                print(path)
PY
)
check_eq "files holding the key" "" "$leaks"
finish
