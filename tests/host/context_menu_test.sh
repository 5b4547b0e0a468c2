# The window is a desktop application, not a browser: a right-click on the page shows no browser menu
# (no Back, Reload…), while a right-click in a text field still offers the editing items.
source "$(dirname "$0")/lib.sh"
OUT=$BUILD/host-context-menu
rm -rf "$OUT" && mkdir -p "$OUT"

start_app

# Every menu item the application shows now, one name a line.
menu_items() { $A11Y dump | grep -E "^ *(menu item|check menu item|radio menu item)" || true; }
click_at() { xdotool mousemove "$1" "$2" click "$3"; sleep 0.8; }

# The welcome view: an empty spot of the page.
at=$($A11Y find --timeout 60 'push button' '^Без входа$') || { fail "no welcome view"; finish; }
# shellcheck disable=SC2086
set -- $at
click_at "$1" $(($2 - 120)) 3
import -window root -crop 1440x900+0+0 "$OUT/page-menu.png" 2>/dev/null || true
items=$(menu_items)
if echo "$items" | grep -Eqi 'reload|back|forward|stop|inspect'; then fail "a browser menu opened on the page: $items"; fi
echo "ok: no browser menu on the page"
xdotool key Escape
sleep 0.3

# A text field: the providers section's address field, reached through the tour.
click_through() {  # ROLE NAME: the first visible match, clicked
  local where
  where=$($A11Y find --timeout 30 "$1" "$2") || { fail "no '$2' to click"; finish; }
  # shellcheck disable=SC2086
  xdotool mousemove $where click 1
  sleep 0.5
}
click_through 'push button' '^Без входа$'
click_through 'push button' '^Далее$'
click_through 'push button' '^Открыть Провайдеры$'
click_through 'push button' '^\+ Свой API$'
field=$($A11Y find --timeout 20 entry '^Base URL$') || { fail "no address field"; finish; }
# shellcheck disable=SC2086
xdotool mousemove $field click 1
xdotool type --delay 12 "https://example.test"
xdotool key ctrl+a
# shellcheck disable=SC2086
set -- $field
click_at "$1" "$2" 3
import -window root -crop 1440x900+0+0 "$OUT/field-menu.png" 2>/dev/null || true
items=$(menu_items)
echo "$items"
echo "$items" | grep -q 'Copy' || fail "no Copy in the field's menu: $items"
echo "$items" | grep -q 'Paste' || fail "no Paste in the field's menu: $items"
if echo "$items" | grep -Eqi 'reload|back|forward'; then fail "browser items in the field's menu: $items"; fi
xdotool key Escape
finish
