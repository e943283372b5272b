#!/usr/bin/env python3
"""A second run of the downloader in the same process: after a free-space
stop the user chooses another folder and presses start again
(tests/gui/apphost.py).

    run_again_gui_test.py RunAgainGui.test_space_stop_in_file_2_then_another_folder

The too small drive is a tmpfs of the test's own size. The script runs
itself in a mount namespace of its own (`unshare --mount`) to mount it, so
that the mount is gone with the test's processes; the program's
wineserver must start inside that namespace to see it, so the prefix's
wineserver is ended first. Without the right to make a mount namespace
the test is skipped.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import (AppTest, PRODUCT_TITLE, escaped, files_equal,  # noqa: E402
                     format_byte_size, win_path)
from app_gui_test import DONE, RESULT_DIALOG, SAVE_DIALOG, notice  # noqa: E402

OWN_MOUNTS = "KZ_RUN_AGAIN_OWN_MOUNTS"
FOLDER_DIALOG = "Browse for Folder"
MiB = 1 << 20


def end_wineserver(t):
    server = shutil.which("wineserver64") or "/usr/lib/wine/wineserver64"
    if not os.path.exists(server):
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    for option in ("-k", "-w"):  # end it, and wait until it is gone
        subprocess.run([server, option], env=dict(t.env, WINEPREFIX=t.prefix),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def confirm_start(run, folder, after=0):
    """Waits for the start button, presses it and confirms `folder` (a
    Windows path) in the save-path dialog."""
    run.wait_event(r"^enabled 1002 1$", 180, after=after)
    shown = len(run.events())
    run.click(1002)
    _, line = run.wait_event(lambda e: e.startswith("window ") and " visible " in e and
                             e.endswith("|" + SAVE_DIALOG), 120, after=shown)
    dialog = line.split(" ")[1]
    run.wait_dialog_text(dialog, r" 1008 .*\|" + re.escape(escaped(folder)) + "$")
    run.dialog_click(SAVE_DIALOG, 1)


class RunAgainGui(unittest.TestCase):
    maxDiff = None

    def test_space_stop_in_file_2_then_another_folder(self):
        if os.environ.get(OWN_MOUNTS) != "1":
            self.skipTest("no mount namespace of its own for the small drive")
        with AppTest("space_stop_then_another_folder") as t:
            small = os.path.join(t.dir, "small")
            os.makedirs(small)
            roomy = os.path.join(t.prefix, "drive_c", "KzGui-" + t.name)
            shutil.rmtree(roomy, ignore_errors=True)
            os.makedirs(roomy)
            try:
                self.run_twice(t, small, roomy)
            finally:
                t.close()
                subprocess.run(["umount", "-l", small], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                shutil.rmtree(roomy, ignore_errors=True)

    def run_twice(self, t, small, roomy):
        # file 1 small, file 2 large, file 3 between
        dep = t.deployment(size_mib=16)
        (f1, s1, _, _), (f2, s2, _, _), (f3, _, _, _) = dep.files
        # A drive that holds files 1 and 2 but never the whole package: its
        # free space is short of the package size once file 1 is written,
        # and file 2 fits whole, so its writes cannot fail before the check.
        size = s1 + s2 + MiB
        self.assertLess(size - s1, dep.total_size)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "kz-small", small],
                       check=True, stdin=subprocess.DEVNULL)
        end_wineserver(t)  # the next one starts in this namespace
        t.program()
        t.registry(download_limit_kb=512, down_path=win_path(small))
        # File 1 gets no free-space check (its resume file is there, though
        # it holds nothing the kernel takes), so the stop comes in file 2.
        os.makedirs(t.work_dir(), exist_ok=True)
        open(os.path.join(t.work_dir(), f1 + ".twbt"), "wb").close()

        run = t.launch()
        run.wait_status(lambda s: s == notice(dep.total_size), 180)
        confirm_start(run, win_path(small))
        shortage = "空间不足, 请选择大于 %s 空间" % format_byte_size(dep.total_size)
        stop, _ = run.wait_status(lambda s: s == shortage, 300)
        run.wait_event(r"^enabled 1009 1$", 30, after=stop)
        t.screenshot("space-stop")
        self.assertEqual(1, run.statuses().count(DONE), run.statuses())
        self.assertTrue(files_equal(os.path.join(small, f1), os.path.join(dep.package_dir, f1)))
        t.wait_results(lambda r: 2 in r, 30, "report 2")
        self.assertEqual([f1, f2], self.urls(t, 3))
        self.assertEqual([f2], self.urls(t, 2))
        self.assertNotIn("/RKDownloader/torrent/%s.zip" % f3,
                         [u for u, _ in dep.config_requests()])

        # another folder, with room, and start once more
        roomy_win = "C:\\" + os.path.basename(roomy)
        run.click(1009)
        run.wait_dialog(FOLDER_DIALOG, 60)
        chosen = len(run.events())
        run.folder_choose(FOLDER_DIALOG, roomy_win)
        confirm_start(run, roomy_win, after=chosen)
        again = len(run.events())
        # file 1 is still in the kernel, seeding: it counts as done at once
        run.wait_status(lambda s: s == DONE, 120, after=again)
        dialog = run.wait_dialog(RESULT_DIALOG, 600)
        run.wait_dialog_text(dialog, r"(下载成功.*){3}")
        run.wait_dialog_text(dialog, r" 1031 .*文件已下载完毕,请进行游戏安装\.\.\.$")
        t.screenshot("result")

        # every file listed, each where its data lies
        edit = run.dialog_texts(dialog)[1021][1]
        places = ((f1, small, win_path(small)), (f2, roomy, roomy_win), (f3, roomy, roomy_win))
        for name, _, folder in places:
            self.assertIn("%s安装包下载成功\r\n保存路径:%s\\%s\r\n" % (PRODUCT_TITLE, folder, name),
                          edit)
        self.assertEqual(3, edit.count("下载成功"), edit)
        for name, folder, _ in places:
            self.assertTrue(files_equal(os.path.join(folder, name),
                                        os.path.join(dep.package_dir, name)), name)
        # file 1 was taken up again, not added a second time
        self.assertEqual([f1, f2, f2, f3], self.urls(t, 3))
        self.assertIsNone(run.exit_code())

    def urls(self, t, result):
        return [v["url"] for _, v in t.reports() if v["result"] == str(result)]


if __name__ == "__main__":
    if os.environ.get(OWN_MOUNTS) != "1" and shutil.which("unshare") and subprocess.run(
            ["unshare", "--mount", "true"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
        os.environ[OWN_MOUNTS] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    unittest.main()
