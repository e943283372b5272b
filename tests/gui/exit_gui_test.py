#!/usr/bin/env python3
"""The ways out of the downloader once a download has begun: the tray
menu's exit item in the middle of a file and while seeding, and the
power-off after the last file (tests/gui/apphost.py).

    exit_gui_test.py ExitGui.test_exit_in_file_2_asks_first   one test
"""
import glob
import os
import re
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import (AppTest, ENDED_BY_ITSELF, HarnessError, files_equal,  # noqa: E402
                     format_byte_size)
from app_gui_test import DONE, RESULT_DIALOG, SPEED_LINE, start_download  # noqa: E402

MENU_EXIT = 32777
MENU_SETTINGS = 32785
MENU_INFORMATION = 32786
INFORMATION = "下载信息"
INFORMATION_LIST = 1017
AVERAGE_SPEED = re.compile(r"^[0-9.]+ (?:TB|GB|MB|KB|Byte)/S$")
QUESTION_TITLE = "提示"
QUESTION = "下载尚未完成，如果现在退出下次开启后将会继续上次下载，确定退出?"
IDYES, IDNO = 6, 7
SETTINGS = "设置"
SETTINGS_SHUTDOWN = 1028
SETTINGS_APPLY = 1024
SETTINGS_CANCEL = 2
POWER_OFF_LOG = "Powering the computer off after the download."


def percent(line):
    return float(SPEED_LINE.match(line[7:]).group(1))


class ExitGui(unittest.TestCase):
    maxDiff = None

    def download_to_the_result(self, t):
        """A deployment of three files downloaded by the program up to its
        result dialog: the deployment, the run and the dialog."""
        dep = t.deployment(size_mib=3)
        t.program()
        t.registry()
        run = t.launch()
        start_download(t, run)
        return dep, run, run.wait_dialog(RESULT_DIALOG, 600)

    def assert_package_saved(self, t, dep):
        for name, _, _, _ in dep.files:
            self.assertTrue(files_equal(os.path.join(t.save_dir, name),
                                        os.path.join(dep.package_dir, name)), name)

    def ask_to_exit(self, run, answer):
        """The tray menu's exit item while a file downloads: the question
        comes, and is answered with `answer` (IDYES or IDNO)."""
        after = len(run.events())
        run.menu_command(MENU_EXIT)
        _, line = run.wait_event(lambda e: e.startswith("window ") and " visible " in e and
                                 e.endswith("|" + QUESTION_TITLE), 60, "the question",
                                 after=after)
        box = line.split(" ")[1]
        run.wait_dialog_text(box, re.escape(QUESTION) + "$")
        run.dialog_click(QUESTION_TITLE, answer)
        run.wait_event(lambda e: e == "gone " + box or e.startswith("window %s hidden" % box),
                       60, "the question closes", after=after)

    def next_speed(self, run, after, above):
        """The first progress line from event `after` on whose figure is
        above `above`: (index, figure)."""
        i = after
        while True:
            i, line = run.wait_status(SPEED_LINE, 180, after=i)
            if percent(line) > above:
                return i, percent(line)
            i += 1

    def test_exit_in_file_2_asks_first(self):
        with AppTest("exit_in_file_2") as t:
            # the web seed alone, at 128 KiB/s: file 2 (half the package)
            # takes over 40 s, far more than the questions take
            dep = t.deployment(size_mib=12, webseed_rate="128k", seeders=0)
            t.program()
            t.registry()
            run = t.launch("first")
            start_download(t, run)
            t.wait_results(lambda r: r.count(3) == 2, 300, "file 2 started")
            i, _ = run.wait_status(DONE, 60)
            i, first = self.next_speed(run, i + 1, 5.0)

            # "No": nothing changes, file 2 goes on
            self.ask_to_exit(run, IDNO)
            later, second = self.next_speed(run, len(run.events()), first)
            self.assertEqual(1, run.statuses().count(DONE), run.statuses())
            self.assertNotIn(2, t.stats_results())
            self.assertIsNone(run.exit_code())

            # "Yes": file 2 is released, the program ends
            self.ask_to_exit(run, IDYES)
            self.assertIn(run.wait_exit(60), ENDED_BY_ITSELF)
            results = t.stats_results()
            self.assertEqual(2, results[-1], results)
            self.assertEqual(1, results.count(2), results)
            self.assertNotIn(4, results)
            self.assertEqual(2, results.count(3), "file 3 never started: %s" % results)
            self.assertEqual(dep.files[1][0],
                             [v for _, v in t.reports() if v["result"] == "2"][0]["url"])
            self.assertEqual(1, run.statuses().count(DONE), run.statuses())
            self.assertNotIn("/RKDownloader/torrent/%s.zip" % dep.files[2][0],
                             [u for u, _ in dep.config_requests()])
            # nothing deleted: file 1, file 2's data so far, their resume files
            self.assertTrue(files_equal(os.path.join(t.save_dir, dep.files[0][0]),
                                        os.path.join(dep.package_dir, dep.files[0][0])))
            part = os.path.join(t.save_dir, dep.files[1][0])
            self.assertTrue(os.path.exists(part), part)
            self.assertFalse(files_equal(part, os.path.join(dep.package_dir, dep.files[1][0])))
            self.assertFalse(os.path.lexists(os.path.join(t.save_dir, dep.files[2][0])))
            work = t.work_dir()
            for name, _, _, _ in dep.files[:2]:
                self.assertTrue(os.path.exists(os.path.join(work, name + ".twbt")), name)

            # the next start goes on from there; a "No" in file 3 lets the
            # run finish
            again = t.launch("second")
            start_download(t, again)
            i, _ = again.wait_status(DONE, 300)
            i, _ = again.wait_status(DONE, 300, after=i + 1)
            i, _ = self.next_speed(again, i + 1, 0.0)
            self.ask_to_exit(again, IDNO)
            dialog = again.wait_dialog(RESULT_DIALOG, 600)
            again.wait_dialog_text(dialog, r"(下载成功.*){3}")
            self.assertIsNone(again.exit_code())
            self.assertEqual(3, again.statuses().count(DONE), again.statuses())
            self.assert_package_saved(t, dep)
            self.assertEqual(1, t.stats_results().count(2), t.stats_results())

    def test_exit_while_seeding_asks_nothing(self):
        with AppTest("exit_while_seeding") as t:
            dep, run, dialog = self.download_to_the_result(t)
            after = len(run.events())
            run.dialog_close(RESULT_DIALOG)
            run.wait_event(lambda e: e == "gone " + dialog or
                           e.startswith("window %s hidden" % dialog), 60, "the result closes",
                           after=after)
            self.assertIsNone(run.exit_code())
            # the last file seeds: the exit item asks nothing
            run.menu_command(MENU_EXIT)
            self.assertIn(run.wait_exit(60), ENDED_BY_ITSELF)
            self.assertFalse(any(e.startswith("window ") and e.endswith("|" + QUESTION_TITLE)
                                 for e in run.events()), "no question")
            results = t.stats_results()
            self.assertEqual(4, results[-1], results)
            self.assertEqual(1, results.count(4), results)
            self.assertNotIn(2, results)
            self.assertEqual(dep.files[2][0],
                             [v for _, v in t.reports() if v["result"] == "4"][0]["url"])
            self.assert_package_saved(t, dep)

    def test_information_after_three_files(self):
        with AppTest("information") as t:
            dep, run, dialog = self.download_to_the_result(t)
            after = len(run.events())
            run.dialog_close(RESULT_DIALOG)
            run.wait_event(lambda e: e == "gone " + dialog, 60, "the result closes", after=after)
            run.menu_command(MENU_INFORMATION)
            run.wait_dialog(INFORMATION, 60)
            time.sleep(0.5)  # painted
            t.screenshot("information")
            rows = run.list_cells(INFORMATION, INFORMATION_LIST)
            self.assertEqual(3, len(rows), rows)
            for i, (row, (name, size, _, _)) in enumerate(zip(rows, dep.files)):
                self.assertEqual(7, len(row), row)
                number, link, status, downloaded, total, _, speed = row
                self.assertEqual(str(i + 1), number)
                self.assertIn(name, link)
                self.assertEqual("Finished", status)
                self.assertEqual((format_byte_size(size),) * 2, (downloaded, total))
                self.assertRegex(speed, AVERAGE_SPEED)
            run.dialog_close(INFORMATION)
            self.assertIsNone(run.exit_code())

    def wait_check(self, run, title, control_id, want, limit=30):
        """The click is posted and the question sent: the answer may come
        before the click is taken."""
        end = time.monotonic() + limit
        while run.dialog_check(title, control_id) != want:
            if time.monotonic() > end:
                raise HarnessError("check box %d in %s is not %d" % (control_id, title, want))
            time.sleep(0.2)

    def glog_lines(self, t):
        lines = []
        for path in glob.glob(os.path.join(t.work_dir(), "*.log.*")):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += [line.rstrip("\n") for line in f]
        return lines

    def test_power_off_after_the_last_file(self):
        # ExitWindowsEx ends every process of the prefix: this one is the
        # test's own
        with AppTest("power_off", prefix="wineprefix-poweroff") as t:
            dep = t.deployment(size_mib=3)
            t.program()
            t.registry()
            run = t.launch()
            run.wait_event(r"^enabled 1002 1$", 180)

            # the settings dialog's power-off box, applied
            run.menu_command(MENU_SETTINGS)
            dialog = run.wait_dialog(SETTINGS, 60)
            self.assertEqual(0, run.dialog_check(SETTINGS, SETTINGS_SHUTDOWN))
            run.dialog_click(SETTINGS, SETTINGS_SHUTDOWN)
            self.wait_check(run, SETTINGS, SETTINGS_SHUTDOWN, 1)
            after = len(run.events())
            run.dialog_click(SETTINGS, SETTINGS_APPLY)
            run.wait_event(lambda e: e == "gone " + dialog, 60, "the settings close",
                           after=after)
            # it is held: the dialog shows it again
            after = len(run.events())
            run.menu_command(MENU_SETTINGS)
            _, line = run.wait_event(lambda e: e.startswith("window ") and " visible " in e and
                                     e.endswith("|" + SETTINGS), 60, "the settings again",
                                     after=after)
            self.assertEqual(1, run.dialog_check(SETTINGS, SETTINGS_SHUTDOWN))
            run.dialog_click(SETTINGS, SETTINGS_CANCEL)
            run.wait_event(lambda e: e == "gone " + line.split(" ")[1], 60,
                           "the settings close", after=after)

            start_download(t, run)
            # the program, the driver and the prefix's wineserver end
            end = time.monotonic() + 600
            while run.proc.poll() is None:
                if time.monotonic() > end:
                    raise HarnessError("the prefix still runs; events:\n" +
                                       "\n".join(run.events()[-40:]))
                time.sleep(0.5)
            events = run.events()
            self.assertEqual(3, run.statuses().count(DONE), run.statuses())
            self.assertFalse(any(e.startswith("window ") and e.endswith("|" + RESULT_DIALOG)
                                 for e in events), "no result dialog before the power-off")
            self.assertIn(POWER_OFF_LOG, " ".join(self.glog_lines(t)))
            results = t.wait_results(lambda r: 4 in r, 30, "report 4")
            self.assertEqual(4, results[-1], results)
            self.assertNotIn(2, results)
            self.assertEqual(dep.files[2][0],
                             [v for _, v in t.reports() if v["result"] == "4"][0]["url"])
            self.assert_package_saved(t, dep)


if __name__ == "__main__":
    unittest.main()
