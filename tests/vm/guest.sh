#!/usr/bin/env bash
# guest.sh HOST_BUILD SHARE MESSAGES: runs inside the test VM, in the machine's root shared
# over 9p, with the guest kernel's /proc, /sys and /dev (MESSAGES: the system logger's file).
#
# Flash: for every update scenario of SHARE (scenarios.sh) it writes the scenario's flash
# onto the NOR device, partitions it as the flash directory on it says (fis_partition),
# gives the appliance root device nodes of those partitions, runs the updater, then
# partitions the device again from the directory now on it (as a reboot would) and leaves
# in SHARE/NAME what the kernel shows: vm.status, vm.flash (the whole device), vm.parts
# (each partition as the kernel has it: name, offset, size, flags), vm.part.K (partition K
# read through its node), vm.dir, vm.syslog, vm.log.
# RAID and network: an md RAID1 over two loop devices, clean, degraded, and resyncing after
# a member is removed and added; a bond of two dummy interfaces with its mode and MTU; each
# read by the library (platform_show) beside the kernel's /proc/mdstat and sysfs, in
# SHARE/platform. Lines "VM-FAIL: ..." report what could not be done.
set -uo pipefail
build=$1
share=$2
messages=$3
sim=$build/sim/tavosim
fis_list=$build/tools/fis_list
fis_partition=$build/tests/vm/fis_partition
show=$build/tests/vm/platform_show
fail() { echo "VM-FAIL: $*"; }
uptime() { local u; read -r u _ </proc/uptime; echo "$u"; }

master=
for f in /sys/class/mtd/mtd*/name; do [ "$(<"$f")" = physmap-flash.0 ] && master=${f%/name} && master=${master##*/}; done
[ -n "$master" ] || { fail "no NOR flash in /proc/mtd"; exit 1; }
mdev=/dev/$master
echo "NOR: $master, $(<"/sys/class/mtd/$master/size") bytes, erase blocks of" \
  "$(<"/sys/class/mtd/$master/erasesize") bytes, type $(<"/sys/class/mtd/$master/type")"

# The partitions' MTD device numbers, in directory order.
parts=()
partition() {
  local n name
  parts=()
  while IFS=$'\t' read -r n name; do parts+=("$n"); done < <("$fis_partition" "$mdev")
}

for d in "$share"/*/; do
  d=${d%/}
  name=${d##*/}
  [ -f "$d/args" ] || continue
  root=$d/vm
  echo "scenario $name: start at $(uptime) s"
  flash_erase -q "$mdev" 0 0 || fail "$name: erasing the flash"
  dd if="$d/flash.in" of="$mdev" bs=65536 status=none || fail "$name: writing the flash"
  partition
  mount -t tmpfs dev "$root/dev"
  # A scenario may give one partition its read-only node (minor number 2N+1).
  ro=-1
  [ -f "$d/readonly" ] && ro=$(<"$d/readonly")
  for k in "${!parts[@]}"; do mknod "$root/dev/mtd$k" c 90 $((2 * parts[k] + (k == ro))); done
  logger -t vmtest "BEGIN $name"
  # shellcheck disable=SC2046 # options are words
  "$sim" run "$root" -- "$root/volume1/upd@te/updater" $(<"$d/args") >"$d/vm.out" 2>&1
  echo $? >"$d/vm.status"
  logger -t vmtest "END $name"
  umount "$root/dev"
  # The reboot: the kernel forgets the partitions and reads the directory again.
  partition
  : >"$d/vm.parts"
  for k in "${!parts[@]}"; do
    s=/sys/class/mtd/mtd${parts[$k]}
    printf '%s\t%s\t%s\t%s\n' "$(<$s/name)" "$(<$s/offset)" "$(<$s/size)" "$(<$s/flags)" >>"$d/vm.parts"
    dd if="/dev/mtd${parts[$k]}" of="$d/vm.part.$k" bs=65536 status=none
  done
  "$fis_list" "/dev/mtd${parts[-1]}" >"$d/vm.dir" 2>&1 || fail "$name: directory unreadable"
  dd if="$mdev" of="$d/vm.flash" bs=65536 status=none
  sed -n "/vmtest: BEGIN $name\$/,/vmtest: END $name\$/p" "$messages" >"$d/vm.syslog"
  cp "$root/var/log/tavoupdate.log" "$d/vm.log" 2>/dev/null || : >"$d/vm.log"
  echo "scenario $name: updater exit status $(<"$d/vm.status"), done at $(uptime) s"
done

# The kernel's answers to MTD requests, on AllLib.tgz and the read-only node of RedBoot Config.
partition
mknod /tmp/answers-rw c 90 $((2 * parts[3]))
mknod /tmp/answers-ro c 90 $((2 * parts[6] + 1))
"$build/tests/vm/mtd_answers" /tmp/answers-rw /tmp/answers-ro >"$share/answers.vm" 2>&1

# --- RAID and network, read by the library from this kernel ---------------------------
p=$share/platform
root=$p/vm
mount -t tmpfs dev "$root/dev"
mknod "$root/dev/md0" b 9 0
mkdir -p "$root/sys" "$root/proc"
mount --bind /sys "$root/sys"
rm -rf "$root/proc/net"
ln -s /proc/net "$root/proc/net"
library() { "$sim" run "$root" -- "$show" "$@"; }
# The library's view and the kernel's, at one moment: SHARE/platform/STATE.{lib,mdstat,members}
raid_state() {
  library raid /dev/md0 >"$p/$1.lib" 2>&1
  cp /proc/mdstat "$p/$1.mdstat"
  for m in /sys/block/md0/md/dev-*; do
    echo "${m##*/dev-} $(<"$m/state") $(<"$m/slot") $(<"/sys/block/md0/md/sync_completed")"
  done >"$p/$1.members"
}
truncate -s 64M /tmp/disk0 /tmp/disk1
losetup /dev/loop0 /tmp/disk0 && losetup /dev/loop1 /tmp/disk1 || fail "losetup"
mdadm --create /dev/md0 --run --quiet --level=1 --raid-devices=2 --metadata=1.2 /dev/loop0 /dev/loop1 ||
  fail "mdadm --create"
mdadm --wait /dev/md0
raid_state clean
mdadm --quiet /dev/md0 --fail /dev/loop1
raid_state degraded
mdadm --quiet /dev/md0 --remove /dev/loop1
# Slowed down so that the rebuild is still running when it is looked at, once the kernel
# counts its progress (sync_completed moves in steps of a sixteenth of the array).
echo 1 >/proc/sys/dev/raid/speed_limit_min
echo 2000 >/proc/sys/dev/raid/speed_limit_max
mdadm --quiet /dev/md0 --add /dev/loop1
until read -r done _ </sys/block/md0/md/sync_completed && [ "$done" != none ] && [ "$done" != 0 ]; do
  sleep 0.1
done
raid_state resyncing
echo 200000 >/proc/sys/dev/raid/speed_limit_max
echo 200000 >/proc/sys/dev/raid/speed_limit_min
mdadm --wait /dev/md0
raid_state rebuilt
mdadm --stop --quiet /dev/md0

ip link add eth0 type dummy && ip link add eth1 type dummy || fail "dummy interfaces"
ip link add bond0 type bond mode active-backup miimon 100 || fail "bond0"
ip link set eth0 master bond0 && ip link set eth1 master bond0 || fail "enslaving"
ip link set bond0 mtu 9000 up
library net >"$p/net.lib" 2>&1
{ echo "mode $(<"/sys/class/net/bond0/bonding/mode")"; echo "slaves $(<"/sys/class/net/bond0/bonding/slaves")"
  echo "mtu $(<"/sys/class/net/bond0/mtu")"; ip -o link show up | sed 's/^[0-9]*: \([^:@]*\).*/up \1/'; } >"$p/net.kernel"
umount "$root/sys" "$root/dev"
echo "platform: done at $(uptime) s"
