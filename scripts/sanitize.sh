#!/usr/bin/env bash
# sanitize.sh [asan] [tsan]: builds our code with the sanitizers and runs its
# tests (both when no argument is given). asan: AddressSanitizer with
# UndefinedBehaviorSanitizer, every test, in build-asan/ (clang; the same
# build holds the fuzz targets of scripts/fuzz.sh). tsan: ThreadSanitizer in
# build-tsan/, the programs labelled `concurrent`. A report fails its test;
# the suppressions for the libraries we do not build are in tests/sanitizers/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=asan_tree.sh
source "$root/scripts/asan_tree.sh"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

bash "$root/scripts/setup.sh"
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      configure_asan_tree
      cmake --build "$asan_tree"
      ctest --test-dir "$asan_tree" --output-on-failure --timeout 600 -j "$(nproc)"
      ;;
    tsan)
      cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVELQUIN_SANITIZE=thread >/dev/null
      cmake --build "$root/build-tsan" --target velquin_concurrent_tests
      ctest --test-dir "$root/build-tsan" -L concurrent --output-on-failure --timeout 600 -j "$(nproc)"
      ;;
    *)
      echo "usage: sanitize.sh [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
