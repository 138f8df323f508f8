#!/usr/bin/env bash
# Builds the Windows dependencies of Kestrune.dll and its tools (SDL2, SDL2_mixer, Capstone, xxHash,
# GoogleTest, libebur128) from Debian's source packages with the CMake superbuild in
# cmake/windows-deps, on the module's own toolchain file, into a cache that outlives the
# build folder and serves every checkout on this machine:
#   CACHE/KEY/prefix   the built prefix
#   CACHE/KEY/logs     one log per step of each dependency
#   CACHE/KEY/key.txt  what KEY stands for: the source packages' versions, the cross
#                      compilers' version strings, the Debian versions of the compilers,
#                      binutils, the mingw-w64 runtime and CMake, and a hash of the
#                      superbuild's files and the toolchain file (a changed recipe is a new
#                      key, so it rebuilds)
#   CACHE/sources      the unpacked source packages, shared by every key
# The prefix is then copied, as hard links where the file system allows, to DEPS/prefix,
# where the build looks. A run that finds its key complete builds nothing; a run that finds
# another one building the same key waits for it (a lock per key). Keys that no run has
# used for 30 days are removed.
#
# The shell part is what CMake cannot do: fetching the source packages through a private
# apt configuration with its own lists folder (the machine's own package lists are never
# replaced), and unpacking them.
#
# Usage: scripts/windows-deps.sh [--cache-dir DIR] [--with-wine] [--force]
#   --cache-dir DIR  the cache (default: $KESTRUNE_WINDOWS_DEPS_DIR when set, else
#                    ${XDG_CACHE_HOME:-$HOME/.cache}/kestrune/windows-deps)
#   --with-wine      also install Wine, create the Wine prefix DEPS/wineprefix (a copy of
#                    the one the cache keeps for this Wine version) and run a small
#                    SDL2_mixer program in it; exits with 3 when Wine cannot make a prefix
#                    on this machine
#   --force          rebuild the key even when it is complete
#   --help           this text
#
# DEPS is $KESTRUNE_WINDOWS_DEPS_DIR when that is set (the cache then lies in it too), else
# build/windows-deps in the repository. Each step prints one line with its time.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="${KESTRUNE_WINDOWS_DEPS_DIR:-${XDG_CACHE_HOME:-$home/.cache}/kestrune/windows-deps}"
deps="${KESTRUNE_WINDOWS_DEPS_DIR:-$repo/build/windows-deps}"
with_wine=0
force=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cache-dir)
      [[ $# -ge 2 && -n "$2" ]] ||
        { echo "windows-deps: --cache-dir needs a folder (see --help)" >&2; exit 2; }
      cache="$2"; shift 2 ;;
    --with-wine) with_wine=1; shift ;;
    --force) force=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "windows-deps: unknown argument '$1' (known: --cache-dir DIR, --with-wine, --force, --help)" >&2
      exit 2 ;;
  esac
done
exec </dev/null

host=x86_64-w64-mingw32
superbuild="$repo/cmake/windows-deps"
pins="$superbuild/sources.txt"
jobs="$(nproc 2>/dev/null || echo 2)"

fail() {
  echo "windows-deps: error: $*" >&2
  exit 1
}

now_ms() { date +%s%3N; }
# took START: the seconds since START (milliseconds), with one decimal.
took() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
run_start="$(now_ms)"

# What the build needs on this machine; the lists are setup.sh's.
step_start="$(now_ms)"
"$repo/scripts/setup.sh" --no-base cross | sed 's/^/   /'
echo "windows-deps: packages: $(took "$step_start") s"

mkdir -p "$cache" "$deps"
cache="$(cd "$cache" && pwd)"
deps="$(cd "$deps" && pwd)"

# ---------------------------------------------------------------------------------------
# The key
# ---------------------------------------------------------------------------------------
[[ -f "$pins" ]] || fail "missing $pins"
# package version mode, one line each.
mapfile -t pin_lines < <(awk '!/^#/ && NF >= 3 { print $1, $2, $3 }' "$pins")
[[ ${#pin_lines[@]} -gt 0 ]] || fail "$pins names no source package"

recipe_hash() {
  (cd "$repo/cmake" && find windows-deps toolchain-mingw64.cmake -type f -print0 | sort -z |
    xargs -0 sha256sum) | sha256sum | cut -c1-16
}
key_text="sources: $(printf '%s\n' "${pin_lines[@]}" | awk '{ printf "%s%s=%s", (NR > 1 ? " " : ""), $1, $2 }')
cc: $("$host-gcc-posix" --version | head -n 1)
cxx: $("$host-g++-posix" --version | head -n 1)
packages: $(dpkg-query -W -f='${Package}=${Version} ' gcc-mingw-w64-x86-64-posix \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev)
cmake: $(cmake --version | head -n 1)
recipe: $(recipe_hash)"
key="$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)"
key_dir="$cache/$key"
prefix="$key_dir/prefix"
echo "windows-deps: key $key ($key_dir)"

key_complete() {
  [[ -f "$key_dir/complete" && "$(cat "$key_dir/complete")" == "$key_text" && -d "$prefix" ]]
}

# ---------------------------------------------------------------------------------------
# Source packages: a private apt configuration, then apt-get source
# ---------------------------------------------------------------------------------------
# The deb-src entries are made from the machine's own Debian entries (same mirrors, same
# suites of this release), read from the one-line and the deb822 forms.
write_sources_file() {
  local codename out="$1"
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n "$codename" ]] || fail "cannot tell this system's release from /etc/os-release"
  local files=()
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] && files+=("$f")
  done
  [[ ${#files[@]} -gt 0 ]] || fail "no apt sources configured in /etc/apt"
  awk -v codename="$codename" '
    function emit(uris, suites, comps, signed,   n, i, s, keep, ns) {
      n = split(suites, s, /[ \t]+/)
      keep = ""
      for (i = 1; i <= n; i++)
        if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep " " s[i]
      if (keep == "" || uris == "" || comps == "") return
      printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: %s\n", uris, keep, comps
      if (signed != "") printf "Signed-By: %s\n", signed
      printf "\n"
    }
    function flush() {
      if (in_stanza && types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no")
        emit(uris, suites, comps, signed)
      in_stanza = 0; types = ""; uris = ""; suites = ""; comps = ""; signed = ""; enabled = ""
    }
    FNR == 1 { flush(); deb822 = (FILENAME ~ /\.sources$/) }
    deb822 {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^[ \t]*#/) next
      if ($0 ~ /^[ \t]/) next   # continuation lines (an inline key) are not carried over
      in_stanza = 1
      key = tolower($0); sub(/:.*/, "", key)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types = value
      else if (key == "uris") uris = value
      else if (key == "suites") suites = value
      else if (key == "components") comps = value
      else if (key == "signed-by" && value ~ /^\//) signed = value
      else if (key == "enabled") enabled = value
      next
    }
    {
      line = $0; sub(/#.*/, "", line)
      if (line !~ /^[ \t]*deb[ \t]/) next
      sub(/^[ \t]*deb[ \t]+/, "", line)
      signed = ""
      if (line ~ /^\[/) {
        opts = line; sub(/\].*/, "", opts); sub(/^\[/, "", opts)
        sub(/^\[[^]]*\][ \t]*/, "", line)
        if (match(opts, /signed-by=[^ \t]+/))
          signed = substr(opts, RSTART + 10, RLENGTH - 10)
      }
      n = split(line, w, /[ \t]+/)
      if (n < 3) next
      comps = w[3]; for (i = 4; i <= n; i++) comps = comps " " w[i]
      emit(w[1], w[2], comps, signed)
      signed = ""
    }
    END { flush() }
  ' "${files[@]}" >"$out"
  [[ -s "$out" ]] || fail "no Debian entry for '$codename' found in /etc/apt sources"
}

apt_dir="$cache/apt"
sources_dir="$cache/sources"
apt_options=(
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)
index_fetched=0

fetch_index() {
  [[ $index_fetched -eq 0 ]] || return 0
  local start log="$key_dir/logs/apt-source-update.log"
  start="$(now_ms)"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  write_sources_file "$apt_dir/sources.list.d/kestrune-deb-src.sources"
  apt-get "${apt_options[@]}" update >"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; fail "the private source index could not be fetched (see $log)"; }
  index_fetched=1
  echo "windows-deps: source index: $(took "$start") s"
}

# The files of a failed apt-get source that the mirror lacks, without the mirror's address.
missing_files() {
  grep -Eo 'Failed to fetch [a-z+]+:[^ ]+' "$1" | awk '{print $NF}' | sed 's|.*/||' |
    sort -u | tr '\n' ' '
}

# unpack_orig PACKAGE VERSION WORK: the upstream tarball alone, after checking it against
# the .dsc that apt checked against the signed index.
unpack_orig() {
  local package="$1" version="$2" work="$3" dsc tarball sum
  dsc="$work/${package}_${version#*:}.dsc"
  [[ -f "$dsc" ]] || return 1
  tarball="$(awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $3 } on && !/^ / { on = 0 }' "$dsc" |
    grep -E '\.orig\.tar\.[a-z0-9]+$' | head -n 1)"
  [[ -n "$tarball" && -f "$work/$tarball" ]] || return 1
  sum="$(awk -v f="$tarball" '/^Checksums-Sha256:/ { on = 1; next } on && /^ / && $3 == f { print $1 } on && !/^ / { on = 0 }' "$dsc")"
  [[ "$(sha256sum "$work/$tarball" | cut -d' ' -f1)" == "$sum" ]] ||
    fail "source package $package $version: $tarball does not match its .dsc"
  mkdir -p "$work/tree"
  tar -xf "$work/$tarball" -C "$work/tree"
}

# fetch_source PACKAGE VERSION MODE: unpacked into $sources_dir/PACKAGE_VERSION once.
fetch_source() {
  local package="$1" version="$2" mode="$3"
  local dest="$sources_dir/${package}_$version" log="$key_dir/logs/apt-source-$1.log"
  local work="$sources_dir/.work-$package" start tree status=0
  [[ -f "$dest.unpacked" ]] && return 0
  fetch_index
  start="$(now_ms)"
  rm -rf "$work" "$dest"
  mkdir -p "$work"
  case "$mode" in
    debian)
      (cd "$work" && apt-get "${apt_options[@]}" source "$package=$version") >"$log" 2>&1 || status=$?
      if [[ $status -ne 0 ]]; then
        local missing
        missing="$(missing_files "$log")"
        [[ -z "$missing" ]] || fail "source package $package $version: missing from the mirror: $missing(see $log)"
        grep -q 'Unable to find a source package\|Can not find version' "$log" &&
          fail "source package $package $version is not in the mirror's source index (see $log)"
        tail -n 20 "$log" >&2
        fail "apt-get source $package=$version failed (see $log)"
      fi
      tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)" ;;
    orig)
      # The Debian part may be missing from the mirror: what matters is the tarball.
      (cd "$work" && apt-get "${apt_options[@]}" source --download-only "$package=$version") \
        >"$log" 2>&1 || true
      unpack_orig "$package" "$version" "$work" ||
        fail "source package $package $version: no upstream tarball fetched (see $log)"
      tree="$(find "$work/tree" -mindepth 1 -maxdepth 1 -type d | head -n 1)" ;;
    patched)
      # The mirror lacks the upstream tarball's signature, which dpkg-source insists on:
      # the tarball (checked against the .dsc) with Debian's patches applied in order.
      (cd "$work" && apt-get "${apt_options[@]}" source --download-only "$package=$version") \
        >"$log" 2>&1 || true
      unpack_orig "$package" "$version" "$work" ||
        fail "source package $package $version: no upstream tarball fetched (see $log)"
      tree="$(find "$work/tree" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
      local debian_tar
      debian_tar="$(find "$work" -maxdepth 1 -name "${package}_*.debian.tar.*" | head -n 1)"
      [[ -n "$debian_tar" && -n "$tree" ]] ||
        fail "source package $package $version: no Debian part fetched (see $log)"
      tar -xf "$debian_tar" -C "$tree"
      if [[ -f "$tree/debian/patches/series" ]]; then
        local patch_name
        while read -r patch_name _; do
          [[ -z "$patch_name" || "$patch_name" == \#* ]] && continue
          patch -d "$tree" -p1 --quiet <"$tree/debian/patches/$patch_name" >>"$log" 2>&1 ||
            fail "source package $package $version: patch $patch_name does not apply (see $log)"
        done <"$tree/debian/patches/series"
      fi ;;
    *) fail "$pins: unknown way '$mode' to unpack $package" ;;
  esac
  [[ -n "$tree" ]] || fail "source package $package $version: nothing unpacked (see $log)"
  mv "$tree" "$dest"
  rm -rf "$work"
  date -u +%FT%TZ >"$dest.unpacked"
  echo "windows-deps: fetch $package $version: $(took "$start") s"
}

# ---------------------------------------------------------------------------------------
# The build of one key
# ---------------------------------------------------------------------------------------
build_key() {
  rm -rf "$key_dir/prefix" "$key_dir/superbuild" "$key_dir/logs" "$key_dir/complete"
  mkdir -p "$key_dir/logs" "$sources_dir"

  # Other keys use the same sources and index: one fetch at a time.
  exec 7>"$cache/locks/sources.lock"
  flock 7
  local line package version mode
  for line in "${pin_lines[@]}"; do
    read -r package version mode <<<"$line"
    fetch_source "$package" "$version" "$mode"
  done
  flock -u 7
  exec 7>&-

  local start log="$key_dir/logs/superbuild-configure.log"
  start="$(now_ms)"
  cmake -S "$superbuild" -B "$key_dir/superbuild" -G Ninja \
    -DKESTRUNE_SOURCES_DIR="$sources_dir" -DKESTRUNE_WINDOWS_DEPS_PREFIX="$prefix" \
    -DKESTRUNE_LOG_DIR="$key_dir/logs" -DKESTRUNE_JOBS="$jobs" >"$log" 2>&1 ||
    { tail -n 30 "$log" >&2; fail "configuring the superbuild failed (see $log)"; }
  echo "windows-deps: superbuild configure: $(took "$start") s"

  # Two dependencies at a time, each with every core: one's configure overlaps another's
  # compiling. Only the steps' own lines reach the console; the rest is in the log.
  log="$key_dir/logs/superbuild-build.log"
  if ! cmake --build "$key_dir/superbuild" -j 2 2>&1 | tee "$log" | grep --line-buffered '^windows-deps: '; then
    # A failing step has shown its log's end; anything else shows the superbuild's.
    if ! grep -q '^windows-deps: .*: FAILED after' "$log"; then
      echo "windows-deps: the end of $log:" >&2
      tail -n 15 "$log" >&2
    fi
    fail "the superbuild failed (logs: $key_dir/logs)"
  fi
  printf '%s\n' "$key_text" >"$key_dir/key.txt"
  printf '%s\n' "$key_text" >"$prefix/.kestrune-deps-key"
  # The object files are not needed again; the logs stay.
  rm -rf "$key_dir/superbuild"
  printf '%s\n' "$key_text" >"$key_dir/complete"
}

# Keys that no run has used for 30 days (old recipes, old compilers) go, each under its own
# lock: one that a run holds stays.
prune_old_keys() {
  local dir other
  for dir in "$cache"/*/; do
    dir="${dir%/}"
    other="$(basename "$dir")"
    [[ "$other" =~ ^[0-9a-f]{16}$ && "$other" != "$key" ]] || continue
    [[ -n "$(find "$dir" -maxdepth 1 -name complete -mtime -30)" ]] && continue
    if (exec 9>"$cache/locks/$other.lock" && flock -n 9 && rm -rf "$dir"); then
      echo "windows-deps: removed $other, unused for 30 days"
    fi
  done
}

mkdir -p "$cache/locks"
prune_old_keys
exec 8>"$cache/locks/$key.lock"
if ! flock -n 8; then
  echo "windows-deps: another run is building $key; waiting for it"
  flock 8
fi
if [[ $force -eq 0 ]] && key_complete; then
  echo "windows-deps: $key is complete, nothing to build"
  # When it was last used, for prune_old_keys.
  touch "$key_dir/complete"
else
  build_key
  echo "windows-deps: built $key in $(took "$run_start") s"
fi

# ---------------------------------------------------------------------------------------
# DEPS/prefix: a copy of the key's prefix, where the build and the release look
# ---------------------------------------------------------------------------------------
# A copy rather than a link, so the prefix's path is the one the build's cache keeps; hard
# links, so it costs nothing. Nothing writes into a prefix once built.
if [[ -f "$deps/prefix/.kestrune-deps-key" ]] && [[ $force -eq 0 ]] &&
  cmp -s "$deps/prefix/.kestrune-deps-key" "$prefix/.kestrune-deps-key"; then
  echo "windows-deps: $deps/prefix is $key"
else
  step_start="$(now_ms)"
  rm -rf "$deps/prefix.new"
  cp -a -l "$prefix" "$deps/prefix.new" 2>/dev/null ||
    { rm -rf "$deps/prefix.new"; cp -a "$prefix" "$deps/prefix.new"; }
  rm -rf "$deps/prefix"
  mv "$deps/prefix.new" "$deps/prefix"
  echo "windows-deps: $deps/prefix is $key: $(took "$step_start") s"
fi
flock -u 8
exec 8>&-

# ---------------------------------------------------------------------------------------
# Wine (optional)
# ---------------------------------------------------------------------------------------
set_up_wine() {
  local start status=0
  start="$(now_ms)"
  "$repo/scripts/setup.sh" --no-base wine | sed 's/^/   /'
  echo "windows-deps: wine packages: $(took "$start") s"

  start="$(now_ms)"
  export WINEPREFIX="$deps/wineprefix" WINEDEBUG=-all WINEARCH=win64
  # Booting a prefix takes 10 to 15 s and 700 MB: the cache keeps one per Wine version, and
  # each checkout's prefix starts as a copy of it (hard links where it can).
  local like=()
  if [[ "$deps" != "$cache" ]]; then
    local template
    template="$cache/wineprefix-$(wine --version 2>/dev/null | head -n 1 | tr -cs 'A-Za-z0-9.' '-' | sed 's/-*$//')"
    exec 6>"$cache/locks/wineprefix.lock"
    flock 6
    "$repo/scripts/wine-prefix.sh" "$template" || status=$?
    flock -u 6
    exec 6>&-
    like=(--like "$template")
  fi
  [[ $status -ne 0 ]] || "$repo/scripts/wine-prefix.sh" "$WINEPREFIX" "${like[@]}" || status=$?
  # 3: Wine cannot make a prefix on this machine, which the caller may want to tell apart.
  [[ $status -eq 0 ]] || { echo "windows-deps: error: no Wine prefix at $WINEPREFIX" >&2; exit "$status"; }
  echo "windows-deps: wine prefix: $(took "$start") s"

  start="$(now_ms)"
  local smoke_dir="$deps/smoke"
  mkdir -p "$smoke_dir"
  "$host-gcc-posix" -O2 -static -I"$deps/prefix/include/SDL2" "$repo/scripts/windows-smoke.c" \
    -o "$smoke_dir/windows-smoke.exe" "$deps/prefix/lib/libSDL2_mixer.dll.a" \
    "$deps/prefix/lib/libSDL2.dll.a" || fail "building the smoke program failed"
  cp "$deps/prefix/bin/SDL2.dll" "$deps/prefix/bin/SDL2_mixer.dll" "$smoke_dir/"
  (cd "$smoke_dir" && SDL_AUDIODRIVER=dummy timeout 60 wine ./windows-smoke.exe) ||
    fail "the smoke program failed under Wine"
  echo "windows-deps: wine smoke run: $(took "$start") s"
}

[[ $with_wine -eq 0 ]] || set_up_wine
echo "windows-deps: done in $(took "$run_start") s: $deps/prefix"
