# shellcheck shell=bash
# Sourced by the scripts that run test programs outside ctest. test_environment exports the
# environment ctest gives every test, as scripts/lib/test-environment.txt states it;
# `test_environment keep` leaves a variable that is set already as it is.

test_environment() {
  local keep="${1:-}" lib line name value
  lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  while IFS= read -r line; do
    [[ "$line" =~ ^([A-Z_][A-Z0-9_]*)=(.*)$ ]] || continue
    name="${BASH_REMATCH[1]}"
    value="${BASH_REMATCH[2]//\{source\}/${lib%/scripts/lib}}"
    if [[ "$keep" == keep && -n "${!name+set}" ]]; then continue; fi
    export "$name=$value"
  done <"$lib/test-environment.txt"
}
