#!/usr/bin/env bash
# Writes the song fixtures the decode tests read: a 2.0 s chord in every format the module
# decodes (WAV, AIFF, OGG Vorbis, OGG Opus, FLAC, MP3) at 8, 22.05, 44.1 and 48 kHz, mono and
# stereo, named FORMAT-RATE-CHANNELS.EXT (the build runs it). The MP3s are LAME's, whose
# Info tag states the encoder's delay and padding (at least 64 kbit/s, so even the smallest
# frames hold the tag); a gapless decoder trims them to the source's length.
#
#   make-fixture-songs.sh OUT_DIR   writes the fixtures there, then OUT_DIR/complete
#   make-fixture-songs.sh --help    this text
set -euo pipefail
# shellcheck source=../../scripts/lib/cli.sh
. "$(dirname "$0")/../../scripts/lib/cli.sh"
songs_folder_argument make-fixture-songs.sh "$@"
for tool in sox lame opusenc; do
  command -v "$tool" >/dev/null ||
    { echo "make-fixture-songs.sh: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done
out=$1
mkdir -p "$out"
rm -f "$out/complete"
for rate in 8000 22050 44100 48000; do
  for channels in 1 2; do
    base="$out/wav-$rate-$channels"
    # Two tones a fifth apart.
    # No dither (-D): the same bytes on every run, so two builds decode the same files.
    sox -D -n -r "$rate" -c "$channels" -b 16 "$base.wav" synth 2.0 sine 440 sine 660 gain -4
    sox -D "$base.wav" "$out/aiff-$rate-$channels.aiff"
    sox -D "$base.wav" "$out/flac-$rate-$channels.flac"
    sox -D "$base.wav" -C 5 "$out/ogg-$rate-$channels.ogg"
    opusenc --quiet "$base.wav" "$out/opus-$rate-$channels.opus"
    # LAME resamples what it thinks too rich for the bitrate: the rate is pinned.
    case $rate in
      8000) khz=8 bitrate=64 ;;
      22050) khz=22.05 bitrate=64 ;;
      44100) khz=44.1 bitrate=128 ;;
      48000) khz=48 bitrate=128 ;;
    esac
    lame --quiet -b "$bitrate" --resample "$khz" "$base.wav" "$out/mp3-$rate-$channels.mp3"
  done
done
touch "$out/complete"
