# Escape closes the settings sheet and the help dialog whatever was clicked inside them last (WebKit focuses
# other elements on a click than other engines do, and sends keys to the body when nothing holds the focus);
# an open list inside the sheet closes first.
source "$(dirname "$0")/lib.sh"

start_app

click() {  # ROLE NAME: the first visible match, scrolled to
  local where
  where=$(find_shown "$1" "$2" 10) || { fail "no $1 '$2' to click"; return 0; }
  # shellcheck disable=SC2086
  xdotool mousemove $where click 1
  sleep 0.4
}
escape() { xdotool key Escape; sleep 0.3; }
is_open() { ! $A11Y find --timeout 1.5 --gone "$@"; }

$A11Y find --timeout 60 'push button' '^Без входа$' >/dev/null || { fail "no welcome view"; finish; }
sleep 1
click 'push button' '^Без входа$'
click 'push button' '^Пропустить$'
$A11Y find --timeout 10 --gone dialog '^QuorBench — ' || fail "the tour stayed"

SHEET='^Настройки$'
# Each case: the section to show (or -), the button to press first (or -), what to click, then one Escape.
while IFS='|' read -r name section first role pattern; do
  click 'push button' '^Настройки$'
  $A11Y find --timeout 5 dialog "$SHEET" >/dev/null || { fail "$name: the settings sheet did not open"; continue; }
  [ "$section" = - ] || click 'push button' "^$section\$"
  [ "$first" = - ] || click 'push button' "$first"
  click "$role" "$pattern"
  escape
  if is_open dialog "$SHEET"; then
    fail "settings, $name: Escape left the sheet open"
    click 'push button' '^Закрыть: Настройки$'
  else
    echo "ok: settings, $name: Escape closed the sheet"
  fi
done <<'CASES'
section heading|-|-|heading|^Модели$
switch|-|-|toggle button|^Продолжать после фоновых агентов$
segmented control|-|-|toggle button|^Баланс$
navigation button|-|-|push button|^Доступ$
text field|Провайдеры|^\+ Свой API$|entry|^Base URL$
check box|Провайдеры|^\+ Свой API$|check box|^Включён
CASES

# A list opened inside the sheet takes the first Escape; the sheet stays until the next one.
click 'push button' '^Настройки$'
click 'push button' '^Провайдеры$'
click 'push button' '^\+ Свой API$'
click 'combo box' '^Протокол API'
$A11Y find --timeout 3 'list box' '^Протокол API' >/dev/null || fail "the protocol list did not open"
escape
if is_open 'list box' '^Протокол API'; then fail "Escape left the list open"; fi
if is_open dialog "$SHEET"; then echo "ok: the first Escape closed only the list"; else fail "the first Escape closed the sheet under an open list"; fi
escape
if is_open dialog "$SHEET"; then fail "the second Escape left the sheet open"; else echo "ok: the second Escape closed the sheet"; fi

HELP='^Справка и о программе$'
while IFS='|' read -r name role pattern; do
  xdotool mousemove 800 200 click 1  # an empty spot of the workspace: F1 does not act from a text field
  sleep 0.3
  xdotool key F1
  $A11Y find --timeout 5 dialog "$HELP" >/dev/null || { fail "help, $name: F1 did not open help"; continue; }
  click "$role" "$pattern"
  escape
  if is_open dialog "$HELP"; then
    fail "help, $name: Escape left help open"
    click 'push button' '^Закрыть$'
  else
    echo "ok: help, $name: Escape closed help"
  fi
done <<'CASES'
heading|heading|^Обновления$
plain text|section|^Версия
button|push button|^Проверить обновления$
CASES
finish
