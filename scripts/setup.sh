#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, skipping what
# is already there, and says one line per package set. apt's own output goes to a log file,
# named when an installation fails. Runs apt-get as root, or through sudo; reads nothing
# from standard input.
#
#   scripts/setup.sh [SET...]
#   scripts/setup.sh --no-base SET...   the named sets alone
#
# The base set (the Linux build, its tests, the demo, the benchmarks, kestrune-check)
# always, unless --no-base; the other sets on request:
#   sanitizers  clang and its runtimes, for the sanitizer and fuzz builds
#   lint        clang-format, clang-tidy, git
#   cross       the mingw-w64 cross toolchain and what scripts/windows-deps.sh needs to
#               fetch Debian's source packages and build them
#   wine        Wine and a virtual desktop, for the Windows programs' tests
#   windows     cross and wine
#   release     cross and zip, for the release archive
#
# Environment: KESTRUNE_SETUP_LOG, the log file (default build/logs/setup-apt.log).
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec </dev/null

set_names=(base)
no_base=0
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --no-base) no_base=1 ;;
    sanitizers | lint | cross | wine | windows | release) set_names+=("$arg") ;;
    *) echo "setup.sh: unknown set '$arg' (known: sanitizers lint cross wine windows release; see --help)" >&2
      exit 2 ;;
  esac
done
if [ $no_base -eq 1 ]; then
  set_names=("${set_names[@]:1}")
  [ ${#set_names[@]} -gt 0 ] || { echo "setup.sh: --no-base needs a set (see --help)" >&2; exit 2; }
fi

# Every package list of the project is here; the other scripts install through this one.
packages_of() {
  case "$1" in
    base) echo cmake ninja-build g++ pkg-config python3 libsdl2-dev libsdl2-mixer-dev \
      libcapstone-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev sox \
      libebur128-dev libvorbis-dev libflac-dev libmpg123-dev libopusfile-dev libsoxr-dev \
      lame opus-tools libxxhash-dev ;;
    sanitizers) echo clang libclang-rt-dev ;;
    lint) echo clang-format clang-tidy git ;;
    # The 64-bit parts of mingw-w64 only: the metapackage would add the 32-bit toolchain.
    # dpkg-dev, xz-utils and bzip2 unpack source packages, patch applies Debian's patches
    # where dpkg-source cannot; util-linux has flock.
    cross) echo gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
      binutils-mingw-w64-x86-64 cmake ninja-build pkg-config dpkg-dev ca-certificates xz-utils \
      bzip2 patch util-linux ;;
    wine) echo wine wine64 xvfb xauth xdotool imagemagick ;;
    windows) echo "$(packages_of cross) $(packages_of wine)" ;;
    release) echo "$(packages_of cross) zip" ;;
  esac
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

log="${KESTRUNE_SETUP_LOG:-$repo/build/logs/setup-apt.log}"
sudo=()
updated=0

# install SET PACKAGE...: one apt-get run for what the set lacks.
install() {
  local name="$1" start=$SECONDS
  shift
  if [ "$(id -u)" -ne 0 ] && [ ${#sudo[@]} -eq 0 ]; then
    command -v sudo >/dev/null ||
      { echo "setup.sh: $name: need root or sudo to install $*" >&2; exit 1; }
    sudo=(sudo)
  fi
  mkdir -p "$(dirname "$log")"
  echo "setup.sh: $name: installing $* (apt's output: $log)"
  # Another apt on the machine holds its lock for a while: wait for it rather than fail.
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  {
    echo "== $(date -u +%FT%TZ) $name: $*"
    if [ $updated -eq 0 ]; then "${apt[@]}" update -q && updated=1; fi
  } >>"$log" 2>&1 || {
    echo "setup.sh: $name: apt-get update failed; the end of $log:" >&2
    tail -n 15 "$log" >&2
    exit 1
  }
  if ! "${apt[@]}" install -y -q --no-install-recommends "$@" >>"$log" 2>&1; then
    echo "setup.sh: $name: installing failed; the end of $log:" >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
  echo "setup.sh: $name: installed in $((SECONDS - start)) s"
}

for name in "${set_names[@]}"; do
  read -r -a packages <<<"$(packages_of "$name")"
  missing=()
  for package in "${packages[@]}"; do installed "$package" || missing+=("$package"); done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup.sh: $name: all ${#packages[@]} packages present"
  else
    install "$name" "${missing[@]}"
  fi
done
