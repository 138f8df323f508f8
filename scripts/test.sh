#!/usr/bin/env bash
# The test command: installs what is missing, builds the Linux preset and runs every test.
# KESTRUNE_WERROR=ON (set by CI) turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset linux -DKESTRUNE_WERROR="${KESTRUNE_WERROR:-OFF}"
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j "$jobs"
