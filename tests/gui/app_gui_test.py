#!/usr/bin/env python3
"""The downloader as a person meets it: RKDownloader.exe under Wine and
Xvfb against a deployment of each test's own (tests/gui/apphost.py).

    app_gui_test.py AppGui.test_main_road     one test (ctest runs each alone)
"""
import os
import re
import socket
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import (AppTest, ENDED_BY_ITSELF, STATS_KEYS, MAIN_TITLE, PRODUCT_TITLE,  # noqa: E402
                     escaped, files_equal, format_byte_size, win_path)

VERSION_CHECK = "正在进行版本更新检查...."
CHECK_FAILED = "更新检查失败!"
DONE = "完成..."
FAILED = "失败..."
SAVE_DIALOG = "文件保存目录确定"
RESULT_DIALOG = "下载结果显示"
SPEED_LINE = re.compile(r"^速度:.+/s, 大小:[0-9.]+ [TGM]B/[0-9.]+ (?:TB|GB|MB|KB|Byte), "
                        r"百分比:([0-9.]+)%, 剩余时间:\d{2,}:\d{2}:\d{2}$")
PORTS_MESSAGE = ("BT file initialization failed！\n\r Please confirm whether port[9005 to 9015]"
                 "is in use！")
CONFIG_MESSAGE = " 从服务器获取下载信息失败，程序退出！"


def hold_kernel_ports(limit=600):
    """Takes TCP and UDP 9005-9015 on 127.0.0.1 (what the kernel listens
    on). The lock kz_app_ports keeps this suite's own programs away; a
    program of another build tree on this machine may hold them for a while,
    so this waits for them."""
    end = time.monotonic() + limit
    while True:
        held = []
        try:
            for port in range(9005, 9016):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    s = socket.socket(socket.AF_INET, kind)
                    held.append(s)
                    s.bind(("127.0.0.1", port))
                    if kind == socket.SOCK_STREAM:
                        s.listen(1)
            return held
        except OSError:
            for s in held:
                s.close()
            if time.monotonic() > end:
                raise
            time.sleep(1)


def start_download(t, run, after=0):
    """Waits for the start button, presses it and confirms the folder."""
    run.wait_event(r"^enabled 1002 1$", 180, after=after)
    run.click(1002)
    dialog = run.wait_dialog(SAVE_DIALOG)
    run.wait_dialog_text(dialog, r" 1008 .*\|" + re.escape(escaped(win_path(t.save_dir))) + "$")
    run.dialog_click(SAVE_DIALOG, 1)


def notice(size):
    return "预计下载包大小为%s，请选择足够的磁盘空间！下载时长视您的带宽而定！" % format_byte_size(size)


class AppGui(unittest.TestCase):
    maxDiff = None

    # --- shared steps

    def start_download(self, t, run, after=0):
        start_download(t, run, after)

    def check_report_keys(self, t):
        for keys, values in t.reports():
            self.assertEqual(STATS_KEYS, keys)
            self.assertEqual("KZBT_3.6.1", values["caller"])
            self.assertEqual("5", values["type"])
            self.assertEqual("RKDownloader.exe", values["processName"])
            self.assertEqual(values["uploadbytes"], values["totaluploadbytes"])

    def reports_with(self, t, result):
        return [v for _, v in t.reports() if v["result"] == str(result)]

    # --- the whole run of three files

    def test_main_road(self):
        with AppTest("main_road") as t:
            dep = t.deployment(size_mib=12)
            t.program()
            t.registry(download_limit_kb=1024)
            run = t.launch()
            run.wait_event(r"^main ")
            run.wait_status(lambda s: s == notice(dep.total_size), 120)
            self.start_download(t, run)
            started = time.monotonic()
            run.wait_status(SPEED_LINE, 180)
            t.screenshot("main-downloading")
            dialog = run.wait_dialog(RESULT_DIALOG, 600)
            took = time.monotonic() - started
            text = run.wait_dialog_text(dialog, r"(下载成功.*){3}")
            # The download limit holds the whole run (peers and web seeds on
            # 127.0.0.1 alike): it cannot have been faster than the limit,
            # with room for the limiter's first burst.
            limit = 1024 * 1024
            self.assertGreater(took, dep.total_size / (1.25 * limit) - 2,
                               "%d bytes in %.1f s" % (dep.total_size, took))
            run.wait_dialog_text(dialog, r" 1031 .*文件已下载完毕,请进行游戏安装\.\.\.$")
            time.sleep(0.5)  # the dialog painted
            t.screenshot("result")

            # the status line, in order
            statuses = run.statuses()
            # (the template's empty text comes first)
            self.assertEqual(VERSION_CHECK, [s for s in statuses if s][0], statuses)
            first_notice = statuses.index(notice(dep.total_size))
            speeds = [i for i, s in enumerate(statuses) if SPEED_LINE.match(s)]
            dones = [i for i, s in enumerate(statuses) if s == DONE]
            self.assertTrue(speeds and speeds[0] > first_notice, statuses)
            self.assertEqual(3, len(dones), statuses)
            self.assertLess(speeds[0], dones[0])
            self.assertNotIn(FAILED, statuses)

            # the result dialog: one block per file, each saved where it belongs
            texts = run.dialog_texts(dialog)
            edit = texts[1021][1]
            for name, _, _, _ in dep.files:
                block = "%s安装包下载成功\r\n保存路径:%s\r\n" % (
                    PRODUCT_TITLE, win_path(os.path.join(t.save_dir, name)))
                self.assertIn(block, edit)
            self.assertEqual(3, edit.count("下载成功"))

            # the files are the package
            for name, size, _, _ in dep.files:
                saved = os.path.join(t.save_dir, name)
                self.assertTrue(files_equal(saved, os.path.join(dep.package_dir, name)), name)

            # install: the first ".exe" starts, report 9
            run.dialog_click(RESULT_DIALOG, 1024)
            ran = os.path.join(t.save_dir, dep.files[0][0] + ".ran")
            end = time.monotonic() + 60
            while not (os.path.exists(ran) and os.path.exists(t.setup_log)):
                self.assertLess(time.monotonic(), end, "the installer did not run")
                time.sleep(0.2)
            with open(ran, encoding="utf-8") as f:
                line = f.read()
            self.assertIn("cwd " + win_path(t.save_dir), line)
            results = t.wait_results(lambda r: 9 in r, 60, "report 9")

            # the statistics: 7, 8, three 3s and the kernel's 0, then 9
            self.check_report_keys(t)
            self.assertEqual([7, 8], results[:2], results)
            self.assertEqual(9, results[-1], results)
            self.assertEqual(sorted(results), sorted([7, 8, 3, 3, 3, 0, 9]), results)
            self.assertLess(results.index(3), results.index(0), results)
            self.assertEqual([n for n, _, _, _ in dep.files],
                             [v["url"] for v in self.reports_with(t, 3)])
            for result in (7, 8):
                report = self.reports_with(t, result)[0]
                self.assertEqual(("", "0", "0"), (report["url"], report["totaldownloadbytes"],
                                                  report["downloadtime"]))
            self.assertEqual(dep.files[0][0], self.reports_with(t, 0)[0]["url"])
            self.assertEqual(dep.files[2][0], self.reports_with(t, 9)[0]["url"])
            self.assertEqual(t.reg_get("DownPath"), win_path(t.save_dir))
            # the program's own lines are logged at ERROR
            self.assertIn("*********** DoZivuvidovi.exe run **********",
                          "\n".join(t.program_log("ERROR")))

    # --- failure roads

    def without_config_file(self, t):
        """A deployment whose configuration server answers 404 for the
        configuration file, and the program pointed at it."""
        dep = t.deployment(size_mib=1)
        os.remove(dep.config_file())
        t.program()
        t.registry()
        return dep

    def test_config_404_fails_the_version_check(self):
        with AppTest("config_404") as t:
            dep = self.without_config_file(t)
            run = t.launch()
            run.wait_status(lambda s: s == CHECK_FAILED, 180)
            results = t.wait_results(lambda r: 6 in r, 30, "report 6")
            self.assertEqual([7, 6], results)
            self.check_report_keys(t)
            # nothing to start: the buttons stay disabled, the window stays
            events = run.events()
            disabled = events.index("enabled 1002 0")  # by the dialog's initialisation
            self.assertIn("enabled 1009 0", events)
            self.assertFalse([e for e in events[disabled:] if e.startswith("enabled ") and
                              e.endswith(" 1")], events)
            self.assertIsNone(run.exit_code())
            self.assertIn((  "/RKDownloader/config/RKDownloaderInfo.ini", 404),
                          dep.config_requests())

    def test_config_404_after_a_failed_update_ends_the_program(self):
        with AppTest("config_404_update_failed") as t:
            self.without_config_file(t)
            # no version check: the configuration step runs at once
            run = t.launch(command_line="updateFailed;start")
            box = run.wait_dialog("warning", 180)
            run.wait_dialog_text(box, re.escape(CONFIG_MESSAGE) + "$")
            self.assertEqual(6, t.wait_results(lambda r: 6 in r, 30, "report 6")[-1])
            run.dialog_click("warning", 1)
            self.assertIn(run.wait_exit(60), ENDED_BY_ITSELF)
            self.assertEqual([7, 6], sorted(t.stats_results(), reverse=True))
            self.check_report_keys(t)

    def test_ports_taken(self):
        with AppTest("ports_taken") as t:
            t.deployment(size_mib=1)
            t.program()
            t.registry()
            held = hold_kernel_ports()
            try:
                run = t.launch()
                box = run.wait_dialog("Tips", 120)
                run.wait_dialog_text(box, re.escape(escaped(PORTS_MESSAGE)) + "$")
                run.dialog_click("Tips", 1)
                self.assertIn(run.wait_exit(60), ENDED_BY_ITSELF)
            finally:
                for s in held:
                    s.close()
            self.assertEqual(7, t.stats_results()[0])
            self.assertNotIn(3, t.stats_results())

    def test_too_little_space(self):
        with AppTest("too_little_space") as t:
            dep = t.deployment(size_mib=12)
            size = 1 << 54  # more than any drive here holds
            t.program(InstallPacketSize=size)
            t.registry(download_limit_kb=256)
            run = t.launch()
            run.wait_status(lambda s: s == notice(size), 120)
            self.start_download(t, run)
            want = "空间不足, 请选择大于 %s 空间" % format_byte_size(size)
            i, _ = run.wait_status(lambda s: s == want, 180)
            run.wait_event(r"^enabled 1009 1$", 30, after=i)
            events = run.events()
            self.assertEqual("enabled 1002 0", [e for e in events if e.startswith(
                "enabled 1002")][-1])
            resume = os.path.join(t.work_dir(), dep.files[0][0] + ".twbt")
            self.assertFalse(os.path.exists(resume), resume)
            results = t.wait_results(lambda r: 2 in r, 30, "report 2")
            self.assertEqual([7, 8, 3, 2], results)
            self.check_report_keys(t)
            self.assertIsNone(run.exit_code())
            self.assertEqual(1, len([s for s in run.statuses() if s == want]))

    def test_kernel_error_in_file_2_stops_the_run(self):
        with AppTest("kernel_error") as t:
            dep = t.deployment(size_mib=12)
            t.program()
            t.registry(download_limit_kb=2048)
            # file 2 lands on a full disk: every write of its data fails
            os.symlink("/dev/full", os.path.join(t.save_dir, dep.files[1][0]))
            run = t.launch()
            self.start_download(t, run)
            i, _ = run.wait_status(lambda s: s == FAILED, 300)
            results = t.wait_results(lambda r: 2 in r, 60, "report 2")
            # the download thread was told to stop: give it the time it
            # would need to start file 3 (its zip is on loopback)
            time.sleep(6)
            results = t.stats_results()
            self.check_report_keys(t)
            self.assertEqual(2, results.count(3), results)
            self.assertIn(1, results)
            self.assertEqual(2, results[-1], results)
            self.assertEqual(dep.files[1][0], self.reports_with(t, 2)[0]["url"])
            statuses = run.statuses()
            self.assertEqual(1, statuses.count(DONE), statuses)
            self.assertFalse(os.path.lexists(os.path.join(t.save_dir, dep.files[2][0])))
            self.assertNotIn("/RKDownloader/torrent/%s.zip" % dep.files[2][0],
                             [u for u, _ in dep.config_requests()])
            self.assertTrue(files_equal(os.path.join(t.save_dir, dep.files[0][0]),
                                        os.path.join(dep.package_dir, dep.files[0][0])))
            self.assertFalse(any(e.endswith("|" + RESULT_DIALOG) for e in run.events()))
            self.assertIsNone(run.exit_code())

    def test_second_instance_brings_the_first_to_the_front(self):
        with AppTest("second_instance") as t:
            t.deployment(size_mib=1)
            t.program()
            t.registry()
            first = t.launch("first")
            _, line = first.wait_event(r"^main ")
            main = line.split(" ")[1]
            first.wait_event(r"^enabled 1002 1$", 180)
            # the handle the second instance will read
            handle = int(main, 16) & 0xFFFFFFFF
            self.assertEqual(handle.to_bytes(4, "little").hex(), t.reg_get("MainFrm"))
            self.assertEqual("hide ok", first.command("hide"))
            hidden, _ = first.wait_event(r"^window %s hidden " % main, 30)

            second = t.launch("second")
            self.assertIn(second.wait_exit(120), ENDED_BY_ITSELF)
            first.wait_event(r"^window %s visible " % main, 30, after=hidden)
            self.assertEqual("foreground main", first.command("foreground"))
            self.assertFalse([e for e in second.events() if e.startswith("window ")],
                             "the second instance opened a window")
            self.assertIsNone(first.exit_code())
            self.assertEqual(1, t.stats_results().count(7), t.stats_results())

    # --- a restart after the program was killed

    def test_restart_resumes_without_downloading_again(self):
        with AppTest("restart") as t:
            dep = t.deployment(size_mib=12)
            t.program()
            t.registry(download_limit_kb=512)
            run = t.launch("first")
            self.start_download(t, run)
            # file 1 done, file 2 under way
            t.wait_results(lambda r: r.count(3) == 2, 300, "file 2 started")
            i, _ = run.wait_status(DONE, 60)
            last = 0.0
            while last < 20.0:
                i, line = run.wait_status(SPEED_LINE, 120, after=i + 1)
                last = float(SPEED_LINE.match(line[7:]).group(1))
            self.assertEqual("kill ok", run.command("kill"))
            self.assertEqual(99, run.wait_exit(30))
            work = t.work_dir()
            self.assertTrue(os.path.exists(os.path.join(work, dep.files[0][0] + ".twbt")))
            seeded = len([u for u, _ in dep.config_requests()
                          if u.startswith("/RKDownloader/package/" + dep.files[0][0])])
            before = len(t.reports())

            again = t.launch("second")
            self.start_download(t, again)
            again.wait_dialog(RESULT_DIALOG, 600)
            statuses = again.statuses()
            dones = [i for i, s in enumerate(statuses) if s == DONE]
            self.assertEqual(3, len(dones), statuses)
            # file 1 was complete: no download step before it is done
            self.assertFalse([s for s in statuses[:dones[0]] if SPEED_LINE.match(s)], statuses)
            # file 2 went on from where it was
            file2 = [float(SPEED_LINE.match(s).group(1)) for s in statuses[dones[0]:dones[1]]
                     if SPEED_LINE.match(s)]
            if file2:
                self.assertGreater(file2[0], last / 2, statuses)
            later = [v for _, v in t.reports()[before:]]
            seeding = [v for v in later if v["result"] == "0"]
            # file 1 seeds before anything came in: the process's payload
            # counters by source are still 0 (its totals count what is on disk)
            self.assertEqual(dep.files[0][0], seeding[0]["url"])
            self.assertEqual(str(dep.files[0][1]), seeding[0]["totaldownloadbytes"])
            self.assertEqual(("0", "0"), (seeding[0]["p2pdownloadbytes"],
                                          seeding[0]["p2spdownloadbytes"]))
            self.assertEqual(seeded, len([u for u, _ in dep.config_requests()
                                          if u.startswith("/RKDownloader/package/" +
                                                          dep.files[0][0])]))
            for name, _, _, _ in dep.files:
                self.assertTrue(files_equal(os.path.join(t.save_dir, name),
                                            os.path.join(dep.package_dir, name)), name)


if __name__ == "__main__":
    unittest.main()
