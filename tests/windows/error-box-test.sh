#!/usr/bin/env bash
# The error box, on a real (virtual) desktop: the module's scan of Resources meets files it
# cannot decode; each shows a box captioned "Kestrune" saying "Cannot find song
# Resources\<name>", which xdotool finds by its name, a screenshot keeps, and Return
# dismisses; the scan then goes on with the next entry.
#
# Usage: error-box-test.sh HOST.exe OUT_DIR
#   HOST.exe  kestrune_error_box_host.exe (loads Kestrune.dll and runs Init)
#   OUT_DIR   work folder; keeps error-box-1.png, ... and the console output
# Needs wine, xvfb-run, xdotool and import (ImageMagick). Every call is time-limited.
set -euo pipefail
host="$1"
out="$2"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
wineRun="$repo/scripts/wine-run.sh"
for tool in xvfb-run xdotool import wine; do
  command -v "$tool" >/dev/null || { echo "error-box-test: $tool is not installed" >&2; exit 1; }
done

Fail() { echo "error-box-test: FAIL: $*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/work/Resources"

# A Wine prefix of the test's own. Wine binds a prefix's desktop to the display of the
# first program that runs in it; a prefix that the other tests use without a display
# would never show a box here. When the tests' prefix is ready it starts as a copy of it,
# beside it on its file system (hard links, so it costs no space); it is kept between
# runs, and its server is ended when the test ends.
shared="${KESTRUNE_WINDOWS_DEPS_DIR:-$repo/build/windows-deps}/wineprefix"
desktop="$(dirname "$out")/wineprefix-desktop"
like=()
if [[ -f "$shared/.kestrune-prefix-ready" ]]; then
  desktop="$(readlink -f "$shared")-desktop"
  like=(--like "$shared")
fi
export WINEPREFIX="${KESTRUNE_DESKTOP_WINEPREFIX:-$desktop}"
StopServer() { timeout 30 wineserver -k 2>/dev/null || true; }
trap StopServer EXIT
StopServer
"$repo/scripts/wine-prefix.sh" "$WINEPREFIX" "${like[@]}" >"$out/wineboot.log" 2>&1 ||
  Fail "making the Wine prefix failed: $(tail -5 "$out/wineboot.log")"
# A mono 16-bit 44.1 kHz WAV of 0.1 s of silence.
WriteWav() {
  {
    printf 'RIFF\x98\x22\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00'
    printf '\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00data\x74\x22\x00\x00'
    head -c 8820 /dev/zero
  } >"$1"
}
# One name that is not ASCII: the box must show it as it is.
nonAscii="Brücke.ogg"
for name in Stage1.wav Stage2.wav Stage3.wav "$nonAscii"; do WriteWav "$out/work/Resources/$name"; done

# Every run is on the one virtual desktop, the prefix's only display.
InDesktop() { timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" "$@"; }

# The order in which the module meets the entries is the system's listing order: a first
# run, with every file good, tells it.
(cd "$out/work" && KESTRUNE_WINE_TIMEOUT=60 InDesktop "$wineRun" "$host") >"$out/listing.out" 2>&1 ||
  Fail "the host failed on good songs: $(cat "$out/listing.out")"
# The next xvfb-run has a display of its own.
StopServer
mapfile -t order < <(sed -n 's/^DYNAMIC MUSIC SONG LOADED - \(.*\)\r\?$/\1/p' "$out/listing.out" | tr -d '\r')
[[ ${#order[@]} -eq 4 ]] || Fail "expected 4 songs loaded, saw: ${order[*]:-none}"
grep -q '^HOST: BOX' "$out/listing.out" && Fail "a box came up for good songs"

# The first entry goes bad, so an entry follows it; so does the non-ASCII one.
bad=("${order[0]}")
[[ "${order[0]}" != "$nonAscii" ]] && bad+=("$nonAscii")
for name in "${bad[@]}"; do echo "this is no song" >"$out/work/Resources/$name"; done
echo "error-box-test: listing order: ${order[*]}; bad: ${bad[*]}"

# The desktop run. The inner script runs inside xvfb-run with its DISPLAY.
cat >"$out/desktop.sh" <<INNER
set -uo pipefail
cd "$out/work"
KESTRUNE_WINE_TIMEOUT=120 "$wineRun" "$host" >"$out/desktop.out" 2>&1 &
hostPid=\$!
status=0
for ((i = 1; i <= ${#bad[@]}; i++)); do
  box="\$(timeout 60 xdotool search --sync --name '^Kestrune\$' | head -n 1)"
  if [[ -z "\$box" ]]; then echo "no box \$i within 60 s" >"$out/desktop.err"; status=1; break; fi
  sleep 0.5   # let the box paint before the screenshot
  timeout 30 import -window root "$out/error-box-\$i.png" || echo "screenshot \$i failed" >>"$out/desktop.err"
  timeout 10 xdotool windowactivate --sync "\$box" 2>/dev/null || true
  timeout 10 xdotool key --window "\$box" Return
  # Wait for this box to go before looking for the next one.
  for ((t = 0; t < 100; t++)); do
    timeout 5 xdotool search --name '^Kestrune\$' 2>/dev/null | grep -qx "\$box" || break
    sleep 0.1
  done
done
wait \$hostPid || status=\$?
exit \$status
INNER
InDesktop bash "$out/desktop.sh" ||
  Fail "the desktop run failed: $(cat "$out/desktop.err" 2>/dev/null) $(cat "$out/desktop.out" 2>/dev/null)"

tr -d '\r' <"$out/desktop.out" >"$out/desktop.lines"
cat "$out/desktop.lines"
grep -qx 'HOST: INIT RETURNED' "$out/desktop.lines" || Fail "Init did not return"
boxes="$(grep -c '^HOST: BOX' "$out/desktop.lines" || true)"
[[ "$boxes" -eq ${#bad[@]} ]] || Fail "expected ${#bad[@]} boxes, the host saw $boxes"
for name in "${bad[@]}"; do
  expected="HOST: BOX caption=Kestrune text=Cannot find song Resources\\$name"
  boxLine="$(grep -nxF "$expected" "$out/desktop.lines" | cut -d: -f1 | head -n 1)"
  [[ -n "$boxLine" ]] || Fail "no box said: ${expected#HOST: BOX }"
  loadedLine="$(grep -nxF "DYNAMIC MUSIC SONG LOADED - $name" "$out/desktop.lines" | cut -d: -f1)"
  [[ -n "$loadedLine" && "$loadedLine" -lt "$boxLine" ]] || Fail "the box for $name came before its console line"
  # The scan goes on: the entry after the bad one is announced after its box.
  for ((i = 0; i < ${#order[@]} - 1; i++)); do
    if [[ "${order[$i]}" == "$name" ]]; then
      next="${order[$((i + 1))]}"
      nextLine="$(grep -nxF "DYNAMIC MUSIC SONG LOADED - $next" "$out/desktop.lines" | cut -d: -f1)"
      [[ -n "$nextLine" && "$nextLine" -gt "$boxLine" ]] ||
        Fail "after the box for $name the scan did not go on with $next"
    fi
  done
done
for ((i = 1; i <= ${#bad[@]}; i++)); do
  [[ -s "$out/error-box-$i.png" ]] || Fail "screenshot error-box-$i.png is missing"
done
echo "error-box-test: ok, ${#bad[@]} box(es); screenshots in $out"
