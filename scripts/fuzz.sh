#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang, ASan, UBSan) and runs each for a
# bounded time, then prints per target the executions and the time it ran. Any crash, leak,
# sanitizer report or timeout fails the run; the input that caused it is kept under
# <build>/artifacts/<target>/ (make it a test case in tests/).
#
#   scripts/fuzz.sh [SECONDS]   seconds per target (default 60)
#   scripts/fuzz.sh smoke       a few seconds per target, for CI
#   scripts/fuzz.sh --help      this text
#
# The corpus grows in <build>/corpus/<target>/ and is reused by the next run.
# KESTRUNE_FUZZ_BUILD_DIR=DIR builds in DIR instead of the preset's build/fuzz. A failing
# target's line says how to run it again on the input that failed. Runs apt-get as root or
# through sudo for missing packages; reads nothing from standard input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
cd "$(dirname "$0")/.."
exec </dev/null

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -gt 1 ]; then
  echo "fuzz.sh: one argument at most, SECONDS or smoke (got $*; see --help)" >&2
  exit 2
fi
seconds=${1:-60}
if [ "$seconds" = smoke ]; then seconds=5; fi
case "$seconds" in
  '' | *[!0-9]* | 0) echo "fuzz.sh: '$seconds' is not a number of seconds above 0, nor smoke (see --help)" >&2
    exit 2 ;;
esac

scripts/setup.sh sanitizers
jobs=$(nproc)
dir=${KESTRUNE_FUZZ_BUILD_DIR:-build/fuzz}
override=()
if [ -n "${KESTRUNE_FUZZ_BUILD_DIR:-}" ]; then override=(-B "$dir"); fi

cmake --preset fuzz "${override[@]}" -DKESTRUNE_WERROR="${KESTRUNE_WERROR:-OFF}" >/dev/null
mapfile -t targets < <(cmake --build "$dir" --target help | grep -oE '^fuzz_[a-z_]+' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets configured" >&2
  exit 1
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

failed=0
summary=()
for target in "${targets[@]}"; do
  corpus="$dir/corpus/$target"
  artifacts="$dir/artifacts/$target"
  log="$dir/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # A seed corpus is optional: a target without one starts from libFuzzer's empty input.
  if [ -d "fuzz/corpus/$target" ]; then cp -n "fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true; fi

  echo "== $target: $seconds s"
  start=$(date +%s.%N)
  status=0
  # Standard output is closed (-close_fd_mask=1): the module's console lines would drown the
  # fuzzer's own report, which goes to standard error.
  "$dir/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  end=$(date +%s.%N)
  runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz.sh: $target failed (status $status); see $log and $artifacts/" >&2
    grep -E 'ERROR|SUMMARY|runtime error|deadly signal|Test unit written' "$log" >&2 || tail -20 "$log" >&2
    input=$(grep -oE 'Test unit written to [^ ]+' "$log" | tail -n 1 | sed 's/^Test unit written to //' || true)
    if [ -n "$input" ]; then
      rerun="$dir/fuzz/$target $input"
    else
      rerun="$dir/fuzz/$target $corpus -max_total_time=$seconds -timeout=10 -rss_limit_mb=2048"
    fi
    echo "fuzz.sh: run it again with: $rerun" >&2
    if [ -n "${KESTRUNE_RERUN_FILE:-}" ]; then echo "$rerun" >>"$KESTRUNE_RERUN_FILE"; fi
    summary+=("$target: FAILED after $runs executions in $elapsed s")
  else
    summary+=("$target: $runs executions in $elapsed s")
  fi
done

echo "== fuzz summary ($seconds s per target)"
printf '  %s\n' "${summary[@]}"
exit "$failed"
