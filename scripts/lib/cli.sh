# shellcheck shell=bash
# Sourced by the scripts: their --help text and the check of a command line that takes no
# arguments, or only the folder that songs are written to.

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

# songs_folder_argument NAME "$@": for a script whose one argument is the folder it writes
# songs to. --help prints the text and ends the script; no folder, an option or a second
# argument ends it with status 2, before it does anything.
songs_folder_argument() {
  local name="$1"
  shift
  case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    '' | -*) echo "$name: ${1:+unknown option '$1'; }give the folder the songs go to (see --help)" >&2
      exit 2 ;;
  esac
  if [ $# -gt 1 ]; then
    echo "$name: one folder only (got $*)" >&2
    exit 2
  fi
}
