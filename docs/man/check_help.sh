#!/usr/bin/env bash
# Checks every program against its manual page:
#   check_help.sh VERSION PAGE=PROGRAM...
# each program's --help names its manual page and says what the program is; every option that
# --help prints (--word, -w, -Word) appears in the page; --version prints "NAME VERSION".
set -uo pipefail
version="$1"; shift
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[[ $# -gt 0 ]] || { echo "FAIL: no programs given"; exit 1; }
for pair in "$@"; do
  page="${pair%%=*}" program="${pair#*=}"
  name="$(basename "$program")"
  section="${page##*.}"
  [[ -s "$page" ]] || { fail "$name: no manual page $page"; continue; }
  help="$(timeout 20 "$program" --help 2>&1)"; rc=$?
  ((rc == 0)) || fail "$name --help ended with status $rc"
  grep -q "^$name: " <<<"$help" || fail "$name --help does not start by saying what $name is"
  grep -q "Manual page: $name($section)" <<<"$help" || fail "$name --help does not name $name($section)"
  # The page's text without roff's font changes and escapes.
  text="$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\(em/-/g' "$page")"
  options="$(grep -oE '(^|[][ ,|(])--?[A-Za-z][A-Za-z0-9-]*' <<<"$help" | sed -E 's/^[][ ,|(]//' | sort -u)"
  [[ -n "$options" ]] || fail "$name --help lists no option"
  while read -r option; do
    [[ -z "$option" ]] && continue
    grep -qE -- "(^|[^A-Za-z0-9-])${option}([^A-Za-z0-9-]|\$)" <<<"$text" ||
      fail "$name: option $option of --help is missing from $(basename "$page")"
  done <<<"$options"
  got="$(timeout 20 "$program" --version 2>&1)"
  [[ "$got" == "$name $version" ]] || fail "$name --version printed '$got', not '$name $version'"
done
((failures == 0)) && echo "every program's --help is covered by its manual page ($# programs)"
exit $((failures > 0))
