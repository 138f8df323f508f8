#!/usr/bin/env bash
# Builds the Windows release archive build/release/Kestrune-<version>-win64.zip (the
# version is the CMake project's, which Kestrune.dll also carries as its FileVersion). The
# archive is laid out by where each file goes on the player's machine:
#
#   Kestrune-<version>-win64/
#     Kestrune-players-guide.txt    the players' guide (docs/players-guide.md) as plain text
#     LICENSE.txt                   Kestrune's own licence (LICENSE, MIT)
#     mods-folder/Kestrune.dll      into the folder the mod loader takes its mods from
#     game-folder/SDL2.dll          into the folder of the game's .exe
#     game-folder/SDL2_mixer.dll
#     game-folder/libmpg123.dll, libsoxr.dll (the MP3 decoder and the resampler, LGPL)
#     game-folder/kestrune-check.exe     the song-folder checker (run it on Resources)
#     game-folder/Resources/        empty: the songs go here
#     game-folder/Resources-README.txt   what goes in Resources (docs/Resources-README.txt)
#     licenses/                     of everything the archive ships or Kestrune.dll contains
#
# The licences: SDL2, SDL2_mixer with stb_vorbis and dr_libs, Capstone, libebur128 (in
# kestrune-check.exe), and the mingw-w64
# and GCC runtimes, which are linked into Kestrune.dll statically. Every text file has a
# .txt name and Windows line ends, so a double-click opens it in Notepad as it reads; the
# script checks that of the staged archive before it zips it.
#
#   scripts/release.sh          builds the archive
#   scripts/release.sh --help   this text
#
# It builds only what the archive ships: the module alone, in a build folder of its own
# (build/release/windows) without the tests and the simulated host. The Windows
# dependencies come from the prefix that scripts/windows-deps.sh keeps (built first when it
# is not complete). Runs apt-get as root or through sudo for missing packages; reads
# nothing from standard input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
exec </dev/null
host=x86_64-w64-mingw32

no_arguments release "$@"

fail() {
  echo "release: error: $*" >&2
  exit 1
}

version="$(sed -n 's/^project(Kestrune VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || fail "no project version in CMakeLists.txt"
name="Kestrune-$version-win64"

scripts/setup.sh release
command -v zip >/dev/null || fail "zip is not installed"

# The dependencies (nothing to do when the prefix is complete), then the module alone.
scripts/windows-deps.sh
build="$repo/build/release/windows"
cmake --preset windows-cross -B "$build" -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_SIM=OFF \
  >/dev/null
cmake --build "$build" --target Kestrune kestrune-check
prefix="$(sed -n 's/^KESTRUNE_WINDOWS_DEPS_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
[[ -d "$prefix" ]] || fail "the dependency prefix '$prefix' is missing"
licenses="$prefix/share/licenses"

release="$repo/build/release"
stage="$release/$name"
rm -rf "$stage" "$release/$name.zip"
mods="$stage/mods-folder"
game="$stage/game-folder"
mkdir -p "$stage/licenses" "$mods" "$game/Resources"

# A text file as Notepad shows it: Windows line ends.
windows_text() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }

# The module without its debugging sections; what it exports and imports is checked again
# on the copy that ships.
"$host-strip" --strip-debug -o "$mods/Kestrune.dll" "$build/src/lifecycle/Kestrune.dll"
# SDL's DLLs and the two LGPL decoders' (MP3, the resampler), each replaceable by the user.
dlls="SDL2.dll;SDL2_mixer.dll;libmpg123.dll;libsoxr.dll"
cmake -DIMAGE="$mods/Kestrune.dll" -DOBJDUMP="$host-objdump" "-DEXPORTS=Init;OnFrame" \
  "-DIMPORTS=$dlls" -P cmake/KestruneWindowsImage.cmake
"$host-objdump" -h "$mods/Kestrune.dll" | grep -q ' \.rsrc ' ||
  fail "the shipped Kestrune.dll has no version resource (.rsrc)"
for dll in ${dlls//;/ }; do
  [[ -f "$prefix/bin/$dll" ]] || fail "$prefix/bin/$dll is missing"
  cp "$prefix/bin/$dll" "$game/"
done

# The song-folder checker, beside the SDL DLLs it needs in the game's folder, where the
# player runs it on Resources.
"$host-strip" --strip-debug -o "$game/kestrune-check.exe" "$build/tools/check/kestrune-check.exe"
cmake -DIMAGE="$game/kestrune-check.exe" -DOBJDUMP="$host-objdump" \
  "-DIMPORTS=$dlls" -P cmake/KestruneWindowsImage.cmake
"$host-objdump" -h "$game/kestrune-check.exe" | grep -q ' \.rsrc ' ||
  fail "the shipped kestrune-check.exe has no version resource (.rsrc)"

scripts/guide-text.sh docs/players-guide.md "$stage/Kestrune-players-guide.txt"
windows_text LICENSE "$stage/LICENSE.txt"
windows_text docs/Resources-README.txt "$game/Resources-README.txt"

# Licences: the ones windows-deps.sh kept from the sources, and the runtimes' from this
# machine's mingw-w64 and GCC packages.
for part in SDL2 SDL2_mixer capstone libebur128 ogg vorbis flac opus opusfile mpg123 soxr \
  mingw-w64-runtime; do
  [[ -d "$licenses/$part" ]] || fail "licences of $part are missing from $licenses"
  cp -r "$licenses/$part" "$stage/licenses/"
done
runtime="$stage/licenses/mingw-w64-runtime"
# winpthreads (std::thread and std::mutex in the module) is covered by the mingw-w64
# source package's copyright file, which windows-deps.sh kept; one from an installed
# package that says otherwise goes beside it.
common=/usr/share/doc/mingw-w64-common/copyright
grep -q "winpthreads" "$runtime/copyright" || [[ -f "$common" ]] ||
  fail "no copyright file of mingw-w64 covers winpthreads"
if [[ -f "$common" ]] && ! cmp -s "$common" "$runtime/copyright"; then
  cp "$common" "$runtime/mingw-w64-common-copyright"
fi
# libgcc and libstdc++ are GPL-3 with the GCC Runtime Library Exception: both texts apart.
awk '/^GCC RUNTIME LIBRARY EXCEPTION/ { on = 1 } on { print } on && /requirements of the license of GCC\./ { exit }' \
  /usr/share/doc/gcc-mingw-w64-base/copyright >"$runtime/GCC-RUNTIME-LIBRARY-EXCEPTION"
grep -q "Eligible Compilation Process" "$runtime/GCC-RUNTIME-LIBRARY-EXCEPTION" ||
  fail "the GCC Runtime Library Exception was not found in gcc-mingw-w64-base's copyright file"
cp /usr/share/common-licenses/GPL-3 "$runtime/GPL-3" || fail "the GPL-3 text is missing"

# The licence files come as their packages name them (copyright, COPYING, LICENSE.md):
# each becomes NAME.txt (NAME.md becomes NAME.txt), with Windows line ends.
mapfile -d '' license_files < <(find "$stage/licenses" -type f -print0)
for file in "${license_files[@]}"; do
  case "$file" in
    *.[tT][xX][tT]) windows_text "$file" "$file.crlf" && mv "$file.crlf" "$file" ;;
    *.md) windows_text "$file" "${file%.md}.txt" && rm "$file" ;;
    *) windows_text "$file" "$file.txt" && rm "$file" ;;
  esac
done
# What ships besides the programs is text: a .txt name, CR LF at every line end.
mapfile -d '' shipped < <(find "$stage" -type f -print0)
for file in "${shipped[@]}"; do
  case "$file" in *.dll | *.exe) continue ;; esac
  [[ "$file" == *.[tT][xX][tT] ]] || fail "${file#"$stage/"} ships without a .txt name"
  lines=$(wc -l <"$file")
  crlf=$(grep -c $'\r$' "$file" || true)
  if [[ "$lines" -ne "$crlf" || -n "$(tail -c 1 "$file" | tr -d '\n')" ]]; then
    fail "${file#"$stage/"} has a line without a Windows line end"
  fi
done

# Resources goes in as an empty folder of its own (zip keeps a folder's entry).
(cd "$release" && zip -q -r -X "$name.zip" "$name")
echo "release: $release/$name.zip"
unzip -l "$release/$name.zip"
