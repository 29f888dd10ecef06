#!/usr/bin/env bash
# Leak check of whole updates: the updater runs under valgrind inside a simulated
# appliance, once for a good update and once for one whose write fails and rolls back,
# then on a disk-on-chip board for a re-partition whose write fails and rolls back.
# Fails on any definite or indirect leak or memory error, or an unexpected result.
# leak_check.sh BUILD_DIR
set -euo pipefail
build=$1
sim="$build/sim/tavosim"
work=$(mktemp -d /tmp/tavo-leak-XXXXXX)
trap 'rm -rf "$work"' EXIT

run_case() {  # NAME EXPECTED_STATUS "CREATE OPTIONS" "IMAGE=BYTES..." [FAULT RULES...]
  local name=$1 expected=$2 options=$3 images=$4; shift 4
  local root="$work/$name" pkg="$work/$name/volume1/upd@te"
  # The options and the images are lists of words.
  "$sim" create "$root" $options >/dev/null
  "$sim" package "$pkg" $images hda1.tgz=4096 >/dev/null
  cp "$build/updater/updater" "$pkg/updater"
  [ $# -gt 0 ] && "$sim" flash-faults "$root" "$@" >/dev/null
  local status=0
  "$sim" run "$root" -- valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=99 --log-file="$work/$name.valgrind" "$pkg/updater" >/dev/null 2>&1 || status=$?
  if [ "$status" -ne "$expected" ] || [ -s "$work/$name.valgrind" ]; then
    echo "FAIL $name: status $status (expected $expected)"
    cat "$work/$name.valgrind"
    return 1
  fi
  echo "ok $name: status $status, no leak or memory error"
}

run_case update 0 "" "zImage=620000 rd.bin=480000"
run_case rollback 20 "" "zImage=620000 rd.bin=480000" "fail write mtd1 1" "fail write mtd1 2" "fail write mtd1 3"
run_case doc-rollback 20 --doc "zImage=3145729 rd.bin=3000000" "fail write mtd2 5"
