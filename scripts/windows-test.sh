#!/usr/bin/env bash
# The Windows stage of the test command: builds Kestrune.dll and the Windows test programs
# with mingw-w64 and runs them under Wine.
#   1. packages     what the Windows build and Wine need (scripts/setup.sh windows)
#   2. deps         SDL2, SDL2_mixer, Capstone, GoogleTest, libebur128 for Windows
#                   (scripts/windows-deps.sh: built once per machine and recipe in its cache,
#                   copied to build/windows-deps/prefix)
#   3. wine         the Wine prefix and a small SDL2_mixer program run in it
#                   (scripts/windows-deps.sh --with-wine)
#   4. configure    the windows-cross preset
#   5. build        Kestrune.dll (its exports and imports checked), tests, kestrune-sim.exe
#   6. unit tests   ctest under Wine: the platform seam, music, lifecycle, host binding and
#                   hooking kit, Kestrune.dll loaded and unloaded, the error box on Xvfb
#   7. end to end   kestrune-sim.exe with Kestrune.dll, alone and through the d3d9.dll
#                   stand-in (tests/e2e/windows-e2e.sh)
# Each stage's time is printed at the end, with the total. Runs as root or through sudo,
# reads nothing from standard input. KESTRUNE_WERROR=ON turns warnings into errors.
#
# On a machine where Wine cannot make a prefix at all (it says why), the programs are still
# built and checked, stages 6 and 7 are reported as not run, and the stage passes unless
# KESTRUNE_REQUIRE_WINE=1. Any other failure of Wine, or of a program under it, fails.
#
#   scripts/windows-test.sh          every stage above
#   scripts/windows-test.sh --help   this text
#
# KESTRUNE_WINDOWS_DEPS_DIR=DIR keeps the dependencies' cache, their prefix and the Wine
# prefix in DIR instead of the user's cache folder and build/windows-deps.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
exec </dev/null

no_arguments windows-test.sh "$@"

jobs="$(nproc 2>/dev/null || echo 2)"
werror="${KESTRUNE_WERROR:-OFF}"
build="$repo/build/windows-cross"
deps="${KESTRUNE_WINDOWS_DEPS_DIR:-$repo/build/windows-deps}"

declare -a report=()
failed=()
not_run=()
wine_ready=1
run_start=$SECONDS
# What reruns a failing part, for scripts/test.sh's summary (a test program's own failures
# it reads from ctest).
deps_env=""
[[ -z "${KESTRUNE_WINDOWS_DEPS_DIR:-}" ]] || deps_env="KESTRUNE_WINDOWS_DEPS_DIR=$deps "
note_rerun() {
  if [[ -n "${KESTRUNE_RERUN_FILE:-}" ]]; then echo "$deps_env$*" >>"$KESTRUNE_RERUN_FILE"; fi
}
print_times() {
  echo "== windows-test: stage times"
  local line
  for line in "${report[@]}"; do echo "   $line"; done
  printf '   %-14s %6d s\n' "total" "$((SECONDS - run_start))"
  if [[ ${#failed[@]} -gt 0 ]]; then
    echo "== windows-test: FAILED: ${failed[*]}"
  elif [[ ${#not_run[@]} -gt 0 ]]; then
    echo "== windows-test: NOT RUN, Wine cannot make a prefix on this machine: ${not_run[*]}"
    echo "   (the Windows programs were built and Kestrune.dll's exports and imports checked)"
  else
    echo "== windows-test: all stages passed"
  fi
}
trap print_times EXIT

# stage NAME KIND COMMAND...: runs it, records its time; a failing build stage ends the run,
# a failing test stage is recorded and the next test stage still runs. A test stage is not
# run when Wine cannot be; the wine stage's status 3 says so.
stage() {
  local name="$1" kind="$2" start=$SECONDS status=0 outcome=""
  shift 2
  echo "== windows-test: $name"
  if [[ "$kind" == test && $wine_ready -eq 0 ]]; then
    echo "   not run: Wine cannot make a prefix on this machine"
    report+=("$(printf '%-14s %6s   (not run)' "$name" -)")
    not_run+=("$name")
    return 0
  fi
  "$@" || status=$?
  if [[ "$kind" == wine && $status -eq 3 && "${KESTRUNE_REQUIRE_WINE:-0}" != 1 ]]; then
    wine_ready=0
    outcome="  (Wine cannot make a prefix here)"
    status=0
  elif [[ $status -ne 0 ]]; then
    outcome="  (failed, status $status)"
  fi
  report+=("$(printf '%-14s %6d s%s' "$name" "$((SECONDS - start))" "$outcome")")
  if [[ $status -ne 0 ]]; then
    failed+=("$name")
    [[ "$1" == unit_tests ]] || note_rerun "$(printf '%q ' "$@")"
    [[ "$kind" == test ]] || exit "$status"
  fi
}

unit_tests() {
  # One Wine server for the whole run, so no test pays for starting it; it ends by itself
  # a minute after the last program.
  WINEPREFIX="$deps/wineprefix" timeout 30 wineserver -p60 2>/dev/null || true
  # The first program after a pause starts the prefix's services, which can take longer
  # than listing a program's tests may (5 s); one short run first.
  KESTRUNE_WINE_TIMEOUT=120 scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
  # The preset leaves out the simulated host's end-to-end checks: they run under Wine
  # through their own script.
  local junit=()
  if [[ -n "${KESTRUNE_JUNIT_DIR:-}" ]]; then junit=(--output-junit "$KESTRUNE_JUNIT_DIR/windows-cross.xml"); fi
  ctest --preset windows-cross -j "$jobs" "${junit[@]}"
}

stage packages build scripts/setup.sh windows
stage deps build scripts/windows-deps.sh
stage wine wine scripts/windows-deps.sh --with-wine
stage configure build cmake --preset windows-cross -DKESTRUNE_WERROR="$werror"
stage build build cmake --build --preset windows-cross -j "$jobs"
stage "unit tests" test unit_tests
stage "end to end" test bash tests/e2e/windows-e2e.sh "$build"
[[ ${#failed[@]} -eq 0 ]]
