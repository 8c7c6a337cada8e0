#!/bin/sh
# Every systemd unit the project installs (packaging/) or writes (vorkeyd -Service) passes
# `systemd-analyze verify`, and every service rates an exposure of at most 3.0 ("OK") under
# `systemd-analyze security`, with the reason for what remains written in the unit.
# usage: units_test.sh PACKAGING_DIR BIN_DIR...   (the folders of lorandd, kestrel-cli, vorkeyd)
# Exit 77 (skipped) only where systemd-analyze is missing.
set -u
packaging=$1
shift
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is missing: skipped"; exit 77; }
find_program() {
  for dir in "$@"; do [ -x "$dir/$name" ] && { echo "$(cd "$dir" && pwd)/$name"; return; }; done
}
work=$(mktemp -d /tmp/moxel-units-XXXXXX)
trap 'rm -rf "$work"' EXIT
units="$work/units"
mkdir -p "$units" "$work/etc"
cp "$packaging"/*.service "$packaging"/*.timer "$units"/
# The units name the installed programs; point them at this build's so verify finds them.
for name in lorandd kestrel-cli; do
  program=$(find_program "$@")
  [ -n "$program" ] || { echo "FAIL: $name not built in $*"; exit 1; }
  sed -i "s#/usr/local/bin/$name#$program#" "$units"/*.service
done
name=vorkeyd
vorkeyd=$(find_program "$@")
[ -n "$vorkeyd" ] || { echo "FAIL: vorkeyd not built in $*"; exit 1; }
MOXEL_SYSCONFDIR="$work/etc" MOXEL_RUNDIR=/run/moxel "$vorkeyd" -Service >"$work/vorkeyd.out" 2>&1
[ -f "$work/systemd/system/vorkeyd.service" ] || { echo "FAIL: vorkeyd -Service wrote no unit"; cat "$work/vorkeyd.out"; exit 1; }
cp "$work/systemd/system/vorkeyd.service" "$units"/

failed=0
for unit in "$units"/*.service "$units"/*.timer; do
  base=$(basename "$unit")
  out=$(cd "$units" && systemd-analyze verify --man=no "$base" 2>&1)
  if [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify $base:"
    echo "$out"
    failed=1
  else
    echo "ok: verify $base"
  fi
  case "$base" in *.service) ;; *) continue ;; esac
  report=$(cd "$units" && systemd-analyze security --offline=true "$base" 2>&1)
  level=$(echo "$report" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  if [ -z "$level" ]; then
    echo "FAIL: no exposure level for $base:"
    echo "$report" | tail -5
    failed=1
  elif awk -v l="$level" 'BEGIN { exit !(l > 3.0) }'; then
    echo "FAIL: $base is exposed $level (at most 3.0):"
    echo "$report" | grep '✗'
    failed=1
  else
    echo "ok: $base exposure $level"
  fi
  if echo "$report" | grep -q '✗' && ! grep -q '^# *Remaining exposure' "$unit"; then
    echo "FAIL: $base keeps exposure points without saying why (a '# Remaining exposure' comment)"
    failed=1
  fi
done
exit $failed
