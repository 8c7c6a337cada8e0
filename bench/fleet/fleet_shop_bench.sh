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

# Serves $work/$1 and sets RESTIC_REPOSITORY. Every repository is a copy of the first one made
# (its config and key): restic init chooses the key derivation's cost anew each time, by how fast
# the machine is at that moment, so repositories made apart could cost each restic start
# differently, and one PC alone would be measured against another repository's key.
serve() {
  repo_name=$1
  [ -d "$work/template" ] && cp -r "$work/template" "$work/$1"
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
  if [ ! -d "$work/template" ]; then
    restic init >/dev/null
    cp -r "$work/$1" "$work/template"
  fi
}
unserve() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
}
now() { date +%s.%N; }
# cpu: the CPU seconds (user + system) of every child this shell has waited for so far and of the
# REST server; children: the children's alone (restic and the PC programs). Called in this shell,
# not in $(...), whose `times` would be a subshell's.
cpu_now() {
  times >"$work/times.txt"
  children=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); s += p[1] * 60 + p[2] } print s }' "$work/times.txt")
  cpu=$(awk -v c="$children" -v hz="$(getconf CLK_TCK)" '{ print c + ($14 + $15) / hz }' "/proc/$server/stat")
}
locks_left() { find "$work/$1/locks" -type f | wc -l; }
calc() { awk "BEGIN { printf \"%.3g\", $1 }"; }
pc_name() { printf 'pc%02d' "$1"; }
# Every restic start of the PC programs goes through this stand-in, which writes its command into
# $RESTIC_STARTS and becomes restic (exec: the same process, signals and exit status).
real_restic=$(command -v restic)
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$1" >>"$RESTIC_STARTS"\nexec %s "$@"\n' "$real_restic" >"$work/bin/restic"
chmod +x "$work/bin/restic"
# One PC's night: its sets stored, its output in $work/logs.
one_pc() {
  local host=$1 night=$2 seed=$3
  local start status=0
  start=$(now)
  PATH="$work/bin:$PATH" RESTIC_STARTS="$work/logs/$host-$night.starts" \
    RESTIC_CACHE_DIR="$work/cache-$repo_name-$host" "$pc_program" backup "$host" "$work/staging-$host" "$nodes" "$bytes" "$seed" \
    >"$work/logs/$host-$night.log" 2>&1 || status=$?
  echo "$host $(calc "$(now) - $start")" >>"$work/logs/times-$night"
  return "$status"
}
failed_sets() { grep -h -c "failed" "$work"/logs/*-"$1".log | awk '{s += $1} END {print s + 0}'; }
# Every line that names a failure, with the PC it came from.
failures() { grep "failed" "$work"/logs/*-"$1".log | sed "s|^$work/logs/|  |" || true; }
restarts() { grep -h -c "vanished while restic read it" "$work"/logs/*-"$1".log | awk '{s += $1} END {print s + 0}'; }
# The restic starts of a night: all, by command, and the fewest and most of one PC.
starts() {
  cat "$work"/logs/*-"$1".starts | sort | uniq -c | awk '{ n += $1; by = by sep $2 " " $1; sep = ", " } END { printf "%d (%s)", n, by }'
  wc -l "$work"/logs/*-"$1".starts | grep -v ' total$' | awk 'NR == 1 { lo = hi = $1 } { if ($1 < lo) lo = $1; if ($1 > hi) hi = $1 } END { printf "; per PC %d-%d", lo, hi }'
}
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
echo "one PC alone: $single s (median of ${alone[*]}); CPU of the last: $alone_cpu s (restic, the PC program and the server); restic starts of the last: $(starts single3)"

# What every restic start costs before it does anything: the repository key derived from the
# password (scrypt, its parameters chosen by restic init for about half a second on the machine
# it ran on). Five runs that only read the config, without a lock; the least, since the floor
# must not count what other load on the machine adds. (The copies share the repository's ID:
# each repository has its own restic caches.)
serve kdf
kdf_runs=()
for k in 1 2 3 4 5; do
  cpu_now; c0=$children
  restic --no-lock --no-cache cat config >/dev/null
  cpu_now; kdf_runs+=("$(calc "$children - $c0")")
done
kdf=$(printf '%s\n' "${kdf_runs[@]}" | sort -g | head -1)
kdf_params=$(cat "$work"/template/keys/* | tr -d ' \n' | grep -o '"[Nrp]":[0-9]*' | tr -d '"' | tr '\n' ' ')
echo "key derivation: $kdf s of CPU per restic start (least of ${kdf_runs[*]}; scrypt ${kdf_params% })"
unserve

# The shop's retention (keep the last set of each node), run as it runs in a shop: once, in the
# middle of the PCs' night. Its exit status is the last word of its log.
retention() {
  local status=0
  RESTIC_CACHE_DIR="$work/cache-$repo_name-retention" "$pc_program" retention 1 >"$work/logs/retention-$1.log" 2>&1 || status=$?
  echo "exit $status" >>"$work/logs/retention-$1.log"
  return "$status"
}
retention_status() { tail -1 "$work/logs/retention-$1.log"; }
middle=$((pcs / 4))

# The same sets of every PC stored by one PC after another, the retention after the first quarter.
serve serial
cpu_now; c0=$cpu
t0=$(now)
for i in $(seq 0 $((pcs - 1))); do
  [ "$i" = "$middle" ] && { retention serial || true; }
  one_pc "$(pc_name "$i")" serial "$(pc_name "$i")-night1" || true
done
t1=$(now)
serial=$(calc "$t1 - $t0")
cpu_now; serial_cpu=$(calc "$cpu - $c0")
echo "$pcs PCs one after another: $serial s; failed sets: $(failed_sets serial); retention: $(retention_status serial); locks left: $(locks_left serial); CPU $serial_cpu s"
unserve

# Every PC at once.
serve shop
cpu_now; c0=$cpu; r0=$children
t0=$(now)
pids=()
for i in $(seq 0 $((pcs - 1))); do
  [ "$i" = "$middle" ] && { retention night1 & retention_pid=$!; }
  one_pc "$(pc_name "$i")" night1 "$(pc_name "$i")-night1" & pids+=($!)
done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
wait "$retention_pid" || true
t1=$(now)
together=$(calc "$t1 - $t0")
cpu_now; cpu=$(calc "$cpu - $c0"); restic_cpu=$(calc "$children - $r0")
stored=$(restic snapshots --json | grep -o '"short_id"' | wc -l)
echo "$pcs PCs at once: $together s ($(calc "$together / $single") x one PC alone, $(calc "$together / $serial") x one after another); retention: $(retention_status night1); PCs failed: $bad; failed sets: $(failed_sets night1); snapshots: $stored of $((pcs * nodes)); restarts at a vanished lock: $(restarts night1); locks left: $(locks_left shop)"
# The same work on $(nproc) cores cannot take less than its CPU time divided by the cores.
failures night1
echo "slowest PCs at once: $(sort -k2 -g "$work/logs/times-night1" | tail -3 | tr '\n' ' ')"
echo "CPU per PC-night: $(calc "$cpu / $pcs") s at once, $(calc "$serial_cpu / $pcs") s one after another ($nodes nodes each, the retention's share included)"
echo "CPU of the $pcs PCs at once: $cpu s (restic, the PC programs and the server) = at least $(calc "$cpu / $(nproc)") s on $(nproc) cores = $(calc "$cpu / $(nproc) / $single") x one PC alone"
# The floor on this machine: however the runs wait, the restic processes' CPU time shares the
# cores, and each start's key derivation is part of it.
n_starts=$(cat "$work"/logs/*-night1.starts | wc -l)
echo "restic starts at once: $(starts night1)"
echo "CPU floor: restic and the PC programs used $restic_cpu s of CPU at once = at least $(calc "$restic_cpu / $(nproc)") s on $(nproc) cores = $(calc "$restic_cpu / $(nproc) / $single") x one PC alone; of it key derivation $n_starts x $kdf s = $(calc "$n_starts * $kdf") s = $(calc "$n_starts * $kdf / $(nproc) / $single") x one PC alone; the fewest starts ($pcs x $nodes) need $(calc "$pcs * $nodes * $kdf / $(nproc) / $single") x; $pcs x one PC alone's CPU ($alone_cpu s) = $(calc "$pcs * $alone_cpu / $(nproc) / $single") x"
size1=$(du -sb "$work/shop" | cut -f1)

# An unchanged second night, every PC at once.
pids=()
for i in $(seq 0 $((pcs - 1))); do one_pc "$(pc_name "$i")" night2 "$(pc_name "$i")-night1" & pids+=($!); done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
size2=$(du -sb "$work/shop" | cut -f1)
stored=$(restic snapshots --json | grep -o '"short_id"' | wc -l)
data=$((pcs * nodes * bytes))
echo "unchanged second night: repository $size1 -> $size2 bytes, +$((size2 - size1)) bytes = $(calc "100 * ($size2 - $size1) / $data") % of the $data bytes of data; PCs failed: $bad; failed sets: $(failed_sets night2); snapshots: $stored of $((2 * pcs * nodes)); restarts at a vanished lock: $(restarts night2); restic starts: $(starts night2); locks left: $(locks_left shop)"
failures night2
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
