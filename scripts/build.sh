#!/usr/bin/env bash
# Sets everything up, then configures and builds into build/: the targets
# named as arguments (for example `velquin`, the app alone), or every target
# (the app, the tests and the benchmarks) without arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" ${1:+--target "$@"}
