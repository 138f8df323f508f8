#!/usr/bin/env bash
# The main job: builds the module and the simulated host, then runs the built-in demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset linux
cmake --build --preset linux -j "$(nproc)"

module=build/linux/src/lifecycle/Kestrune.so
sim=build/linux/sim/kestrune-sim
if [ -x "$sim" ]; then
  exec "$sim" --module "$module" --out build/demo --demo "$@"
fi
echo "Built the module: $module"
