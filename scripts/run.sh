#!/usr/bin/env bash
# Sets everything up, builds the app (only the app: its pages and icons are
# built into it; the tests are built by scripts/test.sh) and starts Velquin.
# Without an X display it runs under a virtual one (xvfb-run), which it says.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh" velquin
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no DISPLAY; starting Velquin under xvfb-run (a virtual X display)" >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$root/build/src/velquin" "$@"
fi
exec "$root/build/src/velquin" "$@"
