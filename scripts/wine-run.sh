#!/usr/bin/env bash
# Runs a Windows program under Wine the way the tests do: in the Wine prefix under the
# build folder (made by scripts/windows-deps.sh --with-wine, or on first use), in the tests'
# environment (scripts/lib/test-environment.txt: Wine's own messages off, SDL's dummy audio
# driver, no song cache) and with a time limit. Usable as CMake's
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs the Windows test programs through it.
#
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]   PROGRAM's exit status is the script's
#   scripts/wine-run.sh --help                  this text
#
# Environment: KESTRUNE_WINE_TIMEOUT (seconds, default 300), WINEPREFIX and the tests'
# variables (each kept when already set), KESTRUNE_WINDOWS_DEPS_DIR.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
# shellcheck source=lib/test-environment.sh
. "$(dirname "$0")/lib/test-environment.sh"

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  '') echo "wine-run.sh: no program given (see --help)" >&2; exit 2 ;;
  -*) echo "wine-run.sh: unknown option '$1'; the first argument is the program (see --help)" >&2
    exit 2 ;;
esac
timeout="${KESTRUNE_WINE_TIMEOUT:-300}"
case "$timeout" in
  '' | *[!0-9]*) echo "wine-run.sh: KESTRUNE_WINE_TIMEOUT is '$timeout', not a number of seconds" >&2
    exit 2 ;;
esac

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${KESTRUNE_WINDOWS_DEPS_DIR:-$repo/build/windows-deps}"
export WINEPREFIX="${WINEPREFIX:-$deps/wineprefix}"
export WINEARCH=win64
test_environment keep
# SDL2.dll and SDL2_mixer.dll are found through the path as well as beside the program.
# Wine shows the Linux root as drive Z:.
bin="$deps/prefix/bin"
export WINEPATH="${WINEPATH:+$WINEPATH;}Z:${bin//\//\\}"
exec timeout --kill-after=10 "$timeout" wine "$@"
