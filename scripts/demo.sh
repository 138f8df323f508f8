#!/usr/bin/env bash
# The main job: builds the module (Kestrune.so) and the simulated host (kestrune-sim), then
# runs a scenario in real time: the built-in 72-second demo, or the scenario file given.
#
#   scripts/demo.sh                       the built-in demo
#   scripts/demo.sh my.json               a scenario file (format: sim/SCENARIO.md)
#   scripts/demo.sh [SCENARIO] OPTIONS    options for kestrune-sim:
#     --live               play through the sound card (default: SDL's silent dummy driver)
#     --songs DIR          the songs folder, instead of the scenario's "songs"
#     --fps N              frames a second, 1 to 1000
#     --out DIR            where audio.wav, frames.csv and plot.svg go (default build/demo
#                          for the demo, build/demo-NAME for a scenario file NAME.json)
#     --loader             load the mod loader stand-in d3d9.dll first
#     --loader-path PATH   the stand-in to load with --loader
#     --module PATH        another module to load (default: the one just built)
#   scripts/demo.sh --help                this text
#
# The arguments are checked before anything is installed or built; paths are taken from
# the folder the command was started in. Runs apt-get as root or through sudo for missing
# packages; reads nothing from standard input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
here="$PWD"
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec </dev/null

fail() {
  echo "demo.sh: $*" >&2
  exit 2
}
# A path as given, made absolute against the folder the command was started in.
absolute() {
  case "$1" in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$here/$1" ;;
  esac
}

scenario=""
out=""
module="$repo/build/linux/src/lifecycle/Kestrune.so"
sim_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --live | --loader) sim_args+=("$1"); shift ;;
    --demo) shift ;;  # what running without a scenario does anyway
    --songs | --fps | --out | --loader-path | --module)
      if [ $# -lt 2 ] || [ -z "$2" ]; then fail "$1 needs a value (see --help)"; fi
      case "$1" in
        --songs) [ -d "$2" ] || fail "--songs $2: no such folder"
          sim_args+=(--songs "$(absolute "$2")") ;;
        --fps) case "$2" in
            *[!0-9]* | 0*) fail "--fps wants a whole number from 1 to 1000, not '$2'" ;;
          esac
          if [ "${#2}" -gt 4 ] || [ "$2" -gt 1000 ]; then
            fail "--fps wants a whole number from 1 to 1000, not '$2'"
          fi
          sim_args+=(--fps "$2") ;;
        --out) out="$(absolute "$2")" ;;
        --loader-path) [ -f "$2" ] || fail "--loader-path $2: no such file"
          sim_args+=(--loader-path "$(absolute "$2")") ;;
        --module) [ -f "$2" ] || fail "--module $2: no such file"
          module="$(absolute "$2")" ;;
      esac
      shift 2 ;;
    -*) fail "unknown option $1 (see --help)" ;;
    *)
      [ -z "$scenario" ] || fail "one scenario only (got $1 after $scenario)"
      if [ ! -f "$1" ] || [ ! -r "$1" ]; then fail "scenario $1: no such file, or it cannot be read"; fi
      scenario="$(absolute "$1")"
      shift ;;
  esac
done

# A scenario's recording goes beside the demo's, named after it, so running one never
# overwrites another's.
if [ -z "$out" ]; then
  if [ -n "$scenario" ]; then
    name="$(basename "$scenario")"
    out="$repo/build/demo-${name%.*}"
  else
    out="$repo/build/demo"
  fi
fi

cd "$repo"
scripts/setup.sh
cmake --preset linux
# What the demo runs, and nothing else: the module, the sim (with its loader stand-in and
# the demo's songs).
cmake --build --preset linux -j "$(nproc)" --target Kestrune kestrune-sim

sim=build/linux/sim/kestrune-sim
if [ -n "$scenario" ]; then
  exec "$sim" --module "$module" --out "$out" "${sim_args[@]}" "$scenario"
fi
exec "$sim" --module "$module" --out "$out" "${sim_args[@]}" --demo
