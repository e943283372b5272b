"""tools/wine-run: which runs of a test program pass, fail or are run once
more (--result); the arch and Windows version of a prefix (--arch,
--windows-version); the X displays of prefixes in several network
namespaces (--display).

    wine_run_test.py WINE_RUN PREFIX PROBE [CLASS...]

PREFIX is the build's 64-bit prefix; the 32-bit one is PREFIX-win32.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WINE_RUN, PREFIX, PROBE = sys.argv[1:4]
PREFIX32 = PREFIX + "-win32"


def pe_machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[60:64], "little")
    return int.from_bytes(head[pe + 4:pe + 6], "little")


def win_path(path):
    return "Z:" + path.replace("/", "\\")


class ResultMode(unittest.TestCase):
    # (mode, N, status of wine-run, times the program ran, what wine-run says)
    CASES = [
        # Wine did not start it: run once more, and it fails
        ("exit", 3, 3, 2, ["before its main began", "before writing its result"]),
        # ...also when its status says nothing went wrong
        ("exit", 0, 1, 2, ["before its main began", "before writing its result"]),
        # it began its main: never run again, and no result is a failure
        ("began", 0, 1, 1, ["before writing its result"]),
        ("began", 5, 5, 1, ["before writing its result"]),
        # a result is the status, and nothing more is said
        ("result", 0, 0, 1, []),
        ("result", 7, 7, 1, []),
        # an unhandled exception ends the program with the exception's code
        # (its low byte, as a Linux status): Wine's debugger, which would
        # hold a 32-bit program for good, is off in every prefix
        ("crash", 0x42, 0x42, 1, ["before writing its result"]),
    ]

    def test_cases(self):
        for mode, n, status, runs, said in self.CASES:
            with self.subTest(mode=mode, n=n), tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "starts.log")
                r = subprocess.run(
                    [WINE_RUN, "--prefix=" + PREFIX, "--result", PROBE, win_path(log), mode, str(n)],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
                self.assertEqual(status, r.returncode, r.stderr)
                with open(log) as f:
                    self.assertEqual([mode] * runs, f.read().split(), r.stderr)
                lines = [l for l in r.stderr.splitlines() if l.startswith("wine-run:")]
                self.assertEqual(len(said), len(lines), r.stderr)
                for text, line in zip(said, lines):
                    self.assertIn(text, line)


class Prefixes(unittest.TestCase):
    # (prefix, options, status of wine-run, what the program is told or
    # what wine-run says), in order: the first makes the 32-bit prefix
    CASES = [
        # what a player's Windows XP SP3 tells a program
        (PREFIX32, ["--arch", "win32", "--windows-version", "winxp"], 0,
         "5.1.2600 2 Service Pack 3"),
        # another version asked of the same prefix is set, not the one
        # it was made with kept
        (PREFIX32, ["--arch", "win32", "--windows-version", "win7"], 0,
         "6.1.7601 2 Service Pack 1"),
        (PREFIX32, ["--arch", "win32", "--windows-version", "winxp"], 0,
         "5.1.2600 2 Service Pack 3"),
        # no version asked: the prefix keeps its own
        (PREFIX32, ["--arch", "win32"], 0, "5.1.2600 2 Service Pack 3"),
        # a prefix of the other arch is refused, neither reused nor made anew
        (PREFIX32, [], 2, "is a win32 prefix, not win64"),
        (PREFIX, ["--arch", "win32"], 2, "is a win64 prefix, not win32"),
        # a 64-bit prefix cannot report XP (only XP x64): no test runs on
        # Windows 7 while it asked for XP
        (PREFIX, ["--windows-version", "winxp"], 2, "cannot report Windows version winxp"),
    ]

    def test_cases(self):
        i686 = pe_machine(PROBE) == 0x14C
        for prefix, options, status, said in self.CASES:
            with self.subTest(prefix=os.path.basename(prefix), options=options), \
                    tempfile.TemporaryDirectory() as tmp:
                if prefix == PREFIX32 and not i686:
                    self.skipTest("a 32-bit prefix runs 32-bit programs only; the probe is 64-bit")
                log = os.path.join(tmp, "starts.log")
                # (a 32-bit prefix's first start runs all of its Windows
                # processes under emulation where the kernel does not
                # execute 32-bit code)
                r = subprocess.run(
                    [WINE_RUN, "--prefix=" + prefix] + options +
                    ["--result", PROBE, win_path(log), "version", "0"],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1500)
                self.assertEqual(status, r.returncode, r.stdout + r.stderr)
                if status == 0:
                    self.assertEqual(said, r.stdout.strip(), r.stderr)
                else:
                    self.assertIn(said, r.stderr)
                    self.assertFalse(os.path.exists(log), "the program ran")


class Displays(unittest.TestCase):
    """The X servers that wine-run starts for prefixes in network namespaces
    of their own, all at once: each its own display number (its lock file,
    which every namespace sees), so that none replaces another's socket
    file or keymap; each reachable in its own namespace."""

    RUNS = 4

    def test_one_display_each(self):
        if os.geteuid() != 0 or subprocess.run(
                ["unshare", "-n", "true"], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("a network namespace of its own (unshare -n) needs root")
        top = os.path.join(os.path.dirname(PREFIX), "wine-run-displays")
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        prefixes = [os.path.join(top, "p%d" % i) for i in range(self.RUNS)]
        script = 'd=$("$0" --prefix="$1" --display) && echo "$d" && DISPLAY=$d xdotool getdisplaygeometry'
        try:
            runs = [subprocess.Popen(["unshare", "-n", "--", "bash", "-c", script, WINE_RUN, p],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
                    for p in prefixes]
            outs = [run.communicate(timeout=240)[0] for run in runs]
            for run, out in zip(runs, outs):
                self.assertEqual(0, run.returncode, out)
                self.assertRegex(out, r"^:\d+\n1024 768\n$")
            displays = [int(out.split()[0][1:]) for out in outs]
            self.assertEqual(self.RUNS, len(set(displays)), displays)
            for p, n in zip(prefixes, displays):
                with open(p + ".display") as f:
                    recorded, pid = f.read().split()
                self.assertEqual(str(n), recorded)
                with open("/tmp/.X%d-lock" % n) as f:
                    self.assertEqual(pid, f.read().strip())
        finally:
            for p in prefixes:
                subprocess.run([WINE_RUN, "--prefix=" + p, "--stop"], stdin=subprocess.DEVNULL,
                               timeout=120)
        for n in displays:
            self.assertFalse(os.path.exists("/tmp/.X%d-lock" % n))
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    # Every test skipped as a whole (not some of its cases): status 77,
    # which ctest reports as skipped.
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[4:], exit=False).result
    for _, reason in result.skipped:
        print("skipped: " + reason)
    if not result.wasSuccessful():
        sys.exit(1)
    whole = [t for t, _ in result.skipped if not hasattr(t, "test_case")]
    sys.exit(77 if result.testsRun and len(whole) == result.testsRun else 0)
