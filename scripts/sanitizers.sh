#!/usr/bin/env bash
# The sanitizer runs: the whole test suite (the end-to-end scenario included) under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (preset linux-asan), then
# the thread tests (label `threads`) under ThreadSanitizer (preset linux-tsan). Any report
# stops the test that made it, and so fails the run.
#
#   scripts/sanitizers.sh            both
#   scripts/sanitizers.sh asan|tsan  one of them
#   scripts/sanitizers.sh --help     this text
#
# KESTRUNE_SANITIZER_BUILD_ROOT=DIR builds in DIR/linux-asan and DIR/linux-tsan instead of
# the presets' own folders. KESTRUNE_WERROR=ON (set by CI) turns warnings into errors.
# Runs apt-get as root or through sudo for missing packages; reads nothing from standard
# input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
cd "$(dirname "$0")/.."
exec </dev/null

which=${1:-all}
case "$which" in
  -h | --help) usage; exit 0 ;;
  all | asan | tsan) ;;
  *) echo "sanitizers.sh: unknown run '$which' (known: all, asan, tsan; see --help)" >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "sanitizers.sh: one argument at most (got $*; see --help)" >&2
  exit 2
fi

scripts/setup.sh
jobs=$(nproc)
werror=-DKESTRUNE_WERROR="${KESTRUNE_WERROR:-OFF}"
# The executables whose tests carry the label `threads` (the build preset linux-tsan builds
# the same).
thread_test_targets=(kestrune_thread_tests)

# The folder of a preset's build: its own, or one under KESTRUNE_SANITIZER_BUILD_ROOT.
build_dir_args() {
  if [ -n "${KESTRUNE_SANITIZER_BUILD_ROOT:-}" ]; then
    echo "-B" "$KESTRUNE_SANITIZER_BUILD_ROOT/$1"
  fi
}
build_dir() {
  echo "${KESTRUNE_SANITIZER_BUILD_ROOT:-build}/$1"
}

# Runs a build's tests: the test preset NAME says which and how (its time limit, the label
# it takes), on the folder that was built. The tests' environment (the dummy audio driver,
# the sanitizers' options) comes with the build. With KESTRUNE_JUNIT_DIR set, ctest writes
# what became of each test there, as NAME.xml.
run_tests() {
  local name=$1 dir=$2
  local junit=()
  if [ -n "${KESTRUNE_JUNIT_DIR:-}" ]; then junit=(--output-junit "$KESTRUNE_JUNIT_DIR/$name.xml"); fi
  ctest --preset "$name" --test-dir "$dir" -j "$jobs" "${junit[@]}"
}

run_asan() {
  local dir
  dir=$(build_dir linux-asan)
  # shellcheck disable=SC2046
  cmake --preset linux-asan $(build_dir_args linux-asan) "$werror"
  cmake --build "$dir" -j "$jobs"
  run_tests linux-asan "$dir"
}

run_tsan() {
  local dir
  dir=$(build_dir linux-tsan)
  # shellcheck disable=SC2046
  cmake --preset linux-tsan $(build_dir_args linux-tsan) "$werror"
  # Only what the thread tests need: ThreadSanitizer builds are slow and the rest of the
  # suite has no second thread to race with.
  cmake --build "$dir" -j "$jobs" --target "${thread_test_targets[@]}"
  run_tests linux-tsan "$dir"
}

if [ "$which" = all ] || [ "$which" = asan ]; then run_asan; fi
if [ "$which" = all ] || [ "$which" = tsan ]; then run_tsan; fi
