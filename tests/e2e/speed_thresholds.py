#!/usr/bin/env python3
"""The speeds the layer's target follows, stated once in sim/Recorder.h (kSilentUpToSpeed,
kFullFromSpeed): the sim draws and computes with them, check_e2e.py judges the target by
them, and run as a program this checks that the module's own constants and the documents
say the same.

Usage: speed_thresholds.py REPO
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def number(text):
    value = float(text.rstrip("Ff"))
    return int(value) if value.is_integer() else value


def constant(source, name):
    m = re.search(rf"\b{name}\s*=\s*([0-9.]+[Ff]?);", source)
    if m is None:
        raise SystemExit(f"speed_thresholds.py: no {name} = ...; found")
    return number(m.group(1))


def read(repo, path):
    with open(os.path.join(repo, path), encoding="utf-8") as f:
        return f.read()


def speed_thresholds(repo=os.path.join(HERE, "..", "..")):
    """(silent up to, full from), from sim/Recorder.h."""
    header = read(repo, "sim/Recorder.h")
    return constant(header, "kSilentUpToSpeed"), constant(header, "kFullFromSpeed")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    repo = sys.argv[1]
    low, high = speed_thresholds(repo)
    failures = []
    module = read(repo, "src/music/LayerVolume.cpp")
    threshold, ramp = constant(module, "kSpeedThreshold"), constant(module, "kRampWidth")
    if (threshold, threshold + ramp) != (low, high):
        failures.append(f"the module's rule ({threshold}, {threshold} + {ramp}) is not the "
                        f"sim's ({low}, {high})")
    # Where the documents state the rule, in their own words.
    stated = {
        "README.md": [f"silent up to {low}, full from {high}", f"thresholds {low} and {high}"],
        "docs/players-guide.md": [f"speed {low} or slower", f"full from speed {high}"],
        "sim/SCENARIO.md": [f"0 up to {low}, 100 from {high}"],
        "docs/architecture.md": [f"0 up to {low}, 100 from {high}"],
    }
    for path, phrases in stated.items():
        text = " ".join(read(repo, path).split())  # line breaks count as blanks
        for phrase in phrases:
            if phrase not in text:
                failures.append(f"{path} does not say {phrase!r}")
    for failure in failures:
        print("FAIL: " + failure)
    print(f"silent up to {low}, full from {high}: stated alike everywhere" if not failures
          else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
