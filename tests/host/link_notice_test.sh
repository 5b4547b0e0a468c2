# A link the desktop cannot open (no browser here: the only xdg-open fails and GIO knows no handler) is told
# to the user in the window, with its address to copy, instead of nothing happening.
source "$(dirname "$0")/lib.sh"
SHOTS=$BUILD/host-link-notice
rm -rf "$SHOTS" && mkdir -p "$SHOTS"
calls=$TEST_WORK/xdg-open.calls
mkdir -p "$TEST_WORK/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexit 3\n' "$calls" >"$TEST_WORK/bin/xdg-open"
chmod +x "$TEST_WORK/bin/xdg-open"
export PATH=$TEST_WORK/bin:$PATH
# The desktop's shared data without its applications, so GIO finds no browser either.
mkdir -p "$TEST_WORK/share"
for d in glib-2.0 icons mime themes fonts; do [ -e "/usr/share/$d" ] && ln -s "/usr/share/$d" "$TEST_WORK/share/$d"; done
export XDG_DATA_DIRS=$TEST_WORK/share

start_app
click_until 'push button' '^Войти' link '^Оферту$'
click link '^Оферту$'
see 'Не удалось открыть ссылку' 15
see '^https://plenara\.dev/legal/offer$' 5
shot notice
wait_for_line "$calls" '^https://plenara\.dev/legal/offer$' 5 || fail "xdg-open was not asked ($(cat "$calls" 2>/dev/null))"
click 'push button' '^Закрыть$'
if $A11Y find --timeout 2 'push button' '^Копировать адрес$' >/dev/null; then fail "the notice stayed after Закрыть"; fi
finish
