#!/usr/bin/env bash
# compare.sh SHARE: checks what guest.sh left against the simulator's run of the
# same scenario (scenarios.sh) and against the directory now on the flash. Prints one
# "ok:" or "FAIL:" line per check and a closing "vm: N passed, N failed".
set -uo pipefail
share=$1
passed=0
failed=0
check() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok: $what"
  else
    failed=$((failed + 1)); echo "FAIL: $what"
  fi
}
same() { cmp -s "$1" "$2" || { diff "$1" "$2" | head -n 20; return 1; }; }

# System-log lines as "<priority> text" with the appliance root named ROOT, from the
# simulator's capture or from the VM's system logger ("... user.err updater: text").
# The VM's NOR has 4 KiB erase blocks and the simulator's 64 KiB: the plan's block counts
# are left out.
normal_syslog() {  # FILE ROOT
  sed -e 's/^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} [^ ]* user\.\([a-z]*\) [^ :]*: /\1 /' \
      -e 's/^emerg /<0> /; s/^alert /<1> /; s/^crit /<2> /; s/^err /<3> /' \
      -e 's/^warn /<4> /; s/^notice /<5> /; s/^info /<6> /; s/^debug /<7> /' \
      -e "s|$2|ROOT|g" -e 's/ nblock\[[0-9]*\] balance\[-*[0-9]*\]//' \
      -e 's/, eraseblock = 0x[0-9A-F]*$//' -e 's/\\n$//' "$1" | grep '^<[0-7]> ' | grep -v '^<5> \(BEGIN\|END\) '
}
# The update log without its time stamps, the appliance root named ROOT.
normal_log() { sed -e 's/^[0-9/]* [0-9:]*\t//' -e "s|$2|ROOT|g" "$1"; }

status=0
for d in "$share"/*/; do
  d=${d%/}
  s=${d##*/}
  [ -f "$d/args" ] || continue
  echo "== $s: updater exit status $(cat "$d/vm.status" 2>/dev/null) on the kernel, $(cat "$d/sim.status") on the simulator"
  check "$s: exit status as on the simulator" same "$d/sim.status" "$d/vm.status"
  check "$s: the whole flash as on the simulator" cmp "$d/sim.flash" "$d/vm.flash"
  check "$s: the directory as on the simulator" same "$d/sim.dir" "$d/vm.dir"
  # Each partition as the kernel made it from the directory: extent and contents.
  flash_start=$(( (1 << 32) - $(stat -c %s "$d/vm.flash") ))
  sed -n 's/^\[\(.*\)\]  \(0x[0-9A-F]*\)  \(0x[0-9A-F]*\)  .*$/\1\t\2\t\3/p' "$d/sim.dir" |
    while IFS=$'\t' read -r name base size; do
      printf '%s\t%d\t%d\n' "$name" $((base - flash_start)) $((size))
    done >"$d/want.parts"
  cut -f1-3 "$d/vm.parts" >"$d/got.parts"
  check "$s: the kernel's partitions are the directory's" same "$d/want.parts" "$d/got.parts"
  k=0
  contents_ok=0
  while IFS=$'\t' read -r name offset size; do
    cmp -s "$d/vm.part.$k" <(tail -c +$((offset + 1)) "$d/sim.flash" | head -c "$size") ||
      { echo "partition $k ($name) differs"; contents_ok=1; }
    k=$((k + 1))
  done <"$d/want.parts"
  check "$s: every partition read through its node holds what the simulator's does" test $contents_ok = 0
  normal_syslog "$d/sim.syslog" "$d/sim" >"$d/sim.syslog.norm"
  normal_syslog "$d/vm.syslog" "$d/vm" >"$d/vm.syslog.norm"
  check "$s: the system log as on the simulator" same "$d/sim.syslog.norm" "$d/vm.syslog.norm"
  check "$s: the update log as on the simulator" same <(normal_log "$d/sim.log" "$d/sim") <(normal_log "$d/vm.log" "$d/vm")
done

check "MTD requests answered as on the simulator" same "$share/answers.sim" "$share/answers.vm"

# RAID: the library's record against /proc/mdstat and the member files of sysfs, as the
# kernel showed them right after the library read them.
p=$share/platform
# Member states as the library names them: the first of faulty, error, in_sync, spare found.
member_state() {  # STATE SLOT
  case $1 in
    *faulty*) echo 1 ;; *error*) echo 2 ;; *in_sync*) echo 0 ;;
    *spare*) [ "$2" = none ] && echo 3 || echo 4 ;; *) echo 0 ;;
  esac
}
raid_expect() {  # STATE: the lines the library's record must have
  local f=$p/$1
  echo "level 2"
  if grep -q '\[UU\]' "$f.mdstat"; then echo "status 1"; else echo "status 2"; fi
  echo "slots 2"
  tac "$f.members" | while read -r name state slot _; do echo "member /dev/$name $(member_state "$state" "$slot")"; done
}
for state in clean degraded resyncing rebuilt; do
  grep -E '^(status|level|slots|member) ' "$p/$state.lib" >"$p/$state.got" 2>/dev/null
  raid_expect "$state" >"$p/$state.want"
  check "raid $state: level, slots, status and members as the kernel shows them" same "$p/$state.want" "$p/$state.got"
done
check "raid: degraded after a member failed" grep -qx "status 2" "$p/degraded.lib"
check "raid: the re-added member rebuilds into its slot" grep -qx "member /dev/loop1 4" "$p/resyncing.lib"
# The sync counters are the sectors done and the total; the kernel moves on after the read.
read -r _ w0 done total <<<"$(grep '^sync ' "$p/resyncing.lib")"
read -r _ _ _ kdone _ ktotal <<<"$(head -n 1 "$p/resyncing.members")"
check "raid resyncing: a counted sync as sysfs shows it" \
  test "$w0" = 1 -a "$total" = "$ktotal" -a "$done" -gt 0 -a "$done" -le "$kdone"
for state in clean degraded rebuilt; do
  check "raid $state: no sync" grep -qx "sync 0 0 0" "$p/$state.lib"
done

# Network: bond0 over two dummy interfaces, active-backup, MTU 9000.
mode=$(sed -n 's/^mode \(.*\)/\1/p' "$p/net.kernel")
case $mode in "802.3ad 4") mode=1 ;; "balance-alb 6") mode=2 ;; "active-backup 1") mode=3 ;; *) mode=0 ;; esac
check "bond0: mode and slaves as sysfs shows them" grep -qx \
  "bond0 mode $mode slaves $(sed -n 's/^slaves //p' "$p/net.kernel")" "$p/net.lib"
check "bond0: MTU as the kernel has it" grep -qx "bond0 mtu $(sed -n 's/^mtu //p' "$p/net.kernel")" "$p/net.lib"
check "interfaces up as the kernel lists them (but the loopback)" same \
  <(sed -n 's/^up //p' "$p/net.kernel" | grep -vx lo | sort) <(sed -n 's/^up \([^ ]*\) .*/\1/p' "$p/net.lib")
check "bond0 as on the simulator" same <(grep '^bond0 mode' "$p/sim.net") <(grep '^bond0 mode' "$p/net.lib")

echo "vm: $passed passed, $failed failed"
[ $failed = 0 ]
