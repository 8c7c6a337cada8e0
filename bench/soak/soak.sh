#!/bin/sh
# Soak of a shop PC: lorandd with 8 simulated nodes (0 and 1 run their systems, 2 to 7 wait in their
# boot consoles), kestrel32 (offscreen, a program configured for every node), vorkeyd (--dry-run)
# reading node 0's MDI keys, SRAM backups and restores of every node in its console, single reads,
# all in a temporary root, under faults round the nodes: a link glitch of 1 s and of 3 s on a
# running node, 3 s of stuck-busy in a console (followed by a burst of restores on that node), a
# power cycle, and a restart of lorandd itself. After each fault three keys are typed on node 0
# once its keyboard handshake is done again, one after the other, and the words vorkeyd types are
# counted. A stall watch (soak_stall_watch, a bare tick of the key service's kind) notes the
# machine's own stalls meanwhile.
#
# Prints, every INTERVAL seconds, the resident and anonymous memory (kB), open descriptors and
# threads of lorandd (the one running then), kestrel32 and vorkeyd, and at the end the change after
# the warm-up (the first quarter of the run), then what the faults did:
#   collisions      "INTERNAL ERROR" answers to kestrel-cli (the CNC refused a call because another
#                   program spoke to it in between)
#   partly restored restores that failed after their first write (kestrel-cli exit 3)
#   lost keys       key words typed on node 0 that vorkeyd did not type within 5 s; split into those
#                   of keys held through a stretch of 32 ms (two ticks) in which the bare tick ran
#                   freely, which the programs lost, and those of keys held only while the machine
#                   stalled, which no reader of the key state could have seen
#   duplicate starts starts of a node's program beyond the CNC's real starts (its first, each power
#                   cycle, each lorandd restart); missed starts the other way round
#   RSS             of lorandd, kestrel32 and vorkeyd at the first sample and at the end
# Faults that cut a restore short by design (a power cycle, a lorandd restart, stuck-busy) never run
# beside a restore: the fault loop and the restores take turns on a lock, so a partly restored
# board is a fault of the programs, not of the soak.
#   bench/soak/soak.sh BUILD_DIR [MINUTES (default 60)] [INTERVAL (default 30)]
set -u
build=$(cd "${1:?usage: soak.sh BUILD_DIR [MINUTES] [INTERVAL]}" && pwd)
minutes=${2:-60}
interval=${3:-30}
root=$(mktemp -d /tmp/moxel-soak-XXXXXX)
export MOXEL_SYSCONFDIR="$root/etc" MOXEL_RUNDIR="$root/run" XDG_CONFIG_HOME="$root/config" \
       XDG_RUNTIME_DIR="$root/xdg" QT_QPA_PLATFORM=offscreen
mkdir -p "$MOXEL_SYSCONFDIR" "$MOXEL_RUNDIR" "$XDG_CONFIG_HOME/moxel" "$XDG_RUNTIME_DIR" "$root/state" \
         "$root/backups"
chmod 700 "$XDG_RUNTIME_DIR"
running_nodes="0 1"
console_nodes="2 3 4 5 6 7"
{
  echo "[Parameters]"
  for n in 0 1 2 3 4 5 6 7; do echo "IoPortAddress$n=0x3${n}0"; echo "CncType$n=1"; done
  echo "[Host]"
  for n in 0 1 2 3 4 5 6 7; do echo "Board$n=sim"; done
  echo "StateDir=$root/state"
  echo "[Simulator]"
  for n in 0 1 2 3 4 5 6 7; do echo "UnitTime$n=0"; done
  for n in $running_nodes; do echo "BootMode$n=running"; done
  for n in $console_nodes; do echo "BootMode$n=console"; done
} > "$MOXEL_SYSCONFDIR/lorand.conf"
# Every start of a node's program leaves a line "NODE" in starts.log.
cat > "$root/started.sh" <<EOF
#!/bin/sh
echo "\$1" >> "$root/starts.log"
EOF
chmod +x "$root/started.sh"
: > "$root/starts.log"
{
  echo "[Kestrel32]"
  echo "PopUpStatus=0"
  for n in 0 1 2 3 4 5 6 7; do echo "[Node$n]"; echo "ProgramNum=1"; echo "Program0=$root/started.sh %d"; done
} > "$XDG_CONFIG_HOME/moxel/Kestrel32.conf"
: > "$root/cli.log"
: > "$root/counts"

pids=""
cleanup() {
  for p in $pids $(cat "$root/lorandd.pid" 2>/dev/null); do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

lorandctl() { "$build/driver/host/lorandctl" --device "$MOXEL_RUNDIR/LORAND" "$@"; }
cncsim() { "$build/cncsim/cncsim" --socket "$MOXEL_RUNDIR/cncsim" "$@" >/dev/null 2>&1; }
status() { "$build/cncsim/cncsim" --socket "$MOXEL_RUNDIR/cncsim" status "$1" 2>/dev/null; }
count() { echo "$1" >> "$root/counts"; }  # one event of a kind, counted at the end
# kestrel-cli with its output and exit status kept in cli.log.
cli() {
  out=$("$build/kestrel/cli/kestrel-cli" "$@" 2>&1)
  rc=$?
  printf '%s\n# exit %s: %s\n' "$out" "$rc" "$*" >> "$root/cli.log"
  return $rc
}

# Starts lorandd and waits until it serves (vorkeyd gives up at start when the device does not
# answer); its pid goes to lorandd.pid.
start_lorandd() {
  "$build/driver/host/lorandd" --foreground 2>> "$root/lorandd.log" 9>&- &
  echo $! > "$root/lorandd.pid"
  i=0
  until lorandctl ioctl IOCTL_LNK_GET_NODE_COUNT >/dev/null 2>&1; do
    i=$((i + 1)); [ $i -gt 400 ] && { echo "lorandd did not start:"; tail -5 "$root/lorandd.log"; return 1; }
    sleep 0.05
  done
}
start_lorandd || exit 1
lorandd_first=$(cat "$root/lorandd.pid")

# The machine's stalls beside the key service (bench/soak/stall_watch.cpp), when built.
stall_watch=""
if [ -x "$build/bench/soak/soak_stall_watch" ]; then
  "$build/bench/soak/soak_stall_watch" "$root/stalls" &
  stall_watch=$!
  pids="$pids $stall_watch"
fi

kestrel32=none vorkeyd=none
if [ -x "$build/kestrel/ui/kestrel32" ]; then
  "$build/kestrel/ui/kestrel32" 2> "$root/kestrel32.log" &
  kestrel32=$!
  pids="$pids $kestrel32"
fi
if [ -x "$build/keyservice/vorkeyd" ]; then
  "$build/keyservice/vorkeyd" -RegServer > /dev/null 2>&1  # the registration it wants (AppID.conf)
  "$build/keyservice/vorkeyd" --dry-run > "$root/vorkeyd.out" 2> "$root/vorkeyd.log" &
  vorkeyd=$!
  pids="$pids $vorkeyd"
fi

# Waits (at most 10 s) until node 0 runs its system and vorkeyd has done its keyboard handshake.
keys_ready() {
  i=0
  until status 0 | tr '\n' ' ' | grep -q 'phase running .*mdi-handshake done'; do
    i=$((i + 1)); [ $i -gt 100 ] && return 1
    sleep 0.1
  done
}
words() { cat "$root/vorkeyd.out" 2>/dev/null | grep -c '^0x'; }
# Whether process PID has ended (a zombie not yet reaped by its parent has).
gone() { ! [ -d "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
# Whether a key held from PRESS to RELEASE (monotonic ns: its press taken by the simulator, its
# release sent) was held through a stretch of 32 ms, two ticks of the key service, in which the
# stall watch's bare tick of the same kind ran freely: the key service could have read it then.
# Without the watch every key counts as readable.
readable() {
  [ -n "$stall_watch" ] || return 0
  awk -v p="$1" -v r="$2" '
    $2 > p && $1 < r { if ($1 - cur > free) free = $1 - cur; if ($2 > cur) cur = $2 }
    END { if (r - cur > free) free = r - cur; exit !(free >= 32000000) }
  ' cur="$1" free=0 "$root/stalls"
}
# Types "1", "2" and "3" on node 0, one key after the other (two words each: a make and a break),
# and counts each key whose words did not arrive within 5 s: lost by the programs when the key was
# readable, lost to a stall of the machine otherwise.
key_check() {
  [ "$vorkeyd" = none ] && return
  if ! keys_ready; then count key-skipped; return; fi
  for key in 1 2 3; do
    before=$(words)
    "$build/cncsim/cncsim" --socket "$MOXEL_RUNDIR/cncsim" --times key 0 type $key > "$root/strokes" 2>/dev/null
    i=0
    while [ $(( $(words) - before )) -lt 2 ] && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
    got=$(( $(words) - before ))
    count "keys-typed 2"
    [ "$got" -ge 2 ] && continue
    count "keys-lost $((2 - got)) $1"
    window=$(awk '$3 == "press" { p = $2 } $3 == "release" { r = $1 } END { print p, r }' "$root/strokes")
    if readable $window; then count "keys-lost-readable $((2 - got))"; else count "keys-lost-stalled $((2 - got))"; fi
  done
}

end=$(( $(date +%s) + minutes * 60 ))
# Faults, one after the other, round the kinds and the nodes; each fault that may cut a restore
# short holds the turn lock.
( k=0 r=0 c=0 a=0
  while [ "$(date +%s)" -lt $end ]; do
    case $k in
      # A glitch of the link of a running node. Two glitches a round: the node changes with each
      # glitch and again each round, so that both lengths hit both nodes.
      0|1) n=$(( (r + r / 2) % 2 )); r=$((r + 1))
         hold=$(( k == 0 ? 1 : 3 ))
         cncsim link $n down; sleep $hold; cncsim link $n up
         count "glitch $hold" ;;
      2) n=$(( 2 + c % 6 )); c=$((c + 1))  # stuck-busy in a console, then a burst of restores
         flock "$root/turn.lock" sh -c "
           $build/cncsim/cncsim --socket $MOXEL_RUNDIR/cncsim fault $n stuck-busy on >/dev/null 2>&1
           sleep 3
           $build/cncsim/cncsim --socket $MOXEL_RUNDIR/cncsim fault $n stuck-busy off >/dev/null 2>&1"
         for b in 1 2 3 4; do cli --node $n --yes --lock-timeout 60 --folder "$root/backups/node$n" restore; done
         count stuck-busy ;;
      3) n=$(( a % 8 )); a=$((a + 1))  # a power cycle
         flock "$root/turn.lock" sh -c "
           $build/cncsim/cncsim --socket $MOXEL_RUNDIR/cncsim power $n off >/dev/null 2>&1
           sleep 1
           $build/cncsim/cncsim --socket $MOXEL_RUNDIR/cncsim power $n on >/dev/null 2>&1"
         count "power $n" ;;
      4) exec 9> "$root/turn.lock"; flock 9  # lorandd restarted, as FLUX2's restart does
         p=$(cat "$root/lorandd.pid"); kill "$p"
         i=0; until gone "$p" || [ $i -gt 200 ]; do i=$((i + 1)); sleep 0.05; done
         start_lorandd || { flock -u 9; break; }
         count restart
         flock -u 9 ;;
    esac
    sleep 1
    key_check "$(tail -n 1 "$root/counts" | cut -d' ' -f1)"
    k=$(( (k + 1) % 5 ))
  done ) &
loops="$!"
# Backups and restores of every node in its boot console, one after the other, each restore in
# its turn. A backup that does not reach its node fails on its own; the restore after it reads the
# last whole set.
( while [ "$(date +%s)" -lt $end ]; do
    for n in $console_nodes; do
      cli --node $n --yes --folder "$root/backups/node$n" backup
      flock "$root/turn.lock" "$build/kestrel/cli/kestrel-cli" --node $n --yes --lock-timeout 60 \
        --folder "$root/backups/node$n" restore >> "$root/cli.log" 2>&1
      echo "# exit $?: --node $n restore" >> "$root/cli.log"
    done
    sleep 1
  done ) &
loops="$loops $!"
# Single reads of every node, and new connections each time.
( while [ "$(date +%s)" -lt $end ]; do
    for n in 0 1 2 3 4 5 6 7; do lorandctl read $n 0x20C00000 64 >/dev/null 2>&1; done
    sleep 0.2
  done ) &
loops="$loops $!"
pids="$pids $loops"

sample() {  # PID -> "rss anon fds threads"
  if [ -r "/proc/$1/status" ]; then
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
    anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$1/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$1/status")
    fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    echo "$rss $anon $fds $threads"
  else
    echo "- - - -"
  fi
}
echo "# $(date -u +%FT%TZ) soak $minutes min, sample every $interval s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# seconds | lorandd rss anon fds threads | kestrel32 rss anon fds threads | vorkeyd rss anon fds threads"
start=$(date +%s)
warm=$(( minutes * 60 / 4 ))
first="" last="" begin=""
while [ "$(date +%s)" -lt $end ]; do
  now=$(( $(date +%s) - start ))
  line="$now | $(sample "$(cat "$root/lorandd.pid")") | $(sample $kestrel32) | $(sample $vorkeyd)"
  echo "$line"
  [ -z "$begin" ] && begin=$line
  [ $now -ge $warm ] && [ -z "$first" ] && first=$line
  last=$line
  sleep "$interval"
done
# The fault loop ends with the fault under way, the restores with the node under way.
wait $loops
last="$(( $(date +%s) - start )) | $(sample "$(cat "$root/lorandd.pid")") | $(sample $kestrel32) | $(sample $vorkeyd)"
echo "# after warm-up: $first"
echo "# at the end:    $last"
echo "# rss at start:  $begin"
echo "# load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

total() { awk -v kind="$1" '$1 == kind { n += ($2 == "" ? 1 : $2) } END { print n + 0 }' "$root/counts"; }
events() { awk -v kind="$1" '$1 == kind { n++ } END { print n + 0 }' "$root/counts"; }
glitches=$(events glitch) stuck=$(events stuck-busy) powers=$(events power) restarts=$(events restart)
restores=$(grep -c '^# exit [0-9]*: .*restore' "$root/cli.log")
collisions=$(grep -c 'INTERNAL ERROR' "$root/cli.log")
partly=$(grep -c '^# exit 3: .*restore' "$root/cli.log")
echo "# faults: $glitches link glitches, $stuck stuck-busy, $powers power cycles, $restarts lorandd restarts"
echo "# restores: $restores run, $collisions collisions (INTERNAL ERROR), $partly partly restored"
echo "# keys: $(total keys-typed) words typed, $(total keys-lost) lost, $(events key-skipped) checks skipped (node 0 not running)"
if [ -n "$stall_watch" ]; then
  stalls=$(awk '{ n++; t += $2 - $1 } END { printf "%d, %.1f s", n, t / 1e9 }' "$root/stalls")
  echo "# keys lost: $(total keys-lost-readable) words of keys held through 32 ms the bare tick ran freely, $(total keys-lost-stalled) of keys held only through machine stalls ($stalls of bare-tick gaps over 24 ms)"
fi
echo "# keys lost after:$(awk '$1 == "keys-lost" { n[$3] += $2 } END { for (k in n) printf " %s %d", k, n[k] }' "$root/counts")"
duplicate=0 missed=0 detail=""
for n in $running_nodes; do
  real=$(( 1 + restarts + $(awk -v n="$n" '$1 == "power" && $2 == n { c++ } END { print c + 0 }' "$root/counts") ))
  started=$(grep -c "^$n\$" "$root/starts.log")
  [ "$started" -gt "$real" ] && duplicate=$(( duplicate + started - real ))
  [ "$started" -lt "$real" ] && missed=$(( missed + real - started ))
  detail="$detail node $n: $real real, $started started;"
done
others=$(grep -vc '^[01]$' "$root/starts.log")
echo "# starts: $duplicate duplicate, $missed missed;$detail $others of nodes in their consoles"
kill -0 "$(cat "$root/lorandd.pid")" 2>/dev/null || { echo "lorandd died:"; tail -5 "$root/lorandd.log"; exit 1; }
