#!/usr/bin/env bash
# Makes the 64-bit Wine prefix that the Windows programs run in, or finds it complete.
#
# Usage: scripts/wine-prefix.sh PREFIX [--like TEMPLATE]
#   PREFIX           the prefix folder; one that a run of this script completed is kept
#   --like TEMPLATE  make PREFIX as a copy of the complete prefix TEMPLATE instead of
#                    booting a new one; where both lie on one file system the copy's files
#                    are hard links (Wine replaces a file it changes, so it never writes
#                    through to the template), which saves the 700 MB a new prefix takes
#
# A new prefix is booted with no display, so no set-up dialog can wait for a click, and is
# proved by running a program in it. When booting fails the script says what the machine
# offers Wine (free space, limits, kernel), then tries once more, on another file system
# when there is one (KESTRUNE_WINE_SPARE_DIR, default /var/tmp), leaving PREFIX a link to
# it. Exit status: 0 when the prefix is ready; 3 when Wine cannot make a prefix on this
# machine; 2 on bad arguments. PREFIX is a path with a slash (./NAME for one here), so a
# mistyped word is never taken for a folder to fill with 700 MB; its parent folder must
# exist.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"

prefix=""
template=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --like) [[ $# -ge 2 ]] || { echo "wine-prefix: --like needs a folder" >&2; exit 2; }
      template="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "wine-prefix: unknown option '$1'" >&2; exit 2 ;;
    *) [[ -z "$prefix" ]] || { echo "wine-prefix: one prefix only" >&2; exit 2; }
      prefix="$1"; shift ;;
  esac
done
[[ -n "$prefix" ]] || { usage >&2; exit 2; }
if [[ "$prefix" != */* ]]; then
  echo "wine-prefix: '$prefix' is not a path; give the prefix folder as one (./$prefix for a prefix here; see --help)" >&2
  exit 2
fi
if [[ ! -d "$(dirname "$prefix")" ]]; then
  echo "wine-prefix: $(dirname "$prefix"): no such folder" >&2
  exit 2
fi
if [[ -e "$prefix" && ! -d "$prefix" ]]; then
  echo "wine-prefix: $prefix is not a folder" >&2
  exit 2
fi
if [[ -n "$template" && ! -f "$template/.kestrune-prefix-ready" ]]; then
  echo "wine-prefix: --like $template: not a complete prefix made by this script" >&2
  exit 2
fi
command -v wine >/dev/null || { echo "wine-prefix: wine is not installed" >&2; exit 3; }

prefix="$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")"
export WINEPREFIX="$prefix" WINEARCH=win64
# Only the file that marks a prefix complete tells one that was cut short (by a full disk,
# a time limit, a killed run) from a good one; a prefix without it is made again.
ready_mark="$prefix/.kestrune-prefix-ready"
log="$(dirname "$prefix")/$(basename "$prefix").log"
# What a new prefix takes on disk, measured with Wine 8, with some room for its first use.
needed_mib=1024

# Wine keeps a descriptor per loaded DLL; a low soft limit cuts its start-up short.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_mib() { df -Pm "$1" 2>/dev/null | awk 'NR == 2 { print $4 }'; }

# What the machine offers Wine, for a failure that this script cannot explain by itself.
describe() {
  local dir
  dir="$(dirname "$prefix")"
  echo "   free space: $(free_mib "$dir") MiB in $dir; $(free_mib /tmp) MiB in /tmp"
  echo "   file system: $(findmnt -n -o FSTYPE,OPTIONS -T "$dir" 2>/dev/null || echo unknown)"
  echo "   limits: open files $(ulimit -n), stack $(ulimit -s) KiB, address space $(ulimit -v)"
  echo "   kernel: $(uname -r); $(grep -s '^Seccomp:' /proc/self/status || echo 'Seccomp: unknown')"
  echo "   wine: $(wine --version 2>/dev/null || echo 'no version')"
}

stop_server() { timeout 60 wineserver -k 2>/dev/null || true; }

# Proves the prefix by running a program in it and waiting for the server to finish the
# prefix's files.
proves() {
  (unset DISPLAY; WINEDEBUG=-all timeout 120 wine cmd /c exit) >>"$log" 2>&1 || return 1
  timeout 120 wineserver -w 2>/dev/null || true
  [[ -f "$prefix/system.reg" ]]
}

# Boots a new prefix in DIR: PREFIX itself, or a folder that PREFIX becomes a link to.
boot() {
  local dir="$1" free
  stop_server
  rm -rf "$prefix" "$dir"
  mkdir -p "$dir"
  [[ "$dir" == "$prefix" ]] || ln -s "$dir" "$prefix"
  free="$(free_mib "$dir")"
  if [[ -n "$free" && "$free" -lt "$needed_mib" ]]; then
    echo "wine-prefix: a new prefix needs about $needed_mib MiB; $dir has $free MiB free" >&2
    return 1
  fi
  # Wine's error channel only: the log then says why a start failed.
  (unset DISPLAY; WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    timeout 300 wine wineboot --init) >"$log" 2>&1 || return 1
  proves
}

# Where a second attempt boots when the first failed: a folder on another file system
# (some mounts, such as a network share, give Wine less than a local disk does), else
# PREFIX again.
second_place() {
  local other="${KESTRUNE_WINE_SPARE_DIR:-/var/tmp}" here
  here="$(dirname "$prefix")"
  if [[ -d "$other" && -w "$other" ]] &&
    [[ "$(stat -c %d "$other")" != "$(stat -c %d "$here")" ]]; then
    echo "$other/kestrune-wine-$(id -u)/$(printf '%s' "$prefix" | md5sum | cut -c1-12)"
  else
    echo "$prefix"
  fi
}

copy_template() {
  [[ -f "$template/.kestrune-prefix-ready" ]] ||
    { echo "wine-prefix: $template is not a complete prefix" >&2; exit 2; }
  stop_server
  rm -rf "$prefix"
  : >"$log"
  # Hard links where the file system allows them, a plain copy elsewhere.
  mkdir -p "$prefix"
  cp -a -l "$template/." "$prefix/" 2>>"$log" ||
    { rm -rf "$prefix"; mkdir -p "$prefix"; cp -a "$template/." "$prefix/"; }
  rm -f "$ready_mark"
  # The registry files and the marks are the prefix's own; Wine rewrites the former.
  local file
  for file in "$template"/*.reg; do
    [[ -e "$file" ]] || continue
    rm -f "$prefix/$(basename "$file")"
    cp "$file" "$prefix/"
  done
  proves
}

if [[ -f "$ready_mark" && -f "$prefix/system.reg" ]]; then
  echo "wine-prefix: ready: $prefix"
  exit 0
fi

if [[ -n "$template" ]]; then
  echo "wine-prefix: copying $template to $prefix"
  copy_template || { stop_server; echo "wine-prefix: the copy of $template does not run programs (log: $log)" >&2
    tail -n 20 "$log" >&2; exit 3; }
else
  echo "wine-prefix: creating $prefix"
  for attempt in 1 2; do
    place="$prefix"
    [[ $attempt -eq 1 ]] || place="$(second_place)"
    [[ "$place" == "$prefix" ]] || echo "wine-prefix: attempt $attempt in $place, linked from $prefix"
    if boot "$place"; then break; fi
    stop_server
    echo "wine-prefix: attempt $attempt to create $prefix failed; the last lines of $log:" >&2
    tail -n 20 "$log" >&2 || true
    describe >&2
    if [[ $attempt -eq 2 ]]; then
      rm -rf "$prefix" "$place"
      echo "wine-prefix: Wine cannot make a prefix on this machine" >&2
      exit 3
    fi
  done
fi
stop_server
date -u +%FT%TZ >"$ready_mark"
echo "wine-prefix: ready: $prefix"
