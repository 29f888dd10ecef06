#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer.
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
exit $status
