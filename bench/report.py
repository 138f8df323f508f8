#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into one table: figure, value, baseline, ratio,
target, met. Every ratio is taken between figures of the same run.

    python3 bench/report.py OUT.md RESULTS.json...
"""
import json
import platform
import re
import sys


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def load(paths):
    """name -> the median aggregate (or the single run) of each benchmark."""
    runs, contexts, spread = {}, [], {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        for b in data.get("benchmarks", []):
            # Google Benchmark appends what the registration chose; the figures go by the
            # benchmark's own name.
            name = re.sub(r"/(iterations:\d+|manual_time|real_time)", "", b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                runs[name] = {"error": b.get("error_message", "error")}
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
                spread[name] = b.get("real_time", 0.0)
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            if b.get("run_type") == "iteration" and name in runs:
                continue
            runs[name] = b
    return runs, contexts, spread


def gbps(b):
    return b["bytes_per_second"] / 1e9


def per_unit_ns(b):
    """Time of one iteration in nanoseconds."""
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, baseline="", ratio="", target="", met=None):
        self.rows.append((figure, value, baseline, ratio, target,
                          "" if met is None else ("met" if met else "NOT met")))

    def error(self, figure, message):
        self.add(figure, "error: " + message, "", "", "", False)

    def markdown(self):
        head = ("figure", "value", "baseline", "ratio", "target", "met")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in self.rows]
        return "\n".join(lines)


IMAGES = ("random", "x86", "zeros")
PATTERNS = ("sig_HostWorld", "sig_ChangeBGM", "sig_LoadAudioSettings", "sig_OnResume",
            "leading_wildcards")


def scan_rows(runs, table):
    for image in IMAGES:
        ceiling = runs.get(f"read/{image}")
        if ceiling is None:
            continue
        if "error" in ceiling:
            table.error(f"read {image}", ceiling["error"])
            continue
        table.add(f"read ceiling, {image} image", f"{gbps(ceiling):.2f} GB/s")
        for pattern in PATTERNS:
            for state in ("absent", "end"):
                base = f"scan/{image}/{pattern}/{state}"
                fast, sse2, plain = (runs.get(f"{base}/{s}") for s in ("fast", "sse2", "plain"))
                label = f"scan {image} {pattern} {state}"
                for name, run in (("fast", fast), ("sse2", sse2), ("plain", plain)):
                    if run is not None and "error" in run:
                        table.error(f"{label} ({name})", run["error"])
                if not fast or "error" in fast:
                    continue
                value = f"{gbps(fast):.2f} GB/s"
                to_ceiling = gbps(fast) / gbps(ceiling)
                if image in ("random", "x86"):
                    table.add(label, value, f"ceiling {gbps(ceiling):.2f} GB/s",
                              f"{to_ceiling:.2f}", ">= 0.80", to_ceiling >= 0.80)
                else:
                    table.add(label, value, f"ceiling {gbps(ceiling):.2f} GB/s",
                              f"{to_ceiling:.2f}", "(none)")
                if plain and "error" not in plain:
                    speedup = gbps(fast) / gbps(plain)
                    want = 15.0 if image == "x86" else 1.0
                    table.add(f"{label} vs plain loop", value, f"plain {gbps(plain):.3f} GB/s",
                              f"{speedup:.1f}x", f">= {want:g}x", speedup >= want)
                if sse2 and "error" not in sse2:
                    table.add(f"{label} (SSE2 level)", f"{gbps(sse2):.2f} GB/s",
                              f"ceiling {gbps(ceiling):.2f} GB/s",
                              f"{gbps(sse2) / gbps(ceiling):.2f}", "(none: the floor)")


def frame_rows(runs, table):
    frames = {}
    for name, b in runs.items():
        if not (name.startswith("frame/") or name.startswith("level-search/")):
            continue
        if "error" in b:
            table.error(name, b["error"])
            continue
        frames[name] = b
    smallest = min((b for n, b in frames.items() if n.startswith("frame/")),
                   key=lambda b: b.get("objects", 0), default=None)
    for name, b in sorted(frames.items(), key=lambda item: (item[0].split("/")[0],
                                                            item[1].get("objects", 0))):
        objects = int(b.get("objects", 0))
        frame_ns = per_unit_ns(b)
        per_object = frame_ns / max(objects, 1)
        table.add(f"{name}: one frame", f"{frame_ns:,.0f} ns")
        if objects >= 1000 or name.startswith("level-search/"):
            table.add(f"{name}: per object walked (frame / objects)", f"{per_object:.2f} ns",
                      "", "", "<= 5 ns", per_object <= 5.0)
        else:
            # With a handful of objects the frame's fixed work (the player's components,
            # the song lookup, the volume) is most of it; the slope below is what scales.
            table.add(f"{name}: frame / objects (fixed work dominates)", f"{per_object:.2f} ns")
        if smallest is not None and b is not smallest and name.startswith("frame/"):
            extra = objects - int(smallest.get("objects", 0))
            slope = (frame_ns - per_unit_ns(smallest)) / max(extra, 1)
            table.add(f"{name}: each object beyond {int(smallest['objects'])}",
                      f"{slope:.2f} ns", f"frame with {int(smallest['objects'])}",
                      "", "<= 5 ns", slope <= 5.0)
        allocations = b.get("allocations_per_frame")
        if allocations is not None:
            table.add(f"{name}: allocations per frame", f"{allocations:g}", "", "", "0",
                      allocations == 0)


HOOK_ROUTES = {
    "OnResumeHook": "through OnResumeHook (tail transfer)",
    "ChangeBGMHook": "through ChangeBGMHook (no cue)",
    "kit_only": "through the kit alone (relay, trampoline, counting tail jump)",
}


def hook_rows(runs, table):
    for function in ("OnResume", "ChangeBGM"):
        direct = runs.get(f"hook/{function}/direct")
        if direct is None:
            continue
        if "error" in direct:
            table.error(f"hook/{function}/direct", direct["error"])
            continue
        direct_ns = per_unit_ns(direct)
        table.add(f"{function}: direct call of the host function", f"{direct_ns:.2f} ns")
        for route, text in HOOK_ROUTES.items():
            b = runs.get(f"hook/{function}/{route}")
            if b is None:
                continue
            if "error" in b:
                table.error(f"hook/{function}/{route}", b["error"])
                continue
            extra = per_unit_ns(b) - direct_ns
            module_hook = route != "kit_only"
            table.add(f"{function}: call {text}", f"{per_unit_ns(b):.2f} ns",
                      f"direct {direct_ns:.2f} ns", f"{extra:+.2f} ns",
                      "<= +3 ns" if module_hook else "(part of the above)",
                      extra <= 3.0 if module_hook else None)


def startup_rows(runs, table):
    load_songs = runs.get("startup/LoadSongs")
    if load_songs is None:
        return
    if "error" in load_songs:
        table.error("startup/LoadSongs", load_songs["error"])
        return
    t_load = load_songs.get("load_songs_ms")
    t_alone = load_songs.get("mix_loadwav_alone_ms")
    if t_load and t_alone:
        ratio = t_load / t_alone
        table.add(f"LoadSongs time ({int(load_songs.get('songs', 20))} songs, 30 min, "
                  "+1 file whose key was taken)", f"{t_load:.0f} ms",
                  f"Mix_LoadWAV alone {t_alone:.0f} ms", f"{ratio:.3f}", "<= 1.05",
                  ratio <= 1.05)
    growth = load_songs.get("resident_growth_bytes")
    chunks = load_songs.get("chunk_bytes")
    if growth is not None and chunks:
        limit = chunks * 1.05 + 2 * 1024 * 1024
        table.add("resident growth after LoadSongs", f"{growth / 2**20:.1f} MiB",
                  f"chunk bytes {chunks / 2**20:.1f} MiB", f"{growth / chunks:.3f}",
                  "<= 1.05 x chunks + 2 MiB", growth <= limit)
    taken = load_songs.get("taken_key_resident_bytes")
    taken_chunk = load_songs.get("taken_key_chunk_bytes")
    if taken is not None and taken_chunk:
        # The same load with and without the file whose key was taken (each in a fresh
        # process): what that file leaves behind.
        table.add("a file whose key was taken: resident bytes it leaves",
                  f"{taken / 2**20:+.2f} MiB", f"its chunk {taken_chunk / 2**20:.1f} MiB",
                  f"{taken / taken_chunk:+.3f}", "<= 1 MiB", taken <= 2**20)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out, paths = sys.argv[1], sys.argv[2:]
    runs, contexts, spread = load(paths)
    table = Table()
    scan_rows(runs, table)
    frame_rows(runs, table)
    hook_rows(runs, table)
    startup_rows(runs, table)

    context = contexts[0] if contexts else {}
    load_avg = ", ".join(f"{x:.1f}" for x in context.get("load_avg", []))
    image_source = next((b.get("label") for n, b in runs.items() if n == "read/x86"), None)
    header = [
        "# Kestrune benchmark results",
        "",
        f"- Machine: {cpu_model()}, {context.get('num_cpus', '?')} CPUs, "
        f"load average {load_avg or '?'} at the start; benchmarks run on one thread",
        f"- Search level chosen at run time: {context.get('search_level', '?')}",
        f"- x86 image: {image_source or '?'}",
        f"- Date: {context.get('date', '?')}",
        "- Values are medians of the repetitions; GB = 10^9 bytes",
        "",
        "",
    ]
    met = sum(1 for r in table.rows if r[5] == "met")
    missed = sum(1 for r in table.rows if r[5] == "NOT met")
    text = "\n".join(header) + table.markdown() + f"\n\nTargets met: {met}, not met: {missed}\n"
    noisy = sorted(((cv, name) for name, cv in spread.items() if cv > 0.10), reverse=True)
    if noisy:
        text += ("\nRepetitions that varied by more than 10% (coefficient of variation), so "
                 "their ratios carry that much noise:\n")
        text += "".join(f"- {name}: {cv:.0%}\n" for cv, name in noisy)
    steady = sum(1 for cv in spread.values() if cv <= 0.05)
    if spread:
        text += f"\n{steady} of {len(spread)} benchmarks varied by 5% or less.\n"
    with open(out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
