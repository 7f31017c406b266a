#!/usr/bin/env bash
# Sets everything up, builds and runs every test; then the same tests built
# with AddressSanitizer and UBSan, the concurrent ones with ThreadSanitizer
# (scripts/sanitize.sh), and every fuzz target for 20 s (scripts/fuzz.sh).
# Tests leave the processors idle while they wait on windows, servers and
# timers, so each sanitizer tree builds, at the lowest priority, while the
# tests before it run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
logs=$(mktemp -d)
builder=

# build_behind <tree>: builds a sanitizer tree in the background, in a
# process group of its own, its output kept in a log.
build_behind() {
  setsid nice -n 19 bash "$root/scripts/sanitize.sh" build "$1" >"$logs/$1.log" 2>&1 &
  builder=$!
}

# await_build <tree>: waits for that build; a failed one shows its log and
# ends the run.
await_build() {
  local status=0
  wait "$builder" || status=$?
  builder=
  if [ "$status" -ne 0 ]; then
    cat "$logs/$1.log" >&2
    exit "$status"
  fi
}

finish() {
  if [ -n "$builder" ]; then kill -- "-$builder" 2>/dev/null || true; fi
  rm -rf "$logs"
}
trap finish EXIT

bash "$root/scripts/build.sh"
build_behind asan
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
await_build asan
build_behind tsan
bash "$root/scripts/sanitize.sh" test asan
await_build tsan
bash "$root/scripts/sanitize.sh" test tsan
bash "$root/scripts/fuzz.sh" 20
