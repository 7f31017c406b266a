#!/usr/bin/env bash
# with_xvfb.sh COMMAND [ARGS...]: runs the command with DISPLAY set to a new
# Xvfb server of its own. Xvfb picks a free display number itself
# (-displayfd), so any number of these can start at the same time, which
# xvfb-run -a cannot promise. -noreset keeps the server from resetting when
# its last client leaves, which would refuse a test's next connection.
set -euo pipefail
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r number <"$work/display"; then
  cat "$work/xvfb.log" >&2
  echo "with_xvfb: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
