#!/usr/bin/env bash
# Stress of the SRAM backup path as the demo runs it: lorandd with a simulated node 0 in its boot
# console at a real CNC's timings (jittered from round to round), an SRAM whose every 256-byte
# stretch of every block is different, a second console working on the same node, and
# `kestrel-cli backup --verify` in a loop. Every backup is also compared byte for byte with the
# simulator's SRAM file, so a stale or foreign block is seen even where --verify would not run.
#
#   bench/stress/backup_stress.sh BUILD_DIR [ROUNDS (default 4)] [BACKUPS PER ROUND (default 10)]
#
# SECOND chooses the second console (default: all that are built, one after the other by round):
#   none       nothing beside the backup
#   cli        another kestrel-cli process on node 0 (boards, card files, modules) in a loop:
#              whole operations under the interface lock, like the boot dialog's
#   kestrel32  kestrel32 without a window: its monitor and boot dialog on node 0
#   vorkey95   the MDI keyboard program of an X session (Xvfb) reading node 0 over the direct path:
#              its handshake made while the system runs, then node 0 back into its boot console
#   direct     a direct-path reader of node 0 (register requests, as a direct-path program sends
#              them: address, read command, data), outside any lock
# Prints one line per backup that failed or differs, and a summary per round:
#   round R SECOND unit=U sram=S: N backups, ok K, verify-failed V, silent-diff D, other E
# Exit status 1 when any backup differed from the SRAM without failing (a silent bad backup).
# LORANDD=PATH runs another build of the daemon (to compare with one from before a change).
set -u
build=$(cd "${1:?usage: backup_stress.sh BUILD_DIR [ROUNDS] [BACKUPS]}" && pwd)
rounds=${2:-4}
backups=${3:-10}
second_list=${SECOND:-}
if [[ -z "$second_list" ]]; then
  second_list="none cli direct"
  [[ -x "$build/kestrel/ui/kestrel32" ]] && second_list+=" kestrel32"
  [[ -x "$build/keyservice/vorkey95" ]] && command -v Xvfb >/dev/null && second_list+=" vorkey95"
fi
read -r -a seconds_ <<<"$second_list"

cli_bin="$build/kestrel/cli/kestrel-cli"
lorandd_bin=${LORANDD:-$build/driver/host/lorandd}  # LORANDD=PATH runs another build of the daemon
cncsim() { "$build/cncsim/cncsim" --socket "$MOXEL_RUNDIR/cncsim" "$@"; }
silent_total=0
pids=()
root=""
stop_all() {
  local i
  # Each was started as the leader of a process group of its own: the group is stopped with it.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM -- "-${pids[i]}" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  pids=()
}
cleanup() {
  stop_all
  [[ -n "$root" ]] && rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts COMMAND in a process group of its own (so the whole group is stopped), output into LOG.
start() {
  local log="$1"; shift
  setsid "$@" >"$log" 2>&1 &
  pids+=("$!")
}

for ((round = 0; round < rounds; round++)); do
  second=${seconds_[round % ${#seconds_[@]}]}
  root=$(mktemp -d /tmp/moxel-stress-XXXXXX)
  export MOXEL_SYSCONFDIR="$root/etc" MOXEL_RUNDIR="$root/run" XDG_CONFIG_HOME="$root/config" \
         XDG_RUNTIME_DIR="$root/xdg" QT_QPA_PLATFORM=offscreen
  mkdir -p "$MOXEL_SYSCONFDIR" "$MOXEL_RUNDIR" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$root/state/node0" "$root/out"
  chmod 700 "$XDG_RUNTIME_DIR"
  # The demo's timings (unit 2 us, SRAM block 5 ms), jittered per round.
  unit=$((1000 + RANDOM % 3001))
  sram=$((1 + RANDOM % 10))
  cat >"$MOXEL_SYSCONFDIR/lorand.conf" <<CONF
[Parameters]
IoPortAddress0=0x300
CncType0=1
NodeName0=Lathe
[Host]
Board0=sim
StateDir=$root/state
[Simulator]
UnitTime0=$unit
EraseTime0=400
WriteTime0=150
ReadTime0=10
SramTime0=$sram
BootMode0=$([[ $second == vorkey95 ]] && echo running || echo console)
CONF
  # 512 KB of SRAM (MAIN 256 KB, SUB 128 KB, OPTION 128 KB): every 256-byte stretch of every
  # 32 KB block differs from every other, and no byte is 00 (a byte of 00 would stand out).
  python3 - "$root/state/node0/sram.bin" "$round" <<'PY'
import sys
path, seed = sys.argv[1], int(sys.argv[2])
out = bytearray(512 * 1024)
for i in range(len(out)):
    block, stretch, k = i >> 15, (i >> 8) & 0x7F, i & 0xFF
    out[i] = 1 + (block * 131 + stretch * 29 + k * 7 + seed * 11) % 255
open(path, "wb").write(out)
PY
  start "$root/lorandd.log" "$lorandd_bin" --foreground
  for _ in $(seq 200); do
    "$build/driver/host/lorandctl" ioctl IOCTL_LNK_GET_NODE_COUNT >/dev/null 2>&1 && break
    sleep 0.05
  done
  case "$second" in
    cli)
      start "$root/second.log" bash -c "while :; do for c in boards files modules; do
        '$cli_bin' --node 0 --lock-timeout 60 \$c; done; done"
      ;;
    kestrel32)
      start "$root/second.log" "$build/kestrel/ui/kestrel32"
      ;;
    vorkey95)
      display=":$((200 + RANDOM % 500))"
      start "$root/xvfb.log" Xvfb "$display" -nolisten tcp
      printf '[VORKEY]\nDefaultTable=2\n' >"$MOXEL_SYSCONFDIR/vorkey.conf"
      for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
      start "$root/second.log" env DISPLAY="$display" "$build/keyservice/vorkey95"
      # As in the demo: the keyboard's handshake is made while the system runs, then the node
      # goes back into its boot console for the backup, and vorkey95 goes on reading its keys.
      for _ in $(seq 300); do cncsim status 0 2>/dev/null | grep -q "mdi-handshake done" && break; sleep 0.1; done
      cncsim status 0 2>/dev/null | grep -q "mdi-handshake done" || echo "round $round: vorkey95 made no handshake"
      cncsim boot 0 console >/dev/null
      ;;
    direct)
      # What a direct-path program sends for one byte read at shared-memory 0x7000 (address
      # register, read command, data register), one register request each, outside every lock.
      start "$root/second.log" bash -c "while :; do
        '$build/driver/host/lorandctl' ioctl IOCTL_LNK_WRITE_PORT_WIDE --in 00000000040004000070c020 >/dev/null
        '$build/driver/host/lorandctl' ioctl IOCTL_LNK_WRITE_PORT --in 0000000008008100 >/dev/null
        '$build/driver/host/lorandctl' ioctl IOCTL_LNK_READ_PORT --in 0000000000000000 --out-size 1 >/dev/null
      done"
      ;;
  esac
  ok=0 verify_failed=0 silent=0 other=0
  for ((b = 0; b < backups; b++)); do
    dir="$root/out/$b"
    mkdir -p "$dir"
    rc=0
    out=$("$cli_bin" --node 0 --yes --lock-timeout 60 --folder "$dir" backup --verify 2>&1) || rc=$?
    # Compare what was written with the SRAM itself, whatever the exit status.
    diff=""
    for part in "SRAM256A.MAN 0 262144" "SRAM128A.SUB 262144 131072" "SRAM128A.OPT 393216 131072"; do
      read -r name offset length <<<"$part"
      [[ -f "$dir/$name" ]] || continue
      first=$(cmp <(tail -c +$((offset + 1)) "$root/state/node0/sram.bin" | head -c "$length") "$dir/$name" 2>/dev/null |
        awk '{print $5}' | tr -d ,)
      [[ -n "$first" ]] && diff+=" $name:byte$((first - 1))"
    done
    if ((rc == 0)) && [[ -z "$diff" ]]; then
      ok=$((ok + 1))
    elif ((rc == 0)); then
      silent=$((silent + 1))
      echo "round $round backup $b: SILENT: exit 0 but differs from the SRAM:$diff"
    elif grep -q "holds" <<<"$out"; then
      verify_failed=$((verify_failed + 1))
      echo "round $round backup $b: verify failed (exit $rc):$diff: $(grep -m1 holds <<<"$out")"
    else
      other=$((other + 1))
      echo "round $round backup $b: exit $rc:$diff: $(tail -1 <<<"$out")"
    fi
  done
  stop_all
  echo "round $round $second unit=$unit sram=$sram: $backups backups, ok $ok, verify-failed $verify_failed, silent-diff $silent, other $other"
  silent_total=$((silent_total + silent))
  rm -rf "$root"
  root=""
done
((silent_total == 0))
