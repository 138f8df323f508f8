#!/usr/bin/env bash
# The test command. Installs what is missing, then runs every stage: the Linux build and
# its tests (the end-to-end scenario included), the house rules (format, tidy, the OS
# seam), the sanitizer builds, a short run of each fuzz target, and the Windows build with
# its tests under Wine.
#
#   scripts/test.sh            every stage
#   scripts/test.sh linux      only the named stages (linux, lint, sanitizers, fuzz, windows)
#
# KESTRUNE_WERROR=ON (set by CI) turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(linux lint sanitizers fuzz windows)
jobs=$(nproc)
werror="${KESTRUNE_WERROR:-OFF}"

run_linux() {
  scripts/setup.sh
  cmake --preset linux -DKESTRUNE_WERROR="$werror"
  cmake --build --preset linux -j "$jobs"
  ctest --preset linux -j "$jobs"
}

for stage in "${stages[@]}"; do
  echo "== test stage: $stage"
  start=$SECONDS
  case "$stage" in
    linux) run_linux ;;
    lint) scripts/lint.sh ;;
    sanitizers) scripts/sanitizers.sh ;;
    fuzz) scripts/fuzz.sh smoke ;;
    windows) scripts/windows-test.sh ;;
    *) echo "test.sh: unknown stage '$stage' (known: linux lint sanitizers fuzz windows)" >&2; exit 2 ;;
  esac
  echo "== test stage $stage took $((SECONDS - start)) s"
done
