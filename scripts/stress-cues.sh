#!/usr/bin/env bash
# Runs the concurrent-cue stress test over and over on the Linux build and counts what went
# wrong. The test changes the BGM on 2, 4 and 8 host threads at once, a few thousand rounds
# per thread count; a round is wrong when channel 0 then plays another song than the one
# the current song key names, or a volume step after a cue without a song leaves it
# audible.
#
#   scripts/stress-cues.sh [ROUNDS]   ROUNDS repetitions of the whole test (default 20)
#   scripts/stress-cues.sh --help
#
# It builds the thread tests in build/linux first (configuring that folder when it does not
# exist yet). Exit status: 0 when nothing went wrong, 1 when a round went wrong or the test
# program failed otherwise, 2 on a bad argument or a failed build.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
# shellcheck source=lib/test-environment.sh
. "$(dirname "$0")/lib/test-environment.sh"
cd "$(dirname "$0")/.."

fail_usage() {
  echo "stress-cues.sh: $1" >&2
  echo "usage: scripts/stress-cues.sh [ROUNDS]   (scripts/stress-cues.sh --help for more)" >&2
  exit 2
}

rounds=20
case $# in
  0) ;;
  1)
    case "$1" in
      -h | --help) usage; exit 0 ;;
      -*) fail_usage "unknown option '$1'" ;;
      '' | *[!0-9]*) fail_usage "ROUNDS must be a whole number of repetitions, not '$1'" ;;
    esac
    if [ ${#1} -gt 6 ] || [ $((10#$1)) -lt 1 ] || [ $((10#$1)) -gt 100000 ]; then
      fail_usage "ROUNDS must lie between 1 and 100000, not $1"
    fi
    rounds=$((10#$1))
    ;;
  *) fail_usage "one argument at the most, got $#" ;;
esac

build=build/linux
target=kestrune_thread_tests
program=$build/tests/reliability/$target
filter='Threads/ConcurrentCuesTest.*'

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "stress-cues.sh: configuring $build (cmake --preset linux)"
  if ! cmake --preset linux >/dev/null; then
    echo "stress-cues.sh: could not configure $build; run scripts/test.sh linux first (it installs what the build needs)" >&2
    exit 2
  fi
fi
if ! cmake --build "$build" --target "$target" >/dev/null; then
  echo "stress-cues.sh: building $target failed; see: cmake --build $build --target $target" >&2
  exit 2
fi
if [ ! -x "$program" ]; then
  echo "stress-cues.sh: $program was not built (the thread tests are Linux-only)" >&2
  exit 2
fi

log=$build/stress-cues.log
echo "stress-cues.sh: $rounds repetitions of $filter (output in $log)"
status=0
# The environment ctest gives the test: the dummy audio driver, no song cache.
test_environment
"$program" --gtest_filter="$filter" --gtest_repeat="$rounds" >"$log" 2>&1 || status=$?

# Per repetition: the cases that ran and failed, and the wrong rounds their messages count.
# A case's result line ends in its time, "(123 ms)"; the summary lines at the end of each
# repetition do not, and are not counted again.
read -r ran failed failed_repetitions wrong checked < <(awk '
  /^Repeating all tests \(iteration [0-9]+\)/ { iteration = $5 + 0 }
  /^\[ RUN      \]/ { ran++ }
  /^\[  FAILED  \] .*\([0-9]+ ms\)$/ { failed++; bad[iteration] = 1 }
  / rounds wrong, the first of them round / { wrong += $1; checked += $3 }
  END {
    for (i in bad) repetitions++
    printf "%d %d %d %d %d\n", ran, failed, repetitions, wrong, checked
  }' "$log")

if [ "$ran" -eq 0 ]; then
  echo "stress-cues.sh: no test matched $filter in $program (exit status $status); see $log" >&2
  exit 1
fi
echo "  cases run:           $ran"
echo "  failed cases:        $failed"
echo "  failed repetitions:  $failed_repetitions of $rounds"
if [ "$failed" -gt 0 ]; then
  echo "  wrong rounds:        $wrong (of the $checked rounds of the failed cases)"
else
  echo "  wrong rounds:        0"
fi
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  echo "stress-cues.sh: the test program ended with status $status without a failed case; see $log" >&2
  exit 1
fi
[ "$failed" -eq 0 ]
