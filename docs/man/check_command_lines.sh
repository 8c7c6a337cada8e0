#!/usr/bin/env bash
# Checks how every program reads its command line:
#   check_command_lines.sh VERSION NAME=PROGRAM...
# an unknown option and an option without its value are refused with exit status 2, the reason
# and the usage on standard error and nothing on standard output; --help ends with 0 and prints
# the usage on standard output; --version prints "NAME VERSION". Then the documented lines below
# are accepted: each goes past the command line to the program's first step (which fails here on
# purpose, with no daemon, device, display or session bus), so it ends with that step's own
# message, never with the usage.
set -uo pipefail
version="$1"; shift
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
declare -A program
for pair in "$@"; do program["${pair%%=*}"]="${pair#*=}"; done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/etc" "$work/xdg" "$work/folder"
chmod 700 "$work/xdg"
# A root of its own with nothing in it: no lorandd, no simulator, no settings, no display.
export MOXEL_RUNDIR="$work/run" MOXEL_SYSCONFDIR="$work/etc" XDG_RUNTIME_DIR="$work/xdg"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

# run NAME ARGS...: sets status, out and err (and line, the first line of err).
run() {
  local name="$1"; shift
  out="$(timeout 20 "${program[$name]}" "$@" 2>"$work/err" </dev/null)"; status=$?
  err="$(cat "$work/err")"
  line="${err%%$'\n'*}"
}

# The option of each program that takes a value ("" where none does).
declare -A valued=([lorandd]=--config [lorandctl]=--device [cncsim]=--socket [kestrel-cli]=--node
  [kestrel-watch]=--exit-after [hexlook]=--node [featly]=--node [moxel-control]=--dir
  [kestrel32]="" [vorkeyd]="" [vorkey95]="")

for name in "${!program[@]}"; do
  [[ -v "valued[$name]" ]] || { fail "$name: no row in this table"; continue; }
  run "$name" --no-such-option
  ((status == 2)) || fail "$name --no-such-option ended with $status, not 2"
  [[ -z "$out" ]] || fail "$name --no-such-option printed on standard output: $out"
  grep -q -- "--no-such-option" <<<"$err" || fail "$name --no-such-option does not name the option: $line"
  grep -q "^Usage: $name" <<<"$err" || fail "$name --no-such-option shows no usage on standard error: $line"
  if [[ -n "${valued[$name]}" ]]; then
    run "$name" "${valued[$name]}"
    ((status == 2)) || fail "$name ${valued[$name]} (no value) ended with $status, not 2"
    grep -q "^Usage: $name" <<<"$err" || fail "$name ${valued[$name]} (no value) shows no usage: $line"
  fi
  run "$name" --help
  ((status == 0)) || fail "$name --help ended with $status"
  grep -q "^Usage: $name" <<<"$out" || fail "$name --help prints no usage on standard output"
  run "$name" --version
  ((status == 0)) && [[ "$out" == "$name $version" ]] || fail "$name --version: status $status, '$out'"
done

# Lines refused before the program opens anything: program, then the words ("_" stands for a blank
# inside a word).
refused=(
  "lorandd|--idle-timeout 0"
  "lorandd|--max-connections 12x"
  "lorandctl|read 0 0x20C00000 4 --in 00"
  "cncsim|--bogus status 0"
  "kestrel32|-s"
  "kestrel32|-S word"
  "kestrel-cli|boards --node"
  "kestrel-cli|--no-such-option boards"
  "kestrel-cli|no-such-command"
  "kestrel-watch|--exit-after x"
  "vorkeyd|-Service -foo"
  "vorkeyd|-Service_"
  "vorkey95|-RegServer"
  "hexlook|--node 8"
  "featly|--set 9901"
  "featly|--list --set 9901 1"
  "moxel-control|--window flux2"
)
for row in "${refused[@]}"; do
  IFS='|' read -r name words <<<"$row"
  [[ -v "program[$name]" ]] || continue
  read -r -a args <<<"$words"
  args=("${args[@]//_/ }")
  run "$name" "${args[@]}"
  ((status == 2)) || fail "$name $words ended with $status, not 2: $line"
  grep -q "^Usage: $name" <<<"$err" || fail "$name $words shows no usage: $line"
done

# Lines the documents, scripts and tests use: program, expected status, a text of the first step's
# message, then the words.
none="$work/none"
accepted=(
  "lorandctl|2|cannot open|--device $none ioctl IOCTL_LNK_GET_NODE_COUNT"
  "lorandctl|2|cannot open|ioctl 0x222004 --in 03000000 --out-size 4 --device $none"
  "lorandctl|2|cannot open|--device $none read 0 0x20C00000 16"
  "lorandctl|2|cannot open|write 0 0x20C00000 0102 --device $none"
  "cncsim|2|no simulator answers|--socket $none status 0"
  "cncsim|2|no simulator answers|--socket $none fault 0 stuck-busy on"
  "cncsim|2|no simulator answers|--socket $none card 0 capacity 0x100000"
  "kestrel-cli|2|lorandd does not answer|boards"
  "kestrel-cli|2|lorandd does not answer|--node 1 --board 2 --yes select 1"
  "kestrel-cli|2|lorandd does not answer|backup --folder $work/folder --node 0 --verify"
  "kestrel-cli|2|lorandd does not answer|-y --force --lock-timeout 5 restore --folder=$work/folder --board 0x1"
  "kestrel-cli|2|lorandd does not answer|--all --folder $work/folder backup --dated --keep 3"
  "kestrel-cli|2|lorandd does not answer|--folder $work/folder --card files"
  "kestrel-cli|2|lorandd does not answer|--service delete -- -odd-name"
  "kestrel-cli|2|lorandd does not answer|--force boards -y"
  "kestrel-cli|2|goes with --yes|--force boards"
  "kestrel-cli|2|lorandd does not answer|get check $work/check.bin"
  "kestrel-cli|0|usage: kestrel-cli [OPTIONS] backup|backup --help"
  "kestrel-watch|1|no session bus|--exit-after 3"
  "hexlook|1||--dump --node 0 --address 20c01000 --mode word"
  "featly|1||--list --node 0 --path 1"
  "featly|1||--set 9901 -5 --node 0"
  "moxel-control|2|$none|--dir $none"
  "kestrel32|1|no display found|-S -R"
  "vorkeyd|2|not registered|--dry-run"
  "vorkeyd|0||/regserver"
)
for row in "${accepted[@]}"; do
  IFS='|' read -r name want text words <<<"$row"
  [[ -v "program[$name]" ]] || continue
  read -r -a args <<<"$words"
  run "$name" "${args[@]}"
  ((status == want)) || fail "$name $words ended with $status, not $want: $line"
  grep -q "^Usage: " <<<"$err" && fail "$name $words was refused as a command line: $line"
  [[ -z "$text" ]] || grep -qF -- "$text" <<<"$out$err" || fail "$name $words did not say '$text': $line"
done

((failures == 0)) && echo "every program reads its command line alike ($# programs, ${#refused[@]} refused and ${#accepted[@]} accepted lines)"
exit $((failures > 0))
