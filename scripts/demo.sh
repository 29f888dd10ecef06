#!/usr/bin/env bash
# Builds everything and runs a sample update on a simulated appliance, showing what a
# person watching the appliance would see: progress records, the update log and the
# system-log lines of the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build" >/dev/null

sim="$here/build/sim/tavosim"
root="$here/demo-root"
rm -rf "$root"
"$sim" create "$root" --standard --build 1000 >/dev/null

show() {
  echo "-- progress record: $(cat "$root/tmp/update.progress" 2>/dev/null || echo none)"
  echo "-- update log:"; sed 's/^/   /' "$root/var/log/tavoupdate.log" 2>/dev/null || true
  echo "-- system log:"; "$sim" syslog "$root" | sed 's/^/   /'
}

echo "== group update (-g) of a simulated standard board"
status=0
"$sim" run "$root" -- "$here/build/updater/updater" -g -v /volume1 || status=$?
echo "-- exit status: $status"
show
