#!/usr/bin/env python3
"""kestrune-check on a song folder made here with sox: each entry's verdict, source, length,
memory and loudness; the cue report from a console log and from a plain list; the JSON
report; and the exit status of every kind of run.

Usage: check_folder.py CHECKER WORK_DIR [--windows RUNNER...]
With --windows, CHECKER is the Windows program and RUNNER runs it (scripts/wine-run.sh);
the entries whose names Windows cannot hold (a backslash, a control character) are left out.
"""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys

LIMIT = 44100 * 2 * 3 * 3600  # three hours of the module's mono S16 device, in bytes


def tone(seconds, rate, channels, amplitude, fmt=None):
    """A 997 Hz sine made by sox: its loudness is 20*log10(amplitude) - 3.01 LUFS in mono."""
    def make(path):
        args = ["sox", "-q", "-n", "-r", str(rate), "-c", str(channels)]
        if not path.endswith(".ogg"):
            args += ["-b", "16"]  # the decoder reads 16-bit AIFF, not sox's default 32
        if fmt:
            args += ["-t", fmt]
        subprocess.run(args + [path, "synth", str(seconds), "sine", "997", "vol", str(amplitude)],
                       check=True)
    return make


def raw(data):
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def wav_header_only(rate, data_bytes):
    """A PCM WAV whose header states `data_bytes` of mono 16-bit samples at `rate` Hz."""
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", data_bytes) + bytes(data_bytes)
    return raw(b"RIFF" + struct.pack("<I", len(body)) + body)


def claiming_frames(make, frames):
    """An AIFF made by `make` whose COMM chunk then counts `frames` frames, more than it holds."""
    def claim(path):
        make(path)
        with open(path, "r+b") as f:
            data = f.read()
            at = data.index(b"COMM") + 8 + 2  # past the chunk header and the channel count
            f.seek(at)
            f.write(struct.pack(">I", frames))
    return claim


def folder_holding(*names):
    """A folder with a short song under each name: the module never looks inside."""
    def make(path):
        os.makedirs(path)
        for name in names:
            tone(0.5, 44100, 1, 0.5)(os.path.join(path, name))
    return make


def lufs(amplitude):
    return 20 * math.log10(amplitude) - 3.01


CONFLICT = "in conflict: {winner} wins"
# The one table: file name, how it is made, how the report shows its name and key, the
# verdict, the source format, channels and rate from its header, the decoded length in s,
# and its integrated loudness (None: not measured).
ENTRIES = [
    ("Stage1.wav", tone(1, 44100, 1, 0.5), "Stage1.wav", "Stage1", CONFLICT,
     "WAV", 1, 44100, 1.0, lufs(0.5)),
    ("Stage1.ogg", tone(1.5, 22050, 2, 0.5), "Stage1.ogg", "Stage1", CONFLICT,
     "OGG", 2, 22050, 1.5, lufs(0.5)),
    ("stage_jingle_win.wav", tone(0.5, 44100, 1, 0.25), "stage_jingle_win.wav", "stage_jingle_win",
     "never plays: jingle key", "WAV", 1, 44100, 0.5, lufs(0.25)),
    ("broken.ogg", raw(b"this is not audio\n" * 40), "broken.ogg", "broken",
     "refused: not a format the module decodes (WAV, AIFF, OGG Vorbis, OGG Opus, FLAC, MP3)",
     "unknown", None, None, None, None),
    ("stage3.wav", tone(2, 48000, 2, 0.1), "stage3.wav", "stage3", "plays for cue stage3",
     "WAV", 2, 48000, 2.0, lufs(0.1)),
    ("Boss.loop.flac", tone(1, 44100, 1, 0.99), "Boss.loop.flac", "Boss", "plays for cue Boss",
     "FLAC", 1, 44100, 1.0, lufs(0.99)),
    # The module's key ends at a backslash as at a slash, which a name on Linux may hold.
    ("back\\slash.wav", tone(1, 44100, 1, 0.2), "back\\\\slash.wav", "slash",
     "plays for cue slash", "WAV", 1, 44100, 1.0, lufs(0.2)),
    ("tab\there.aiff", tone(1, 44100, 1, 0.25), "tab\\x09here.aiff", "tab\\x09here",
     "plays for cue tab\\x09here", "AIFF", 1, 44100, 1.0, lufs(0.25)),
    # 12,000 frames at 1 Hz: 12,000 s once resampled, over the limit as its header states.
    ("Long.wav", wav_header_only(1, 24000), "Long.wav", "Long",
     f"refused: its header states a length over the limit of 3 hours ({LIMIT} bytes on this device)",
     "WAV", 1, 1, None, None),
    # COMM counts a second, the file holds half: what is there plays.
    ("Cut.aiff", claiming_frames(tone(0.5, 44100, 1, 0.5), 44100), "Cut.aiff", "Cut",
     "plays for cue Cut", "AIFF", 1, 44100, 0.5, lufs(0.5)),
    ("Songs", folder_holding("Stage9.ogg"), "Songs", "Songs",
     "refused: a folder: the module never looks inside", "unknown", None, None, None, None),
]

# What differs under Windows: nothing, as both read through the same decoders.
WINDOWS_VERDICTS = {}

# A console log: the module's lines among the host's, one name escaped.
CONSOLE_LOG = """[host] level Stage1
PLAYING DYNAMIC MUSIC - Boss
STOP DYNAMIC MUSIC - Stage3
NO DYNAMIC MUSIC CHANGE - stage_jingle_win
STOP DYNAMIC MUSIC - Title\\x0Aforged
STOP DYNAMIC MUSIC - Menu.theme
STOP DYNAMIC MUSIC - Stage3
STOP DYNAMIC MUSIC - back\\\\slash
"""
PLAIN_CUES = "Stage3\nBoss.flac\nstage1\nBoss\nStage9\n"

# cue file, the cues with no song, the near-misses (cue, file or None, what the reason says)
CUE_CASES = [
    ("ConsoleLog", CONSOLE_LOG, ["Stage3", "Title\nforged", "Menu.theme", "back\\slash"],
     [("Stage3", "stage3.wav", "only by case"), ("Menu.theme", None, "contains a dot")]),
    ("PlainList", PLAIN_CUES, ["Stage3", "Boss.flac", "stage1", "Stage9"],
     [("Stage3", "stage3.wav", "only by case"), ("Boss.flac", "Boss.loop.flac", "extension"),
      ("stage1", "Stage1.wav", "only by case"), ("stage1", "Stage1.ogg", "only by case"),
      ("Stage9", "Songs/Stage9.ogg", "never looks inside a folder")]),
    # What Windows saves a console log as: PowerShell's > writes UTF-16 with a byte order
    # mark (Windows PowerShell) or UTF-8 with one (Notepad); the first cue must still match.
    ("ConsoleLogUtf16", CONSOLE_LOG.encode("utf-16"),
     ["Stage3", "Title\nforged", "Menu.theme", "back\\slash"],
     [("Stage3", "stage3.wav", "only by case"), ("Menu.theme", None, "contains a dot")]),
    ("ConsoleLogUtf16BigEndian", b"\xfe\xff" + CONSOLE_LOG.encode("utf-16-be"),
     ["Stage3", "Title\nforged", "Menu.theme", "back\\slash"],
     [("Stage3", "stage3.wav", "only by case"), ("Menu.theme", None, "contains a dot")]),
    ("PlainListUtf8Mark", b"\xef\xbb\xbf" + PLAIN_CUES.encode(),
     ["Stage3", "Boss.flac", "stage1", "Stage9"],
     [("Stage3", "stage3.wav", "only by case"), ("Boss.flac", "Boss.loop.flac", "extension"),
      ("stage1", "Stage1.wav", "only by case"), ("stage1", "Stage1.ogg", "only by case"),
      ("Stage9", "Songs/Stage9.ogg", "never looks inside a folder")]),
]
# A folder whose name is not ASCII (as a dropped folder's path may be), with a song whose
# name is not ASCII either: its row must keep the columns of the others.
ACCENTED_FOLDER = "M\u00fasicas"
ACCENTED_SONG = "B\u00fchne.wav"


def main():
    checker, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runner = sys.argv[4:] if sys.argv[3:4] == ["--windows"] else []
    if runner:
        global ENTRIES
        ENTRIES = [(name, make, shown, key, WINDOWS_VERDICTS.get(name, verdict), *rest)
                   for name, make, shown, key, verdict, *rest in ENTRIES
                   if "\\" not in name and all(ord(c) >= 0x20 for c in name)]
    shutil.rmtree(work, ignore_errors=True)
    folders = {name: os.path.join(work, name) for name in ("fixture", "clean", "empty")}
    folders["accented"] = os.path.join(work, ACCENTED_FOLDER)
    for folder in folders.values():
        os.makedirs(folder)
    for name, make, *_ in ENTRIES:
        make(os.path.join(folders["fixture"], name))
    tone(1, 44100, 1, 0.5)(os.path.join(folders["clean"], "Stage2.wav"))
    tone(0.5, 44100, 1, 0.5)(os.path.join(folders["clean"], "stage_jingle_clear.wav"))
    tone(0.5, 44100, 1, 0.5)(os.path.join(folders["accented"], ACCENTED_SONG))
    tone(0.5, 44100, 1, 0.5)(os.path.join(folders["accented"], "Stage2.wav"))
    default_cwd = os.path.join(work, "default")
    shutil.copytree(folders["clean"], os.path.join(default_cwd, "Resources"))
    files = {"badlog": "STOP DYNAMIC MUSIC - Stage3\nSTOP DYNAMIC MUSIC - bad\\q\n",
             # The module's lines from a start-up, no BGM change yet.
             "nocue": "[Signature] sig_ChangeBGM received: 0x1400\n[host] menu\n"
                      "DYNAMIC MUSIC SONG LOADED - Stage2.wav\n",
             # UTF-16 with a surrogate that no second half follows.
             "oddutf16": b"\xff\xfeS\x00\x00\xd8"}
    for name, text, *_ in CUE_CASES:
        files[name] = text
    for name, text in files.items():
        with open(os.path.join(work, name + ".txt"), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    # A UTF-8 locale, so the runner hands a name that is not ASCII to a Windows program as
    # the characters it is. The rest is the tests' environment, which ctest sets (SDL's
    # dummy audio driver among it).
    env = dict(os.environ, LANG="C.UTF-8")
    failures = []

    def run(args, cwd=work):
        args = [a.format(work=work, **folders) for a in args]
        result = subprocess.run(runner + [checker] + args, cwd=cwd, env=env, capture_output=True)
        # A Windows program's text output ends its lines with CR LF.
        result.stdout = result.stdout.replace(b"\r\n", b"\n")
        result.stderr = result.stderr.replace(b"\r\n", b"\n")
        return result

    def expect(case, condition, detail):
        if not condition:
            failures.append(f"{case}: {detail}")

    # The file the listing gives first keeps the key: that depends on the file system, so the
    # expected winner is read from this one's listing, in the order the module meets it.
    listing = [n for n in os.listdir(folders["fixture"]) if n in {e[0] for e in ENTRIES}]
    if runner:
        # Wine lists a folder by name, capitals ignored, as a Windows file system does.
        listing.sort(key=str.lower)
    winner = next(n for n in listing if n.startswith("Stage1."))

    report_run = run(["--json", "{fixture}"])
    expect("Json", report_run.returncode == 1, f"exit {report_run.returncode}, want 1 "
           f"(stderr: {report_run.stderr.decode(errors='replace')})")
    report = json.loads(report_run.stdout or "{}")
    if not report:
        print("FAIL Json: no report")
        return 1
    expect("Json", [e["name"] for e in report["entries"]] == listing,
           f"rows {[e['name'] for e in report['entries']]}, want the listing's order {listing}")
    rows = {e["name"]: e for e in report["entries"]}
    text_run = run(["{fixture}"])
    text_rows = {}
    for line in text_run.stdout.decode().splitlines():
        text_rows[line.split("  ")[0]] = re.split(r"  +", line)

    playing = {}
    for name, _, shown, key, verdict, source, channels, rate, seconds, loudness in ENTRIES:
        verdict = verdict.format(winner=winner)
        row = rows.get(name)
        if row is None:
            failures.append(f"{shown}: no JSON row")
            continue
        got = (row["verdictText"], row["source"], row["channels"], row["sampleRate"])
        want = (verdict, source, channels, rate)
        expect(shown, got == want, f"JSON verdict, source, channels, rate {got}, want {want}")
        if seconds is None:
            expect(shown, row["chunkBytes"] is None, f"a refused entry has chunk bytes {row['chunkBytes']}")
        else:
            # The chunk is in the device's format: mono, 16-bit, 44.1 kHz.
            want_bytes = round(seconds * 44100) * 2
            expect(shown, abs(row["chunkBytes"] - want_bytes) <= 16,
                   f"chunk of {row['chunkBytes']} bytes, want about {want_bytes}")
            expect(shown, abs(row["seconds"] - seconds) < 0.01, f"length {row['seconds']}, want {seconds}")
        plays = verdict.startswith("plays") or (verdict.startswith("in conflict") and name == winner)
        if plays or verdict.startswith("never plays"):
            measured = row["integratedLufs"]
            expect(shown, measured is not None and abs(measured - loudness) < 0.6,
                   f"loudness {measured} LUFS, want about {loudness:.2f}")
            peak = row["truePeakDbfs"]
            want_peak = loudness + 3.01
            # Lossy coding and resampling to the device overshoot a sine's peak a little.
            expect(shown, peak is not None and abs(peak - want_peak) < 1.0,
                   f"peak {peak} dBFS, want about {want_peak:.2f}")
        else:
            expect(shown, row["integratedLufs"] is None, "a song that never plays is measured")
        if plays:
            playing[name] = loudness
        cells = text_rows.get(shown)
        expect(shown, cells is not None and cells[:4] == [shown, key, verdict, source],
               f"text row {cells}, want it to begin {[shown, key, verdict, source]}")

    levels = sorted(playing.values())
    middle = len(levels) // 2
    median = levels[middle] if len(levels) % 2 else (levels[middle - 1] + levels[middle]) / 2
    for name in rows:
        gain = rows[name]["gainDb"]
        if name in playing:
            want_gain = median - playing[name]
            expect(name, gain is not None and abs(gain - want_gain) < 0.6,
                   f"gain {gain} dB, want about {want_gain:.2f} (median {median:.2f} LUFS)")
        else:
            expect(name, gain is None, f"gain {gain} for a file that never plays")
    kinds = {"plays": "plays", "conflict": "in conflict", "refused": "refused", "neverPlays": "never plays"}
    counts = {kind: sum(e[4].startswith(text) for e in ENTRIES) for kind, text in kinds.items()}
    expect("Summary", report["counts"] == counts, f"counts {report['counts']}, want {counts}")
    entered = sum(r["chunkBytes"] for n, r in rows.items() if n in playing or "jingle" in n)
    expect("Summary", report["totalChunkBytes"] == entered,
           f"total {report['totalChunkBytes']} bytes, want the held chunks' {entered}")
    device = report["device"]
    expect("Device", (device["frequency"], device["channels"], device["format"]) == (44100, 1, "S16LSB"),
           f"device {device}, want the module's request")
    summary = text_run.stdout.decode()
    for want in ("total chunk memory: ", "load time: ",
                 f"verdicts: {counts['plays']} plays, {counts['conflict']} in conflict, "
                 f"{counts['refused']} refused, {counts['neverPlays']} never play (jingle key)"):
        expect("TextSummary", want in summary, f"no '{want}' in the text report")

    for case, _, without, misses in CUE_CASES:
        result = run(["--json", "--cues", os.path.join(work, case + ".txt"), "{fixture}"])
        if result.returncode != 1:
            failures.append(f"{case}: exit {result.returncode}, want 1: {result.stderr.decode()}")
            continue
        got = json.loads(result.stdout)
        expect(case, got["cuesWithoutSong"] == without,
               f"cues with no song {got['cuesWithoutSong']}, want {without}")
        got_misses = [(m["cue"], m["file"]) for m in got["nearMisses"]]
        want_misses = [(cue, file) for cue, file, _ in misses]
        expect(case, sorted(got_misses, key=str) == sorted(want_misses, key=str),
               f"near-misses {got_misses}, want {want_misses}")
        for miss in got["nearMisses"]:
            why = next((w for c, f, w in misses if (c, f) == (miss["cue"], miss["file"])), None)
            expect(case, why is None or why in miss["why"], f"{miss} should say '{why}'")
    log_text = run(["--cues", os.path.join(work, "ConsoleLog.txt"), "{fixture}"]).stdout.decode()
    expect("ConsoleLogText", "  Title\\x0Aforged\n" in log_text,
           "the text report does not show the cue Title<newline>forged escaped")

    # A name that is not ASCII: read whole from the command line, shown as UTF-8, and its
    # row's columns where the others have them (characters, not bytes).
    accented = run(["{accented}"], default_cwd)
    accented_text = accented.stdout.decode(errors="replace")
    expect("NonAsciiFolder", accented.returncode == 0 and f"folder: {folders['accented']}\n" in accented_text,
           f"exit {accented.returncode}, want 0 and the folder named whole:\n{accented_text}"
           f"{accented.stderr.decode(errors='replace')}")
    key_columns = {re.match(r"\S+ +", l).end() for l in accented_text.splitlines()
                   if l.startswith(("NAME ", "Stage2.wav ", ACCENTED_SONG + " "))}
    expect("NonAsciiColumns", len(key_columns) == 1,
           f"the KEY column starts at characters {sorted(key_columns)}, want one:\n{accented_text}")

    # name, arguments, working folder, exit status, text the output must hold
    exits = [
        ("Fixture", ["{fixture}"], work, 1, "in conflict"),
        ("Clean", ["{clean}"], work, 0, "plays for cue Stage2"),
        ("JingleOnlyWarns", ["{clean}"], work, 0, "never plays: jingle key"),
        ("DefaultFolder", [], default_cwd, 0, "plays for cue Stage2"),
        ("Empty", ["{empty}"], work, 0, "verdicts: 0 plays"),
        ("EmptySaysNoSongs", ["{empty}"], work, 0, "no songs"),
        ("Help", ["--help"], work, 0, "usage: kestrune-check"),
        ("UnknownOption", ["--fast", "{clean}"], work, 2, "unknown option '--fast'"),
        ("TwoFolders", ["{clean}", "{fixture}"], work, 2, "one DIR only"),
        ("MissingFolder", ["{work}/no-such-folder"], work, 2, "is not a folder"),
        ("CuesWithoutFile", ["{clean}", "--cues"], work, 2, "--cues needs a FILE"),
        ("UnreadableCues", ["--cues", "{work}/no-such-cues.txt", "{clean}"], work, 2,
         "cannot read the cue file"),
        ("BadEscapeInLog", ["--cues", "{work}/badlog.txt", "{clean}"], work, 2, "line 2:"),
        ("LogWithoutCueLines", ["--cues", "{work}/nocue.txt", "{clean}"], work, 2,
         "no cue lines in this log"),
        ("BrokenUtf16", ["--cues", "{work}/oddutf16.txt", "{clean}"], work, 2, "not valid UTF-16LE"),
        # A folder dropped onto the program is its argument, whatever folder it starts in.
        ("DroppedFolder", ["{accented}"], default_cwd, 0, "plays for cue B\u00fchne"),
        ("NonAsciiCueFile", ["--cues", "{accented}/../PlainList.txt", "{clean}"], work, 0,
         "cues with no song: 5"),
    ]
    for case, args, cwd, status, text in exits:
        result = run(args, cwd)
        output = (result.stdout + result.stderr).decode(errors="replace")
        expect(case, result.returncode == status and text in output,
               f"exit {result.returncode} (want {status}), output must hold '{text}':\n{output}")

    for failure in failures:
        print("FAIL", failure)
    print(f"check_folder: {len(ENTRIES)} entries, {len(CUE_CASES)} cue files, {len(exits)} runs; "
          f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
