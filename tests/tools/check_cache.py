#!/usr/bin/env python3
"""kestrune-check and the song cache: two checkers loading the same folder at once into an
empty cache both report the songs right and leave it valid; a third finds every song in it
(the same figures); --no-cache decodes afresh and leaves the cache untouched; a damaged
entry is decoded again and written anew.

Usage: check_cache.py CHECKER WORK_DIR [--windows RUNNER...]
With --windows, CHECKER is the Windows program and RUNNER runs it (scripts/wine-run.sh).
"""
import json
import os
import shutil
import subprocess
import sys

# name, rate, channels, seconds, tone: the device's own format, resampled stereo, a WAV
# that is read whole, and compressed songs.
SONGS = [
    ("Stage1.wav", 44100, 1, 6, 440),
    ("Stage2.ogg", 48000, 2, 6, 550),
    ("Boss.flac", 22050, 2, 5, 330),
    ("Title.wav", 48000, 2, 4, 660),
]

FIGURES = ("name", "key", "verdict", "seconds", "chunkBytes", "truePeakDbfs", "integratedLufs")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    checker, work = sys.argv[1], sys.argv[2]
    runner = sys.argv[4:] if sys.argv[3:4] == ["--windows"] else []
    shutil.rmtree(work, ignore_errors=True)
    songs = os.path.join(work, "Resources")
    cache = os.path.join(work, "cache")
    os.makedirs(songs)
    for name, rate, channels, seconds, tone in SONGS:
        args = ["sox", "-q", "-n", "-r", str(rate), "-c", str(channels)]
        if not name.endswith(".ogg"):
            args += ["-b", "16"]
        subprocess.run(args + [os.path.join(songs, name), "synth", str(seconds), "sine",
                               str(tone), "vol", "0.5"], check=True)
    failures = []

    def start(*extra):
        env = dict(os.environ, KESTRUNE_SONG_CACHE=cache if not runner else
                   "Z:" + cache.replace("/", "\\"))
        return subprocess.Popen(runner + [checker, "--json", *extra, "Resources"], cwd=work,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(process, what):
        out, err = process.communicate(timeout=240)
        if process.returncode != 0:
            failures.append(f"{what}: exit {process.returncode}: {err.decode(errors='replace')}")
            return None
        return json.loads(out)

    def figures(report):
        return sorted(tuple(entry[f] for f in FIGURES) for entry in report["entries"])

    def from_cache(report):
        return {entry["name"]: entry["fromCache"] for entry in report["entries"]}

    def entries():
        return sorted(os.listdir(cache)) if os.path.isdir(cache) else []

    # Two at once into an empty cache.
    first, second = start(), start()
    reports = [finish(first, "first of two at once"), finish(second, "second of two at once")]
    if None in reports:
        print("\n".join(failures), file=sys.stderr)
        return 1
    for report in reports:
        if [e["verdict"] for e in report["entries"]] != ["plays"] * len(SONGS):
            failures.append(f"at once: not every song plays: {report['entries']}")
    if figures(reports[0]) != figures(reports[1]):
        failures.append("the two checkers at once report different figures")
    if len(entries()) != len(SONGS) or any(".tmp-" in name for name in entries()):
        failures.append(f"after two at once the cache holds {entries()}")

    # A third finds every song in the cache, every sample checked.
    third = finish(start(), "third")
    if third is not None:
        if set(from_cache(third).values()) != {True}:
            failures.append(f"third run: not every song came from the cache: {from_cache(third)}")
        if figures(third) != figures(reports[0]):
            failures.append("the songs from the cache differ from the decoded ones")

    # --no-cache decodes everything and neither reads nor writes the cache.
    before = {name: os.stat(os.path.join(cache, name)).st_mtime_ns for name in entries()}
    fresh = finish(start("--no-cache"), "--no-cache")
    if fresh is not None:
        if set(from_cache(fresh).values()) != {False}:
            failures.append(f"--no-cache: a song came from the cache: {from_cache(fresh)}")
        if fresh["songCache"]["off"] != "--no-cache":
            failures.append(f"--no-cache: the report says {fresh['songCache']}")
        if figures(fresh) != figures(reports[0]):
            failures.append("--no-cache: other figures than the first run")
    after = {name: os.stat(os.path.join(cache, name)).st_mtime_ns for name in entries()}
    if after != before:
        failures.append("--no-cache touched the cache")

    # One sample byte of every entry flipped: the checker, which checks every sample,
    # decodes each again and writes it anew; the next run finds them all again.
    for name in entries():
        with open(os.path.join(cache, name), "r+b") as entry:
            entry.seek(4096 + 100)
            byte = entry.read(1)
            entry.seek(4096 + 100)
            entry.write(bytes([byte[0] ^ 0x01]))
    damaged = finish(start(), "damaged entries")
    if damaged is not None and set(from_cache(damaged).values()) != {False}:
        failures.append(f"damaged entries were taken: {from_cache(damaged)}")
    healed = finish(start(), "after the damage")
    if healed is not None:
        if set(from_cache(healed).values()) != {True}:
            failures.append(f"damaged entries were not written anew: {from_cache(healed)}")
        if figures(healed) != figures(reports[0]):
            failures.append("the rewritten entries give other figures")

    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    print(f"check_cache: {len(SONGS)} songs; two at once, cached, --no-cache, damaged: all right")
    return 0


if __name__ == "__main__":
    sys.exit(main())
