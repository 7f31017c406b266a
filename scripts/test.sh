#!/usr/bin/env bash
# Sets everything up, builds and runs every test; then the same tests built
# with AddressSanitizer and UBSan, the concurrent ones with ThreadSanitizer
# (scripts/sanitize.sh), and every fuzz target for 30 s (scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure --timeout 300 -j "$(nproc)"
bash "$root/scripts/sanitize.sh" asan tsan
bash "$root/scripts/fuzz.sh" 30
