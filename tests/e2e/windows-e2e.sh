#!/usr/bin/env bash
# The end-to-end checks on the Windows build, under Wine: kestrune-sim.exe loads Kestrune.dll
# (and, the second time, the d3d9.dll loader stand-in first) and the same checker reads
# what came out.
#
#   tests/e2e/windows-e2e.sh [BUILD_DIR]   the windows-cross build (default build/windows-cross)
#   tests/e2e/windows-e2e.sh --help        this text
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  -*) echo "windows-e2e: unknown option '$1' (see --help)" >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "windows-e2e: one build folder only (got $*)" >&2
  exit 2
fi
[ -d "${1:-$repo/build/windows-cross}" ] ||
  { echo "windows-e2e: ${1:-$repo/build/windows-cross} is not a folder (build the windows-cross preset)" >&2; exit 2; }
build="$(cd "${1:-$repo/build/windows-cross}" && pwd)"
sim="$build/sim/kestrune-sim.exe"
module="$build/src/lifecycle/Kestrune.dll"
for f in "$sim" "$module"; do
  [ -f "$f" ] || { echo "windows-e2e: $f is missing (build the windows-cross preset)" >&2; exit 2; }
done

deps="${KESTRUNE_WINDOWS_DEPS_DIR:-$repo/build/windows-deps}"
if [ -z "${WINEPREFIX:-}" ] && [ -d "$deps/wineprefix" ]; then export WINEPREFIX="$deps/wineprefix"; fi
export WINEDEBUG=-all
# Wine prefers its own d3d9; the stand-in must be the one that loads.
export WINEDLLOVERRIDES="d3d9,d3d11=n"
# The module may import the mingw runtime DLLs; let Wine find them where the compiler keeps them.
cxx=x86_64-w64-mingw32-g++-posix
runtime=()
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  path="$("$cxx" -print-file-name="$dll")"
  [ -f "$path" ] && runtime+=("$(dirname "$path")")
done
WINEPATH="$(IFS=';'; echo "${runtime[*]:-}")"
export WINEPATH

# The module finds the world store through its hint's window only where the real host has
# it; anywhere else its fallback scan would find it and hide a wrong image layout. A decoy
# copy of the store lies lower in the image, where that fallback scan would meet it first:
# its slot stays empty, so a wrong hint leaves the module without a world and the volume
# checks fail.
hint=0x14fe91cb8
decoy="[host] image check: sig_HostWorld (10 bytes) found 2 times, at its function and at the decoy below it"
status=0
for loader in "" "--loader"; do
  out="$build/tests-e2e/module${loader:+-loader}"
  mkdir -p "$out"
  python3 "$repo/tests/e2e/check_e2e.py" --runner wine --sim "$sim" --module "$module" \
    --songs "$build/sim/demo/songs" --scenario "$repo/tests/e2e/short.json" --out "$out" $loader \
    | tee "$out/check.log" || status=1
  if ! grep -q "^\[host\] world slot at 0x[0-9a-f]*, written by the store at $hint\$" "$out/check.log"; then
    echo "windows-e2e: the world store is not at the module's hint $hint${loader:+ (with $loader)}" >&2
    status=1
  fi
  if ! grep -qxF "$decoy" "$out/check.log"; then
    echo "windows-e2e: the image holds no decoy store below the hint${loader:+ (with $loader)}" >&2
    status=1
  fi
done
exit $status
