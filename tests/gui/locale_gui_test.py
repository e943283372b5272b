#!/usr/bin/env python3
"""The downloader as a Chinese player meets it: RKDownloader.exe under Wine
with the player's ANSI code page 936 (the zh_CN.UTF-8 locale, through
tools/wine-run --locale), a Chinese product title in its GBK embedded
configuration, and a package file with a Chinese name, which the
deployment serves as the players' servers do: in GBK in the configuration
file, the zip's name, the zip's entry (no UTF-8 flag) and the torrent's
name (no code-page key). The same road with the compatibility layer's
Windows XP paths taken (KZ_XP_PATHS=1), and on Windows XP: a 32-bit prefix
that reports XP (tools/wine-run --arch win32 --windows-version winxp).

    locale_gui_test.py LocaleGui.test_main_road_zh_cn   one test (ctest runs each alone)
"""
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import AppTest, HarnessError, I686, files_equal, pe_machine, win_path  # noqa: E402
from nginxhost import launch_on_desktop, probe, tray_icon, wait_for, xdo  # noqa: E402
from app_gui_test import (DONE, FAILED, RESULT_DIALOG, SPEED_LINE, notice,  # noqa: E402
                          start_download)

LOCALE = "zh_CN.UTF-8"
TITLE = "奥瓦尔德"
CHINESE_FILE = "奥瓦尔德数据1.pak"
FILE_NAMES = ("KzGameSetup.exe", CHINESE_FILE, "KzGameData2.pak")


# What the driver (so the program) is told in a prefix that reports
# Windows XP: 5.1, build 2600, Windows NT (platform 2), Service Pack 3.
WINDOWS_XP = "5.1.2600 2 Service Pack 3"


class LocaleGui(unittest.TestCase):
    maxDiff = None

    def test_main_road_zh_cn(self):
        # A prefix of the test's own: the locale's code page stays out of
        # the other tests' prefix.
        self.main_road("main_road_zh_cn", "wineprefix-zh_CN")

    def test_main_road_zh_cn_xp_paths(self):
        # The compatibility layer takes its Windows XP path for each
        # function that XP lacks, even though Wine has them all.
        self.main_road("main_road_zh_cn_xp_paths", "wineprefix-zh_CN", xp_paths=True)

    def test_main_road_zh_cn_winxp(self):
        # A Chinese player's Windows XP: a 32-bit prefix that reports XP,
        # and the layer's XP paths. Only 32-bit programs run in that prefix.
        driver = os.environ.get("KZ_APP_DRIVER", "")
        if not driver or pe_machine(driver) != I686:
            self.skipTest("a 32-bit prefix runs 32-bit programs only, and this build's "
                          "program and driver are 64-bit (build i686 for this test)")
        self.main_road("main_road_zh_cn_winxp", "wineprefix-winxp", xp_paths=True,
                       arch="win32", windows_version="winxp", windows=WINDOWS_XP)

    def main_road(self, name, prefix, xp_paths=False, arch=None, windows_version=None,
                  windows=None):
        """The main road under the zh_CN.UTF-8 locale, in `prefix` (made with
        `arch` and `windows_version`, see AppTest), with KZ_XP_PATHS=1 in
        the program's environment when `xp_paths`. `windows`: what the
        prefix must report (kz_app_driver os-version)."""
        # A 32-bit prefix runs all of Wine's own processes (the desktop, its
        # task bar, the services) under emulation where the kernel does not
        # execute 32-bit code: every wait gets more room there.
        slow = 3 if arch == "win32" else 1
        with AppTest(name, prefix=prefix, locale=LOCALE, arch=arch,
                     windows_version=windows_version,
                     env_extra={"KZ_XP_PATHS": "1"} if xp_paths else None) as t:
            if windows:
                self.assertEqual(windows, t.driver_call("os-version").stdout.decode().strip())
            if xp_paths:
                # the driver's environment, which the program inherits
                self.assertEqual("1", t.driver_call("getenv", "KZ_XP_PATHS").stdout.decode()
                                 .strip())
            dep = t.deployment(size_mib=12, file_names=FILE_NAMES, locale=LOCALE)
            self.assertEqual(list(FILE_NAMES), [n for n, _, _, _ in dep.files])
            t.program(ProductTitle=TITLE)
            t.registry(download_limit_kb=1024)
            # on a desktop with a task bar, for the tray icon and its tip
            run = launch_on_desktop(t)
            # the window text: the GBK title read through code page 936
            run.wait_dialog(TITLE + "downloader", 180 * slow)
            # the tray tip, shown when the pointer rests on the icon
            x, y = tray_icon(t, 60 * slow)

            seen = []

            def tip_shown():
                xdo(t, "mousemove", x - 40, y - 40)
                time.sleep(0.3)
                xdo(t, "mousemove", x, y)
                time.sleep(1.0)
                _, lines = probe(t, "tooltips")
                seen[:] = [line.rstrip("\r").split(" ", 2)[2] for line in lines
                           if line.startswith("tip ") and line.count(" ") >= 2]
                return TITLE + " DownLoader" in seen
            try:
                wait_for("the tray tip", tip_shown, 120 * slow)
            except HarnessError:
                self.fail("no tray tip %r; the tips shown: %r" % (TITLE + " DownLoader", seen))
            t.screenshot("tray-tip")
            xdo(t, "mousemove", 10, 10)
            run.wait_status(lambda s: s == notice(dep.total_size), 120 * slow)
            start_download(t, run)
            run.wait_status(SPEED_LINE, 180 * slow)
            t.screenshot("main-downloading")
            dialog = run.wait_dialog(RESULT_DIALOG, 600 * slow)
            run.wait_dialog_text(dialog, r"(下载成功.*){3}", 60 * slow)
            run.wait_dialog_text(dialog, r" 1031 .*文件已下载完毕,请进行游戏安装\.\.\.$", 60 * slow)
            time.sleep(0.5)  # the dialog painted
            t.screenshot("result")

            statuses = run.statuses()
            self.assertEqual(3, statuses.count(DONE), statuses)
            self.assertNotIn(FAILED, statuses)

            # the result dialog: the Chinese title in every block, the
            # Chinese file saved under its own name
            edit = run.dialog_texts(dialog)[1021][1]
            for name in FILE_NAMES:
                block = "%s安装包下载成功\r\n保存路径:%s\r\n" % (
                    TITLE, win_path(os.path.join(t.save_dir, name)))
                self.assertIn(block, edit)

            # on disk: exactly the package's names (no name read in another
            # code page), each file equal to the package's
            self.assertEqual(sorted(FILE_NAMES), sorted(os.listdir(t.save_dir)))
            for name in FILE_NAMES:
                self.assertTrue(files_equal(os.path.join(t.save_dir, name),
                                            os.path.join(dep.package_dir, name)), name)

            # the statistics report's url: the path goes through the C
            # run-time's own conversion under its default locale, which
            # takes no Chinese: that file's reports carry an empty url
            reports = [v for _, v in t.reports() if v["result"] == "3"]
            self.assertEqual([FILE_NAMES[0], "", FILE_NAMES[2]], [v["url"] for v in reports])
            results = t.wait_results(lambda r: 0 in r, 60 * slow, "report 0")
            self.assertEqual([7, 8], results[:2], results)
            self.assertEqual(t.reg_get("DownPath"), win_path(t.save_dir))
            # The machine identifier (the reports' uid): its only version
            # check tells Windows 9x from NT, and XP takes the NT probes as
            # every later Windows does, so nothing of it shows the XP
            # prefix. Each report computes it anew: one identifier in all.
            uids = {v["uid"] for _, v in t.reports()}
            self.assertEqual(1, len(uids), uids)


if __name__ == "__main__":
    # A test that was skipped ends with status 77, which ctest reports as
    # skipped (SKIP_RETURN_CODE), and says why.
    result = unittest.main(exit=False).result
    for _, reason in result.skipped:
        print("skipped: " + reason)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
