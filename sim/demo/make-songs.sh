#!/usr/bin/env bash
# Synthesises the demo's songs with sox: mono 44.1 kHz OGG loops named after the demo's
# cues (the build runs it).
#
#   make-songs.sh OUT_DIR   writes Stage1.ogg, Stage2.ogg and stage_jingle_clear.ogg there
#   make-songs.sh --help    this text
set -euo pipefail
# shellcheck source=../../scripts/lib/cli.sh
. "$(dirname "$0")/../../scripts/lib/cli.sh"
songs_folder_argument make-songs.sh "$@"
command -v sox >/dev/null || { echo "make-songs.sh: sox is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# note NAME DURATION VOICE FREQ...: one note (a chord when several frequencies) into $tmp
note() {
    local name=$1 dur=$2 voice=$3
    shift 3
    local parts=()
    for f in "$@"; do parts+=("$voice" "$f"); done
    sox -n -r 44100 -c 1 "$tmp/$name.wav" synth "$dur" "${parts[@]}" \
        fade 0.005 "$dur" 0.04 gain -6
}

# song OUT NOTE...: the notes in order, made louder to a common level
song() {
    local file=$1
    shift
    local files=()
    for n in "$@"; do files+=("$tmp/$n.wav"); done
    sox "${files[@]}" -r 44100 -c 1 "$out/$file" norm -3
}

# Stage1: a bright plucked arpeggio, C - Am - F - G, 8 s.
i=0; s1=()
for chord in "261.6 329.6 392.0" "220.0 261.6 329.6" "174.6 220.0 261.6" "196.0 246.9 293.7"; do
    read -r a b c <<<"$chord"
    for f in "$a" "$b" "$c" "$b" "$a" "$c" "$b" "$c"; do
        note "s1_$i" 0.25 pluck "$f"; s1+=("s1_$i"); i=$((i + 1))
    done
done
song Stage1.ogg "${s1[@]}"

# Stage2: a square-wave bass line with a fifth above, faster, in D minor, 6.4 s.
i=0; s2=()
for f in 73.4 73.4 87.3 98.0 110.0 98.0 87.3 65.4; do
    for _ in 1 2 3 4; do
        note "s2_$i" 0.2 square "$f" "$(awk "BEGIN { print $f * 3 }")"; s2+=("s2_$i"); i=$((i + 1))
    done
done
song Stage2.ogg "${s2[@]}"

# stage_jingle_clear: a short rising fanfare. It is a jingle cue, so the module never plays
# it, even though the file is there.
j=0; jn=()
for f in 523.3 659.3 784.0 1046.5; do
    note "j_$j" 0.18 sine "$f" "$(awk "BEGIN { print $f * 2 }")"; jn+=("j_$j"); j=$((j + 1))
done
note "j_end" 0.8 sine 1046.5 1318.5
song stage_jingle_clear.ogg "${jn[@]}" j_end
