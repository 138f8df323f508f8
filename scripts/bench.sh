#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the `bench` preset (Release),
# runs every benchmark on one thread pinned to the given cores, each figure repeated, and
# writes the table (figure, median, min, spread, ratio, target, verdict) to the console
# and to build/bench/bench-results.md.
#
#   scripts/bench.sh                 everything, 5 repetitions of each figure (about 10 minutes)
#   scripts/bench.sh --quick         the same 5 repetitions, each one shorter
#   scripts/bench.sh --cores 2,3     pinned to CPUs 2 and 3 (a taskset list: 3, 2-5, 1,4,6);
#                                    without it, to the last CPU
#   scripts/bench.sh --repetitions 9 more repetitions (at least 5)
#   BENCH_FILTER=scan/x86 scripts/bench.sh   only the benchmarks whose name matches
#   scripts/bench.sh --help          this text
#
# Figures are the thread's CPU time, so time spent preempted on a busy machine counts in
# none. A verdict is always taken on two figures of the same run (a ratio, or a difference
# of two times), never on one absolute time, and so that load does not move it: on the
# fastest repetitions, a hooked call on its fastest stretches of calls, a scan over 256 MiB
# on the read pass made beside it (bench/report.py says how). A figure whose repetitions
# spread by more than 10% of their median is marked noisy, and so is every verdict on it.
#
# Runs apt-get as root or through sudo for missing packages; reads nothing from standard
# input. KESTRUNE_WERROR=ON turns warnings into errors.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
cd "$(dirname "$0")/.."
exec </dev/null

repetitions=5
quick=0
cores=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --quick) quick=1 ;;
    --cores)
      [ $# -ge 2 ] || { echo "bench.sh: --cores needs a list of CPUs (e.g. 3 or 2-5)" >&2; exit 2; }
      cores="$2"
      if ! [[ "$cores" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]]; then
        echo "bench.sh: --cores '$cores' is not a list of CPUs (e.g. 3, 2-5 or 1,4,6)" >&2
        exit 2
      fi
      shift ;;
    --repetitions)
      [ $# -ge 2 ] || { echo "bench.sh: --repetitions needs a number (at least 5)" >&2; exit 2; }
      if ! [[ "$2" =~ ^[0-9]+$ ]] || [ "$2" -lt 5 ] || [ "$2" -gt 100 ]; then
        echo "bench.sh: --repetitions wants a whole number from 5 to 100, not '$2'" >&2
        exit 2
      fi
      repetitions="$2"
      shift ;;
    *) echo "bench.sh: unknown argument '$1' (known: --quick, --cores LIST, --repetitions N, --help)" >&2; exit 2 ;;
  esac
  shift
done
command -v taskset >/dev/null || { echo "bench.sh: taskset (util-linux) is missing" >&2; exit 1; }
[ -n "$cores" ] || cores=$(($(nproc) - 1))
if ! taskset -c "$cores" true 2>/dev/null; then
  echo "bench.sh: --cores '$cores' names no CPU this process may run on" >&2
  exit 2
fi

scripts/setup.sh
cmake --preset bench -DKESTRUNE_WERROR="${KESTRUNE_WERROR:-OFF}" >/dev/null

out="$(pwd)/build/bench"
results=()
failed=()
for name in scan frame hook startup songs; do
  target="kestrune_bench_$name"
  if ! grep -qx "$target" "$out/bench-targets.txt"; then
    echo "bench.sh: no $target (the rooms it measures are not there yet); skipped" >&2
    continue
  fi
  # Built one by one: a room that does not build costs only its own benchmark.
  if ! cmake --build --preset bench -j "$(nproc)" --target "$target" >&2; then
    echo "bench.sh: $target did not build; skipped" >&2
    failed+=("$target")
    continue
  fi
  exe="$out/bench/$target"
  json="$out/bench-$name.json"
  rm -f "$json"
  # Each repetition long enough for a steady figure; --quick halves it. The start-up
  # benchmark times itself.
  min_time=()
  case "$name" in
    scan | hook) min_time=(--benchmark_min_time="$([ $quick -eq 1 ] && echo 0.05 || echo 0.1)") ;;
    frame) min_time=(--benchmark_min_time="$([ $quick -eq 1 ] && echo 0.1 || echo 0.25)") ;;
  esac
  # The songs benchmark measures the workers of every core: never pinned, and its own
  # three timed loads per figure stand for the repetitions.
  pin=(taskset -c "$cores")
  where="CPU(s) $cores"
  reps=$repetitions
  if [ "$name" = songs ]; then
    pin=()
    where="every CPU"
    reps=1
  fi
  echo "bench.sh: running $name on $where, $reps repetitions" >&2
  # Every repetition goes to the JSON (the table takes median, min and spread from them);
  # random interleaving spreads the repetitions over the run, so a burst of load on the
  # machine touches a figure and its baseline alike.
  if ! "${pin[@]}" "$exe" \
    --benchmark_filter="${BENCH_FILTER:-.}" \
    --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=false \
    --benchmark_display_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    "${min_time[@]}" \
    --benchmark_out="$json" --benchmark_out_format=json >&2; then
    echo "bench.sh: $target failed" >&2
    failed+=("$target")
    continue
  fi
  # A filter that matches none of this program's benchmarks leaves its output empty.
  if [ ! -s "$json" ]; then
    echo "bench.sh: no $name benchmark matches BENCH_FILTER='${BENCH_FILTER:-}'; skipped" >&2
    continue
  fi
  results+=("$json")
done

[ ${#results[@]} -gt 0 ] || { echo "bench.sh: no benchmark ran" >&2; exit 1; }
python3 bench/report.py --cores "$cores" "$out/bench-results.md" "${results[@]}"
echo "bench.sh: table written to $out/bench-results.md" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: did not build or did not run: ${failed[*]}" >&2
  exit 1
fi
