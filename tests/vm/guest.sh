#!/usr/bin/env bash
# guest.sh HOST_BUILD SHARE MESSAGES: runs inside the test VM, in the machine's root shared
# over 9p, with the guest kernel's /proc, /sys and /dev. For every scenario of SHARE
# (scenarios.sh) it writes the scenario's flash onto the NOR device, partitions it as the
# flash directory on it says, gives the appliance root device nodes of those partitions,
# runs the updater, then partitions the device again from the directory now on it (as a
# reboot would) and leaves in SHARE/NAME what the kernel shows: vm.status, vm.flash (the
# whole device), vm.parts (each partition as the kernel has it: name, offset, size, flags),
# vm.part.K (partition K read through its node), vm.dir, vm.syslog, vm.log.
# The RAID and network checks follow (platform.sh). Lines "VM-FAIL: ..." report failures.
set -uo pipefail
build=$1
share=$2
messages=$3
sim=$build/sim/tavosim
fis_list=$build/tools/fis_list
fail() { echo "VM-FAIL: $*"; }

master=$(sed -n 's/^mtd\([0-9]*\): .* "physmap-flash.0"$/\1/p' /proc/mtd)
[ -n "$master" ] || { fail "no NOR flash in /proc/mtd"; exit 1; }
mdev=/dev/mtd$master
flash_size=$(cat /sys/class/mtd/mtd$master/size)
erase_size=$(cat /sys/class/mtd/mtd$master/erasesize)
# The appliance's flash ends at 0xFFFFFFFF: flash addresses in the directory count from there.
flash_start=$(( (1 << 32) - flash_size ))
# The boot loader keeps the directory in the flash's last 64 KiB.
dir_span=65536
echo "NOR: mtd$master, $flash_size bytes, erase blocks of $erase_size bytes, type $(cat /sys/class/mtd/mtd$master/type)"

# The numbers of the partitions of the master, in the order they were added.
parts=()
drop_partitions() {
  local n
  for n in "${parts[@]}"; do mtdpart del "$mdev" "$n" || fail "mtdpart del $n"; done
  parts=()
}
# Adds the partitions the directory on the device lists, as the kernel would at boot.
add_partitions() {
  local name base size len n
  dd if="$mdev" of=/tmp/directory bs="$erase_size" skip=$(( (flash_size - dir_span) / erase_size )) \
    count=$((dir_span / erase_size)) status=none
  while IFS=$'\t' read -r name base size len; do
    mtdpart add "$mdev" "$name" $((base - flash_start)) $((size)) || { fail "mtdpart add $name"; continue; }
    n=$(grep -l -x -F "$name" /sys/class/mtd/mtd*/name | sed 's|.*/mtd\([0-9]*\)/name|\1|' | sort -n | tail -1)
    parts+=("$n")
  done < <("$fis_list" /tmp/directory | sed -n 's/^\[\(.*\)\]  \(0x[0-9A-F]*\)  \(0x[0-9A-F]*\)  \(0x[0-9A-F]*\)$/\1\t\2\t\3\t\4/p')
}
# The partitions as the kernel shows them.
kernel_view() {
  local k n d
  for k in "${!parts[@]}"; do
    n=${parts[$k]}
    d=/sys/class/mtd/mtd$n
    printf '%s\t%s\t%s\t%s\t%s\n' "$(cat $d/name)" "$(cat $d/offset)" "$(cat $d/size)" "$(cat $d/flags)" "$(cat $d/type)"
  done
}

for d in "$share"/*/; do
  d=${d%/}
  name=${d##*/}
  [ -f "$d/args" ] || continue
  root=$d/vm
  echo "scenario $name: start at $(cut -d' ' -f1 /proc/uptime) s"
  flash_erase -q "$mdev" 0 0 || fail "$name: erasing the flash"
  dd if="$d/flash.in" of="$mdev" bs=65536 status=none || fail "$name: writing the flash"
  echo "scenario $name: flash written at $(cut -d' ' -f1 /proc/uptime) s"
  add_partitions
  mount -t tmpfs dev "$root/dev"
  for k in "${!parts[@]}"; do mknod "$root/dev/mtd$k" c 90 $((2 * parts[k])); done
  logger -t vmtest "BEGIN $name"
  # shellcheck disable=SC2046 # options are words
  "$sim" run "$root" -- "$root/volume1/upd@te/updater" $(cat "$d/args") >"$d/vm.out" 2>&1
  echo $? >"$d/vm.status"
  logger -t vmtest "END $name"
  umount "$root/dev"
  # The reboot: the kernel forgets the partitions and reads the directory again.
  TIMEFORMAT="%R s %C"
  time drop_partitions
  time add_partitions
  time kernel_view >"$d/vm.parts"
  time for k in "${!parts[@]}"; do dd if="/dev/mtd${parts[$k]}" of="$d/vm.part.$k" bs=65536 status=none; done
  time "$fis_list" "/dev/mtd${parts[-1]}" >"$d/vm.dir" 2>&1 || fail "$name: directory unreadable"
  time dd if="$mdev" of="$d/vm.flash" bs=65536 status=none
  time drop_partitions
  sed -n "/vmtest: BEGIN $name\$/,/vmtest: END $name\$/p" "$messages" >"$d/vm.syslog"
  cp "$root/var/log/tavoupdate.log" "$d/vm.log" 2>/dev/null || : >"$d/vm.log"
  echo "scenario $name: updater exit status $(cat "$d/vm.status"), at $(cut -d' ' -f1 /proc/uptime) s"
done
