# shellcheck shell=bash
# Sourced by the scripts: their --help text and the check of a command line that takes no
# arguments.

# Sourced before the script changes folder: where the script is, for its text.
cli_script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

# The script's opening comment, without its comment marks: what it does and takes.
usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$cli_script"; }

# no_arguments NAME "$@": --help prints the text and ends the script; any other argument
# ends it with status 2, before it does anything.
no_arguments() {
  local name="$1"
  shift
  [ $# -gt 0 ] || return 0
  case "$1" in
    -h | --help) usage; exit 0 ;;
    *) echo "$name: takes no arguments, not '$1' (see --help)" >&2; exit 2 ;;
  esac
}
