#!/usr/bin/env bash
# Runs a Windows program under Wine the way the tests do: in the Wine prefix under the
# build folder (made by scripts/windows-deps.sh --with-wine, or on first use), with Wine's
# own messages off, SDL's dummy audio driver and a time limit. Usable as CMake's
# CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs the Windows test programs through it.
#
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
# Environment: KESTRUNE_WINE_TIMEOUT (seconds, default 300), WINEPREFIX, WINEDEBUG and
# SDL_AUDIODRIVER (each kept when already set), KESTRUNE_WINDOWS_DEPS_DIR.
set -euo pipefail
repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
depsDir="${KESTRUNE_WINDOWS_DEPS_DIR:-$repoRoot/build/windows-deps}"
export WINEPREFIX="${WINEPREFIX:-$depsDir/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
# SDL2.dll and SDL2_mixer.dll are found through the path as well as beside the program.
# Wine shows the Linux root as drive Z:.
binDir="$depsDir/prefix/bin"
export WINEPATH="${WINEPATH:+$WINEPATH;}Z:${binDir//\//\\}"
[[ $# -ge 1 ]] || { echo "usage: $0 PROGRAM.exe [ARGS...]" >&2; exit 2; }
exec timeout --kill-after=10 "${KESTRUNE_WINE_TIMEOUT:-300}" wine "$@"
