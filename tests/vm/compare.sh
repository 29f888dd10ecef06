#!/usr/bin/env bash
# compare.sh HOST_BUILD SHARE: checks what guest.sh left against the simulator's run of the
# same scenario (scenarios.sh) and against the directory now on the flash. Prints one
# "ok:" or "FAIL:" line per check and a closing "vm: N passed, N failed".
set -uo pipefail
build=$1
share=$2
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
      -e 's/, eraseblock = 0x[0-9A-F]*$//' -e 's/\\n$//' "$1" | grep '^<[0-7]> '
}
# The update log without its time stamps.
normal_log() { sed 's/^[0-9/]* [0-9:]*\t//' "$1"; }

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
  check "$s: the update log as on the simulator" same <(normal_log "$d/sim.log") <(normal_log "$d/vm.log")
done
echo "vm: $passed passed, $failed failed"
[ $failed = 0 ]
