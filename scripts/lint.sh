#!/usr/bin/env bash
# House rules a machine can check: clang-format on every C++ file, clang-tidy on the
# module, the simulated host and the tools (Linux build), and no operating-system header
# outside src/platform. Needs the Linux build's compile_commands.json (scripts/test.sh linux).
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
