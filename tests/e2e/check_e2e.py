#!/usr/bin/env python3
"""Runs kestrune-sim on a scenario and checks what the module did inside it.

Usage: check_e2e.py --sim SIM --module MODULE --songs DIR --scenario FILE --out DIR
                    [--loader] [--standin] [--runner wine]

--standin: the module is the printing stand-in; only the host's side is checked.
Times are judged on settled values in generous windows: the run is real time.
"""
import argparse
import collections
import csv
import math
import os
import re
import statistics
import struct
import subprocess
import sys

from speed_thresholds import speed_thresholds

failures = []
SILENT_UP_TO, FULL_FROM = speed_thresholds()


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run_sim(args):
    cmd = args.runner.split() if args.runner else []
    cmd += [args.sim, "--module", args.module, "--songs", args.songs, "--out", args.out]
    if args.loader:
        cmd.append("--loader")
    cmd.append(args.scenario)
    print("running:", " ".join(cmd), flush=True)
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120)
    sys.stdout.write(proc.stdout)
    sys.stdout.write(proc.stderr)
    check(proc.returncode == 0, f"the sim exited with {proc.returncode}")
    return proc.stdout.splitlines()


def host_addresses(lines):
    found = {}
    for line in lines:
        m = re.match(r"\[host\] (ChangeBGM|LoadAudioSettings|OnResume|OnSilence) at (0x[0-9a-f]+)$", line)
        if m:
            found[m.group(1)] = int(m.group(2), 16)
    check(len(found) == 4, f"the sim printed {len(found)} of the 4 host function addresses")
    if len(found) == 4:
        check(found["OnSilence"] == found["OnResume"] + 16, "OnSilence is not OnResume + 16")
    return found


def index_of(lines, pattern, start=0):
    for i in range(start, len(lines)):
        if re.search(pattern, lines[i]):
            return i
    return -1


def check_image(lines):
    for sig in ("sig_HostWorld", "sig_ChangeBGM", "sig_LoadAudioSettings", "sig_OnResume"):
        placed = "found 1 time, at its function$"
        if sig == "sig_HostWorld":
            # The Windows image adds a copy of the store below the hint, which the module
            # must pass over (windows-e2e.sh insists on it there).
            placed = "found (1 time, at its function|2 times, at its function and at the decoy below it)$"
        check(any(re.search(rf"image check: {sig} \(\d+ bytes\) {placed}", l) for l in lines),
              f"the image check does not show {sig} once at its function")
    check(any("the world store reaches" in l and "the world slot" in l and "NOT" not in l
              for l in lines), "the world store does not reach the world slot")
    check("[host] image check: 5 of LoadAudioSettings's 5 displacements reach its statics" in lines,
          "LoadAudioSettings's displacements do not all reach the host's statics")


def check_signature_lines(lines, addr, loader):
    sig_lines = [(i, l) for i, l in enumerate(lines) if l.startswith("[Signature] ")]
    want = [("sig_ChangeBGM", addr.get("ChangeBGM")), ("sig_LoadAudioSettings", addr.get("LoadAudioSettings")),
            ("sig_OnResume", addr.get("OnResume"))]
    got = []
    for _, l in sig_lines:
        m = re.match(r"\[Signature\] (\S+) received: (0x[0-9a-f]+)$", l)
        check(m is not None, f"malformed load line: {l!r}")
        if m:
            got.append((m.group(1), int(m.group(2), 16)))
    check(got == want, "load lines: got " + str([(n, hex(a)) for n, a in got]) +
          ", want " + str([(n, hex(a or 0)) for n, a in want]))
    init = index_of(lines, r"^\[host\] calling Init$")
    check(all(i < init for i, _ in sig_lines), "a [Signature] line came after Init")
    # The sim's four functions all take a hook, and it runs with the SDL it was built with.
    for warning in ("DYNAMIC MUSIC HOOK NOT INSTALLED - ", "DYNAMIC MUSIC SDL VERSION DIFFERS - "):
        check(not any(l.startswith(warning) for l in lines),
              "Init warned: " + str([l for l in lines if l.startswith(warning)]))
    if loader:
        check(index_of(lines, r"^\[loader\] CommonLoader_GetAPIPointer -> table") >= 0,
              "the module never asked the loader stand-in for its API table")
        prep = [i for i, l in enumerate(lines) if re.match(r"\[loader\] prepare \d+: \(0, 1\)$", l)]
        scans = [(i, l) for i, l in enumerate(lines) if l.startswith("[loader] scan ")]
        check(len(prep) == 3 and len(scans) == 3,
              f"with the loader: {len(prep)} preparatory calls and {len(scans)} scans, want 3 and 3")
        for k, (i, l) in enumerate(scans):
            check(k < len(prep) and prep[k] < i, f"scan {k + 1} came without a preparatory call before it")
            m = re.search(r"-> (0x[0-9a-f]+)$", l)
            if m and k < len(want):
                check(int(m.group(1), 16) == want[k][1], f"loader scan {k + 1} returned {m.group(1)}")
        check(not any("should not use" in l for l in lines), "the module called an unused loader entry")


def check_songs(lines, songs_dir):
    names = sorted(n for n in os.listdir(songs_dir))
    loaded = sorted(l[len("DYNAMIC MUSIC SONG LOADED - "):] for l in lines
                    if l.startswith("DYNAMIC MUSIC SONG LOADED - "))
    check(loaded == names, f"song lines {loaded}, want one per file {names}")
    return {n.split(".", 1)[0] for n in names}


def check_change_bgm(lines, keys, standin):
    calls = [i for i, l in enumerate(lines) if re.match(r"\[host\] t=[\d.]+ calling ChangeBGM\(", l)]
    check(len(calls) >= 2, "too few ChangeBGM calls")
    unload = index_of(lines, r"^\[host\] module unloaded")
    for i in calls:
        m = re.match(r"\[host\] t=[\d.]+ calling ChangeBGM\((0x[0-9a-f]+), (-?\d+), \"(.*)\"\)$", lines[i])
        if not check(m is not None, f"malformed call line {lines[i]!r}"):
            continue
        manager, seq, cue = m.groups()
        ran = index_of(lines, r"^\[host\] ChangeBGM ran: ", i + 1)
        check(ran > i and lines[ran] == f'[host] ChangeBGM ran: ({manager}, {seq}, "{cue}")',
              f"after calling ChangeBGM with {cue!r} the host's function did not run with its arguments")
        between = lines[i + 1:ran]
        decisions = [l for l in between if re.match(r"(PLAYING|STOP|NO) DYNAMIC MUSIC", l)]
        if standin or (unload >= 0 and i > unload):
            check(decisions == [], f"a decision line for {cue!r} with no module: {decisions}")
            continue
        if "jingle" in cue:
            want = "NO DYNAMIC MUSIC CHANGE - " + cue
        elif cue in keys:
            want = "PLAYING DYNAMIC MUSIC - " + cue
        else:
            want = "STOP DYNAMIC MUSIC - " + cue
        check(decisions == [want], f"for cue {cue!r} the decision lines were {decisions}, want [{want!r}]")


def check_other_calls(lines):
    resumes = [l for l in lines if l.startswith("[host] OnResume returned ")]
    check(resumes and all(l.startswith("[host] OnResume returned 0x70a72ba5 ") for l in resumes),
          f"OnResume's caller did not get the host's result: {resumes}")
    silences = [int(re.search(r"returned (-?\d+)", l).group(1)) for l in lines
                if l.startswith("[host] OnSilence returned ")]
    check(silences == list(range(1, len(silences) + 1)) and silences,
          f"OnSilence's caller did not get the host's results: {silences}")
    loads = [int(re.search(r"returned (-?\d+)", l).group(1)) for l in lines
             if l.startswith("[host] LoadAudioSettings returned ")]
    check(loads == [1001 + k for k in range(len(loads))] and loads,
          f"LoadAudioSettings's caller did not get the host's results: {loads}")
    for i, l in enumerate(lines):
        m = re.match(r"\[host\] t=[\d.]+ calling LoadAudioSettings\((0x[0-9a-f]+)\)", l)
        if m:
            check(index_of(lines, rf"^\[host\] LoadAudioSettings ran: \({m.group(1)}\)", i + 1) == i + 1,
                  "LoadAudioSettings did not run with its argument")


def check_hook_state(lines, standin):
    after_init = next((l for l in lines if l.startswith("[host] after Init:")), "")
    after_unload = next((l for l in lines if l.startswith("[host] after unload:")), "")
    names = ("ChangeBGM", "LoadAudioSettings", "OnResume", "OnSilence")
    state = "original" if standin else "patched"
    check(all(f"{n} {state}" in after_init for n in names), f"after Init: {after_init!r}")
    check(all(f"{n} original" in after_unload for n in names), f"after unload: {after_unload!r}")
    unload = index_of(lines, r"^\[host\] module unloaded$")
    check(unload >= 0, "the module was not unloaded (or is still mapped)")
    tail = lines[unload:]
    check(not any(re.match(r"(PLAYING|STOP|NO) DYNAMIC MUSIC|DYNAMIC MUSIC|\[Signature\]", l) for l in tail),
          "the module printed after it was unloaded")
    for n in names:
        check(any(re.match(rf"\[host\] t=[\d.]+ calling {n}\(", l) for l in tail),
              f"{n} was not called after unload")
    check(index_of(tail, r"^\[host\] done with the host functions$") >= 0,
          "the host functions did not all return after unload")


COLUMNS = ["time", "speed", "target", "last_cue", "song", "chunk_volume", "layer_share",
           "in_level", "player", "events"]
# vol and share are -1 when nothing plays on channel 0 (empty in the file).
Row = collections.namedtuple("Row", "time speed target cue song vol share in_level")


def read_csv(path):
    with open(path, newline="") as f:
        reader = csv.DictReader(f)
        check(reader.fieldnames == COLUMNS, f"frames.csv columns {reader.fieldnames}, want {COLUMNS}")
        rows = list(reader)
    out = []
    for r in rows:
        vol, share = r.get("chunk_volume", ""), r.get("layer_share", "")
        out.append(Row(float(r["time"]), float(r["speed"]), float(r.get("target") or -1),
                       r.get("last_cue"), r.get("song"), int(vol) if vol != "" else -1,
                       float(share) if share != "" else -1.0, r["in_level"] == "1"))
    return out


def window(rows, a, b):
    return [r.vol for r in rows if a <= r.time <= b]


def framed(rows, a, b, what):
    """The window's chunk volumes; a check failure, not a crash, when it holds no frame (the
    host's thread did not run through it: the gap is named)."""
    vols = window(rows, a, b)
    if not vols:
        before = max((r.time for r in rows if r.time < a), default=0.0)
        after = min((r.time for r in rows if r.time > b), default=float("inf"))
        check(False, f"{what}: no frame in [{a}, {b}]; the host ran none from t={before:.3f} "
                     f"to t={after:.3f}")
    return vols


def settled(rows, a, b, value, what, tolerance=0):
    """Most frames of the window within `tolerance` of `value`, the median as close.

    A target below full follows the measured speed, and real-time jitter moves that speed
    by a hair either way: at 25 the chunk volume is 40 or, truncated, 39."""
    vols = framed(rows, a, b, what)
    if not vols or not check(len(vols) >= 5, f"{what}: only {len(vols)} frames in [{a}, {b}]"):
        return
    near = sum(1 for v in vols if abs(v - value) <= tolerance) / len(vols)
    check(abs(statistics.median(vols) - value) <= min(tolerance, 1) and near >= 0.9,
          f"{what}: chunk volume in [{a}, {b}] has median {statistics.median(vols)}, "
          f"{near:.0%} within {tolerance} of {value}, want {value}")


def slope(rows, a, b):
    pts = [(r.time, r.vol) for r in rows if a <= r.time <= b]
    n = len(pts)
    if n < 2 or len({t for t, _ in pts}) < 2:
        check(False, f"only {n} frames in [{a}, {b}] to measure a slope on")
        return float("nan")
    mt = sum(t for t, _ in pts) / n
    mv = sum(v for _, v in pts) / n
    return sum((t - mt) * (v - mv) for t, v in pts) / sum((t - mt) ** 2 for t, _ in pts)


def check_volumes(rows, stop_at):
    settled(rows, 1.0, 2.9, 80, "speed 40, levels 100/100")
    settled(rows, 4.3, 4.95, 40, "steady speed 25", tolerance=2)
    fall = slope(rows, 5.1, 5.8)
    # The layer volume falls at 50 a second; the chunk volume is 0.8 of it.
    check(-46 <= fall <= -34, f"after stopping the chunk volume falls at {fall:.1f}/s, want -40/s (layer -50/s)")
    settled(rows, 6.1, 6.45, 0, "standing still")
    rise = slope(rows, 6.55, 6.95)
    # Rising, the layer volume moves at 200 a second: 0 to 100 in half a second.
    check(140 <= rise <= 180, f"running again the chunk volume rises at {rise:.1f}/s, want 160/s (layer 200/s)")
    settled(rows, 7.05, 7.18, 80, "running again")
    settled(rows, 7.3, 7.75, 80, "after the jingle cue (no change)")
    silenced = framed(rows, 7.8, 7.9, "silence while running")
    check(not silenced or min(silenced) <= 10, "silence while running did not drop the volume")
    settled(rows, 8.5, 8.95, 80, "after the silence, running")
    settled(rows, 9.1, 9.95, 0, "after a cue without a song")
    settled(rows, 10.2, 10.45, 80, "Stage2 playing")
    settled(rows, 10.9, 11.45, 0, "after silence while standing")
    resumed = framed(rows, 11.5, 11.7, "resume")
    check(not resumed or max(resumed) >= 75, "resume did not bring the volume back")
    settled(rows, 12.6, 12.95, 40, "master level 50 from another settings holder")
    left = framed(rows, 13.1, 13.45, "after leaving the level")
    check(not left or (len(set(left)) == 1 and left[0] > 0),
          f"no level tracked and no cue, yet the chunk volume changed: {sorted(set(left))}")
    check(all(not r.in_level for r in rows if 13.05 <= r.time <= 14.45),
          "the CSV still shows a level after leaving")
    # A cue without a song while no player is tracked: silent from the cue's own frame on,
    # through the loading screen and back in the level, until a song cue.
    if check(stop_at is not None, "no call of ChangeBGM with the cue Loading"):
        loading = [r.vol for r in rows if stop_at - 0.0005 <= r.time <= 14.95]
        check(loading and loading[0] == 0 and set(loading) == {0},
              f"from the cue without a song at t={stop_at:.3f} with no player the chunk volume was "
              f"{loading[:8]}..., want 0 from that frame on")
    settled(rows, 15.3, 15.95, 40, "Stage1 cued after coming back")


def check_target_and_share(rows):
    """The target follows the speed by the rule (silent up to SILENT_UP_TO, full from
    FULL_FROM, linear between); the share is the chunk volume over the ceiling 80, missing
    when it is."""
    ramp = FULL_FROM - SILENT_UP_TO
    bad_target = [(r.time, r.speed, r.target) for r in rows
                  if abs(r.target - min(max(r.speed - SILENT_UP_TO, 0.0) / ramp, 1.0) * 100.0) > 0.006]
    check(not bad_target, f"target off the speed's rule at (time, speed, target) {bad_target[:3]}")
    bad_share = [(r.time, r.vol, r.share) for r in rows
                 if (r.vol < 0) != (r.share < 0) or (r.vol >= 0 and abs(r.share - r.vol / 80.0) > 0.0006)]
    check(not bad_share, f"layer share is not chunk volume / 80 at (time, volume, share) {bad_share[:3]}")


# What plays on channel 0 over the short run: nothing before the first cue, Stage1 through
# the jingle (kept) and the cue without a song (which silences it where it stands), then
# Stage2, and Stage1 again once the player is back. The windows stay clear of the frames that carry the cues.
SONG_SPANS = [
    (0.0, 0.28, ""),
    (0.34, 9.98, "Stage1.ogg"),
    (10.04, 14.98, "Stage2.ogg"),
    (15.04, 16.0, "Stage1.ogg"),
]
# What the sim saw become of each cue.
CUE_OUTCOMES = [
    ("Stage1", "played Stage1.ogg"),
    ("stage_jingle_clear", "kept"),
    ("Menu", "stopped"),
    ("Stage2", "played Stage2.ogg"),
    ("Stage2", "played Stage2.ogg"),  # the same song again
    ("Loading", "stopped"),  # with no player tracked
    ("Stage1", "played Stage1.ogg"),
]


def check_songs_played(rows, spans):
    for a, b, want in spans:
        got = sorted({r.song for r in rows if a <= r.time <= b})
        check(got == [want], f"song column in [{a}, {b}]: {got}, want only {want!r}")


def cue_time(lines, cue):
    """The time of the frame in which the host called ChangeBGM with `cue`, or None."""
    for l in lines:
        m = re.match(r'\[host\] t=([\d.]+) calling ChangeBGM\(.*, "(.*)"\)$', l)
        if m and m.group(2) == cue:
            return float(m.group(1))
    return None


def cue_outcomes(lines):
    found = []
    for l in lines:
        m = re.match(r'\[host\] cue "(.*)" at t=[\d.]+: (.+)$', l)
        if m:
            found.append((m.group(1), m.group(2)))
    return found


def check_plot(path, outcomes):
    """One mark per cue of its outcome's kind, one of each kind in the legend, and the two
    speed thresholds."""
    with open(path) as f:
        svg = f.read()
    for kind in ("played", "stopped", "kept", "silent"):
        want = 1 + sum(1 for _, o in outcomes if o.split()[0] == kind)
        got = svg.count(f'class="cue-mark {kind}"')
        check(got == want, f"plot.svg has {got} {kind} marks, want {want} (legend included)")
    check(svg.count('class="threshold"') == 2,
          f"plot.svg does not draw the speed thresholds {SILENT_UP_TO} and {FULL_FROM}")
    for label in (f"speed silent up to {SILENT_UP_TO}<", f"speed full from {FULL_FROM}<"):
        check(label in svg, f"plot.svg does not label a threshold {label[:-1]!r}")


def wav_rms(path, a, b):
    with open(path, "rb") as f:
        data = f.read()
    check(data[:4] == b"RIFF" and data[8:12] == b"WAVE", "the WAV file has no RIFF header")
    channels, rate = struct.unpack_from("<HI", data, 22)
    bits = struct.unpack_from("<H", data, 34)[0]
    check(bits == 16, f"the WAV holds {bits}-bit samples")
    pcm = data[44:]
    frame = channels * 2
    lo, hi = int(a * rate) * frame, int(b * rate) * frame
    chunk = pcm[lo:hi]
    if len(chunk) < frame * 100:
        check(False, f"the WAV is too short for [{a}, {b}] ({len(pcm) / frame / rate:.1f} s)")
        return 0.0
    samples = struct.unpack(f"<{len(chunk) // 2}h", chunk[:len(chunk) // 2 * 2])
    return math.sqrt(sum(s * s for s in samples) / len(samples))


def check_standin_recording(rows, wav):
    # The stand-in sets 80 on frames 0-59, 0 on 60-119, and so on, and halts the channel on
    # frames 660-719, where nothing plays.
    vols = [r.vol for r in rows]
    halted = range(660, 720)
    want = [-1 if i in halted else 80 if (i // 60) % 2 == 0 else 0 for i in range(len(rows))]
    check(vols[1:] == want[1:], "the CSV does not show the stand-in's chunk volumes")
    songs = [r.song for r in rows]
    want = ["" if i in halted else "Stage1.ogg" for i in range(len(rows))]
    wrong = [i for i, (got, w) in enumerate(zip(songs, want)) if got != w]
    check(not wrong, f"the song column does not follow the stand-in's channel 0 from frame "
          f"{wrong[:1]}: {songs[wrong[0]] if wrong else ''!r}, want {want[wrong[0]] if wrong else ''!r}")
    loud, quiet = [], []
    for i, r in enumerate(rows[:-60]):
        if i % 60 == 20:
            (loud if (i // 60) % 2 == 0 else quiet).append(r.time)
    louds = [wav_rms(wav, t, t + 0.4) for t in loud[1:]]
    quiets = [wav_rms(wav, t, t + 0.4) for t in quiet]
    print(f"stand-in WAV loudness: at 80 {min(louds):.0f} or more, at 0 {max(quiets):.0f} or less")
    check(min(louds) > 10 * max(quiets) and min(louds) > 300,
          "the WAV does not follow the stand-in's volumes")


def main():
    p = argparse.ArgumentParser()
    for name in ("sim", "module", "songs", "scenario", "out"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--loader", action="store_true")
    p.add_argument("--standin", action="store_true")
    p.add_argument("--runner", default="", help="a command that runs the sim, e.g. wine")
    args = p.parse_args()

    lines = run_sim(args)
    addr = host_addresses(lines)
    check_image(lines)
    if args.standin:
        check_change_bgm(lines, set(), True)
    check_other_calls(lines)
    check_hook_state(lines, args.standin)
    for name in ("audio.wav", "frames.csv", "plot.svg"):
        path = os.path.join(args.out, name)
        check(os.path.exists(path) and os.path.getsize(path) > 0, f"{name} was not written")
    if failures and not os.path.exists(os.path.join(args.out, "frames.csv")):
        return report()
    rows = read_csv(os.path.join(args.out, "frames.csv"))
    check(len(rows) > 16 * 60 * 0.8, f"only {len(rows)} frames in 16 s at 60 fps")
    check_target_and_share(rows)
    outcomes = cue_outcomes(lines)
    check([c for c, _ in outcomes] == [c for c, _ in CUE_OUTCOMES],
          f"the sim reported what became of the cues {outcomes}, want one line per cue")
    check_plot(os.path.join(args.out, "plot.svg"), outcomes)
    if args.standin:
        check_standin_recording(rows, os.path.join(args.out, "audio.wav"))
    else:
        check_songs_played(rows, SONG_SPANS)
        check(outcomes == CUE_OUTCOMES, f"cue outcomes {outcomes}, want {CUE_OUTCOMES}")
        check_signature_lines(lines, addr, args.loader)
        keys = check_songs(lines, args.songs)
        check_change_bgm(lines, keys, False)
        check_volumes(rows, cue_time(lines, "Loading"))
        loud = wav_rms(os.path.join(args.out, "audio.wav"), 1.2, 2.8)
        quiet = wav_rms(os.path.join(args.out, "audio.wav"), 9.3, 9.9)
        print(f"WAV loudness (RMS): chunk volume 80 -> {loud:.1f}, chunk volume 0 -> {quiet:.1f}")
        check(loud > 300 and loud > 10 * quiet, f"the WAV does not carry the volume: RMS {loud:.1f} at 80, {quiet:.1f} at 0")

    return report()


def report():
    if failures:
        print(f"\n{len(failures)} check(s) failed:")
        for f in failures:
            print("  FAIL:", f)
        return 1
    print("\nall end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
