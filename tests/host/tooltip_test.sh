# A click or key press puts tooltips away until the pointer moves, so a click that replaces the page under a
# still pointer leaves no tooltip of the element that was there: the sign-in screen's "Без входа" link has a
# tooltip, and once the tour is up in its place none is shown.
source "$(dirname "$0")/lib.sh"

start_app

# The toolkit's tooltips are windows of their own, typed as such; these are the ones shown now.
shown_tooltips() {
  local w
  for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    xwininfo -id "$w" | grep -q IsViewable || continue
    xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP && echo "$w"
  done
  return 0
}
wait_for_tooltip() {  # up to $1 seconds
  local i
  for ((i = 0; i < $1 * 10; i++)); do [ -n "$(shown_tooltips)" ] && return 0; sleep 0.1; done
  return 1
}

at=$($A11Y find --timeout 60 'push button' '^Без входа$') || { fail "no welcome view"; finish; }
# shellcheck disable=SC2086
set -- $at
x=$1 y=$2
sleep 1  # the welcome view settles
# Hovered as a person does, the link shows its tooltip: what the check below looks for.
for dx in 10 8 6 4 2 0; do xdotool mousemove $((x - dx)) "$y"; sleep 0.05; done
wait_for_tooltip 5 && echo "ok: the link shows its tooltip" || fail "no tooltip over the link"
# A key press puts it away for as long as the pointer rests; the next move brings it back.
xdotool key shift
sleep 0.3
if wait_for_tooltip 2; then fail "the tooltip came back after a key press under the still pointer"; else
  echo "ok: no tooltip after a key press"; fi
xdotool mousemove $((x + 2)) "$y"
wait_for_tooltip 5 && echo "ok: a move shows the tooltip again" || fail "no tooltip after the pointer moved again"
xdotool mousemove $((x - 240)) "$y"
sleep 1

# Back onto the link and clicked at once: its tooltip text reaches the toolkit just after the press.
xdotool mousemove "$x" "$y" click 1
$A11Y find --timeout 20 'push button' '^Далее$' >/dev/null || { fail "the tour did not open"; finish; }
# The pointer rests on the tour's illustration, which has no tooltip; the toolkit shows a tooltip 0.5 s
# after its query, so two seconds of stillness are enough to see a stale one.
if wait_for_tooltip 2; then
  import -window root "$BUILD/tooltip-stale.png" 2>/dev/null || true
  fail "a tooltip stayed over the tour under the still pointer (see $BUILD/tooltip-stale.png)"
else
  echo "ok: no tooltip over the tour"
fi
finish
