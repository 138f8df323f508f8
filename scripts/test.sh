#!/usr/bin/env bash
# The test command. Installs what is missing, then runs the stages in this order:
#   linux       the Linux build and its tests (the end-to-end runs of the sim included)
#   lint        the house rules: clang-format, clang-tidy, the OS seam
#   sanitizers  the suite under ASan, UBSan and LSan, the thread tests under TSan
#   fuzz        a few seconds of each fuzz target
#   windows     the Windows build and its tests under Wine
#
#   scripts/test.sh                 every stage
#   scripts/test.sh linux lint      only the named stages, in the order given
#   scripts/test.sh --help          this text
#
# The first stage that fails ends the run (the later ones would take up to a quarter of an
# hour to say little more). At the end a table gives each stage's time and result, and
# after a failure the commands that rerun just what failed: for a failing test, the ctest
# command with its name and preset. KESTRUNE_WERROR=ON (set by CI) turns warnings into
# errors. Runs as root or through sudo; reads nothing from standard input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
cd "$(dirname "$0")/.."
exec </dev/null

all_stages=(linux lint sanitizers fuzz windows)

stages=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    linux | lint | sanitizers | fuzz | windows) stages+=("$arg") ;;
    *) echo "test.sh: unknown stage '$arg' (known: ${all_stages[*]}; see --help)" >&2; exit 2 ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
jobs=$(nproc)
werror="${KESTRUNE_WERROR:-OFF}"
sanitizer_root="${KESTRUNE_SANITIZER_BUILD_ROOT:-build}"

# Scripts that know what reruns their failing part write it here, one command a line.
KESTRUNE_RERUN_FILE=$(mktemp)
export KESTRUNE_RERUN_FILE
results=()
run_start=$SECONDS

# A word as the shell reads it back: single-quoted where it needs quoting.
shell_word() {
  case "$1" in
    *[!A-Za-z0-9_./=:-]* | '') printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# ctest_reruns PREFIX DIR: one command per test that failed in the ctest run of the build
# folder DIR, PREFIX being the ctest command that runs its tests.
ctest_reruns() {
  local prefix="$1" log="$2/Testing/Temporary/LastTestsFailed.log" line name count=0
  [ -f "$log" ] || return 0
  while IFS= read -r line; do
    name="${line#*:}"
    # The name as a whole-name pattern: CMake's regular expressions, escaped.
    echo "$prefix -R $(shell_word "^$(printf '%s' "$name" | sed 's/[][\\.*^$+?()|]/\\&/g')\$")"
    count=$((count + 1))
  done <"$log"
  if [ "$count" -gt 1 ]; then echo "$prefix --rerun-failed    # all $count of them"; fi
}

# The ctest runs of each stage: the command that reruns one of its tests, and its folder.
ctest_runs() {
  case "$1" in
    linux) echo "ctest --preset linux|build/linux" ;;
    sanitizers)
      if [ -n "${KESTRUNE_SANITIZER_BUILD_ROOT:-}" ]; then
        # The presets' own folders are not the ones built: the script reruns them.
        local root
        root=$(shell_word "$KESTRUNE_SANITIZER_BUILD_ROOT")
        echo "KESTRUNE_SANITIZER_BUILD_ROOT=$root scripts/sanitizers.sh asan|$sanitizer_root/linux-asan"
        echo "KESTRUNE_SANITIZER_BUILD_ROOT=$root scripts/sanitizers.sh tsan|$sanitizer_root/linux-tsan"
      else
        echo "ctest --preset linux-asan|build/linux-asan"
        echo "ctest --preset linux-tsan|build/linux-tsan"
      fi
      ;;
    windows)
      local env=""
      if [ -n "${KESTRUNE_WINDOWS_DEPS_DIR:-}" ]; then
        env="KESTRUNE_WINDOWS_DEPS_DIR=$(shell_word "$KESTRUNE_WINDOWS_DEPS_DIR") "
      fi
      echo "${env}ctest --preset windows-cross|build/windows-cross"
      ;;
  esac
}

run_linux() {
  scripts/setup.sh
  cmake --preset linux -DKESTRUNE_WERROR="$werror"
  cmake --build --preset linux -j "$jobs" ||
    { echo "cmake --build --preset linux" >>"$KESTRUNE_RERUN_FILE"; return 1; }
  ctest --preset linux -j "$jobs"
}

run_stage() {
  case "$1" in
    linux) run_linux ;;
    lint) scripts/lint.sh ;;
    sanitizers) scripts/sanitizers.sh ;;
    fuzz) scripts/fuzz.sh smoke ;;
    windows) scripts/windows-test.sh ;;
  esac
}

summary() {
  local status=$? i result
  [ ${#results[@]} -gt 0 ] || { rm -f "$KESTRUNE_RERUN_FILE"; return; }
  echo
  echo "== test.sh: $([ "$status" -eq 0 ] && echo "every stage passed" || echo "FAILED")"
  printf '   %-11s %7s   %s\n' stage time result
  for i in "${!stages[@]}"; do
    result="${results[$i]:-}"
    if [ -n "$result" ]; then
      printf '   %-11s %s\n' "${stages[$i]}" "$result"
    else
      printf '   %-11s %7s   %s\n' "${stages[$i]}" - "not run"
    fi
  done
  printf '   %-11s %5d s\n' total "$((SECONDS - run_start))"
  if [ "$status" -ne 0 ] && [ -s "$KESTRUNE_RERUN_FILE" ]; then
    echo "== test.sh: to rerun what failed:"
    sed 's/^/   /' "$KESTRUNE_RERUN_FILE"
  fi
  rm -f "$KESTRUNE_RERUN_FILE"
}
trap summary EXIT

for stage in "${stages[@]}"; do
  echo "== test stage: $stage"
  start=$SECONDS
  mapfile -t runs < <(ctest_runs "$stage")
  # A failed-tests list from an earlier run would name tests that did not fail now.
  for run in "${runs[@]}"; do rm -f "${run#*|}/Testing/Temporary/LastTestsFailed.log"; done
  : >"$KESTRUNE_RERUN_FILE"
  # A subshell of its own, outside any `||` or `if` (where bash would ignore `set -e` in
  # it), so the stage stops at its first failing command.
  set +e
  (set -e; run_stage "$stage")
  status=$?
  set -e
  took=$((SECONDS - start))
  echo "== test stage $stage took $took s"
  if [ "$status" -eq 0 ]; then
    results+=("$(printf '%5d s   passed' "$took")")
    continue
  fi
  results+=("$(printf '%5d s   FAILED (status %d)' "$took" "$status")")
  for run in "${runs[@]}"; do ctest_reruns "${run%%|*}" "${run#*|}" >>"$KESTRUNE_RERUN_FILE"; done
  [ -s "$KESTRUNE_RERUN_FILE" ] || echo "scripts/test.sh $stage" >>"$KESTRUNE_RERUN_FILE"
  exit 1
done
