#!/usr/bin/env bash
# run.sh HOST_BUILD WORK: the host-built updater, tools and library against a real Linux
# kernel. Fetches Debian's amd64 kernel (the packages are downloaded and unpacked, not
# installed), builds the physmap helper module against its headers, boots the kernel once in
# qemu (software emulation) with a busybox initramfs and the machine's root shared over 9p,
# and runs tests/vm/guest.sh there: update scenarios on qemu's CFI NOR flash partitioned as
# the board's flash directory says, md RAID1 and bonding read by the library. Each update
# scenario also runs on the simulator here; compare.sh checks that both agree. WORK keeps
# the downloads, the kernel and the module between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mkdir -p "$2" && cd "$2" && pwd)
stage_start=$SECONDS
log() { echo "vm: $*"; }

# --- the kernel, its modules and the helper module -------------------------------------
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kernel_package" ] || { apt-get update -q >/dev/null; kernel_package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'); }
kv=${kernel_package#linux-image-}
kdir=$work/kernel-$kv
fetch_kernel() {
  local debs=$work/debs headers=linux-headers-$kv common kbuild
  mkdir -p "$debs"
  common=$(apt-cache depends "$headers" | awk '/Depends: linux-headers-.*-common/ {print $2; exit}')
  kbuild=$(apt-cache depends "$headers" | awk '/Depends: linux-kbuild-/ {print $2; exit}')
  local before
  before=$(du -sb "$debs" | cut -f1)
  (cd "$debs" && { apt-get download -q "$kernel_package" "$headers" "$common" "$kbuild" 2>/dev/null ||
    { apt-get update -q >/dev/null && apt-get download -q "$kernel_package" "$headers" "$common" "$kbuild"; }; })
  log "downloaded $(( ($(du -sb "$debs" | cut -f1) - before) / 1048576 )) MiB: $kernel_package $headers $common $kbuild"
  rm -rf "$kdir.new"
  mkdir -p "$kdir.new/root"
  local m=./lib/modules/$kv
  dpkg-deb --fsys-tarfile "$debs/${kernel_package}_"*.deb | tar -x -C "$kdir.new/root" --wildcards \
    "./boot/vmlinuz-$kv" "./boot/config-$kv" "$m/modules.*" "$m/kernel/drivers/mtd/*" "$m/kernel/drivers/md/*" \
    "$m/kernel/drivers/net/dummy.ko" "$m/kernel/drivers/net/bonding/*" "$m/kernel/drivers/block/loop.ko" \
    "$m/kernel/drivers/virtio/*" "$m/kernel/fs/9p/*" "$m/kernel/net/9p/*" "$m/kernel/fs/netfs/*" \
    "$m/kernel/fs/fscache/*" "$m/kernel/lib/*" "$m/kernel/net/tls/*"
  for d in "$debs/${headers}_"*.deb "$debs/${common}_"*.deb "$debs/${kbuild}_"*.deb; do
    dpkg-deb -x "$d" "$kdir.new/root"
  done
  depmod -b "$kdir.new/root" "$kv"
  # The headers' Makefile names the common tree by its installed path.
  sed -i "s|^include /usr/src/|include $kdir/root/usr/src/|" "$kdir.new/root/usr/src/$headers/Makefile"
  # Booted through qemu's PVH entry as the uncompressed ELF: the guest then spends no time
  # unpacking itself, which under software emulation is seconds.
  local z=$kdir.new/root/boot/vmlinuz-$kv off
  off=$(LC_ALL=C grep -obUaP '\xfd\x37\x7a\x58\x5a\x00' "$z" | head -1 | cut -d: -f1)
  tail -c +$((off + 1)) "$z" | xz -dcq >"$kdir.new/vmlinux" 2>/dev/null || true
  mv "$kdir.new" "$kdir"
}
build_module() {
  rm -rf "$kdir/mod" && mkdir -p "$kdir/mod"
  cp "$here/flashdev.c" "$kdir/mod/"
  echo 'obj-m := flashdev.o' >"$kdir/mod/Kbuild"
  make -s -C "$kdir/root/usr/src/linux-headers-$kv" M="$kdir/mod" modules >"$kdir/mod/build.log" 2>&1 ||
    { cat "$kdir/mod/build.log" >&2; exit 1; }
}
t=$SECONDS
[ -d "$kdir" ] || fetch_kernel
if ! cmp -s "$here/flashdev.c" "$kdir/mod/flashdev.c" || [ ! -f "$kdir/mod/flashdev.ko" ]; then build_module; fi
setup_time=$((SECONDS - t))
kernel_image=$kdir/vmlinux
head -c 4 "$kernel_image" 2>/dev/null | grep -q ELF || kernel_image=$kdir/root/boot/vmlinuz-$kv

# --- the scenarios: appliance roots made here, run here on the simulator ---------------
share=$work/share
rm -rf "$share"
mkdir -p "$share"
"$here/scenarios.sh" prepare "$build" "$share"

# --- the initramfs: busybox, the modules, /init ---------------------------------------
ir=$work/initramfs
rm -rf "$ir"
mkdir -p "$ir"/{bin,sbin,proc,sys,dev,tmp,run,host,etc}
cp /bin/busybox "$ir/bin/busybox"
for a in $(/bin/busybox --list); do [ -e "$ir/bin/$a" ] || ln -s busybox "$ir/bin/$a"; done
ln -sf ../bin/busybox "$ir/sbin/modprobe"   # the kernel's request_module() helper
declare -A seen=()
add_module() {
  local name=$1 file dep
  [ -n "${seen[$name]:-}" ] && return
  seen[$name]=1
  file=$(modinfo -b "$kdir/root" -k "$kv" -n "$name" 2>/dev/null) || { log "no module $name" >&2; exit 1; }
  case $file in /*) ;; *) return ;; esac   # built in
  mkdir -p "$(dirname "$ir${file#"$kdir/root"}")"
  cp "$file" "$ir${file#"$kdir/root"}"
  for dep in $(modinfo -b "$kdir/root" -k "$kv" -F depends "$name" | tr , ' '); do add_module "$dep"; done
}
for m in physmap cfi_probe cfi_cmdset_0001 md_mod raid1 loop dummy bonding 9p 9pnet_virtio virtio_pci; do
  add_module "$m"
done
cp "$kdir/root/lib/modules/$kv"/modules.{order,builtin,builtin.modinfo} "$ir/lib/modules/$kv/"
depmod -b "$ir" "$kv"
mkdir -p "$ir/lib/modules/$kv/extra" && cp "$kdir/mod/flashdev.ko" "$ir/lib/modules/$kv/extra/"
cp "$here/init.sh" "$ir/init"
chmod +x "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

# --- the flash: qemu's pflash unit 1 (unit 0 is the firmware) -------------------------
nor=$work/nor.img
cp "$share/nor.img" "$nor"
bios=/usr/share/seabios/bios-256k.bin
flash_size=$(stat -c %s "$nor")
# qemu maps the pflash units downwards from 4 GiB: the firmware at the top, the NOR below it.
flash_base=$(( (1 << 32) - $(stat -c %s "$bios") - flash_size ))

log "kernel $kv, setup ${setup_time} s; booting"
boot_start=$SECONDS
console=$work/console.log
set +e
timeout 600 qemu-system-x86_64 -accel tcg -m 768 -smp 1 -nographic -no-reboot -nic none \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$bios" \
  -drive if=pflash,format=raw,unit=1,file="$nor" \
  -kernel "$kernel_image" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 vm.flash=$flash_base,$flash_size vm.share=$share vm.tests=$here vm.build=$build" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$here",mount_tag=tests,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$build",mount_tag=build,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$share",mount_tag=share,security_model=none,multidevs=remap \
  </dev/null >"$console" 2>&1
qemu_status=$?
set -e
log "qemu ended with status $qemu_status after $((SECONDS - boot_start)) s"
if ! grep -q '^VM-DONE' "$console"; then
  tail -n 40 "$console" >&2
  log "the guest did not finish (console: $console)" >&2
  exit 1
fi

status=0
if grep -a '^VM-FAIL' "$console"; then status=1; fi
"$here/compare.sh" "$share" || status=1
log "stage $((SECONDS - stage_start)) s (setup ${setup_time} s, guest $((SECONDS - boot_start)) s)"
exit $status
