#!/usr/bin/env python3
"""kestrune-sim's answers to wrong input: each case's exit status and its message.

Usage: check_cli.py SIM MODULE SONGS_DIR WORK_DIR
"""
import os
import subprocess
import sys

GOOD = """{
  "songs": "SONGS",
  "duration": 1,
  "course": [{"at": 0, "speed": 0}],
  "timeline": [
    {"at": 0.5, "event": "bgm", "cue": "Stage1"}
  ]
}
"""

# name, scenario text (None: no file), extra arguments, exit status, text the message must hold
CASES = [
    ("Help", GOOD, ["--help"], 0, "usage: kestrune-sim"),
    ("TrailingComma", GOOD.replace('"Stage1"}', '"Stage1"},'), [], 2, "bad.json:7: not valid JSON"),
    ("UnknownEvent", GOOD.replace('"bgm"', '"jump"'), [], 2, 'bad.json:6: unknown event "jump"'),
    ("BgmWithoutCue", GOOD.replace(', "cue": "Stage1"', ""), [], 2,
     'bad.json:6: "timeline[0]" (bgm) needs "cue"'),
    ("LevelOutOfRange", GOOD.replace('"duration": 1,', '"duration": 1,\n  "audioSettings": [100, 300],'),
     [], 2, 'bad.json:4: "audioSettings[1]" must be a whole number from -128 to 127'),
    ("UnknownKey", GOOD.replace('"duration": 1,', '"duration": 1,\n  "durations": 2,'), [], 2,
     'bad.json:4: unknown key "durations"'),
    ("CourseOutOfOrder", GOOD.replace('[{"at": 0, "speed": 0}]',
                                      '[\n    {"at": 0.5, "speed": 0},\n    {"at": 0.2, "speed": 9}\n  ]'),
     [], 2, 'bad.json:6: "course[1]" comes before the point ahead of it'),
    ("EventAfterTheEnd", GOOD.replace('"at": 0.5, "event"', '"at": 9, "event"'), [], 2,
     'bad.json:6: "timeline[0].at" is 9; it must lie in [0, 1]'),
    ("NegativeSpeed", GOOD.replace('"speed": 0', '"speed": -3'), [], 2,
     'bad.json:4: "course[0].speed" is -3'),
    ("NotAnObject", "[1, 2]\n", [], 2, "bad.json:1: the document must be a JSON object"),
    ("UnreadableScenario", None, [], 2, "scenario {dir}/bad.json cannot be read"),
    ("MissingSongsFolder", GOOD.replace("SONGS", "no-such-folder"), [], 2,
     "songs folder {dir}/no-such-folder"),
    ("MissingModule", GOOD, ["--module", "{dir}/no-such-module.so"], 1,
     "module {dir}/no-such-module.so does not exist"),
    ("UnknownOption", GOOD, ["--fast"], 2, "unknown option --fast"),
    ("BadFps", GOOD, ["--fps", "0"], 2, "--fps wants a whole number from 1 to 1000"),
]


def main():
    sim, module, songs, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    failures = []
    for name, text, extra, status, message in CASES:
        path = os.path.join(work, "bad.json")
        if os.path.exists(path):
            os.remove(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text.replace("SONGS", songs))
        extra = [a.replace("{dir}", work) for a in extra]
        args = [sim, "--module", module, "--out", os.path.join(work, "out")]
        if "--module" in extra:
            args = [sim, "--out", os.path.join(work, "out")]
        proc = subprocess.run(args + extra + [path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60)
        said = proc.stdout + proc.stderr
        want = message.replace("{dir}", work)
        ok = proc.returncode == status and want in said
        print(f"{'ok  ' if ok else 'FAIL'} {name}: exit {proc.returncode} (want {status})")
        if not ok:
            failures.append(name)
            print(f"     want the text: {want}\n     got: {said.strip()[:600]}")
    if failures:
        print(f"{len(failures)} case(s) failed: {', '.join(failures)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
