#!/usr/bin/env bash
# scripts/run.sh builds the app alone before it starts it; scripts/build.sh
# without arguments builds every target, as scripts/test.sh needs. Both run
# on a copy of the scripts, with the setup, CMake and the app replaced by
# stand-ins that write down how they were called.
#
#   bash build_scripts_test.sh <repository>
set -euo pipefail
repository=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/scripts" "$root/build/src" "$work/bin"
cp "$repository/scripts/run.sh" "$repository/scripts/build.sh" "$root/scripts/"
printf '#!/bin/sh\n' >"$root/scripts/setup.sh"
printf '#!/bin/sh\necho "cmake $*" >>"$CALLS"\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "velquin $*" >>"$CALLS"\n' >"$root/build/src/velquin"
chmod +x "$work/bin/cmake" "$root/build/src/velquin"
export CALLS="$work/calls" PATH="$work/bin:$PATH" DISPLAY=:0
failed=0

# expect_calls <what> <command>... : runs the command, then compares the
# stand-ins' calls with the lines on standard input.
expect_calls() {
  local what=$1
  shift
  : >"$CALLS"
  "$@"
  if ! diff -u - "$CALLS"; then
    echo "FAIL $what" >&2
    failed=1
  else
    echo "ok   $what"
  fi
}

expect_calls "run.sh builds only the app, then starts it with its arguments" \
  bash "$root/scripts/run.sh" --audio-selfbench <<EOF
cmake -S $root -B $root/build -G Ninja
cmake --build $root/build --target velquin
velquin --audio-selfbench
EOF

expect_calls "build.sh without arguments builds every target" bash "$root/scripts/build.sh" <<EOF
cmake -S $root -B $root/build -G Ninja
cmake --build $root/build
EOF

exit "$failed"
