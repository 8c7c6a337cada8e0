#!/bin/sh
# Soak of the daemon side: lorandd with 8 simulated nodes, a fault every few seconds, SRAM backups
# and restores of every node, single reads, kestrel32 (offscreen) and vorkeyd (--dry-run) beside
# it, all in a temporary root. Prints, every INTERVAL seconds, the resident and anonymous memory
# (kB), open descriptors and threads of lorandd, kestrel32 and vorkeyd, and at the end the change
# after the warm-up (the first quarter of the run). After the warm-up the figures should stay flat.
#   bench/soak/soak.sh BUILD_DIR [MINUTES (default 60)] [INTERVAL (default 30)]
# A shorter run (e.g. 10 minutes, interval 20) shows the same trend on a loaded machine.
set -u
build=$(cd "${1:?usage: soak.sh BUILD_DIR [MINUTES] [INTERVAL]}" && pwd)
minutes=${2:-60}
interval=${3:-30}
root=$(mktemp -d /tmp/moxel-soak-XXXXXX)
export MOXEL_SYSCONFDIR="$root/etc" MOXEL_RUNDIR="$root/run" XDG_CONFIG_HOME="$root/config" \
       XDG_RUNTIME_DIR="$root/xdg" QT_QPA_PLATFORM=offscreen
mkdir -p "$MOXEL_SYSCONFDIR" "$MOXEL_RUNDIR" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$root/state" "$root/backups"
chmod 700 "$XDG_RUNTIME_DIR"
{
  echo "[Parameters]"
  for n in 0 1 2 3 4 5 6 7; do echo "IoPortAddress$n=0x3${n}0"; echo "CncType$n=1"; done
  echo "[Host]"
  for n in 0 1 2 3 4 5 6 7; do echo "Board$n=sim"; done
  echo "StateDir=$root/state"
  echo "[Simulator]"
  for n in 0 1 2 3 4 5 6 7; do echo "UnitTime$n=0"; echo "BootMode$n=console"; done
} > "$MOXEL_SYSCONFDIR/lorand.conf"

pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$build/driver/host/lorandd" --foreground 2> "$root/lorandd.log" &
lorandd=$!
pids="$pids $lorandd"
i=0
until [ -S "$MOXEL_RUNDIR/LORAND" ]; do
  i=$((i + 1)); [ $i -gt 400 ] && { echo "lorandd did not start:"; cat "$root/lorandd.log"; exit 1; }
  sleep 0.05
done
# Served, not only bound: vorkeyd gives up at start when the device does not answer.
i=0
until "$build/driver/host/lorandctl" --device "$MOXEL_RUNDIR/LORAND" ioctl IOCTL_LNK_GET_NODE_COUNT >/dev/null 2>&1; do
  i=$((i + 1)); [ $i -gt 400 ] && { echo "lorandd does not answer:"; cat "$root/lorandd.log"; exit 1; }
  sleep 0.05
done
cncsim() { "$build/cncsim/cncsim" --socket "$MOXEL_RUNDIR/cncsim" "$@" >/dev/null 2>&1; }
cli() { "$build/kestrel/cli/kestrel-cli" "$@" >/dev/null 2>&1; }

# kestrel32 and vorkeyd beside it, when they are built.
kestrel32=none vorkeyd=none
if [ -x "$build/kestrel/ui/kestrel32" ]; then
  "$build/kestrel/ui/kestrel32" 2> "$root/kestrel32.log" &
  kestrel32=$!
  pids="$pids $kestrel32"
fi
if [ -x "$build/keyservice/vorkeyd" ]; then
  "$build/keyservice/vorkeyd" -RegServer > /dev/null 2>&1  # the registration it wants (AppID.conf)
  "$build/keyservice/vorkeyd" --dry-run > /dev/null 2> "$root/vorkeyd.log" &
  vorkeyd=$!
  pids="$pids $vorkeyd"
fi

end=$(( $(date +%s) + minutes * 60 ))
# Faults every 3 s, round the nodes and round three kinds: the link lost and back, the CNC
# powered off and on, its software restarted into the boot console.
( n=0; k=0; while [ "$(date +%s)" -lt $end ]; do
    case $k in
      0) cncsim link $n down; sleep 1; cncsim link $n up ;;
      1) cncsim power $n off; sleep 1; cncsim power $n on ;;
      2) cncsim boot $n console; sleep 1 ;;
    esac
    sleep 2; n=$(( (n + 1) % 8 )); k=$(( (k + 1) % 3 ))
  done ) &
pids="$pids $!"
# Backups and restores of every node in its boot console, one after the other.
( k=0; while [ "$(date +%s)" -lt $end ]; do
    cli --all --yes --folder "$root/backups" backup
    k=$((k + 1)); [ $((k % 3)) -eq 0 ] && cli --all --yes --folder "$root/backups" restore
    sleep 1
  done ) &
pids="$pids $!"
# Single reads of every node, and new connections each time.
( while [ "$(date +%s)" -lt $end ]; do
    for n in 0 1 2 3 4 5 6 7; do
      "$build/driver/host/lorandctl" --device "$MOXEL_RUNDIR/LORAND" read $n 0x20C00000 64 >/dev/null 2>&1
    done
    sleep 0.2
  done ) &
pids="$pids $!"

sample() {  # NAME PID -> "rss anon fds threads"
  if [ -r "/proc/$2/status" ]; then
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$2/status")
    anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$2/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$2/status")
    fds=$(ls "/proc/$2/fd" 2>/dev/null | wc -l)
    echo "$rss $anon $fds $threads"
  else
    echo "- - - -"
  fi
}
echo "# $(date -u +%FT%TZ) soak $minutes min, sample every $interval s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# seconds | lorandd rss anon fds threads | kestrel32 rss anon fds threads | vorkeyd rss anon fds threads"
start=$(date +%s)
warm=$(( minutes * 60 / 4 ))
first="" last=""
while [ "$(date +%s)" -lt $end ]; do
  now=$(( $(date +%s) - start ))
  line="$now | $(sample lorandd $lorandd) | $(sample kestrel32 $kestrel32) | $(sample vorkeyd $vorkeyd)"
  echo "$line"
  [ $now -ge $warm ] && [ -z "$first" ] && first=$line
  last=$line
  sleep "$interval"
done
echo "# after warm-up: $first"
echo "# at the end:    $last"
echo "# load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
kill -0 $lorandd 2>/dev/null || { echo "lorandd died:"; tail -5 "$root/lorandd.log"; exit 1; }
