#!/usr/bin/env bash
# Builds everything and runs sample updates on a simulated appliance, showing what a
# person watching the appliance would see: the flash directory before and after, the
# progress records, the update log and the system-log lines of each run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build" >/dev/null

sim="$here/build/sim/tavosim"
updater="$here/build/updater/updater"
watch="$here/build/tools/progress_watch"
demo="$here/demo-root"
rm -rf "$demo"
mkdir -p "$demo"

# A package of the given build with new images (by default a kernel and a ram disk) and
# a library archive, and the program itself inside it, as the appliance's update
# procedure unpacks it.
make_package() {  # ROOT BUILD [IMAGE=BYTES...]
  local pkg="$1/volume1/upd@te" build=$2
  shift 2
  [ $# -gt 0 ] || set -- zImage=620000 rd.bin=480000
  "$sim" package "$pkg" --buildnumber="$build" "$@" hda1.tgz=4096 >/dev/null
  cp "$updater" "$pkg/updater"
}

show_run() {  # ROOT STATUS
  local root=$1 status=$2 keys=(upgrade_success error_dirop error_dirop error_dirop
    error_bootmediaop error_bootmediaop error_read_ver error_read_patch_ver error_read_mod
    error_read_patch_mod error_version error_model error_company error_patch)
  local key=error_update_unknown
  [ "$status" -lt ${#keys[@]} ] && key=${keys[$status]}
  [ "$status" -eq 23 ] && key=error_memory
  [ "$status" -eq 24 ] && key=error_reboot
  echo "-- exit status: $status ($key)"
  echo "-- last progress record: [$(cat "$root/tmp/update.progress" 2>/dev/null)]"
  [ -f "$root/tmp/update.message" ] && { echo "-- message file:"; sed 's/^/   /' "$root/tmp/update.message"; }
  echo "-- update log:"; sed 's/^/   /' "$root/var/log/tavoupdate.log" 2>/dev/null || true
  echo "-- system log:"; "$sim" syslog "$root" | sed 's/^/   /'
  show_console "$root"
}

# What the run wrote to its terminal: the updater's own lines and those of the commands it
# runs (dd's transfer statistics, the shell's complaints about programs the simulated
# appliance lacks). Kept apart so they do not interleave with the progress bar.
show_console() {  # ROOT
  echo "-- console output of the updater and the commands it ran:"
  if [ -s "$1.console" ]; then sed 's/^/   /' "$1.console"; else echo "   (none)"; fi
}

run_update() {  # TITLE ROOT ARGS...
  local title=$1 root=$2; shift 2
  echo
  echo "=================================================================="
  echo "== $title"
  echo "-- flash directory before:"; "$sim" flash-ls "$root" | sed 's/^/   /'
  local status=0
  if [ -x "$watch" ]; then
    "$sim" run "$root" -- "$root/volume1/upd@te/updater" "$@" >"$root.console" 2>&1 &
    local pid=$!
    echo "-- progress:"
    TAVO_SYSROOT="$root" "$watch" -i 20 -t 300 || true
    wait "$pid" || status=$?
  else
    "$sim" run "$root" -- "$root/volume1/upd@te/updater" "$@" >"$root.console" 2>&1 || status=$?
  fi
  echo "-- flash directory after:"; "$sim" flash-ls "$root" | sed 's/^/   /'
  show_run "$root" "$status"
}

root="$demo/group"
"$sim" create "$root" --standard --build 900 >/dev/null
make_package "$root" 1000
run_update "Group update (-g) of a standard board, build 900 -> 1000" "$root" -g

root="$demo/normal"
"$sim" create "$root" --standard --build 900 >/dev/null
make_package "$root" 1000
run_update "Normal update of a standard board, build 900 -> 1000" "$root"

root="$demo/refused"
"$sim" create "$root" --standard --build 1100 >/dev/null
make_package "$root" 1000
run_update "Refused package: build 1000 offered to an appliance on build 1100" "$root"

root="$demo/damaged"
"$sim" create "$root" --standard --build 900 >/dev/null
make_package "$root" 1000
# One byte of the kernel image changed after the package was signed, as a bad sector
# would leave it. The check of the signed manifest refuses the package before the first
# flash request; package_sign -c shows what the updater will find.
pkg="$root/volume1/upd@te"
byte=$(od -An -tu1 -j4096 -N1 "$pkg/zImage")
printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$pkg/zImage" bs=1 seek=4096 conv=notrunc status=none
echo
echo "-- package_sign -c on the damaged package:"
"$sim" run "$root" -- "$here/build/tools/package_sign" -c "$pkg" | sed 's/^/   /' || true
"$sim" flash-faults "$root" >/dev/null  # counts the flash requests of the run
run_update "Damaged package: one byte of the kernel image differs from its signed manifest" "$root"
echo "-- flash requests of the run: $("$sim" flash-counts "$root" | sed -n 's/^total //p')"

root="$demo/layout"
"$sim" create "$root" --standard --build 900 >/dev/null
make_package "$root" 1000
# A boot loader one block larger than its partition, with a smaller library archive to
# give the block: the partitions would shift in table order and the boot loader would
# grow into the vendor partition. The plan is refused before anything is touched.
"$sim" package "$root/volume1/upd@te" --buildnumber=1000 RedBoot.msys=262400 AllLib.tgz=262144 >/dev/null
run_update "Refused layout: a larger boot loader would overwrite the vendor partition" "$root"

root="$demo/rollback"
"$sim" create "$root" --standard --build 900 >/dev/null
make_package "$root" 1000
# Every attempt to write the kernel partition fails: the flash is rolled back.
"$sim" flash-faults "$root" "fail write mtd1 1" "fail write mtd1 2" "fail write mtd1 3" >/dev/null
run_update "Failed write: three attempts on the kernel partition fail, the flash is rolled back" "$root"

root="$demo/interrupted"
"$sim" create "$root" --standard --build 900 >/dev/null
# The kernel grows by one block, which the library archive gives: the ram disk moves.
make_package "$root" 1000 zImage=700000 AllLib.tgz=262144
# The run is killed in its write phase, after its backup was sealed, 40 flash requests
# before its end (counted on a copy); the update procedure then runs the same package again.
cp -a "$root" "$demo/interrupted.count"
"$sim" run "$demo/interrupted.count" -- "$demo/interrupted.count/volume1/upd@te/updater" >/dev/null 2>&1
kill_at=$(( $("$sim" flash-counts "$demo/interrupted.count" | awk '$1 == "total" {print $2}') - 40 ))
rm -rf "$demo/interrupted.count"
"$sim" flash-faults "$root" "die $kill_at" >/dev/null
echo
echo "=================================================================="
echo "== Interrupted update: the run is killed at its flash request $kill_at"
echo "-- flash directory before:"; "$sim" flash-ls "$root" | sed 's/^/   /'
# A killed run writes no closing progress record, so no watcher waits for one.
status=0
"$sim" run "$root" -- "$root/volume1/upd@te/updater" >"$root.console" 2>&1 || status=$?
echo "-- flash directory after:"; "$sim" flash-ls "$root" | sed 's/^/   /'
show_run "$root" "$status"
echo "-- the sealed backup it leaves (copies, layout copy, manifest):"
ls -l "$root/volume1/upd@te/b@ckup" | sed 's/^/   /'
sed 's/^/   /' "$root/volume1/upd@te/b@ckup/manifest"
"$sim" flash-faults "$root" >/dev/null
"$sim" syslog "$root" --clear >/dev/null
run_update "Interrupted update, run again: the flash is restored from the backup, then updated" "$root"

# Disk-on-chip boards: 967 units of 16 KiB in eight partitions. The kernel partition has
# 192 units; a kernel one byte longer needs a unit from another partition.
root="$demo/doc"
"$sim" create "$root" --doc --build 900 >/dev/null
make_package "$root" 1000 zImage=3145729 rd.bin=3000000
run_update "Disk-on-chip board: the new kernel needs one more unit, the device is re-partitioned" "$root"

root="$demo/doc-rollback"
"$sim" create "$root" --doc --build 900 >/dev/null
make_package "$root" 1000 zImage=3145729 rd.bin=3000000
# A write to the ram disk partition fails: the device gets its old table and contents back.
"$sim" flash-faults "$root" "fail write mtd2 5" >/dev/null
run_update "Disk-on-chip board: a write fails after the re-partition, the old table and data are restored" "$root"

# An appliance still on build 650: the update also brings its settings into the forms
# of the new build (code pages, FTP port range, USB backup turned into a backup set, FTP
# blocked addresses moved to the auto-block list, mail-service accounts, home folders
# under /var/services/homes, the per-user privilege file, ...). The database programs of the
# old builds are not part of the simulated appliance, so their steps say "not found" (in
# the run's console output).
root="$demo/old-build"
"$sim" create "$root" --standard --build 650 >/dev/null
settings=(etc/tavoinfo.conf etc/crontab etc/hosts.deny etc/tavonetbkp.conf usr/tavo/etc/smb.conf
  etc/passwd etc/group etc/tavouser.conf)
mkdir -p "$demo/old-build.before"
for f in "${settings[@]}"; do
  mkdir -p "$demo/old-build.before/$(dirname "$f")"
  # Build 650 has no privilege file yet: the migration makes it.
  [ ! -e "$root/$f" ] || cp "$root/$f" "$demo/old-build.before/$f"
done
make_package "$root" 1000
run_update "Upgrade from build 650: the flash, then the settings in the forms of build 1000" "$root"
echo "-- settings changed by the migration:"
for f in "${settings[@]}"; do
  before=$demo/old-build.before/$f
  [ -e "$before" ] || before=/dev/null
  diff -u --label "/$f before" --label "/$f after" "$before" "$root/$f" | sed 's/^/   /' || true
done
echo "-- the local backup set made from the USB backup settings (/etc/tavolocalbkp.conf):"
sed 's/^/   /' "$root/etc/tavolocalbkp.conf"
echo "-- the auto-block list:"; "$sim" autoblock "$root" | sed 's/^/   /'
echo "-- the system event log:"; "$sim" eventlog "$root" | sed 's/^/   /'

echo
echo "=================================================================="
echo "== The accounts of the updated standard board, as the library reads them"
echo "-- local users (user_show -l):"
"$sim" run "$demo/normal" -- "$here/build/tools/user_show" -l | sed 's/^/   /'
echo "-- shares (share_list):"
"$sim" run "$demo/normal" -- "$here/build/tools/share_list" | sed 's/^/   /'
