# Sourced by scripts/sanitize.sh and scripts/fuzz.sh with $root set. One
# build of our code serves the AddressSanitizer tests and the libFuzzer
# targets: clang, AddressSanitizer with UBSan, in build-asan/.
asan_tree="$root/build-asan"

configure_asan_tree() {
  cmake -S "$root" -B "$asan_tree" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DVELQUIN_SANITIZE=address;undefined" -DVELQUIN_FUZZ=ON >/dev/null
}
