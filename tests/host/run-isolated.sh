#!/usr/bin/env bash
# Runs one host test script with its own HOME, XDG folders, session bus and virtual display.
set -euo pipefail
script=$1
work=$(mktemp -d /tmp/quor-host-test.XXXXXX)
xvfb=
trap '[ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache TEST_WORK=$work
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
unset QUOR_DAEMON_URL DBUS_SESSION_BUS_ADDRESS
# WebKit's sandbox cannot start as root; only the tests turn it off there.
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

# The X server picks a free display itself and names it once it accepts clients (-displayfd). `xvfb-run -a`
# guesses the number from lock files instead, and two runs started together can both take the same one: the
# loser's clients then meet the winner's server with the wrong cookie. The cookie is for any display number,
# since the number is only known once the server is up.
export XAUTHORITY=$work/Xauthority
: >"$XAUTHORITY"
echo "ffff 0000  0000  0012 $(printf 'MIT-MAGIC-COOKIE-1' | od -An -tx1 | tr -d ' \n') 0010 $(mcookie)" |
  xauth -q -f "$XAUTHORITY" nmerge -
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -auth "$XAUTHORITY" 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for ((i = 0; i < 600; i++)); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "FAIL: the virtual display did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY
dbus-run-session -- bash "$script"
