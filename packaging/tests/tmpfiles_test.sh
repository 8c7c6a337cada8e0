#!/bin/sh
# The package's tmpfiles.d file applied to an empty root, as on a fresh system without
# node_exporter: the metrics folder is moxel-backup's and readable by all, each metrics file of the
# units is there, and node_exporter's textfile folder holds a link to each. Applied a second time
# (node_exporter's folder now there, as its package makes it) it changes nothing and fails nothing.
# usage: tmpfiles_test.sh PACKAGING_DIR. Exit 77 (skipped) only where systemd-tmpfiles is missing.
set -u
packaging=$(cd "$1" && pwd)
command -v systemd-tmpfiles >/dev/null 2>&1 || { echo "systemd-tmpfiles is missing: skipped"; exit 77; }
root=$(mktemp -d /tmp/moxel-tmpfiles-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/etc"
printf 'root:x:0:0::/root:/bin/sh\nlorand:x:991:991::/:/usr/sbin/nologin\nmoxel-backup:x:990:990::/var/lib/moxel:/usr/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\nlorand:x:991:moxel-backup\nmoxel-backup:x:990:\n' >"$root/etc/group"
failed=0
for pass in 1 2; do
  out=$(systemd-tmpfiles --root="$root" --create "$packaging/moxel-tmpfiles.conf" 2>&1) ||
    { echo "FAIL: systemd-tmpfiles --create (pass $pass): $out"; failed=1; }
done
metrics=$root/var/lib/moxel/metrics
[ "$(stat -c '%u %a' "$metrics" 2>/dev/null)" = "990 755" ] ||
  { echo "FAIL: $metrics is $(stat -c '%u %a' "$metrics" 2>&1), not moxel-backup's 0755"; failed=1; }
# Every metrics file a unit names has its file and its link.
for file in $(grep -ho '/var/lib/moxel/metrics/[a-z_-]*\.prom' "$packaging"/*.service | sort -u); do
  name=$(basename "$file")
  link=$root/var/lib/prometheus/node-exporter/$name
  if [ ! -f "$root$file" ]; then
    echo "FAIL: $file is not made"; failed=1
  elif [ "$(readlink "$link")" != "$file" ]; then
    echo "FAIL: $link does not lead to $file"; failed=1
  else
    echo "ok: $name"
  fi
done
exit $failed
