#!/usr/bin/env bash
# Sets everything up, builds and runs every test; then the same tests built
# with AddressSanitizer and UBSan, the concurrent ones with ThreadSanitizer
# (scripts/sanitize.sh), and every fuzz target for 20 s (scripts/fuzz.sh).
# Tests leave the processors idle while they wait on windows, servers and
# timers, so each sanitizer tree builds, and the fuzz targets run, at the
# lowest priority while the tests before them run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
logs=$(mktemp -d)
behind=

# run_behind <name> <command>...: runs the command in the background, in a
# process group of its own, its output kept in a log.
run_behind() {
  local name=$1
  shift
  setsid nice -n 19 "$@" >"$logs/$name.log" 2>&1 &
  behind=$!
}

# await_behind <name> [shown]: waits for that command. A failed one shows its
# log and ends the run; a `shown` one shows it in any case.
await_behind() {
  local status=0
  wait "$behind" || status=$?
  behind=
  if [ "$status" -ne 0 ] || [ "${2:-}" = shown ]; then cat "$logs/$1.log" >&2; fi
  if [ "$status" -ne 0 ]; then exit "$status"; fi
}

finish() {
  if [ -n "$behind" ]; then kill -- "-$behind" 2>/dev/null || true; fi
  rm -rf "$logs"
}
trap finish EXIT

bash "$root/scripts/build.sh"
run_behind asan bash "$root/scripts/sanitize.sh" build asan
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
await_behind asan
run_behind tsan bash "$root/scripts/sanitize.sh" build tsan
bash "$root/scripts/sanitize.sh" test asan
await_behind tsan
run_behind fuzz bash "$root/scripts/fuzz.sh" 20
bash "$root/scripts/sanitize.sh" test tsan
await_behind fuzz shown
