#!/usr/bin/env python3
"""The tray menu's exit item while a worker thread of the downloader is in
one of its slow steps: the configuration download of the version check, the
download of file 2's zipped torrent from a server that answers slowly, and
the extraction of that zip (tests/gui/apphost.py, tests/gui/slowserver.py).

Each exit must end the program by itself (status 0) with no crash log, no
minidump and no partial download left behind; the worker must have stopped
before the exit released the current downloader (the statistics report of
the release is the moment the tests look); and the next start goes on from
the resume files as they were.

    exit_steps_gui_test.py ExitStepsGui.test_exit_during_the_unzip   one test
"""
import glob
import os
import sys
import time
import unittest
import zipfile

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import AppTest, ENDED_BY_ITSELF, HarnessError, files_equal  # noqa: E402
from app_gui_test import RESULT_DIALOG, start_download  # noqa: E402
from exit_gui_test import MENU_EXIT, QUESTION_TITLE  # noqa: E402
from slowserver import SlowServer  # noqa: E402

CONFIG_PATH = "/RKDownloader/config/RKDownloaderInfo.ini"
TORRENT_PATH = "/RKDownloader/torrent/%s.zip"
PACKAGE_PATH = "/RKDownloader/package/%s"
# file 2's zip in the unzip test: a large entry before the torrent, which
# the program extracts into its work folder first
PAD_NAME = "exit-test-pad.bin"
PAD_SIZE = 512 << 20
IN_THE_PAD = 1 << 20


def write_padded_zip(path, torrent_name, torrent):
    """A zip of PAD_SIZE zero bytes (under a MiB compressed) and the torrent."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open(PAD_NAME, "w") as f:
            block = bytes(1 << 20)
            for _ in range(PAD_SIZE // len(block)):
                f.write(block)
        z.writestr(torrent_name, torrent)


class ExitStepsGui(unittest.TestCase):
    maxDiff = None

    # --- shared steps

    def setUp(self):
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.close()

    def serve(self, dep):
        """The test's own server over the deployment's files, also taking
        the statistics reports into the deployment's statistics log."""
        self.server = SlowServer(os.path.join(dep.state, "www"),
                                 os.path.join(dep.state, "stats.log"))
        return self.server

    def leftovers(self, t):
        """What a crash, a dump or a download cut off leaves in the prefix:
        {path: size} of the crash log, the minidumps and the downloads'
        temporary files."""
        drive = os.path.join(t.prefix, "drive_c")
        temp = os.path.dirname(t.work_dir())
        paths = [os.path.join(drive, "kzbtlog.kzbt")]
        paths += glob.glob(os.path.join(drive, "*.dmp"))
        paths += glob.glob(os.path.join(temp, "dmp*.tmp"))
        # GetTempFileName takes three letters of the prefix "http"
        paths += glob.glob(os.path.join(temp, "htt*.tmp"))
        return {p: os.path.getsize(p) for p in paths if os.path.exists(p)}

    def assert_clean_exit(self, t, run, before):
        self.assertIn(run.wait_exit(60), ENDED_BY_ITSELF)
        self.assertFalse(any(e.startswith("window ") and e.endswith("|" + QUESTION_TITLE)
                             for e in run.events()), "no question")
        after = self.leftovers(t)
        self.assertEqual({}, {p: n for p, n in after.items() if before.get(p) != n},
                         "crash log, dump or cut-off download left by the exit")

    def assert_next_start_completes(self, t, dep):
        """A second start downloads the package up to the result dialog,
        taking file 1 from its resume file (no web-seed request for it)."""
        requests = len(dep.config_requests())
        again = t.launch("second")
        start_download(t, again)
        again.wait_dialog(RESULT_DIALOG, 600)
        for name, _, _, _ in dep.files:
            self.assertTrue(files_equal(os.path.join(t.save_dir, name),
                                        os.path.join(dep.package_dir, name)), name)
        self.assertNotIn(PACKAGE_PATH % dep.files[0][0],
                         [u for u, _ in dep.config_requests()[requests:]],
                         "file 1 was downloaded again")

    def exit_now(self, run):
        run.menu_command(MENU_EXIT)

    def on_release(self, action):
        """`action` when the exit's release of the current downloader sends
        its report (4 while it seeds, 2 when it is only finished)."""
        once = []

        def first():
            if not once:
                once.append(1)
                action()
        self.server.on_report(4, first)
        self.server.on_report(2, first)

    # --- the three steps

    def test_exit_during_the_configuration_download(self):
        with AppTest("exit_in_config_download") as t:
            dep = t.deployment(size_mib=3, seeders=0)
            srv = self.serve(dep)
            srv.hold(CONFIG_PATH)
            t.program(configureFileDownloadUrl=srv.url(CONFIG_PATH), statisticsUrl=srv.stats_url)
            t.registry()
            before = self.leftovers(t)
            run = t.launch("first")
            run.wait_event(r"^main ", 120)
            answer = srv.wait_holding(CONFIG_PATH, 120)
            self.exit_now(run)
            self.assert_clean_exit(t, run, before)
            self.assertFalse(answer.complete)
            # an exit is no failed version check
            self.assertEqual([7], t.stats_results())

            # the next start checks the version and loads the configuration
            srv.release()
            again = t.launch("second")
            again.wait_event(r"^enabled 1002 1$", 180)
            self.exit_now(again)
            self.assert_clean_exit(t, again, before)

    def test_exit_while_the_zip_of_file_2_downloads(self):
        with AppTest("exit_in_zip_download") as t:
            dep = t.deployment(size_mib=3, seeders=0)
            srv = self.serve(dep)
            name2 = dep.files[1][0]
            zip2 = TORRENT_PATH % name2
            srv.hold(zip2)
            with open(dep.config_file(), "rb") as f:
                config = f.read()
            with open(dep.config_file(), "wb") as f:
                f.write(config.replace(dep.files[1][2].encode(), srv.url(zip2).encode()))
            t.program(statisticsUrl=srv.stats_url)
            t.registry()
            before = self.leftovers(t)
            run = t.launch("first")
            start_download(t, run)
            answer = srv.wait_holding(zip2, 300)
            # file 1 is done and seeds: the exit asks nothing and releases it
            # (report 4); file 2's zip must no longer be read by then
            seen = {}
            self.on_release(lambda: seen.update(zip_open=answer.client_open()))
            self.exit_now(run)
            self.assert_clean_exit(t, run, before)
            results = t.stats_results()
            self.assertIn(results[-1], (2, 4), results)
            self.assertEqual({"zip_open": False}, seen,
                             "the zip was still downloading when the exit released file 1")
            self.assertEqual(1, results.count(3), "file 2 never started: %s" % results)
            self.assertFalse(answer.complete)
            work = t.work_dir()
            self.assertTrue(os.path.exists(os.path.join(work, dep.files[0][0] + ".twbt")))
            self.assertFalse(os.path.exists(os.path.join(work, name2 + ".zip")))

            # the next start takes file 1 from its resume file and downloads
            # the rest
            srv.release()
            self.assert_next_start_completes(t, dep)

    def test_exit_during_the_unzip(self):
        with AppTest("exit_in_unzip") as t:
            dep = t.deployment(size_mib=3, seeders=0)
            srv = self.serve(dep)
            name2 = dep.files[1][0]
            zip2 = os.path.join(dep.state, "www", TORRENT_PATH.lstrip("/") % name2)
            with zipfile.ZipFile(zip2) as z:
                torrent = z.read(name2 + ".torrent")
            os.rename(zip2, zip2 + ".orig")
            write_padded_zip(zip2, name2 + ".torrent", torrent)
            t.program(statisticsUrl=srv.stats_url)
            t.registry()
            before = self.leftovers(t)
            pad = os.path.join(t.work_dir(), PAD_NAME)
            try:
                run = t.launch("first")
                start_download(t, run)
                # the extraction of file 2's zip has begun
                end = time.monotonic() + 300
                while not (os.path.exists(pad) and os.path.getsize(pad) >= IN_THE_PAD):
                    if time.monotonic() > end or run.exit_code() is not None:
                        raise HarnessError("the extraction of file 2's zip did not begin")
                    time.sleep(0.02)
                # when the exit releases file 1 (report 4), the extraction
                # must have stopped: the pad does not grow while the release
                # waits for its answer
                seen = {}

                def pad_grows():
                    size = os.path.getsize(pad)
                    end = time.monotonic() + 3
                    while time.monotonic() < end and os.path.getsize(pad) == size:
                        time.sleep(0.02)
                    seen["grows"] = os.path.getsize(pad) != size
                self.on_release(pad_grows)
                self.exit_now(run)
                self.assert_clean_exit(t, run, before)
                self.assertLess(os.path.getsize(pad), PAD_SIZE, "the exit came after the unzip")
                self.assertEqual({"grows": False}, seen,
                                 "the unzip went on while the exit released file 1")
                results = t.stats_results()
                self.assertIn(results[-1], (2, 4), results)
                self.assertEqual(1, results.count(3), "file 2 never started: %s" % results)
                work = t.work_dir()
                self.assertFalse(os.path.exists(os.path.join(work, name2 + ".torrent")))
                self.assertTrue(os.path.exists(os.path.join(work, dep.files[0][0] + ".twbt")))

                # the next start, with file 2's usual zip, completes the package
                os.replace(zip2 + ".orig", zip2)
                self.assert_next_start_completes(t, dep)
            finally:
                # half a GiB in the prefix's temporary folder
                if os.path.exists(pad):
                    os.remove(pad)


if __name__ == "__main__":
    unittest.main()
