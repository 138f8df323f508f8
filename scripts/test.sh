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
# The console shows what runs and how far it is: a line per stage and per step, the build's
# and the tests' counts every few seconds, each failing test as it fails, and a line at
# least every 20 s while a long step runs. Everything the stages print goes to a log under
# build/logs/, named at the end. The first stage that fails ends the run (the later ones
# would take up to a quarter of an hour to say little more). At the end a table gives each
# stage's time and result ("passed, N skipped" names each skipped test and why), and after
# a failure the commands that rerun just what failed: for a failing test, the ctest command
# with its name and preset. KESTRUNE_WERROR=ON (set by CI) turns warnings into errors.
# Runs as root or through sudo; reads nothing from standard input.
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

mkdir -p build/logs
log="$PWD/build/logs/test-$(date +%Y%m%d-%H%M%S).log"
: >"$log"
# Each ctest run writes what became of its tests here (ctest --output-junit), for the
# rerun commands and the skipped tests of the summary.
KESTRUNE_JUNIT_DIR="$PWD/build/logs/junit"
export KESTRUNE_JUNIT_DIR
mkdir -p "$KESTRUNE_JUNIT_DIR"
# Scripts that know what reruns their failing part write it here, one command a line.
KESTRUNE_RERUN_FILE=$(mktemp)
export KESTRUNE_RERUN_FILE
results=()
skipped_lines=()
run_start=$SECONDS

# A word as the shell reads it back: single-quoted where it needs quoting.
shell_word() {
  case "$1" in
    *[!A-Za-z0-9_./=:-]* | '') printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# The ctest runs of each stage: the command that reruns one of its tests, and the name of
# its JUnit file.
ctest_runs() {
  case "$1" in
    linux) echo "ctest --preset linux|linux" ;;
    sanitizers)
      if [ -n "${KESTRUNE_SANITIZER_BUILD_ROOT:-}" ]; then
        # The presets' own folders are not the ones built: ctest runs on the folder.
        echo "ctest --test-dir $(shell_word "$sanitizer_root/linux-asan")|linux-asan"
        echo "ctest --test-dir $(shell_word "$sanitizer_root/linux-tsan")|linux-tsan"
      else
        echo "ctest --preset linux-asan|linux-asan"
        echo "ctest --preset linux-tsan|linux-tsan"
      fi
      ;;
    windows)
      local env=""
      if [ -n "${KESTRUNE_WINDOWS_DEPS_DIR:-}" ]; then
        env="KESTRUNE_WINDOWS_DEPS_DIR=$(shell_word "$KESTRUNE_WINDOWS_DEPS_DIR") "
      fi
      echo "${env}ctest --preset windows-cross|windows-cross"
      ;;
  esac
}

# ctest_reruns PREFIX JUNIT: one command per test that failed in that ctest run, and
# ctest's own --rerun-failed for all of them.
ctest_reruns() {
  local prefix="$1" junit="$KESTRUNE_JUNIT_DIR/$2.xml" name count=0
  while IFS= read -r name; do
    # The name as a whole-name pattern: CMake's regular expressions, escaped.
    echo "$prefix -R $(shell_word "^$(printf '%s' "$name" | sed 's/[][\\.*^$+?()|]/\\&/g')\$")"
    count=$((count + 1))
  done < <(python3 scripts/lib/junit.py failed "$junit")
  if [ "$count" -gt 1 ]; then echo "$prefix --rerun-failed    # all $count of them"; fi
}

run_linux() {
  echo "== linux: setup"
  scripts/setup.sh
  echo "== linux: configure"
  cmake --preset linux -DKESTRUNE_WERROR="$werror"
  echo "== linux: build"
  cmake --build --preset linux -j "$jobs" ||
    { echo "cmake --build --preset linux" >>"$KESTRUNE_RERUN_FILE"; return 1; }
  echo "== linux: tests"
  ctest --preset linux -j "$jobs" --output-junit "$KESTRUNE_JUNIT_DIR/linux.xml"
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

# Reads a stage's output: every line into the log; to the console the step lines ("== "),
# the build's and the tests' counts at most every 5 s, each failing test, the scripts' own
# summaries, and a line after 20 s without one, so no step runs unseen.
progress() {
  local stage="$1" line shown=$SECONDS counted=0 status
  local build="" tests="" failed=0 last_test="" step="$stage" table=0
  while :; do
    if IFS= read -r -t 5 line; then
      printf '%s\n' "$line" >>"$log"
      # A script's own table of what it ran (its rows indented below its heading) is shown.
      if [ "$table" -eq 1 ] && [[ "$line" == " "* ]]; then
        echo "   $line"
        shown=$SECONDS
        continue
      fi
      table=0
      case "$line" in
        "== "*)
          step="${line#== }"
          echo "   $step"
          shown=$SECONDS
          case "$line" in *summary* | *times*) table=1 ;; esac
          ;;
        setup.sh:* | fuzz.sh:* | lint:* | sanitizers.sh:* | windows-test:*)
          echo "   $line"
          shown=$SECONDS
          ;;
        \[[0-9]*/[0-9]*\]" "[A-Z]*)
          build="${line%%]*}]"
          ;;
        *"Test "*"#"*": "*" sec")
          tests=$(printf '%s' "$line" | sed -E 's/^ *([0-9]+\/[0-9]+) Test.*/\1/')
          last_test=$(printf '%s' "$line" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+).*/\1/')
          if [[ "$line" == *"***"* && "$line" != *"***Skipped"* ]]; then
            failed=$((failed + 1))
            echo "   FAILED: $last_test"
            shown=$SECONDS
          fi
          ;;
      esac
      counted=1
    else
      status=$?
      # Status above 128: the wait ran out; anything else: the stage's output has ended.
      [ "$status" -gt 128 ] || break
      counted=1
    fi
    if [ "$counted" -eq 1 ] && [ $((SECONDS - shown)) -ge 5 ] && [ -n "$build$tests" ]; then
      if [ -n "$tests" ]; then
        echo "   $step: $tests tests done, $failed failed (last: $last_test)"
        tests=""
      else
        echo "   $step: built $build"
        build=""
      fi
      shown=$SECONDS
    elif [ $((SECONDS - shown)) -ge 20 ]; then
      echo "   $step: still running ($((SECONDS - stage_start)) s into the stage; last line: $(tail -n 1 "$log" | cut -c1-90))"
      shown=$SECONDS
    fi
  done
  [ -z "$build" ] || echo "   $step: built $build"
  [ -z "$tests" ] || echo "   $step: $tests tests done, $failed failed (last: $last_test)"
}

# The skipped tests of a stage's ctest runs: "   NAME: why", and their count.
note_skipped() {
  local run name why
  skipped_count=0
  for run in "$@"; do
    while IFS=$'\t' read -r name why; do
      skipped_lines+=("   $name: $why")
      skipped_count=$((skipped_count + 1))
    done < <(python3 scripts/lib/junit.py skipped "$KESTRUNE_JUNIT_DIR/${run#*|}.xml")
  done
}

summary() {
  local status=$? i result
  [ ${#results[@]} -gt 0 ] || { rm -f "$KESTRUNE_RERUN_FILE"; return; }
  echo
  if [ "$status" -ne 0 ]; then
    echo "== test.sh: FAILED"
  elif [ ${#skipped_lines[@]} -gt 0 ]; then
    echo "== test.sh: every stage passed, ${#skipped_lines[@]} tests skipped"
  else
    echo "== test.sh: every stage passed"
  fi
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
  if [ ${#skipped_lines[@]} -gt 0 ]; then
    echo "== test.sh: skipped, and why:"
    printf '%s\n' "${skipped_lines[@]}"
  fi
  if [ "$status" -ne 0 ] && [ -s "$KESTRUNE_RERUN_FILE" ]; then
    echo "== test.sh: to rerun what failed:"
    sed 's/^/   /' "$KESTRUNE_RERUN_FILE"
  fi
  echo "== test.sh: the whole log: $log"
  rm -f "$KESTRUNE_RERUN_FILE"
}
trap summary EXIT

for stage in "${stages[@]}"; do
  echo "== test stage: $stage"
  stage_start=$SECONDS
  mapfile -t runs < <(ctest_runs "$stage")
  # A results file from an earlier run would name tests that did not run now.
  for run in "${runs[@]}"; do rm -f "$KESTRUNE_JUNIT_DIR/${run#*|}.xml"; done
  : >"$KESTRUNE_RERUN_FILE"
  # A subshell of its own, outside any `||` or `if` (where bash would ignore `set -e` in
  # it), so the stage stops at its first failing command.
  set +e
  (set -e; run_stage "$stage") 2>&1 | progress "$stage"
  status=${PIPESTATUS[0]}
  set -e
  took=$((SECONDS - stage_start))
  echo "== test stage $stage took $took s"
  note_skipped "${runs[@]}"
  if [ "$status" -eq 0 ]; then
    if [ "$skipped_count" -gt 0 ]; then
      results+=("$(printf '%5d s   passed, %d skipped' "$took" "$skipped_count")")
    else
      results+=("$(printf '%5d s   passed' "$took")")
    fi
    continue
  fi
  results+=("$(printf '%5d s   FAILED (status %d)' "$took" "$status")")
  echo "== test.sh: the end of the stage's output (all of it in the log):"
  tail -n 40 "$log" | sed 's/^/   /'

  for run in "${runs[@]}"; do ctest_reruns "${run%%|*}" "${run#*|}" >>"$KESTRUNE_RERUN_FILE"; done
  [ -s "$KESTRUNE_RERUN_FILE" ] || echo "scripts/test.sh $stage" >>"$KESTRUNE_RERUN_FILE"
  exit 1
done
