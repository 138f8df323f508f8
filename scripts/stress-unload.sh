#!/usr/bin/env bash
# Unloads the module while host threads call its hooked functions, many times over and many
# copies at once on few CPUs, so that threads are preempted at every point of the hooks'
# paths. Runs the Linux build's unload test (scripts/test.sh linux builds it).
#
#   scripts/stress-unload.sh COPIES RUNS [--cpus LIST]
#     COPIES        test processes at once (1 or more)
#     RUNS          processes in all, each one pass of the test
#     --cpus LIST   the CPUs they share, as taskset takes them (default: 0)
#
# Prints the number of failed runs and exits 1 when there was any; a failed run's output
# is kept under build/stress-unload/.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
fail_usage() { echo "stress-unload.sh: $1" >&2; echo "run scripts/stress-unload.sh --help for usage" >&2; exit 2; }

copies="" runs="" cpus=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --cpus) [[ $# -ge 2 ]] || fail_usage "--cpus needs a list, e.g. --cpus 0,1"; cpus="$2"; shift 2 ;;
    -*) fail_usage "unknown option '$1'" ;;
    *)
      if [[ -z "$copies" ]]; then copies="$1"
      elif [[ -z "$runs" ]]; then runs="$1"
      else fail_usage "unexpected argument '$1'"; fi
      shift ;;
  esac
done
[[ -n "$copies" && -n "$runs" ]] || fail_usage "COPIES and RUNS are required"
[[ "$copies" =~ ^[1-9][0-9]*$ ]] || fail_usage "COPIES must be a positive number, not '$copies'"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || fail_usage "RUNS must be a positive number, not '$runs'"
[[ "$cpus" =~ ^[0-9,-]+$ ]] || fail_usage "--cpus takes a list like 0 or 0,1 or 0-3, not '$cpus'"

test_binary="$repo/build/linux/tests/reliability/kestrune_unload_tests"
[[ -x "$test_binary" ]] || { echo "stress-unload.sh: $test_binary is missing; run scripts/test.sh linux first" >&2; exit 1; }
command -v taskset >/dev/null || { echo "stress-unload.sh: taskset (util-linux) is missing" >&2; exit 1; }

out_dir="$repo/build/stress-unload"
rm -rf "$out_dir"
mkdir -p "$out_dir"
run_one() {
  local run="$1" work
  work="$(mktemp -d)"
  if ! (cd "$work" && taskset -c "$cpus" "$test_binary" --gtest_filter='UnloadTest.*' >"$out_dir/run-$run.log" 2>&1); then
    echo "failed" >"$out_dir/run-$run.failed"
  else
    rm -f "$out_dir/run-$run.log"
  fi
  rm -rf "$work"
}
export -f run_one
export test_binary out_dir cpus

start=$SECONDS
seq 1 "$runs" | xargs -P "$copies" -I{} bash -c 'run_one {}'
failed=$(find "$out_dir" -name '*.failed' | wc -l)
echo "stress-unload: $runs runs, $copies at once on CPUs $cpus: $failed failed ($((SECONDS - start)) s)"
[[ "$failed" -eq 0 ]] || { echo "stress-unload: the failed runs' output is in $out_dir" >&2; exit 1; }
