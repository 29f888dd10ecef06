#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, one for the appliance's processor under qemu, and the
# library's fuzz targets (clang, libFuzzer) over their seeds for a bounded number of inputs.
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

# The whole suite (with the leak check of whole updates under valgrind), then again
# under the sanitizers, then the library, the program and the unit tests built for the
# appliance's processor (32-bit big-endian PowerPC), the tests run under qemu and the
# byte images they keep compared with the host's, then the fuzz targets (clang) for a
# bounded number of runs each.
run_suite "$here/build" -DTAVO_SANITIZE=OFF
run_suite "$here/build-asan" -DTAVO_SANITIZE=ON
# The target's third-party libraries are built from source (the first time: minutes).
"$here/scripts/ppc-libs.sh" "$here/build-ppc/third-party"
# Built for size, as it is shipped: the tests run the code the appliance gets.
run_suite "$here/build-ppc" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/powerpc-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel
CC=clang CXX=clang++ run_suite "$here/build-fuzz" -DTAVO_FUZZ=ON
exit $status
