#!/usr/bin/env bash
# House rules a machine can check: clang-format on every C++ file, clang-tidy on the
# module, the simulated host and the tools (Linux build), no operating-system header
# outside src/platform, and no include between the rooms of src/ but along the arrows of
# src/rooms.txt. Needs the Linux build's compile_commands.json (scripts/test.sh linux).
#
#   scripts/lint.sh           every check; exit status 1 when one finds something
#   scripts/lint.sh --help    this text
#
# Runs apt-get as root or through sudo for missing packages; reads nothing from standard
# input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
cd "$(dirname "$0")/.."
exec </dev/null

no_arguments lint.sh "$@"

scripts/setup.sh lint
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: clang-format wants changes (run clang-format -i on the files above)" >&2
  status=1
fi

os_headers='#\s*include\s*[<"](windows\.h|psapi\.h|dlfcn\.h|unistd\.h|dirent\.h|link\.h|pthread\.h|sys/[a-z]+\.h)[>"]'
if git grep -nE "$os_headers" -- src ':!src/platform'; then
  echo "lint: an operating-system header is included outside src/platform" >&2
  status=1
fi

# Each room includes only from the rooms src/rooms.txt puts below it: nothing runs up or
# sideways, so there is no cycle between rooms. A room missing from the list is a finding.
room_findings=$(git grep -nE '^\s*#\s*include\s*"[a-z_]+/' -- 'src/*' | awk -v arrows=src/rooms.txt '
  BEGIN {
    while ((getline line < arrows) > 0) {
      if (line ~ /^#/ || line !~ /:/) continue
      split(line, sides, ":")
      known[sides[1]] = 1
      n = split(sides[2], below, " ")
      for (i = 1; i <= n; i++) allowed[sides[1] "/" below[i]] = 1
    }
  }
  {
    split($0, fields, ":")
    split(fields[1], path, "/")
    from = path[2]
    match($0, /"[a-z_]+\//)
    to = substr($0, RSTART + 1, RLENGTH - 2)
    if (!(from in known)) print fields[1] ": room " from " is not in " arrows
    else if (to != from && !((from "/" to) in allowed)) print $0 "   (" from " -> " to ")"
  }')
if [ -n "$room_findings" ]; then
  echo "$room_findings"
  echo "lint: an include runs up or sideways between rooms (allowed arrows: src/rooms.txt)" >&2
  status=1
fi

# The simulated host stands in for the game and loads the module only as a library: of the
# rooms of src/ it may include the vocabulary room base/ alone.
module_rooms=$(grep -oE '^[a-z_]+:' src/rooms.txt | tr -d : | grep -vx base | paste -sd '|')
if git grep -nE "^\s*#\s*include\s*\"($module_rooms)/" -- sim; then
  echo "lint: the simulated host includes module code (it may include base/ only)" >&2
  status=1
fi

compile_db=build/linux/compile_commands.json
if [ ! -f "$compile_db" ]; then
  echo "lint: $compile_db is missing; run scripts/test.sh linux first" >&2
  exit 1
fi
# clang-tidy reads g++'s commands; the one flag clang does not know is dropped from a copy.
tidy_db=$(mktemp -d)
trap 'rm -rf "$tidy_db"' EXIT
sed 's/ -fno-gnu-unique//g' "$compile_db" >"$tidy_db/compile_commands.json"
mapfile -t tidy_sources < <(git ls-files 'src/*.cpp' 'sim/*.cpp' 'tools/*.cpp' | grep -viE 'windows')
findings=$(printf '%s\n' "${tidy_sources[@]}" |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$tidy_db" --quiet 2>/dev/null | grep -E 'warning:|error:' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "lint: clang-tidy findings above" >&2
  status=1
fi

[ $status -eq 0 ] && echo "lint: clean"
exit $status
