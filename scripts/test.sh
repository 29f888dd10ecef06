#!/usr/bin/env bash
# test.sh [STAGE...]: builds and runs the test suite, or only the named stages, in this order:
#   host  the normal build: unit and end-to-end tests, the leak check under valgrind, the C API
#   vm    the host-built updater, tools and library against a real Linux kernel in qemu
#         (tests/vm/run.sh: NOR flash, md RAID, bonding)
#   asan  everything again under AddressSanitizer and UndefinedBehaviorSanitizer
#   ppc   the library, the program and the unit tests built for the appliance's processor
#         (32-bit big-endian PowerPC), run under qemu with their byte images compared with the
#         host's, and the end-to-end updates with the PowerPC updater (needs the host stage's
#         results in ./build)
#   fuzz  the fuzz targets (clang, libFuzzer) over their seeds for a bounded number of runs
# With no stage named, all of them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
all=(host vm asan ppc fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all[@]}")
for s in "${stages[@]}"; do
  [[ " ${all[*]} " == *" $s "* ]] || { echo "test.sh: unknown stage '$s' (stages: ${all[*]})" >&2; exit 2; }
done
wanted() { [[ " ${stages[*]} " == *" $1 "* ]]; }
"$here/scripts/setup.sh"

status=0
run_suite() {
  local dir=$1; shift
  echo "== build $dir"
  "$here/scripts/build.sh" "$dir" "$@"
  echo "== tests $dir"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)") || status=1
}

for stage in "${all[@]}"; do
  wanted "$stage" || continue
  start=$SECONDS
  case $stage in
    host) run_suite "$here/build" -DTAVO_SANITIZE=OFF ;;
    vm)
      echo "== build $here/build"
      "$here/scripts/build.sh" "$here/build" -DTAVO_SANITIZE=OFF
      echo "== tests vm"
      "$here/tests/vm/run.sh" "$here/build" "$here/build-vm" || status=1 ;;
    # -O1 with line tables only: the sanitizers' usual level, and half the build time of -O2 -g.
    asan) run_suite "$here/build-asan" -DTAVO_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" ;;
    ppc)
      # The target's third-party libraries are built from source (the first time: minutes).
      "$here/scripts/ppc-libs.sh" "$here/build-ppc/third-party"
      # Built for size, as it is shipped: the tests run the code the appliance gets.
      run_suite "$here/build-ppc" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/powerpc-linux-gnu.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel ;;
    fuzz) CC=clang CXX=clang++ run_suite "$here/build-fuzz" -DTAVO_FUZZ=ON ;;
  esac
  echo "== stage $stage: $((SECONDS - start)) s"
done
exit $status
