#!/usr/bin/env python3
"""The scripts' answers to --help and to wrong arguments, and scripts/test.sh's summary.

Usage: check_scripts.py REPO WORK_DIR [SIM]

Each script runs in a copy of the tree, with every command that does work (apt-get,
dpkg-query, cmake, ctest, wine, ...) replaced by a stub that writes down its call. A script
that answers --help or refuses its arguments must leave no call and no new file behind.
With SIM (kestrune-sim), scripts/demo.sh must offer every option that the sim does.
"""
import os
import re
import shutil
import stat
import subprocess
import sys

# The commands the scripts do their work with. A stub stands in for each.
WORK_COMMANDS = ["apt-get", "cmake", "ctest", "dpkg-query", "sudo", "wine", "wineserver", "git",
                 "clang-format", "clang-tidy", "zip", "sox", "ninja", "x86_64-w64-mingw32-g++-posix"]

STUB = """#!/usr/bin/env bash
name=$(basename "$0")
echo "$name $*" >>"$STUB_LOG"
case "$name" in
  dpkg-query) [ -n "${STUB_MISSING:-}" ] || printf 'install ok installed'; exit 0 ;;
  sudo) exec "$@" ;;
  apt-get) echo "apt-get's own chatter: $*" ;;
esac
if [ -n "${STUB_FAIL:-}" ] && [[ "$name $*" == "$STUB_FAIL"* ]]; then exit 1; fi
if [ "$name" = ctest ]; then
  # What ctest writes for --output-junit FILE: a testcase per failed and skipped test.
  junit=""
  while [ $# -gt 0 ]; do
    if [ "$1" = --output-junit ]; then junit="$2"; fi
    shift
  done
  if [ -n "$junit" ]; then
    {
      echo '<?xml version="1.0" encoding="UTF-8"?>'
      echo '<testsuite name="stub">'
      if [ -n "${STUB_CTEST_FAILS:-}" ]; then
        printf '%b\\n' "$STUB_CTEST_FAILS" | while IFS= read -r test; do
          echo "<testcase name='$test' status='fail'><failure message=''/></testcase>"
        done
      fi
      if [ -n "${STUB_CTEST_SKIPS:-}" ]; then
        printf '%b\\n' "$STUB_CTEST_SKIPS" | while IFS='|' read -r test why; do
          echo "<testcase name='$test' status='notrun'><skipped message=''/>"
          echo "<system-out>[ RUN      ] $test"
          echo "x.cpp:1: Skipped"
          echo "$why"
          echo ""
          echo "[  SKIPPED ] $test (0 ms)</system-out></testcase>"
        done
      fi
      echo '</testsuite>'
    } >"$junit"
  fi
  [ -z "${STUB_CTEST_FAILS:-}" ] || exit 8
fi
exit 0
"""

# What each script says to --help and to wrong arguments:
# script, arguments, exit status, text its output must hold.
CLI_CASES = [
    ("scripts/bench.sh", ["--help"], 0, "scripts/bench.sh --quick"),
    ("scripts/bench.sh", ["--slow"], 2, "unknown argument '--slow'"),
    ("scripts/demo.sh", ["--help"], 0, "scripts/demo.sh my.json"),
    ("scripts/demo.sh", ["--fast"], 2, "unknown option --fast"),
    ("scripts/demo.sh", ["no-such.json"], 2, "scenario no-such.json: no such file"),
    ("scripts/demo.sh", ["{tree}/sim/demo/demo.json", "{tree}/sim/demo/demo.json"], 2, "one scenario only"),
    ("scripts/demo.sh", ["--songs"], 2, "--songs needs a value"),
    ("scripts/demo.sh", ["--songs", "no-such-folder"], 2, "--songs no-such-folder: no such folder"),
    ("scripts/demo.sh", ["--fps", "0"], 2, "--fps wants a whole number from 1 to 1000"),
    ("scripts/demo.sh", ["--fps", "1001"], 2, "--fps wants a whole number from 1 to 1000"),
    ("scripts/demo.sh", ["--out"], 2, "--out needs a value"),
    ("scripts/demo.sh", ["--module", "no-such.so"], 2, "--module no-such.so: no such file"),
    ("scripts/fuzz.sh", ["--help"], 0, "scripts/fuzz.sh smoke"),
    ("scripts/fuzz.sh", ["soon"], 2, "'soon' is not a number of seconds"),
    ("scripts/fuzz.sh", ["0"], 2, "'0' is not a number of seconds"),
    ("scripts/fuzz.sh", ["10", "20"], 2, "one argument at most"),
    ("scripts/guide-text.sh", ["--help"], 0, "scripts/guide-text.sh IN.md OUT.txt"),
    ("scripts/guide-text.sh", ["guide.md"], 2, "give the Markdown file and the text file"),
    ("scripts/guide-text.sh", ["no-such.md", "out.txt"], 2, "no-such.md: no such file"),
    ("scripts/guide-text.sh", ["{tree}/scripts/guide-text.sh", "no-such-folder/out.txt"], 2,
     "no-such-folder: no such folder"),
    ("scripts/lint.sh", ["--help"], 0, "scripts/lint.sh --help"),
    ("scripts/lint.sh", ["--fix"], 2, "takes no arguments, not '--fix'"),
    ("scripts/release.sh", ["--help"], 0, "Kestrune-<version>-win64.zip"),
    ("scripts/release.sh", ["1.0"], 2, "takes no arguments, not '1.0'"),
    ("scripts/sanitizers.sh", ["--help"], 0, "scripts/sanitizers.sh asan|tsan"),
    ("scripts/sanitizers.sh", ["msan"], 2, "unknown run 'msan'"),
    ("scripts/sanitizers.sh", ["asan", "tsan"], 2, "one argument at most"),
    ("scripts/setup.sh", ["--help"], 0, "scripts/setup.sh [SET...]"),
    ("scripts/setup.sh", ["windows", "docs"], 2, "unknown set 'docs'"),
    ("scripts/setup.sh", ["--no-base"], 2, "--no-base needs a set"),
    ("scripts/stress-cues.sh", ["--help"], 0, "stress-cues.sh"),
    ("scripts/stress-cues.sh", ["many"], 2, "ROUNDS must be a whole number of repetitions, not 'many'"),
    ("scripts/stress-unload.sh", ["--help"], 0, "COPIES RUNS"),
    ("scripts/stress-unload.sh", ["8"], 2, "COPIES and RUNS are required"),
    ("scripts/stress-unload.sh", ["8", "x"], 2, "RUNS must be a positive number, not 'x'"),
    ("scripts/stress-unload.sh", ["8", "400", "--cpus"], 2, "--cpus needs a list"),
    ("scripts/test.sh", ["--help"], 0, "scripts/test.sh linux lint"),
    ("scripts/test.sh", ["bogus"], 2, "unknown stage 'bogus'"),
    ("scripts/test.sh", ["linux", "bogus"], 2, "unknown stage 'bogus'"),
    ("scripts/windows-deps.sh", ["--help"], 0, "--cache-dir DIR"),
    ("scripts/windows-deps.sh", ["--cache-dir"], 2, "--cache-dir needs a folder"),
    ("scripts/windows-deps.sh", ["--fresh"], 2, "unknown argument '--fresh'"),
    ("scripts/windows-test.sh", ["--help"], 0, "scripts/windows-test.sh --help"),
    ("scripts/windows-test.sh", ["unit"], 2, "takes no arguments, not 'unit'"),
    ("scripts/wine-prefix.sh", ["--help"], 0, "--like TEMPLATE"),
    ("scripts/wine-prefix.sh", ["--fresh"], 2, "unknown option '--fresh'"),
    ("scripts/wine-prefix.sh", [], 2, "Usage: scripts/wine-prefix.sh PREFIX"),
    ("scripts/wine-prefix.sh", ["bogus"], 2, "'bogus' is not a path"),
    ("scripts/wine-prefix.sh", ["no-such-folder/prefix"], 2, "no-such-folder: no such folder"),
    ("scripts/wine-prefix.sh", ["./p", "--like", "no-such-template"], 2,
     "--like no-such-template: not a complete prefix"),
    ("scripts/wine-run.sh", ["--help"], 0, "scripts/wine-run.sh PROGRAM.exe"),
    ("scripts/wine-run.sh", ["--fast"], 2, "unknown option '--fast'"),
    ("scripts/wine-run.sh", [], 2, "no program given"),
    ("tests/e2e/windows-e2e.sh", ["--help"], 0, "tests/e2e/windows-e2e.sh [BUILD_DIR]"),
    ("tests/e2e/windows-e2e.sh", ["--fast"], 2, "unknown option '--fast'"),
    ("tests/e2e/windows-e2e.sh", ["no-such-build"], 2, "no-such-build is not a folder"),
    ("sim/demo/make-songs.sh", ["--help"], 0, "make-songs.sh OUT_DIR"),
    ("sim/demo/make-songs.sh", [], 2, "give the folder the songs go to"),
    ("sim/demo/make-songs.sh", ["a", "b"], 2, "one folder only"),
]

# scripts/test.sh's table and the commands it gives to rerun what failed:
# name, stages, stub settings, a stale failed-tests list left from an earlier run,
# exit status, lines the output must hold, texts it must not hold.
SUMMARY_CASES = [
    ("EveryStagePasses", ["linux"], {}, None, 0,
     [r"== test.sh: every stage passed$", r"^   linux +\d+ s   passed$",
      r"^== test.sh: the whole log: .*/build/logs/test-[0-9-]+\.log$"], ["to rerun", "skipped"]),
    ("SkippedTestsNamedWithWhy", ["linux"],
     {"STUB_CTEST_SKIPS": r"Hooks/Sweep.ChangeBGM|the system forbids ptrace here\nWine.Box|no display"},
     None, 0,
     [r"^== test.sh: every stage passed, 2 tests skipped$", r"^   linux +\d+ s   passed, 2 skipped$",
      r"^   Hooks/Sweep\.ChangeBGM: the system forbids ptrace here$", r"^   Wine\.Box: no display$"],
     ["to rerun"]),
    ("FailingTestsNamedWithTheirPreset", ["linux", "lint"],
     {"STUB_CTEST_FAILS": r"Scan/SweepTest.FindsIt/3\ne2e.Module"}, None, 1,
     [r"^   linux +\d+ s   FAILED \(status 8\)$", r"^   lint +- +not run$",
      r"^   ctest --preset linux -R '\^Scan/SweepTest\\\.FindsIt/3\$'$",
      r"^   ctest --preset linux -R '\^e2e\\\.Module\$'$",
      r"^   ctest --preset linux --rerun-failed", r"^== test.sh: the whole log: "], []),
    ("BuildFailureNamesTheBuild", ["linux"], {"STUB_FAIL": "cmake --build"}, "Stale.Test", 1,
     [r"^   linux +\d+ s   FAILED", r"^   cmake --build --preset linux$"], ["Stale"]),
    ("ConfigureFailureEndsTheStage", ["linux"], {"STUB_FAIL": "cmake --preset linux"}, None, 1,
     [r"^   linux +\d+ s   FAILED", r"^   scripts/test.sh linux$"], []),
    ("StaleFailuresAreNotReported", ["linux"], {}, "Stale.Test", 0,
     [r"every stage passed"], ["Stale", "to rerun"]),
]


# scripts/setup.sh with packages missing: one line per set, apt's output in the log only.
# name, sets, stub settings, exit status, lines the output must hold.
SETUP_CASES = [
    ("InstallsQuietly", ["lint"], {"STUB_MISSING": "1"}, 0,
     [r"^setup.sh: base: installing cmake .* \(apt's output: {log}\)$", r"^setup.sh: base: installed in \d+ s$",
      r"^setup.sh: lint: installing clang-format clang-tidy git \(apt's output: {log}\)$",
      r"^setup.sh: lint: installed in \d+ s$"]),
    ("NoBaseInstallsTheSetAlone", ["--no-base", "wine"], {"STUB_MISSING": "1"}, 0,
     [r"^setup.sh: wine: installing wine wine64 xvfb xauth xdotool imagemagick \(apt's output: {log}\)$",
      r"^setup.sh: wine: installed in \d+ s$"]),
    ("FailureShowsTheLog", ["lint"], {"STUB_MISSING": "1", "STUB_FAIL": "apt-get -o DPkg::Lock::Timeout=600 install"},
     1, [r"^setup.sh: base: installing failed; the end of {log}:$", r"^apt-get's own chatter: .* install "]),
]


def copy_tree(repo, tree):
    if os.path.exists(tree):
        shutil.rmtree(tree)
    for part in ("scripts", "sim/demo", "tests/e2e"):
        shutil.copytree(os.path.join(repo, part), os.path.join(tree, part))
    for name in ("CMakeLists.txt", "CMakePresets.json"):
        shutil.copy(os.path.join(repo, name), tree)


def make_stubs(stubs):
    os.makedirs(stubs, exist_ok=True)
    for name in WORK_COMMANDS:
        path = os.path.join(stubs, name)
        with open(path, "w") as f:
            f.write(STUB)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def listing(tree):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(tree) for n in names)


def run(tree, stubs, log, argv, extra_env=None):
    env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], STUB_LOG=log)
    for key in ("KESTRUNE_SANITIZER_BUILD_ROOT", "KESTRUNE_WINDOWS_DEPS_DIR", "KESTRUNE_RERUN_FILE"):
        env.pop(key, None)
    env.update(extra_env or {})
    if os.path.exists(log):
        os.remove(log)
    proc = subprocess.run(["bash"] + argv, cwd=tree, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    calls = open(log).read().split("\n")[:-1] if os.path.exists(log) else []
    return proc, calls


def main():
    repo, work = sys.argv[1:3]
    sim = sys.argv[3] if len(sys.argv) > 3 else None
    work = os.path.abspath(work)
    tree, stubs, log = os.path.join(work, "tree"), os.path.join(work, "stubs"), os.path.join(work, "calls.log")
    copy_tree(repo, tree)
    make_stubs(stubs)
    failures = []

    def report(ok, name, detail):
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failures.append(name)
            print("     " + detail.replace("\n", "\n     "))

    # Every script of the tree answers --help and refuses a wrong argument.
    scripts = sorted("scripts/" + n for n in os.listdir(os.path.join(repo, "scripts")) if n.endswith(".sh"))
    scripts += ["tests/e2e/windows-e2e.sh", "sim/demo/make-songs.sh"]
    for script in scripts:
        statuses = {status for s, _, status, _ in CLI_CASES if s == script}
        report(statuses >= {0, 2}, f"{script} has a --help case and a wrong-argument case",
               f"cases with exit statuses {sorted(statuses)}; add its rows to CLI_CASES")

    for script, args, status, text in CLI_CASES:
        args = [a.replace("{tree}", tree) for a in args]
        before = listing(tree)
        proc, calls = run(tree, stubs, log, [script] + args)
        said = proc.stdout + proc.stderr
        new_files = sorted(set(listing(tree)) - set(before))
        ok = proc.returncode == status and text in said and not calls and not new_files
        report(ok, f"{script} {' '.join(args)}: exit {proc.returncode} (want {status})",
               f"want the text: {text}\ngot: {said.strip()[:500]}\n"
               f"commands run: {calls[:5]}\nfiles made: {new_files[:5]}")

    for name, stages, env, stale, status, want, unwanted in SUMMARY_CASES:
        build = os.path.join(tree, "build")
        if os.path.exists(build):
            shutil.rmtree(build)
        if stale:
            # What an earlier run's ctest left: a results file naming a failed test.
            stale_dir = os.path.join(build, "logs", "junit")
            os.makedirs(stale_dir)
            with open(os.path.join(stale_dir, "linux.xml"), "w") as f:
                f.write(f'<testsuite><testcase name="{stale}" status="fail"/></testsuite>\n')
        proc, _ = run(tree, stubs, log, ["scripts/test.sh"] + stages, env)
        lines = proc.stdout.splitlines()
        missing = [w for w in want if not any(re.search(w, l) for l in lines)]
        present = [u for u in unwanted if u in proc.stdout]
        ok = proc.returncode == status and not missing and not present
        report(ok, f"test.sh summary: {name}: exit {proc.returncode} (want {status})",
               f"lines missing: {missing}\ntexts that should not be there: {present}\n"
               f"got the end:\n" + "\n".join(lines[-14:]) + "\n" + proc.stderr.strip()[-300:])

    setup_log = os.path.join(work, "setup-apt.log")
    for name, sets, env, status, want in SETUP_CASES:
        if os.path.exists(setup_log):
            os.remove(setup_log)
        proc, _ = run(tree, stubs, log, ["scripts/setup.sh"] + sets, dict(env, KESTRUNE_SETUP_LOG=setup_log))
        lines = (proc.stdout + proc.stderr).splitlines()
        want = [w.replace("{log}", re.escape(setup_log)) for w in want]
        missing = [w for w in want if not any(re.search(w, l) for l in lines)]
        chatter = [l for l in proc.stdout.splitlines() if "chatter" in l]
        logged = os.path.exists(setup_log) and "chatter" in open(setup_log).read()
        ok = proc.returncode == status and not missing and not chatter and logged
        report(ok, f"setup.sh {name}: exit {proc.returncode} (want {status})",
               f"lines missing: {missing}\napt's output on the console: {chatter[:2]}\n"
               f"apt's output in the log: {logged}\ngot:\n" + "\n".join(lines[-10:]))

    # Where demo.sh sends the recording: the demo's own folder, one named after a scenario
    # file, or --out. The sim is a stub that writes down its command line.
    sim_stub = os.path.join(tree, "build", "linux", "sim", "kestrune-sim")
    os.makedirs(os.path.dirname(sim_stub), exist_ok=True)
    with open(sim_stub, "w") as f:
        f.write(STUB)
    os.chmod(sim_stub, 0o755)
    scenario = os.path.join(tree, "tests", "e2e", "short.json")
    for args, want in ([[], "build/demo"], [[scenario], "build/demo-short"],
                       [[scenario, "--out", "mine"], "mine"]):
        proc, calls = run(tree, stubs, log, ["scripts/demo.sh"] + args)
        sim_calls = [c for c in calls if c.startswith("kestrune-sim ")]
        got = re.search(r"--out (\S+)", sim_calls[0]).group(1) if sim_calls else ""
        report(proc.returncode == 0 and got == os.path.join(tree if want != "mine" else tree, want),
               f"demo.sh {' '.join(os.path.basename(a) for a in args)}: the recording goes to {want}",
               f"exit {proc.returncode}; the sim was run as {sim_calls}\n{proc.stderr.strip()[-300:]}")

    if sim:
        # demo.sh passes options on to the sim: it must know each of them.
        sim_help = subprocess.run([sim, "--help"], stdout=subprocess.PIPE, text=True).stdout
        demo_help, _ = run(tree, stubs, log, ["scripts/demo.sh", "--help"])
        sim_options = set(re.findall(r"^\s+(--[a-z-]+)", sim_help, re.M)) - {"--help", "--demo"}
        demo_options = set(re.findall(r"^\s+(--[a-z-]+)", demo_help.stdout, re.M))
        report(sim_options and sim_options <= demo_options, "demo.sh offers every option of kestrune-sim",
               f"missing from demo.sh: {sorted(sim_options - demo_options)}")

    if failures:
        print(f"{len(failures)} case(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
