#!/usr/bin/env bash
# sanitize.sh [build|test] [asan] [tsan]: builds our code with the sanitizers
# and runs its tests (both trees when none is named). asan: AddressSanitizer
# with UndefinedBehaviorSanitizer, every test, in build-asan/ (clang; the
# same build holds the fuzz targets of scripts/fuzz.sh). tsan:
# ThreadSanitizer in build-tsan/ (clang), the programs labelled `concurrent`. `build`
# only builds the trees, `test` only runs the tests of trees already built.
# A report fails its test; the suppressions for the libraries we do not build
# are in tests/sanitizers/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=asan_tree.sh
source "$root/scripts/asan_tree.sh"
steps=(build test)
case "${1:-}" in
  build | test) steps=("$1"); shift ;;
esac
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

build_tree() {
  case "$1" in
    asan)
      configure_asan_tree
      cmake --build "$asan_tree"
      ;;
    tsan)
      cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVELQUIN_SANITIZE=thread >/dev/null
      cmake --build "$root/build-tsan" --target velquin_concurrent_tests
      ;;
  esac
}

test_tree() {
  case "$1" in
    asan) ctest --test-dir "$asan_tree" --output-on-failure -j "$(nproc)" ;;
    tsan) ctest --test-dir "$root/build-tsan" -L concurrent --output-on-failure -j "$(nproc)" ;;
  esac
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan | tsan) ;;
    *) echo "usage: sanitize.sh [build|test] [asan] [tsan]" >&2; exit 2 ;;
  esac
done
[ "${steps[0]}" = test ] || bash "$root/scripts/setup.sh"
for kind in "${kinds[@]}"; do
  for step in "${steps[@]}"; do
    "${step}_tree" "$kind"
  done
done
