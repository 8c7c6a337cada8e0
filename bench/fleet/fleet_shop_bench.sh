#!/bin/bash
# Many PCs storing their nodes' sets at once into one repository served over restic's REST protocol
# (`rclone serve restic` on loopback), next to one PC storing the same sets one after another, and
# what an unchanged second night adds to the repository.
#
#   bench/fleet/fleet_shop_bench.sh BUILD_DIR [PCS] [NODES] [BYTES]
# (defaults: 20 PCs, 2 nodes, 1 MB per node). Needs restic and rclone; prints one line per figure.
set -euo pipefail
build=${1:?usage: fleet_shop_bench.sh BUILD_DIR [PCS] [NODES] [BYTES]}
pcs=${2:-20}
nodes=${3:-2}
bytes=${4:-1048576}
pc_program=$(find "$build" -name kestrel_fleet_pc -type f -perm -u+x | head -1)
[ -n "$pc_program" ] || { echo "kestrel_fleet_pc is not built in $build" >&2; exit 2; }

work=$(mktemp -d /tmp/kestrel-fleet-bench-XXXXXX)
server=
cleanup() {
  # The server ends by the signal: its status is not the script's (set -e would take it).
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Serves $work/$1 and sets RESTIC_REPOSITORY.
serve() {
  : >"$work/rclone-$1.log"
  rclone serve restic "$work/$1" --addr 127.0.0.1:0 --config "$work/rclone.conf" >"$work/rclone-$1.log" 2>&1 &
  server=$!
  local url=
  for _ in $(seq 600); do
    url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/rclone-$1.log" | head -1 || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "rclone did not start" >&2; exit 1; }
  export RESTIC_REPOSITORY="rest:$url" RESTIC_PASSWORD=bench
  restic init >/dev/null
}
unserve() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
}
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3g\", $1 }"; }
pc_name() { printf 'pc%02d' "$1"; }
# One PC's night: its sets stored, its output in $work/logs.
one_pc() {
  local host=$1 night=$2 seed=$3
  RESTIC_CACHE_DIR="$work/cache-$host" "$pc_program" backup "$host" "$work/staging-$host" "$nodes" "$bytes" "$seed" \
    >"$work/logs/$host-$night.log" 2>&1
}
failed_sets() { grep -h -c "failed" "$work"/logs/*-"$1".log | awk '{s += $1} END {print s + 0}'; }
mkdir -p "$work/logs"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "sets: $pcs PCs x $nodes nodes x $bytes bytes"

# One PC alone, its nodes one after another.
serve single
t0=$(now)
one_pc "$(pc_name 0)" single "$(pc_name 0)-night1" || true
t1=$(now)
single=$(calc "$t1 - $t0")
echo "one PC alone: $single s"
unserve

# The same sets of every PC stored by one PC after another.
serve serial
t0=$(now)
for i in $(seq 0 $((pcs - 1))); do one_pc "$(pc_name "$i")" serial "$(pc_name "$i")-night1" || true; done
t1=$(now)
serial=$(calc "$t1 - $t0")
echo "$pcs PCs one after another: $serial s; failed sets: $(failed_sets serial)"
unserve

# Every PC at once.
serve shop
t0=$(now)
pids=()
for i in $(seq 0 $((pcs - 1))); do one_pc "$(pc_name "$i")" night1 "$(pc_name "$i")-night1" & pids+=($!); done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
t1=$(now)
together=$(calc "$t1 - $t0")
stored=$(restic snapshots --json | grep -o '"short_id"' | wc -l)
echo "$pcs PCs at once: $together s ($(calc "$together / $single") x one PC alone); PCs failed: $bad; failed sets: $(failed_sets night1); snapshots: $stored of $((pcs * nodes))"
size1=$(du -sb "$work/shop" | cut -f1)

# An unchanged second night, every PC at once.
pids=()
for i in $(seq 0 $((pcs - 1))); do one_pc "$(pc_name "$i")" night2 "$(pc_name "$i")-night1" & pids+=($!); done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
size2=$(du -sb "$work/shop" | cut -f1)
data=$((pcs * nodes * bytes))
echo "unchanged second night: repository $size1 -> $size2 bytes, +$((size2 - size1)) bytes = $(calc "100 * ($size2 - $size1) / $data") % of the $data bytes of data; PCs failed: $bad"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
