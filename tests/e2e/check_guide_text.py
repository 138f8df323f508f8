#!/usr/bin/env python3
"""The players' guide as the archive ships it: scripts/guide-text.sh's text of it.

Usage: check_guide_text.py REPO WORK_DIR

The text has Windows line ends, none of Markdown's marks, no line wider than 90 columns,
and it explains every console line the module writes: each fixed text of an event line
found in src/ ("DYNAMIC MUSIC ... - "), and the audio device's failure line.
"""
import os
import re
import subprocess
import sys

WIDTH = 90


def event_texts(repo):
    texts = set()
    for folder, _, names in os.walk(os.path.join(repo, "src")):
        for name in names:
            if name.endswith(".cpp"):
                with open(os.path.join(folder, name), encoding="utf-8") as source:
                    texts.update(re.findall(r'"((?:[A-Z]+ )+- )"', source.read()))
    return texts


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    repo, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "Kestrune-players-guide.txt")
    subprocess.run(["bash", os.path.join(repo, "scripts/guide-text.sh"),
                    os.path.join(repo, "docs/players-guide.md"), out], check=True)
    with open(out, "rb") as f:
        raw = f.read()
    failures = []
    if raw.count(b"\n") != raw.count(b"\r\n") or not raw.endswith(b"\r\n"):
        failures.append("a line does not end with CR LF")
    lines = raw.decode("utf-8").split("\r\n")
    for number, line in enumerate(lines, 1):
        if "`" in line or "**" in line or line.startswith("|") or line.startswith("#"):
            failures.append(f"line {number} keeps a Markdown mark: {line[:WIDTH]!r}")
        if len(line) > WIDTH:
            failures.append(f"line {number} is {len(line)} columns wide: {line[:WIDTH]!r}...")
    text = "\n".join(lines)
    # Each table's header row stays, its cells as a row's are, underlined.
    with open(os.path.join(repo, "docs/players-guide.md"), encoding="utf-8") as f:
        markdown = f.read().splitlines()
    headers = [markdown[i] for i in range(len(markdown) - 1)
               if markdown[i].startswith("|") and re.match(r"^\|[-| ]+\|$", markdown[i + 1])]
    for header in headers:
        cells = [re.sub(r"[`*]", "", c.strip()) for c in header.strip("|").split(" | ")]
        shown = "\n".join(["  " + cells[0]] + ["      " + c for c in cells[1:]]) + "\n  ---"
        if shown not in text:
            failures.append(f"the table heading {header!r} is not kept, underlined")
    texts = event_texts(repo)
    if len(texts) < 2:
        failures.append(f"found only {sorted(texts)} as event lines in src/: the pattern is stale")
    for wanted in sorted(texts) + ["SDL_mixer could not initialize!"]:
        if wanted not in text:
            failures.append(f"the guide does not explain the console line {wanted!r}")
    for failure in failures:
        print("FAIL: " + failure)
    print(f"{len(lines)} lines, {len(texts)} event lines explained" if not failures else
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
