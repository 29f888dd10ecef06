#!/usr/bin/env bash
# Peak heap of the updater over whole updates on simulated appliances, measured by
# valgrind's massif (the updater only, not the shell commands it runs): a standard NOR
# board and a disk-on-chip board that re-partitions, each with a new zImage and rd.bin.
# Prints each peak, useful bytes and with the allocator's overhead, beside the 2 MiB bound.
# updater_heap.sh BUILD_DIR
set -euo pipefail
build=$1
sim="$build/sim/tavosim"
work=$(mktemp -d /tmp/tavo-heap-XXXXXX)
trap 'rm -rf "$work"' EXIT

measure() {  # NAME "CREATE OPTIONS" "IMAGE=BYTES..."
  local name=$1 options=$2 images=$3
  local root="$work/$name" pkg="$work/$name/volume1/upd@te"
  # The options and the images are lists of words.
  "$sim" create "$root" $options >/dev/null
  "$sim" package "$pkg" $images hda1.tgz=4096 >/dev/null
  cp "$build/updater/updater" "$pkg/updater"
  local status=0
  "$sim" run "$root" -- valgrind -q --tool=massif --massif-out-file="$work/$name.massif" \
    "$pkg/updater" >/dev/null 2>&1 || status=$?
  awk -v name="$name" -v status="$status" -F= '
    /^mem_heap_B=/ { heap = $2 }
    /^mem_heap_extra_B=/ { if (heap + $2 > total) { total = heap + $2; useful = heap } }
    END { printf "%s: exit %d, peak heap %d bytes (%d with allocator overhead) = %.3f MiB, %.3f of 2 MiB\n",
                 name, status, useful, total, total / 1048576, total / 2097152 }' "$work/$name.massif"
}

measure nor "" "zImage=620000 rd.bin=480000"
measure doc --doc "zImage=3145729 rd.bin=3000000"
