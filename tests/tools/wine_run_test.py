"""tools/wine-run --result: which runs of a test program pass, fail or are
run once more.

    wine_run_test.py WINE_RUN PREFIX PROBE
"""
import os
import subprocess
import sys
import tempfile
import unittest

WINE_RUN, PREFIX, PROBE = sys.argv[1:4]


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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
