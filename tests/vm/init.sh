#!/bin/sh
# /init of the test VM (busybox): loads the kernel's modules, starts the system logger,
# mounts the machine's root (read-only) and the scenario share over 9p, and runs
# guest.sh inside the machine's root, with the guest kernel's /proc, /sys and /dev.
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ln -s /proc/self/fd /dev/fd
mount -t tmpfs tmp /tmp
arg() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" /proc/cmdline; }
flash=$(arg vm.flash)
share=$(arg vm.share)
tests=$(arg vm.tests)
build=$(arg vm.build)
for m in virtio_pci 9pnet_virtio 9p physmap cfi_probe cfi_cmdset_0001 md_mod raid1 loop "dummy numdummies=0" \
  "bonding max_bonds=0"; do
  modprobe $m || echo "VM-FAIL: modprobe $m"
done
insmod /lib/modules/*/extra/flashdev.ko base=${flash%,*} size=${flash#*,} || echo "VM-FAIL: flashdev"
echo 200000 >/proc/sys/dev/raid/speed_limit_min
h=/host
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot $h || echo "VM-FAIL: 9p root"
mount -t proc proc $h/proc
mount -t sysfs sys $h/sys
mount -t devtmpfs dev $h/dev
mount -t tmpfs tmp $h/tmp
mount -t tmpfs run $h/run
# The tests, the build and the share come over 9p of their own, each mounted at its own
# path: a project under the machine's /tmp would otherwise be hidden by the tmpfs above.
for m in "tests $tests ro" "build $build ro" "share $share rw"; do
  set -- $m
  mkdir -p "$h$2" && mount -t 9p -o trans=virtio,version=9p2000.L,$3,msize=262144 "$1" "$h$2" ||
    echo "VM-FAIL: 9p $1"
done
# The system logger runs in the machine's root too: programs there reach it through
# /dev/log, and guest.sh reads its file.
chroot $h /bin/busybox syslogd -n -O /tmp/messages &
echo "VM-INIT uptime $(cut -d' ' -f1 /proc/uptime)"
chroot $h /bin/bash "$tests/guest.sh" "$build" "$share" /tmp/messages 2>&1
echo "VM-DONE uptime $(cut -d' ' -f1 /proc/uptime)"
umount $h$share
poweroff -f
