#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the library's fuzz targets
# (clang, libFuzzer), each run over its seeds for a bounded number of inputs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"

status=0
run_suite() {
  local dir=$1; shift
  echo "== build $dir"
  "$here/scripts/build.sh" "$dir" "$@"
  echo "== tests $dir"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)") || status=1
}

run_suite "$here/build" -DTAVO_SANITIZE=OFF
run_suite "$here/build-asan" -DTAVO_SANITIZE=ON
CC=clang CXX=clang++ run_suite "$here/build-fuzz" -DTAVO_FUZZ=ON
exit $status
