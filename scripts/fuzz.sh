#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the libFuzzer targets (tests/fuzz/) in the
# AddressSanitizer tree, build-asan/ (clang), then runs each for SECONDS
# (default 300), as many at once as there are processors. Each target starts
# from its seeds in tests/fuzz/corpus/<target>/ and from what earlier runs
# found, kept in build-asan/fuzz/corpus/<target>/. A crash or a broken
# property leaves its input in build-asan/fuzz/findings/<target>/ and fails
# the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=asan_tree.sh
source "$root/scripts/asan_tree.sh"
seconds=${1:-300}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: fuzz.sh [SECONDS per target]" >&2; exit 2 ;;
esac
build="$asan_tree"
work="$build/fuzz"

bash "$root/scripts/setup.sh"
configure_asan_tree
cmake --build "$build" --target velquin_fuzzers

# A finding is reported once and ends that target's run; leaks in the
# libraries we do not build are suppressed as in the tests.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local target=$1 seeds=()
  mkdir -p "$work/corpus/$target" "$work/findings/$target"
  [ -d "$root/tests/fuzz/corpus/$target" ] && seeds=("$root/tests/fuzz/corpus/$target")
  local log="$work/logs/$target.log"
  if "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/$target/" \
      "$work/corpus/$target" "${seeds[@]}" >"$log" 2>&1; then
    printf 'fuzz: %-22s ok, %s\n' "$target" "$(grep -m1 -o 'Done [0-9]* runs' "$log" || true)"
  else
    printf 'fuzz: %-22s FAILED, its input is in %s\n' "$target" "$work/findings/$target/"
    grep -v -E '^#[0-9]+' "$log" | tail -60
    touch "$work/logs/$target.failed"
  fi
}
export -f run_target
export build work seconds root

rm -rf "$work/logs"
mkdir -p "$work/logs"
targets=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
total=$(printf '%s\n' $targets | wc -l)
echo "fuzz: $total targets, ${seconds}s each"
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'run_target "$1"' _ {}
failed=$(find "$work/logs" -name '*.failed' | wc -l)
echo "fuzz: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
