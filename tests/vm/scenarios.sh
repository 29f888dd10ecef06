#!/usr/bin/env bash
# scenarios.sh prepare HOST_BUILD SHARE: lays out the update scenarios of the VM stage in
# SHARE, each in SHARE/NAME:
#   vm/      an appliance root (tavosim create, an update package with the host-built
#            updater in it) that guest.sh runs on the VM's kernel ("kernel=real": only the
#            appliance's own calls are played)
#   sim/     the same appliance, run here on the simulator
#   args     the updater's options
#   sim.*    what the simulator's run left: exit status, whole flash, directory listing,
#            system log, update log
# and SHARE/nor.img, the flash all scenarios start from. The updater is driven through its
# command line and the appliance through tavosim, as the end-to-end tests do.
set -euo pipefail
[ "${1:-}" = prepare ] || { echo "usage: $0 prepare HOST_BUILD SHARE" >&2; exit 2; }
build=$2
share=$3
sim=$build/sim/tavosim

# [readonly=K] scenario NAME "UPDATER ARGS" "CREATE OPTIONS" PACKAGE ARGS...
# With readonly=K the appliance's node /dev/mtdK is its partition's read-only node.
scenario() {
  local name=$1 args=$2 create=$3 d=$share/$1
  shift 3
  mkdir -p "$d"
  echo "$args" >"$d/args"
  for side in vm sim; do
    # shellcheck disable=SC2086 # options are words
    "$sim" create "$d/$side" --standard --build 900 $create >/dev/null
    "$sim" package "$d/$side/volume1/upd@te" "$@" >/dev/null
    cp "$build/updater/updater" "$d/$side/volume1/upd@te/updater"
  done
  "$sim" set "$d/vm" kernel=real
  if [ -n "${readonly:-}" ]; then
    echo "$readonly" >"$d/readonly"
    "$sim" set "$d/sim" "readonly:/dev/mtd$readonly=1"
  fi
  cp "$d/vm/.sim/nor/flash.bin" "$d/flash.in"
  local status=0
  # shellcheck disable=SC2086
  "$sim" run "$d/sim" -- "$d/sim/volume1/upd@te/updater" $args >"$d/sim.out" 2>&1 || status=$?
  echo $status >"$d/sim.status"
  cp "$d/sim/.sim/nor/flash.bin" "$d/sim.flash"
  "$sim" flash-ls "$d/sim" >"$d/sim.dir"
  "$sim" syslog "$d/sim" >"$d/sim.syslog"
  cp "$d/sim/var/log/tavoupdate.log" "$d/sim.log" 2>/dev/null || : >"$d/sim.log"
}

images=(zImage=620000 rd.bin=480000 hda1.tgz=4096)
scenario normal "" "" --buildnumber=1000 "${images[@]}"
scenario group "-g" "" --buildnumber=1000 "${images[@]}"
# A package whose flash directory image is none (no end mark): refused before the flash is
# touched.
scenario refused-layout "" "" --buildnumber=1000 zImage=620000 "FIS Directory=2048"
# The kernel refuses to open a read-only node for writing: the write phase fails on rd.gz
# after zImage was written, and the roll-back restores zImage and stops at rd.gz.
readonly=2 scenario readonly-node "" "" --buildnumber=1000 zImage=620000 rd.bin=400000 hda1.tgz=4096
# A package that is not newer than the installed build.
scenario refused-package "" "" --buildnumber=900 "${images[@]}"
cp "$share/normal/flash.in" "$share/nor.img"

# The answers of the simulated kernel to MTD requests (mtd_answers), to compare with the
# real kernel's: AllLib.tgz (mtd3) to write on, the read-only node of RedBoot Config (mtd6).
"$sim" create "$share/answers" >/dev/null
"$sim" set "$share/answers" readonly:/dev/mtd6=1
"$sim" run "$share/answers" -- "$build/tests/vm/mtd_answers" "$share/answers/dev/mtd3" "$share/answers/dev/mtd6" \
  >"$share/answers.sim" 2>&1

# RAID and network: a root for the VM's kernel, and the simulator's view of a bond like
# the one guest.sh makes.
mkdir -p "$share/platform"
"$sim" create "$share/platform/vm" >/dev/null
"$sim" set "$share/platform/vm" kernel=real
"$sim" create "$share/platform/sim" --bond active-backup >/dev/null
"$sim" run "$share/platform/sim" -- "$build/tests/vm/platform_show" net >"$share/platform/sim.net" 2>&1
