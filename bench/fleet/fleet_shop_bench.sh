#!/bin/bash
# Many PCs storing their nodes' sets at once into one repository served over restic's REST protocol
# (`rclone serve restic` on loopback), next to one PC storing the same sets one after another, and
# what an unchanged second night adds to the repository.
#
#   bench/fleet/fleet_shop_bench.sh BUILD_DIR [PCS] [NODES] [BYTES]
# (defaults: 20 PCs, 2 nodes, 1 MB per node). Needs restic and rclone; prints one line per figure,
# with the CPU time of each phase (restic's, the PC programs' and the server's) and every failure
# line. KEEP_WORK=1 keeps the work folder, with rclone's request logs (-vv).
set -euo pipefail
build=${1:?usage: fleet_shop_bench.sh BUILD_DIR [PCS] [NODES] [BYTES]}
pcs=${2:-20}
nodes=${3:-2}
bytes=${4:-1048576}
pc_program=$(find "$build" -name kestrel_fleet_pc -type f -perm -u+x | head -1)
[ -n "$pc_program" ] || { echo "kestrel_fleet_pc is not built in $build" >&2; exit 2; }

work=$(mktemp -d /tmp/kestrel-fleet-bench-XXXXXX)
server=
# KEEP_WORK=1 keeps the repositories, the PCs' logs and rclone's request logs (-vv) for a look.
cleanup() {
  # (a killed server's status must not end this function under set -e before the folder goes)
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Serves $work/$1 and sets RESTIC_REPOSITORY.
serve() {
  : >"$work/rclone-$1.log"
  local verbose=()
  [ "${KEEP_WORK:-0}" = 1 ] && verbose=(-vv --log-format date,time,microseconds)
  rclone serve restic "$work/$1" --addr 127.0.0.1:0 --config "$work/rclone.conf" "${verbose[@]}" >"$work/rclone-$1.log" 2>&1 &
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
# cpu: the CPU seconds (user + system) of every child this shell has waited for so far and of the
# REST server. Called in this shell, not in $(...), whose `times` would be a subshell's.
cpu_now() {
  times >"$work/times.txt"
  cpu=$(awk -v server="$(awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$server/stat")" \
    'NR == 2 { s = server; for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); s += p[1] * 60 + p[2] } print s }' "$work/times.txt")
}
locks_left() { find "$work/$1/locks" -type f | wc -l; }
calc() { awk "BEGIN { printf \"%.3g\", $1 }"; }
pc_name() { printf 'pc%02d' "$1"; }
# One PC's night: its sets stored, its output in $work/logs.
one_pc() {
  local host=$1 night=$2 seed=$3
  local start status=0
  start=$(now)
  RESTIC_CACHE_DIR="$work/cache-$host" "$pc_program" backup "$host" "$work/staging-$host" "$nodes" "$bytes" "$seed" \
    >"$work/logs/$host-$night.log" 2>&1 || status=$?
  echo "$host $(calc "$(now) - $start")" >>"$work/logs/times-$night"
  return "$status"
}
failed_sets() { grep -h -c "failed" "$work"/logs/*-"$1".log | awk '{s += $1} END {print s + 0}'; }
# Every line that names a failure, with the PC it came from.
failures() { grep "failed" "$work"/logs/*-"$1".log | sed "s|^$work/logs/|  |" || true; }
restarts() { grep -h -c "vanished while restic read it" "$work"/logs/*-"$1".log | awk '{s += $1} END {print s + 0}'; }
mkdir -p "$work/logs"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "sets: $pcs PCs x $nodes nodes x $bytes bytes"

# One PC alone, its nodes one after another: three times, each into a fresh repository; the
# median is the figure the others are set against.
alone=()
for k in 1 2 3; do
  serve "single$k"
  cpu_now; c0=$cpu
  t0=$(now)
  one_pc "$(pc_name 0)" "single$k" "$(pc_name 0)-night1" || true
  t1=$(now)
  alone+=("$(calc "$t1 - $t0")")
  cpu_now; alone_cpu=$(calc "$cpu - $c0")
  unserve
done
single=$(printf '%s\n' "${alone[@]}" | sort -g | sed -n 2p)
echo "one PC alone: $single s (median of ${alone[*]}); CPU of the last: $alone_cpu s (restic, the PC program and the server)"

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
cpu_now; c0=$cpu
t0=$(now)
pids=()
for i in $(seq 0 $((pcs - 1))); do one_pc "$(pc_name "$i")" night1 "$(pc_name "$i")-night1" & pids+=($!); done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
t1=$(now)
together=$(calc "$t1 - $t0")
cpu_now; cpu=$(calc "$cpu - $c0")
stored=$(restic snapshots --json | grep -o '"short_id"' | wc -l)
echo "$pcs PCs at once: $together s ($(calc "$together / $single") x one PC alone); PCs failed: $bad; failed sets: $(failed_sets night1); snapshots: $stored of $((pcs * nodes)); restarts at a vanished lock: $(restarts night1); locks left: $(locks_left shop)"
# The same work on $(nproc) cores cannot take less than its CPU time divided by the cores.
failures night1
echo "slowest PCs at once: $(sort -k2 -g "$work/logs/times-night1" | tail -3 | tr '\n' ' ')"
echo "CPU of the $pcs PCs at once: $cpu s (restic, the PC programs and the server) = at least $(calc "$cpu / $(nproc)") s on $(nproc) cores = $(calc "$cpu / $(nproc) / $single") x one PC alone"
size1=$(du -sb "$work/shop" | cut -f1)

# An unchanged second night, every PC at once.
pids=()
for i in $(seq 0 $((pcs - 1))); do one_pc "$(pc_name "$i")" night2 "$(pc_name "$i")-night1" & pids+=($!); done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
size2=$(du -sb "$work/shop" | cut -f1)
stored=$(restic snapshots --json | grep -o '"short_id"' | wc -l)
data=$((pcs * nodes * bytes))
echo "unchanged second night: repository $size1 -> $size2 bytes, +$((size2 - size1)) bytes = $(calc "100 * ($size2 - $size1) / $data") % of the $data bytes of data; PCs failed: $bad; failed sets: $(failed_sets night2); snapshots: $stored of $((2 * pcs * nodes)); restarts at a vanished lock: $(restarts night2); locks left: $(locks_left shop)"
failures night2
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
