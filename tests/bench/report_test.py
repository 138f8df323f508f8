#!/usr/bin/env python3
"""The benchmark table's verdicts: taken on the thread's CPU time and on the fastest
repetition, so that a machine busy with other work does not turn a met target into a
missed one; and the two targets that memory's pace bounds on this machine (the scan on
code, the walk over a large level), judged on a pass of the same run where that pace is
below the target.

    python3 tests/bench/report_test.py bench/report.py
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT = None
LABEL = "OnResume: kit's plain path vs the hand-written patch"


def repetition(name, cpu_ns, real_ns, index):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetitions": 5,
            "repetition_index": index, "threads": 1, "iterations": 1000,
            "real_time": real_ns, "cpu_time": cpu_ns, "time_unit": "ns"}


def figures(name, cpu, real=None):
    real = real or cpu
    return [repetition(name, c, r, i) for i, (c, r) in enumerate(zip(cpu, real))]


def scanned(name, gbps):
    """Five steady repetitions of a pass over 1 GB at `gbps`."""
    runs = figures(name, [1e9 / gbps] * 5)
    for run in runs:
        run["bytes_per_second"] = gbps * 1e9
    return runs


def verdict(kit_cpu, kit_real=None, kit_stretches=None):
    """The kit-versus-hand-patch verdict of a run whose other figures are steady; with
    kit_stretches, every figure carries each repetition's fastest stretch of calls."""
    hand = figures("hook/OnResume/hand_patch", [3.35] * 5)
    kit = figures("hook/OnResume/kit_only", kit_cpu, kit_real)
    if kit_stretches is not None:
        for run, stretch in zip(hand + kit, [3.35] * 5 + kit_stretches):
            run["fastest_stretch_ns"] = stretch
    return table_verdict(figures("hook/OnResume/direct", [2.0] * 5) + hand + kit, LABEL)


def code_verdict(ceiling, plain, scan):
    """The verdict of the scan over the plain loop on code, from three speeds in GB/s."""
    base = "scan/x86/sig_OnResume/absent"
    runs = (scanned("read/x86", ceiling) + scanned(f"{base}/plain", plain) +
            scanned(f"{base}/fast", scan))
    return table_verdict(runs, "scan x86 sig_OnResume absent / plain loop")


def avx512_verdict(ceiling, scan, paired_share=None, chosen="avx512"):
    """The AVX-512 level's verdict against the read ceiling (at least 0.9 of it), from two
    speeds in GB/s and the share the scan benchmark measured beside each scan, if any; on a
    machine whose scanner chose the level `chosen`."""
    base = "scan/x86/sig_OnResume/absent"
    runs = (scanned("read/x86", ceiling) + scanned(f"{base}/fast", scan) +
            scanned(f"{base}/avx512", scan))
    for run in runs:
        if paired_share is not None and run["name"] != "read/x86":
            run["ceiling_share"] = paired_share
    return table_verdict(runs, "scan x86 sig_OnResume absent AVX-512 level / read ceiling",
                         {"search_level": chosen})


def in_cache_verdict(avx2, avx512, chosen):
    """The 1 MiB AVX-512 / AVX2 row, from two speeds in GB/s, where `chosen` was chosen."""
    base = "scan1m/random/sig_OnResume/absent"
    runs = scanned(f"{base}/avx2", avx2) + scanned(f"{base}/avx512", avx512)
    return table_verdict(runs, "scan 1 MiB random sig_OnResume absent: AVX-512 / AVX2",
                         {"search_level": chosen})


def hook_verdict(hook_ns, empty_work_ns):
    """The OnResumeHook row, from its call time and kit_empty_work's (None: not measured),
    beside kit_accounting at 17 ns."""
    runs = (figures("hook/OnResume/direct", [2.0] * 5) +
            figures("hook/OnResume/kit_only", [3.4] * 5) +
            figures("hook/OnResume/kit_accounting", [17.0] * 5) +
            figures("hook/OnResume/OnResumeHook", [hook_ns] * 5))
    if empty_work_ns is not None:
        runs += figures("hook/OnResume/kit_empty_work", [empty_work_ns] * 5)
        return table_verdict(runs, "OnResume: through OnResumeHook")
    return table_verdict(runs, "OnResume: through OnResumeHook, over kit_accounting")


def level_not_run_verdict(chosen):
    """The row of an AVX-512 scan that this CPU could not run."""
    base = "scan/x86/sig_OnResume/absent"
    skipped = {"name": f"{base}/avx512", "run_name": f"{base}/avx512", "run_type": "iteration",
               "repetitions": 5, "repetition_index": 0, "threads": 1, "iterations": 0,
               "real_time": 0, "cpu_time": 0, "time_unit": "ns", "error_occurred": True,
               "error_message": "this CPU does not run the level"}
    runs = scanned("read/x86", 10.0) + scanned(f"{base}/fast", 9.5) + [skipped]
    return table_verdict(runs, "scan x86 sig_OnResume absent (avx512)", {"search_level": chosen})


def walk_verdict(reads_ns, walk_ns):
    """The per-object verdict of a frame over 100,000 objects, from the per-object times of
    the name reads alone and of the frame."""
    runs = (figures("name-reads/objects:100000", [reads_ns * 1e5] * 5) +
            figures("frame/objects:100000", [walk_ns * 1e5] * 5))
    for run in runs:
        run["objects"] = 100000
    return table_verdict(runs, "frame/objects:100000: per object walked (frame / objects)")


def workers_verdict(speedup, cpus):
    """The row of 8 workers against 1 for OGG, from the speed-up the run measured, on a
    machine of `cpus` CPUs."""
    base = "songs/LoadSongs/ogg_44k_stereo"
    runs = (figures(f"{base}/workers:1", [8e9] * 3) +
            figures(f"{base}/workers:8", [8e9 / speedup] * 3))
    return table_verdict(runs, "LoadSongs ogg_44k_stereo: 8 workers against 1",
                         {"num_cpus": cpus})


def table_verdict(runs, label, context=None):
    with tempfile.TemporaryDirectory() as tmp:
        results = os.path.join(tmp, "bench-hook.json")
        with open(results, "w") as f:
            json.dump({"context": context or {}, "benchmarks": runs}, f)
        table = os.path.join(tmp, "results.md")
        subprocess.run([sys.executable, REPORT, table, results], check=True,
                       stdout=subprocess.DEVNULL)
        with open(table) as f:
            for line in f:
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                if cells[0] == label:
                    return cells[6]
    raise AssertionError(f"no row '{label}' in the table")


class VerdictTest(unittest.TestCase):
    def assertCases(self, cases, judge):
        """Each case: its name, the arguments of `judge`, the verdict it must give."""
        for name, *arguments, want in cases:
            with self.subTest(name):
                self.assertEqual(judge(*arguments), want)

    def test_verdicts(self):
        steady = [3.40] * 5
        cases = [
            # name, kit_only CPU times, kit_only real times (None: the same), verdict
            ("steady and within the margin", steady, None, "met"),
            ("over the margin", [3.80] * 5, None, "NOT met"),
            # Preempted for half of every repetition: the wall clock doubles, the thread's
            # CPU time does not.
            ("preempted throughout", steady, [6.80] * 5, "met"),
            # Three of five repetitions disturbed: the median moves, the fastest does not.
            ("mostly disturbed", [3.40, 3.40, 9.0, 9.0, 9.0], None, "met (noisy)"),
        ]
        self.assertCases(cases, verdict)

    def test_verdicts_on_stretches(self):
        cases = [
            # name, kit_only CPU times, its fastest stretch in each repetition, verdict
            # Slowed throughout (its core shared), but with moments left alone.
            ("slowed, its stretches steady", [6.8] * 5, [3.40] * 5, "met"),
            # One repetition's install landed where the call runs faster than at the
            # others: the usual place decides.
            ("one lucky place", [3.8] * 4 + [3.0], [3.80] * 4 + [3.0], "NOT met (noisy)"),
        ]
        self.assertCases(cases, lambda cpu, stretches: verdict(cpu, None, stretches))

    def test_scan_over_the_plain_loop_on_code(self):
        cases = [
            # name, read ceiling, plain loop, scan (GB/s), verdict
            ("15 times the plain loop", 20.0, 0.8, 12.0, "met"),
            ("short of 15 times, memory would allow more", 20.0, 0.8, 10.0, "NOT met"),
            # Memory reads at 12.5 times the plain loop: at the ceiling is the most a scan
            # can do.
            ("at the read ceiling, below 15 times", 10.0, 0.8, 9.5, "met"),
            ("short of the read ceiling", 10.0, 0.8, 8.5, "NOT met"),
            # Whichever asks less: memory at 16 times the plain loop, the scan at 14.5 times
            # and 0.9 of the ceiling.
            ("at the read ceiling, memory a little over 15 times", 12.8, 0.8, 11.6, "met"),
        ]
        self.assertCases(cases, code_verdict)

    def test_scan_against_the_read_ceiling(self):
        cases = [
            # name, read ceiling, scan (GB/s), share measured beside the scans, verdict
            ("unpaired, at the ceiling", 10.0, 9.5, None, "met"),
            ("unpaired, short of it", 10.0, 8.5, None, "NOT met"),
            # The ceiling's own benchmark met less traffic than the scans did; the read
            # passes beside the scans met the same.
            ("paired, at the ceiling", 10.0, 8.5, 0.95, "met"),
            ("paired, short of it", 10.0, 9.5, 0.85, "NOT met"),
        ]
        self.assertCases(cases, avx512_verdict)

    def test_workers_are_judged_only_with_a_cpu_each(self):
        cases = [
            # name, speed-up of 8 workers over 1, CPUs of the machine, verdict
            ("a CPU each, scaling", 5.4, 16, "met"),
            ("a CPU each, short of 0.6 a worker", 3.0, 16, "NOT met"),
            # Two CPUs shared by eight workers: the figure is the machine's, not the code's.
            ("two CPUs", 1.9, 2, ""),
        ]
        self.assertCases(cases, workers_verdict)

    def test_avx512_is_judged_only_where_it_was_chosen(self):
        cases = [
            # name, read ceiling, scan (GB/s), share beside the scans, chosen level, verdict
            ("chosen, short of the ceiling", 10.0, 8.5, None, "avx512", "NOT met"),
            # AVX2 was chosen (AVX-512 timed slower here): the level is not used, and its
            # figure is shown without a verdict.
            ("not chosen, short of the ceiling", 10.0, 8.5, None, "avx2", ""),
            ("not chosen, at the ceiling", 10.0, 9.5, None, "avx2", ""),
        ]
        self.assertCases(cases, avx512_verdict)

    def test_a_level_the_cpu_lacks_is_not_a_miss(self):
        self.assertEqual(level_not_run_verdict("avx2"), "")

    def test_avx512_in_cache_against_avx2(self):
        cases = [
            # name, AVX2, AVX-512 (GB/s), chosen level, verdict
            ("chosen and faster", 40.0, 60.0, "avx512", "met"),
            ("chosen yet slower", 40.0, 36.0, "avx512", "NOT met"),
            # A Skylake-SP Xeon: AVX-512 at 0.53 of AVX2, so the scanner keeps AVX2.
            ("slower and not chosen", 40.0, 21.2, "avx2", ""),
        ]
        self.assertCases(cases, in_cache_verdict)

    def test_hooks_over_the_empty_work(self):
        cases = [
            # name, the hook's call, kit_empty_work's (ns; None: not measured), verdict
            ("within 1 ns of the empty work", 20.5, 19.8, "met"),
            ("over it by more", 21.5, 20.0, "NOT met"),
            # kit_accounting skips the register keeping and the call: no verdict on it.
            ("no empty work measured", 20.5, None, ""),
        ]
        self.assertCases(cases, hook_verdict)

    def test_walk_per_object(self):
        cases = [
            # name, name reads alone, frame (ns per object), verdict
            ("under 5 ns", 3.0, 4.9, "met"),
            ("over 5 ns, memory would allow less", 3.0, 5.5, "NOT met"),
            # Reading the names alone takes more than 5 ns here: the walk is judged on what
            # it adds to them.
            ("within a fifth of the name reads", 5.5, 6.2, "met"),
            # Whichever is more: the bound does not jump where the name reads cross 5 ns.
            ("over 5 ns, within a fifth of reads under 5", 4.8, 5.5, "met"),
            ("more than a fifth over them", 5.5, 7.0, "NOT met"),
        ]
        self.assertCases(cases, walk_verdict)


if __name__ == "__main__":
    REPORT = sys.argv.pop(1)
    unittest.main()
