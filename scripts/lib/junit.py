#!/usr/bin/env python3
"""Reads the JUnit files that ctest writes (ctest --output-junit FILE).

Usage: junit.py failed FILE...    one failed test a line
       junit.py skipped FILE...   one skipped test a line: NAME<TAB>why it was skipped

A file that does not exist counts as no tests (its run never reached ctest).
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree


def cases(path):
    if not os.path.exists(path):
        return []
    try:
        return ElementTree.parse(path).getroot().iter("testcase")
    except ElementTree.ParseError:
        return []


def skip_reason(case):
    """GoogleTest's own words after "Skipped", else the last line the test printed."""
    out = case.findtext("system-out") or ""
    lines = [l.strip() for l in out.splitlines()]
    for i, line in enumerate(lines):
        if re.search(r"(^|: )Skipped$", line):
            said = []
            for following in lines[i + 1:]:
                if not following or following.startswith("[  SKIPPED ]"):
                    break
                said.append(following)
            if said:
                return " ".join(said)
    said = [l for l in lines if l and not l.startswith("[")]
    return said[-1] if said else "no reason given"


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("failed", "skipped"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for path in sys.argv[2:]:
        for case in cases(path):
            name = case.get("name", "")
            status = case.get("status", "")
            if sys.argv[1] == "failed" and status == "fail":
                print(name)
            elif sys.argv[1] == "skipped" and status == "notrun":
                print(f"{name}\t{skip_reason(case)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
