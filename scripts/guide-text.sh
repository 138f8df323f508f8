#!/usr/bin/env bash
# Writes a Markdown document as the plain text that the release archive ships (the
# players' guide as Kestrune-players-guide.txt): headings underlined, Markdown's marks of
# code and emphasis dropped, each table row as its first cell with the other cells
# indented below it, wrapped at 90 columns, and a blank line after each row, the header row
# the same way and underlined with dashes; the rest as it is written. Windows line ends, so Notepad shows it right.
#
#   scripts/guide-text.sh IN.md OUT.txt   writes OUT.txt
#   scripts/guide-text.sh --help          this text
#
# Needs only awk and sed; reads nothing from standard input.
set -euo pipefail
# shellcheck source=lib/cli.sh
. "$(dirname "$0")/lib/cli.sh"
exec </dev/null

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -ne 2 ]; then
  echo "guide-text.sh: give the Markdown file and the text file to write (see --help)" >&2
  exit 2
fi
in="$1"
out="$2"
[ -f "$in" ] || { echo "guide-text.sh: $in: no such file" >&2; exit 2; }
[ -d "$(dirname "$out")" ] || { echo "guide-text.sh: $(dirname "$out"): no such folder" >&2; exit 2; }

awk '
  function plain(text) { gsub(/\*\*/, "", text); gsub(/`/, "", text); return text }
  function wrapped(text, indent,    words, count, i, line) {
    count = split(text, words, " ")
    line = indent
    for (i = 1; i <= count; i++) {
      if (length(line) > length(indent) && length(line) + 1 + length(words[i]) > 90) {
        print line
        line = indent
      }
      line = line (length(line) > length(indent) ? " " : "") words[i]
    }
    if (length(line) > length(indent)) print line
  }
  /^# / { title = plain(substr($0, 3)); print title; gsub(/./, "=", title); print title; next }
  /^## / { title = plain(substr($0, 4)); print title; gsub(/./, "-", title); print title; next }
  /^### / { title = plain(substr($0, 5)); print title; gsub(/./, ".", title); print title; next }
  /^\|[-| ]+\|$/ { next }
  /^\|.*\|$/ {
    row = substr($0, 3, length($0) - 4)
    count = split(row, cells, / \| /)
    wrapped(plain(cells[1]), "  ")
    for (i = 2; i <= count; i++) wrapped(plain(cells[i]), "      ")
    # A table opens with its header row: it says what the cells below it are.
    if (!inTable) {
      inTable = 1
      print "  " substr("--------------------------------------------------", 1, 40)
    }
    print ""
    next
  }
  { inTable = 0; print plain($0) }
' "$in" | sed 's/\r$//; s/$/\r/' >"$out"
