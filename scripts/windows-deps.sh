#!/usr/bin/env bash
# Builds the Windows dependencies of Kestrune.dll from Debian's source packages with the
# mingw-w64 -posix cross compilers, into a prefix under the build folder:
#   SDL2        whole (a Windows SDL2 without its video subsystem does not link)
#   SDL2_mixer  internal codecs only: WAV, OGG (stb_vorbis), FLAC and MP3 (dr_libs)
#   Capstone    x86 only, static, so the module imports nothing but Windows, SDL2, SDL2_mixer
#   GoogleTest  static, for the test programs that run under Wine
#   libebur128  static, for kestrune-check.exe (its own step below, "libebur128 build")
#
# The source packages come through a private apt configuration with its own lists folder,
# so the machine's own package lists are never replaced. A second run that finds the prefix
# complete does nothing.
#
# Usage: scripts/windows-deps.sh [--build-dir DIR] [--with-wine] [--force]
#   --build-dir DIR  work folder (default: build/windows-deps under the repository)
#   --with-wine      also install wine64, xvfb, xdotool and imagemagick, create the
#                    Wine prefix DIR/wineprefix and run a small SDL2_mixer program in it;
#                    exits with 3 when Wine cannot make a prefix on this machine
#   --force          rebuild even when the prefix is complete
#   --help           this text
#
# Each step of a build (configure, build, install of each library) prints a line with its
# time, and one every 30 s while it runs; its output goes to DIR/logs, whose tail is shown
# when it fails. Environment: KESTRUNE_WINDOWS_DEPS_DIR, the default work folder.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
buildDir="${KESTRUNE_WINDOWS_DEPS_DIR:-$repoRoot/build/windows-deps}"
withWine=0
force=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir)
      [[ $# -ge 2 && -n "$2" ]] ||
        { echo "windows-deps: --build-dir needs a folder (see --help)" >&2; exit 2; }
      buildDir="$2"; shift 2 ;;
    --with-wine) withWine=1; shift ;;
    --force) force=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "windows-deps: unknown argument '$1' (known: --build-dir DIR, --with-wine, --force, --help)" >&2
      exit 2 ;;
  esac
done
mkdir -p "$buildDir"
buildDir="$(cd "$buildDir" && pwd)"

# Debian's versions, pinned so every machine builds the same thing.
sdl2Version="${KESTRUNE_SDL2_VERSION:-2.26.5+dfsg-1}"
mixerVersion="${KESTRUNE_SDL2_MIXER_VERSION:-2.6.2+dfsg-2}"
capstoneVersion="${KESTRUNE_CAPSTONE_VERSION:-4.0.2-5}"
gtestVersion="${KESTRUNE_GOOGLETEST_VERSION:-1.12.1-0.2}"
ebur128Version="${KESTRUNE_EBUR128_VERSION:-1.2.6-1}"
# The last word counts changes of this script's output layout.
stampText="sdl2=$sdl2Version mixer=$mixerVersion capstone=$capstoneVersion gtest=$gtestVersion layout=2"

prefix="$buildDir/prefix"
srcDir="$buildDir/src"
logDir="$buildDir/logs"
aptDir="$buildDir/apt"
stamp="$prefix/.kestrune-deps-complete"
jobs="$(nproc 2>/dev/null || echo 2)"
host=x86_64-w64-mingw32

# ---------------------------------------------------------------------------------------
# Stage timing
# ---------------------------------------------------------------------------------------
declare -a stageReport=()
stageName=""
stageStart=0
StageBegin() {
  stageName="$1"
  stageStart="$(date +%s.%N)"
  echo "== windows-deps: $stageName"
}
StageEnd() {
  local took
  took="$(awk -v a="$stageStart" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
  stageReport+=("$(printf '%-28s %8s s' "$stageName" "$took")")
  echo "== windows-deps: $stageName done in ${took} s"
}
PrintTimes() {
  echo "== windows-deps: stage times"
  local line
  for line in "${stageReport[@]}"; do echo "   $line"; done
}

Fail() {
  echo "windows-deps: error: $*" >&2
  exit 1
}

# Runs a command with its output in a log file, named after the step (the log's name), and
# says how long it took; a line every 30 s while it runs shows that a long build still
# moves. On failure shows the log's tail.
RunLogged() {
  local log="$1" step start=$SECONDS status=0 ticker
  shift
  step="$(basename "$log" .log)"
  # The ticker ends with this script, should it be stopped mid-step; its sleeps are short
  # and hold no output open, so none outlives it by long or keeps a reader waiting.
  (elapsed=0; while sleep 1 >/dev/null 2>&1 && kill -0 $$ 2>/dev/null; do
    elapsed=$((elapsed + 1))
    if [[ $((elapsed % 30)) -eq 0 ]]; then echo "   $step: running, ${elapsed} s"; fi
  done) &
  ticker=$!
  "$@" >"$log" 2>&1 || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  if [[ $status -ne 0 ]]; then
    echo "windows-deps: command failed after $((SECONDS - start)) s: $*" >&2
    echo "---- last lines of $log" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "   $step: $((SECONDS - start)) s"
}

# ---------------------------------------------------------------------------------------
# Host packages
# ---------------------------------------------------------------------------------------
PackageInstalled() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

InstallPackages() {
  local missing=() pkg
  for pkg in "$@"; do
    PackageInstalled "$pkg" || missing+=("$pkg")
  done
  if [[ ${#missing[@]} -eq 0 ]]; then
    echo "   all present: $*"
    return 0
  fi
  echo "   installing: ${missing[*]}"
  local runAsRoot=()
  [[ "$(id -u)" -eq 0 ]] || runAsRoot=(sudo)
  mkdir -p "$logDir"
  if ! DEBIAN_FRONTEND=noninteractive "${runAsRoot[@]}" apt-get install -y \
    --no-install-recommends "${missing[@]}" >"$logDir/apt-install.log" 2>&1; then
    # A fresh machine may have no package lists yet.
    RunLogged "$logDir/apt-update.log" "${runAsRoot[@]}" apt-get update
    RunLogged "$logDir/apt-install.log" env DEBIAN_FRONTEND=noninteractive \
      "${runAsRoot[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# ---------------------------------------------------------------------------------------
# Cache check
# ---------------------------------------------------------------------------------------
PrefixComplete() {
  [[ -f "$stamp" && "$(cat "$stamp")" == "$stampText" ]] || return 1
  local f
  for f in bin/SDL2.dll bin/SDL2_mixer.dll lib/libSDL2.dll.a lib/libSDL2_mixer.dll.a \
    lib/libcapstone.a lib/pkgconfig/capstone.pc include/capstone/capstone.h \
    lib/libgtest.a lib/libgtest_main.a lib/libgmock.a lib/cmake/GTest/GTestConfig.cmake \
    share/licenses/SDL2/LICENSE.txt share/licenses/SDL2_mixer/LICENSE.txt \
    share/licenses/capstone/LICENSE.TXT share/licenses/mingw-w64-runtime/copyright \
    lib/libebur128.a lib/pkgconfig/libebur128.pc include/ebur128.h; do
    [[ -f "$prefix/$f" ]] || return 1
  done
  compgen -G "$prefix/lib/cmake/SDL2/SDL2Config.cmake" >/dev/null || return 1
  compgen -G "$prefix/lib/cmake/SDL2_mixer/SDL2_mixer[Cc]onfig.cmake" >/dev/null || \
    compgen -G "$prefix/lib/cmake/SDL2_mixer/sdl2_mixer-config.cmake" >/dev/null || return 1
}

# ---------------------------------------------------------------------------------------
# Wine (optional)
# ---------------------------------------------------------------------------------------
SetUpWine() {
  StageBegin "wine packages"
  InstallPackages wine wine64 xvfb xauth xdotool imagemagick
  StageEnd
  StageBegin "wine prefix"
  export WINEPREFIX="$buildDir/wineprefix" WINEDEBUG=-all WINEARCH=win64
  local status=0
  "$repoRoot/scripts/wine-prefix.sh" "$WINEPREFIX" || status=$?
  # 3: Wine cannot make a prefix on this machine, which the caller may want to tell apart.
  [[ $status -eq 0 ]] || { echo "windows-deps: error: no Wine prefix at $WINEPREFIX" >&2; exit "$status"; }
  StageEnd

  StageBegin "wine smoke run"
  local smokeDir="$buildDir/smoke"
  mkdir -p "$smokeDir"
  $host-gcc-posix -O2 -static -I"$prefix/include/SDL2" "$repoRoot/scripts/windows-smoke.c" \
    -o "$smokeDir/windows-smoke.exe" "$prefix/lib/libSDL2_mixer.dll.a" "$prefix/lib/libSDL2.dll.a" ||
    Fail "building the smoke program failed"
  cp "$prefix/bin/SDL2.dll" "$prefix/bin/SDL2_mixer.dll" "$smokeDir/"
  (cd "$smokeDir" && SDL_AUDIODRIVER=dummy timeout 60 wine ./windows-smoke.exe) ||
    Fail "the smoke program failed under Wine"
  StageEnd
}

if [[ $force -eq 0 ]] && PrefixComplete; then
  echo "windows-deps: prefix complete, nothing to do ($prefix)"
  if [[ $withWine -eq 1 ]]; then
    SetUpWine
    PrintTimes
  fi
  exit 0
fi

StageBegin "host packages"
# Only the 64-bit parts of mingw-w64: the metapackage would add the whole 32-bit toolchain.
InstallPackages gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64 cmake make ninja-build dpkg-dev pkg-config ca-certificates xz-utils
StageEnd

# ---------------------------------------------------------------------------------------
# Private apt configuration for source packages
# ---------------------------------------------------------------------------------------
# The deb-src entries are made from the machine's own Debian entries (same mirrors, same
# suites of this release), read from the one-line and the deb822 forms.
WriteSourcesFile() {
  local codename out="$1"
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n "$codename" ]] || Fail "cannot tell this system's release from /etc/os-release"
  local files=()
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] && files+=("$f")
  done
  [[ ${#files[@]} -gt 0 ]] || Fail "no apt sources configured in /etc/apt"
  awk -v codename="$codename" '
    function Emit(uris, suites, comps, signed,   n, i, s, keep, ns) {
      n = split(suites, s, /[ \t]+/)
      keep = ""
      for (i = 1; i <= n; i++)
        if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep " " s[i]
      if (keep == "" || uris == "" || comps == "") return
      printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: %s\n", uris, keep, comps
      if (signed != "") printf "Signed-By: %s\n", signed
      printf "\n"
    }
    function Flush() {
      if (inStanza && types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no")
        Emit(uris, suites, comps, signed)
      inStanza = 0; types = ""; uris = ""; suites = ""; comps = ""; signed = ""; enabled = ""
    }
    FNR == 1 { Flush(); deb822 = (FILENAME ~ /\.sources$/) }
    deb822 {
      if ($0 ~ /^[ \t]*$/) { Flush(); next }
      if ($0 ~ /^[ \t]*#/) next
      if ($0 ~ /^[ \t]/) next   # continuation lines (an inline key) are not carried over
      inStanza = 1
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
      Emit(w[1], w[2], comps, signed)
      signed = ""
    }
    END { Flush() }
  ' "${files[@]}" >"$out"
  [[ -s "$out" ]] || Fail "no Debian entry for '$codename' found in /etc/apt sources"
}

aptOptions=(
  -o "Dir::Etc::SourceParts=$aptDir/sources.list.d"
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::State::Lists=$aptDir/lists"
  -o "Dir::Cache=$aptDir/cache"
)

StageBegin "source package index"
mkdir -p "$aptDir/sources.list.d" "$aptDir/lists/partial" "$aptDir/cache/archives/partial" \
  "$logDir" "$srcDir"
WriteSourcesFile "$aptDir/sources.list.d/kestrune-deb-src.sources"
RunLogged "$logDir/apt-source-update.log" apt-get "${aptOptions[@]}" update ||
  Fail "the private source index could not be fetched (see $logDir/apt-source-update.log)"
StageEnd

# Fetches and unpacks one source package into $srcDir/<package>; prints the folder.
FetchSource() {
  local package="$1" version="$2" log="$logDir/apt-source-$1.log"
  local dest="$srcDir/$package"
  if [[ -f "$dest/.kestrune-unpacked" && "$(cat "$dest/.kestrune-unpacked")" == "$version" ]]; then
    echo "   present: $package $version" >&2
    echo "$dest/tree"
    return 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  if ! (cd "$dest" && apt-get "${aptOptions[@]}" source "$package=$version") >"$log" 2>&1; then
    # Name the files the mirror lacks, without the mirror's address.
    local missing
    missing="$(grep -Eo 'Failed to fetch [a-z+]+:[^ ]+' "$log" | awk '{print $NF}' |
      sed 's|.*/||' | sort -u | tr '\n' ' ')"
    if [[ -n "$missing" ]]; then
      Fail "source package $package $version: missing from the mirror: $missing(see $log)"
    fi
    if grep -q 'Unable to find a source package\|Can not find version' "$log"; then
      Fail "source package $package $version is not in the mirror's source index (see $log)"
    fi
    tail -n 20 "$log" >&2
    Fail "apt-get source $package=$version failed (see $log)"
  fi
  local tree
  tree="$(find "$dest" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  [[ -n "$tree" ]] || Fail "source package $package $version: nothing unpacked (see $log)"
  mv "$tree" "$dest/tree"
  echo "$version" >"$dest/.kestrune-unpacked"
  echo "   fetched: $package $version" >&2
  echo "$dest/tree"
}

StageBegin "source packages"
sdl2Src="$(FetchSource libsdl2 "$sdl2Version")"
mixerSrc="$(FetchSource libsdl2-mixer "$mixerVersion")"
capstoneSrc="$(FetchSource capstone "$capstoneVersion")"
gtestSrc="$(FetchSource googletest "$gtestVersion")"
for f in "$mixerSrc/src/codecs/stb_vorbis/stb_vorbis.h" "$mixerSrc/src/codecs/dr_libs/dr_flac.h" \
  "$mixerSrc/src/codecs/dr_libs/dr_mp3.h"; do
  [[ -f "$f" ]] || Fail "SDL2_mixer's source lacks ${f#"$mixerSrc"/}: its internal codecs cannot be built"
done
StageEnd

# ---------------------------------------------------------------------------------------
# Cross builds
# ---------------------------------------------------------------------------------------
rm -rf "$prefix"
mkdir -p "$prefix"
toolchain="$repoRoot/cmake/toolchain-mingw64.cmake"
[[ -f "$toolchain" ]] || Fail "missing $toolchain"
commonCMake=(
  -G "Unix Makefiles"
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DKESTRUNE_WINDOWS_DEPS_PREFIX="$prefix"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  # The DLLs carry their own C runtime pieces (libgcc, winpthread): nothing beside them
  # but Windows' own DLLs.
  -DCMAKE_SHARED_LINKER_FLAGS="-static"
  -DCMAKE_EXE_LINKER_FLAGS="-static"
)

CMakeBuild() {
  local name="$1" source="$2"
  shift 2
  local work="$buildDir/work/$name"
  rm -rf "$work"
  RunLogged "$logDir/$name-configure.log" cmake -S "$source" -B "$work" "${commonCMake[@]}" "$@" ||
    Fail "configuring $name failed"
  RunLogged "$logDir/$name-build.log" cmake --build "$work" -j "$jobs" ||
    Fail "building $name failed"
  RunLogged "$logDir/$name-install.log" cmake --install "$work" ||
    Fail "installing $name failed"
}

StageBegin "SDL2 build"
CMakeBuild sdl2 "$sdl2Src" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF \
  -DSDL2_DISABLE_INSTALL=OFF -DSDL_INSTALL_TESTS=OFF
StageEnd

StageBegin "SDL2_mixer build"
CMakeBuild sdl2_mixer "$mixerSrc" -DSDL2_DIR="$prefix/lib/cmake/SDL2" \
  -DBUILD_SHARED_LIBS=ON -DSDL2MIXER_INSTALL=ON -DSDL2MIXER_SAMPLES=OFF \
  -DSDL2MIXER_VENDORED=OFF -DSDL2MIXER_DEPS_SHARED=OFF \
  -DSDL2MIXER_CMD=OFF -DSDL2MIXER_WAVE=ON \
  -DSDL2MIXER_VORBIS=STB \
  -DSDL2MIXER_FLAC=ON -DSDL2MIXER_FLAC_DRFLAC=ON -DSDL2MIXER_FLAC_LIBFLAC=OFF \
  -DSDL2MIXER_MP3=ON -DSDL2MIXER_MP3_DRMP3=ON -DSDL2MIXER_MP3_MPG123=OFF \
  -DSDL2MIXER_OPUS=OFF -DSDL2MIXER_MOD=OFF -DSDL2MIXER_MIDI=OFF
StageEnd

StageBegin "Capstone build"
CMakeBuild capstone "$capstoneSrc" -DCAPSTONE_BUILD_STATIC=ON -DCAPSTONE_BUILD_SHARED=OFF \
  -DCAPSTONE_BUILD_TESTS=OFF -DCAPSTONE_BUILD_CSTOOL=OFF -DCAPSTONE_BUILD_DIET=OFF \
  -DCAPSTONE_ARCHITECTURE_DEFAULT=OFF -DCAPSTONE_X86_SUPPORT=ON -DCAPSTONE_X86_REDUCE=OFF \
  -DCAPSTONE_USE_DEFAULT_MEM=ON
# Capstone 4's CMake build installs no pkg-config file; this one matches Debian's
# (Cflags points into include/capstone) and also lets <capstone/capstone.h> resolve.
mkdir -p "$prefix/lib/pkgconfig"
cat >"$prefix/lib/pkgconfig/capstone.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: capstone
Description: Capstone disassembly engine (x86 only, static, for Windows)
Version: ${capstoneVersion%%-*}
Libs: -L\${libdir} -lcapstone
Cflags: -I\${includedir}/capstone -I\${includedir}
EOF
StageEnd

StageBegin "GoogleTest build"
# Windows threads are GoogleTest's own on this system; its pthread path is for POSIX.
CMakeBuild googletest "$gtestSrc" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=ON -DBUILD_SHARED_LIBS=OFF
StageEnd

# ---------------------------------------------------------------------------------------
# libebur128, for kestrune-check.exe only (the module does not link it): a step of its own.
# ---------------------------------------------------------------------------------------
# The mirror holds this source package's .dsc and upstream tarball but not its Debian part
# (debian.tar.xz), so apt-get source fails; the tarball, checked against the .dsc's SHA-256,
# is built as it is.
Ebur128Source() {
  local dest="$srcDir/libebur128" log="$logDir/apt-source-libebur128.log" tarball dsc sum
  if [[ -f "$dest/.kestrune-unpacked" && "$(cat "$dest/.kestrune-unpacked")" == "$ebur128Version" ]]; then
    echo "$dest/tree"
    return 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$dest" && apt-get "${aptOptions[@]}" source --download-only "libebur128=$ebur128Version") \
    >"$log" 2>&1 || true
  tarball="$(find "$dest" -maxdepth 1 -name 'libebur128_*.orig.tar.*' | head -n 1)"
  dsc="$dest/libebur128_$ebur128Version.dsc"
  [[ -n "$tarball" && -f "$dsc" ]] || Fail "libebur128 $ebur128Version: no .dsc or upstream tarball (see $log)"
  sum="$(sha256sum "$tarball" | awk '{print $1}')"
  grep -q "^ $sum [0-9]* $(basename "$tarball")\$" "$dsc" ||
    Fail "libebur128: $(basename "$tarball") does not match the SHA-256 in $(basename "$dsc")"
  mkdir -p "$dest/tree"
  tar -xf "$tarball" -C "$dest/tree" --strip-components=1
  echo "$ebur128Version" >"$dest/.kestrune-unpacked"
  echo "   fetched: libebur128 $ebur128Version (upstream tarball)" >&2
  echo "$dest/tree"
}
StageBegin "libebur128 build"
ebur128Src="$(Ebur128Source)"
# Windows has no <sys/queue.h>: the library's own copy serves.
CMakeBuild libebur128 "$ebur128Src" -DBUILD_SHARED_LIBS=OFF -DENABLE_INTERNAL_QUEUE_H=ON
StageEnd

StageBegin "licences"
# What a release that ships SDL2.dll and SDL2_mixer.dll, and a module with Capstone and the
# mingw-w64 runtimes linked in, must carry: upstream licences and Debian's copyright files.
CopyLicences() {
  local name="$1" source="$2"
  shift 2
  local dest="$prefix/share/licenses/$name" file
  mkdir -p "$dest"
  for file in "$@"; do
    [[ -f "$source/$file" ]] || Fail "$name: licence file $file is missing from its source"
    cp "$source/$file" "$dest/$(basename "$file")"
  done
  if [[ -f "$source/debian/copyright" ]]; then cp "$source/debian/copyright" "$dest/copyright"; fi
}
CopyLicences SDL2 "$sdl2Src" LICENSE.txt
CopyLicences SDL2_mixer "$mixerSrc" LICENSE.txt
cp "$mixerSrc/src/codecs/dr_libs/LICENSE" "$prefix/share/licenses/SDL2_mixer/dr_libs-LICENSE" ||
  Fail "SDL2_mixer: dr_libs' licence is missing from its source"
# stb_vorbis carries its licence at the end of its header.
sed -n '/This software is available under 2 licenses/,$p' \
  "$mixerSrc/src/codecs/stb_vorbis/stb_vorbis.h" >"$prefix/share/licenses/SDL2_mixer/stb_vorbis-LICENSE"
[[ -s "$prefix/share/licenses/SDL2_mixer/stb_vorbis-LICENSE" ]] ||
  Fail "stb_vorbis.h no longer holds its licence where expected"
CopyLicences capstone "$capstoneSrc" LICENSE.TXT LICENSE_LLVM.TXT
mkdir -p "$prefix/share/licenses/mingw-w64-runtime"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$prefix/share/licenses/mingw-w64-runtime/copyright"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$prefix/share/licenses/mingw-w64-runtime/gcc-copyright"
StageEnd

StageBegin "check"
# The DLLs must import nothing but Windows' own DLLs (and SDL2.dll for the mixer).
for dll in SDL2.dll SDL2_mixer.dll; do
  [[ -f "$prefix/bin/$dll" ]] || Fail "$dll was not installed"
  imports="$($host-objdump -p "$prefix/bin/$dll" | awk '/DLL Name:/ {print $3}' | sort -u)"
  echo "   $dll imports: $(echo "$imports" | tr '\n' ' ')"
  if echo "$imports" | grep -qiE '^(libgcc|libstdc|libwinpthread|libvorbis|libogg|libFLAC|libmpg123|libopus|libmodplug|libxmp|libfluidsynth)'; then
    Fail "$dll imports a library that is not shipped: $imports"
  fi
done
PrefixCompleteFiles() { local stampSaved="$stampText"; echo "$stampSaved" >"$stamp"; PrefixComplete; }
PrefixCompleteFiles || { rm -f "$stamp"; Fail "the prefix $prefix is incomplete after the build"; }
StageEnd

[[ $withWine -eq 1 ]] && SetUpWine
PrintTimes
echo "windows-deps: done: $prefix"
