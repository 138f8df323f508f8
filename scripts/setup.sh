#!/usr/bin/env bash
# Installs what the Linux build, the tests and the demo need on a Debian machine, skipping
# what is already there. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libsdl2-dev libsdl2-mixer-dev libcapstone-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev sox
)
# Extra groups: `setup.sh sanitizers` adds what the sanitizer and fuzz builds need,
# `setup.sh windows` what the Windows build and its tests under Wine need.
for group in "$@"; do
  case "$group" in
    sanitizers) packages+=(clang libclang-rt-dev) ;;
    # The Windows build (64-bit mingw-w64 only), Wine and a virtual desktop for its tests,
    # zip for the release archive.
    windows) packages+=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
      mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 make dpkg-dev ca-certificates xz-utils
      wine wine64 xvfb xauth xdotool imagemagick zip) ;;
    lint) packages+=(clang-format clang-tidy git) ;;
    *) echo "setup.sh: unknown group '$group' (known: sanitizers windows lint)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "setup.sh: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
