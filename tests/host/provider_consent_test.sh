# The provider's origin, once allowed in the host's question, stays allowed after a restart (kept by the host
# in its data folder), and removing the provider in the settings has the host forget it: the same address
# added again is asked about again. Driven in the real window against a provider on loopback.
source "$(dirname "$0")/lib.sh"
SRC=${QUOR_SOURCE_DIR:?}
KEY=sk-host-consent-7a2b9c
log=$TEST_WORK/app.log
SHOTS=$BUILD/host-provider-consent
rm -rf "$SHOTS" && mkdir -p "$SHOTS"
kept=$XDG_DATA_HOME/dev.quorbench.ide/allowed-origins.json
cat >"$TEST_WORK/scripts.json" <<JSON
{"model": "host-coder", "scripts": []}
JSON
node "$SRC/tests/host/fake-provider.mjs" "$TEST_WORK/scripts.json" "$KEY" "$TEST_WORK/provider.port" \
  "$TEST_WORK/requests.jsonl" >"$TEST_WORK/provider.log" 2>&1 &
PROVIDER=$!
APP=
stop_all() {
  [ -z "$APP" ] || { kill -TERM "$APP" 2>/dev/null || true; wait "$APP" 2>/dev/null || true; }
  kill -TERM "$PROVIDER" 2>/dev/null || true
  wait "$PROVIDER" 2>/dev/null || true
}
trap stop_all EXIT
wait_for_line "$TEST_WORK/provider.port" '^[0-9]' 20 || { fail "the provider did not start"; finish; }
origin=http://127.0.0.1:$(cat "$TEST_WORK/provider.port")

start_app() {
  "$BUILD/quorbench" >>"$log" 2>&1 &
  APP=$!
  wait_for_window QuorBench 60 >/dev/null || die "no window"
}
stop_app() {
  kill -TERM "$APP" 2>/dev/null || true
  wait "$APP" 2>/dev/null || true
  APP=
}
fetch_models() { click 'push button' '^Получить модели'; }
asked() { $A11Y find --timeout "$1" 'push button' '^Разрешить$' >/dev/null; }
add_provider() {
  click 'push button' '^\+ Свой API$'
  click entry '^Base URL$'
  xdotool type --delay 12 "$origin/v1"
  click 'password text' '^API key'
  xdotool type --delay 12 "$KEY"
  click 'combo box' '^Протокол API'
  click 'list item' '^Chat$'
}

start_app
click_until 'push button' '^Без входа$' 'push button' '^Далее$'
click 'push button' '^Далее$'
click 'push button' '^Открыть Провайдеры$'
add_provider
fetch_models
asked 20 || die "the host did not ask about the provider's origin"
click 'push button' '^Разрешить$'
see 'Найдено 1 модель' 20
grep -qF "\"$origin\"" "$kept" || fail "the allowed origin is not kept ($(cat "$kept" 2>/dev/null))"
stop_app

# After a restart (the key typed again: this profile keeps no keys) the same provider is reached without a
# question.
start_app
click_until 'push button' '^Настройки$' dialog '^Настройки$'
click 'push button' '^Провайдеры$'
click 'password text' '^API key'
xdotool type --delay 12 "$KEY"
fetch_models
if asked 5; then
  fail "asked again after a restart"
  click 'push button' '^Разрешить$'
else
  echo "ok: no question after the restart"
fi
see 'Найдено 1 модель' 20

# Removed (two presses): the host forgets the origin, and the address added again is asked about.
click 'push button' '^Удалить '
click 'push button' '^Подтвердить удаление '
for ((i = 0; i < 30; i++)); do grep -qF "\"$origin\"" "$kept" || break; sleep 0.1; done
if grep -qF "\"$origin\"" "$kept"; then fail "the origin is still kept after the provider was removed"; fi
add_provider
fetch_models
asked 20 || fail "no question for the provider added again"
shot asked-again
stop_app
finish
