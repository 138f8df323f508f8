#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the `bench` preset (Release),
# runs every benchmark on one thread and writes the table of figures, baselines, ratios
# and targets to the console and to build/bench/bench-results.md.
#
#   scripts/bench.sh                 everything (about 5 minutes)
#   scripts/bench.sh --quick         one repetition instead of three
#   BENCH_FILTER=scan/x86 scripts/bench.sh   only the benchmarks whose name matches
#   scripts/bench.sh --help          this text
#
# Runs apt-get as root or through sudo for missing packages; reads nothing from standard
# input. KESTRUNE_WERROR=ON turns warnings into errors.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
cd "$(dirname "$0")/.."
exec </dev/null

repetitions=3
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --quick) repetitions=1 ;;
    *) echo "bench.sh: unknown argument '$arg' (known: --quick, --help)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
cmake --preset bench -DKESTRUNE_WERROR="${KESTRUNE_WERROR:-OFF}" >/dev/null

out="$(pwd)/build/bench"
results=()
failed=()
for name in scan frame hook startup; do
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
  echo "bench.sh: running $name" >&2
  # Random interleaving spreads the repetitions over the run, so a burst of load on the
  # machine touches a figure and its baseline alike.
  if ! "$exe" \
    --benchmark_filter="${BENCH_FILTER:-.}" \
    --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving="$([ "$repetitions" -gt 1 ] && echo true || echo false)" \
    --benchmark_out="$json" --benchmark_out_format=json >&2; then
    echo "bench.sh: $target failed" >&2
    failed+=("$target")
    continue
  fi
  results+=("$json")
done

[ ${#results[@]} -gt 0 ] || { echo "bench.sh: no benchmark ran" >&2; exit 1; }
python3 bench/report.py "$out/bench-results.md" "${results[@]}"
echo "bench.sh: table written to $out/bench-results.md" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: did not build or did not run: ${failed[*]}" >&2
  exit 1
fi
