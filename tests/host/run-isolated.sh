#!/usr/bin/env bash
# Runs one host test script with its own HOME, XDG folders, session bus and virtual display.
set -euo pipefail
script=$1
work=$(mktemp -d /tmp/quor-host-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache TEST_WORK=$work
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
unset QUOR_DAEMON_URL DBUS_SESSION_BUS_ADDRESS
# WebKit's sandbox cannot start as root; only the tests turn it off there.
if [ "$(id -u)" -eq 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" bash "$script"
