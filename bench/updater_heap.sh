#!/usr/bin/env bash
# Peak heap of the updater over whole updates on simulated appliances, measured by
# valgrind's massif (the updater only, not the shell commands it runs): a standard NOR
# board and a disk-on-chip board that re-partitions, each with a new zImage and rd.bin,
# and a board of an old build with 2,000 users whose accounts the update migrates.
# Prints each peak, useful bytes and with the allocator's overhead, beside the 2 MiB bound.
# updater_heap.sh BUILD_DIR
set -euo pipefail
build=$1
sim="$build/sim/tavosim"
work=$(mktemp -d /tmp/tavo-heap-XXXXXX)
trap 'rm -rf "$work"' EXIT

measure() {  # NAME "CREATE OPTIONS" "IMAGE=BYTES..." [USERS]
  local name=$1 options=$2 images=$3 users=${4:-0}
  local root="$work/$name" pkg="$work/$name/volume1/upd@te"
  # The options and the images are lists of words.
  "$sim" create "$root" $options >/dev/null
  # Local users beside the board's own, for the migration's account lookups.
  for ((i = 0; i < users; i++)); do
    printf -v n 'user%05d' "$i"
    echo "$n:x:$((5000 + i)):100::/volume1/homes/$n:/sbin/nologin" >>"$root/etc/passwd"
    echo "$n:\$1\$saltsalt\$qjXMvbEw8oaL.CzflDtaK/:14000:0:99999:7:::" >>"$root/etc/shadow"
    echo "$n:$((5000 + i)):XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:LCT-4A1B2C3D:" \
      >>"$root/usr/tavo/etc/private/smbpasswd"
  done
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
# A board of build 200 with 2,000 users and the FTP accounts users made before build 230:
# the migration looks users up and keeps what it read of their files.
measure accounts "--build 200 --user-ftp-accounts" "zImage=620000 rd.bin=480000" 2000
