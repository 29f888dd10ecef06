#!/usr/bin/env bash
# on_target.sh HOST_BUILD WORK UPDATER FILTER: runs the host build's end-to-end scenarios
# FILTER twice, with the host's updater and with UPDATER (the PowerPC one under qemu), each
# in a system root of its own under WORK, then checks that every appliance's flash (the NOR
# flash or the disk-on-chip device, with the simulated kernel's record of it) ended byte for
# byte the same.
set -uo pipefail
host=$1
work=$2
updater=$3
filter=$4
rm -rf "$work"
mkdir -p "$work/host" "$work/target"
status=0
TAVO_SYSROOT=$work/host "$host/tests/e2e_tests" --gtest_filter="$filter" >"$work/host.log" 2>&1 ||
  { tail -n 30 "$work/host.log"; echo "the scenarios failed with the host's updater"; status=1; }
TAVO_SYSROOT=$work/target TAVO_E2E_UPDATER=$updater "$host/tests/e2e_tests" --gtest_filter="$filter" \
  >"$work/target.log" 2>&1 ||
  { grep -E '^\[  FAILED|Failure|error' "$work/target.log" | head -n 30; echo "the scenarios failed with $updater"; status=1; }
grep -E '^\[  PASSED|^\[  FAILED' "$work/target.log"
compared=0
for a in "$work"/host/appliance-*; do
  n=${a##*/appliance-}
  n=${n%%-*}
  b=$(compgen -G "$work/target/appliance-$n-*") || { echo "appliance $n: none in the run with $updater"; status=1; continue; }
  for f in .sim/nor/flash.bin .sim/nor/state .sim/doc/device.bin .sim/doc/state; do
    [ -e "$a/$f" ] || continue
    compared=$((compared + 1))
    cmp "$a/$f" "$b/$f" || { echo "appliance $n: $f differs from the host run's"; status=1; }
  done
done
echo "$compared flash files compared"
[ "$compared" -gt 0 ] || status=1
exit $status
