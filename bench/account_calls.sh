#!/usr/bin/env bash
# What one account lookup costs a process, at 2,100 users, 256 groups and 256 shares:
# - system calls per lookup: strace -c -f over two runs of account_lookups that differ
#   only in the count (101 and 1 lookups), the difference over 100; beside the C
#   library's getpwnam and getgrnam over the same files (when run as root);
# - a process that lists every local user with its record (what a user page does):
#   its system calls, its instructions (valgrind), its peak heap (massif).
# account_calls.sh BUILD_DIR
set -euo pipefail
prog=$1/bench/account_lookups
work=$(mktemp -d /tmp/tavo-calls-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TAVO_SYSROOT=$work/root
mkdir "$TAVO_SYSROOT"
"$prog" populate

calls() {  # ARGS...: the system calls of one run
  strace -f -c -o "$work/strace" "$prog" "$@" >/dev/null
  awk '$NF == "total" { print $4 }' "$work/strace"
}

kinds=(user group share)
[ "$(id -u)" = 0 ] && kinds+=(getpwnam getgrnam)
for kind in "${kinds[@]}"; do
  one=$(calls "$kind" 1)
  many=$(calls "$kind" 101)
  awk -v k="$kind" -v one="$one" -v many="$many" \
    'BEGIN { printf "%-9s first lookup of a process %4d calls; each further lookup %6.1f calls\n", k, one, (many - one) / 100 }'
done

printf 'list      %d calls\n' "$(calls list)"
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind" "$prog" list 2>/dev/null
awk '/^summary:/ { printf "list      %d instructions (valgrind Ir)\n", $2 }' "$work/callgrind"
valgrind -q --tool=massif --massif-out-file="$work/massif" "$prog" list
awk -F= '
  /^mem_heap_B=/ { heap = $2 }
  /^mem_heap_extra_B=/ { if (heap + $2 > total) { total = heap + $2; useful = heap } }
  END { printf "list      peak heap %d bytes (%d with allocator overhead) = %.3f MiB\n", useful, total, total / 1048576 }' \
  "$work/massif"
