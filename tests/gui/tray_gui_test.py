#!/usr/bin/env python3
"""The tray, the hiding and the exit as a person meets them: RKDownloader.exe
in a Wine desktop with the shell's task bar (explorer /desktop=shell), its
tray icon clicked and its menu driven with real mouse and keys (xdotool).

    tray_gui_test.py TrayGui.test_tray_menu_hiding_and_exit   one test
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import ENDED_BY_ITSELF, PRODUCT_VERSION  # noqa: E402
from nginxhost import (CONFIG1, NginxTest, config_text, keys, launch_on_desktop,  # noqa: E402
                       main_shown, tray_icon, wait_for, xdo)

class TrayGui(unittest.TestCase):
    maxDiff = None

    def open_tray_menu(self, t, run, icon):
        after = len(run.events())
        xdo(t, "mousemove", icon[0], icon[1])
        xdo(t, "click", 3)
        _, line = run.wait_event(r"^window \S+ visible #32768\|", 60, after=after)
        return line.split(" ")[1]

    def menu_closed(self, run, menu):
        return any(e == "gone " + menu or e.startswith("window %s hidden" % menu)
                   for e in run.events())

    def test_tray_menu_hiding_and_exit(self):
        with NginxTest("tray_menu") as t:
            t.serve(CONFIG1, config_text(PRODUCT_VERSION, t.base + "/none.exe"))
            t.program(configureFileDownloadUrl=t.base + CONFIG1)
            t.registry()
            run = launch_on_desktop(t)
            run.wait_event(r"^enabled 1002 1$", 180)
            # the start button can be enabled before the window is shown
            wait_for("the main window is shown", lambda: main_shown(t), 60)
            icon = tray_icon(t)

            # Esc and Enter in the main window do nothing
            keys(t, "Escape", "Return")
            # the menu opens after the keys have been taken
            menu = self.open_tray_menu(t, run, icon)
            t.screenshot("tray-menu")
            keys(t, "Escape")
            wait_for("the menu closes", lambda: self.menu_closed(run, menu), 60)
            self.assertTrue(main_shown(t), "Esc and Enter leave the window shown")
            self.assertIsNone(run.exit_code())

            # the close request (Alt+F4) hides; a double click brings it back
            keys(t, "alt+F4")
            wait_for("hidden by the close request", lambda: main_shown(t) is False)
            xdo(t, "mousemove", icon[0], icon[1])
            xdo(t, "click", "--repeat", 2, "--delay", 80, 1)
            wait_for("restored by the double click", lambda: main_shown(t))
            # so do the title bar's hide buttons
            for button in (1013, 1014):
                run.click(button)
                wait_for("hidden by %d" % button, lambda: main_shown(t) is False)
                xdo(t, "click", "--repeat", 2, "--delay", 80, 1)
                wait_for("restored", lambda: main_shown(t))
            self.assertIsNone(run.exit_code())

            # four commands and a separator: the fifth step down comes back
            # to the first, 设置
            self.open_tray_menu(t, run, icon)
            keys(t, "Down", "Down", "Down", "Down", "Down", "Return")
            run.wait_dialog("设置", 60)
            t.screenshot("settings")
            run.dialog_click("设置", 2)
            # the fourth, 退出: exit before any download asks nothing and
            # sends no statistics
            self.open_tray_menu(t, run, icon)
            keys(t, "Down", "Down", "Down", "Down", "Return")
            self.assertIn(run.wait_exit(60), ENDED_BY_ITSELF)
            self.assertFalse(any(e.startswith("window ") and "|提示" in e
                                 for e in run.events()), "no question")
            # only the program start's report (7): no release (2 or 4)
            self.assertEqual(["7"], [v["result"] for _, v in t.reports()])

    def open_settings(self, t, run, icon):
        after = len(run.events())
        self.open_tray_menu(t, run, icon)
        keys(t, "Down", "Return")
        _, line = run.wait_event(lambda e: e.startswith("window ") and " visible " in e and
                                 e.endswith("|设置"), 60, after=after)
        return line.split(" ")[1]

    def type_into_edit(self, t, run, dialog, control, text):
        """Clears the focused edit and types `text`, as a person would,
        waiting until the edit shows each step (keys are not rushed on a
        loaded machine)."""
        after = len(run.events())
        keys(t, "End", "shift+Home", "BackSpace")
        run.wait_event(lambda e: e == "text %s %d Edit|" % (dialog, control), 60, after=after)
        xdo(t, "type", "--delay", 200, text)
        run.wait_event(lambda e: e == "text %s %d Edit|%s" % (dialog, control, text), 60,
                       after=after)

    def apply(self, t, run):
        shown = [e for e in run.events() if e.startswith("window ") and
                 e.endswith(" visible #32770|设置")]
        hwnd = shown[-1].split(" ")[1]
        after = len(run.events())
        run.dialog_click("设置", 1024)
        run.wait_event(lambda e: e == "gone " + hwnd or e.startswith("window %s hidden" % hwnd),
                       60, after=after)

    def test_settings_are_stored_as_applied(self):
        with NginxTest("tray_settings") as t:
            t.serve(CONFIG1, config_text(PRODUCT_VERSION, t.base + "/none.exe"))
            t.program(configureFileDownloadUrl=t.base + CONFIG1)
            t.registry()
            setting = t.registry_key + "\\Setting"
            reg = lambda name: t.reg_get(name, setting)  # noqa: E731
            run = launch_on_desktop(t)
            # the configuration step has run (a window just made has its
            # start button enabled before the version check) and the main
            # window is shown
            ready, _ = run.wait_event(r"^status 预计下载包大小为", 180)
            run.wait_event(r"^enabled 1009 1$", 60, after=ready)
            wait_for("the main window is shown", lambda: main_shown(t), 60)
            icon = tray_icon(t)

            # upload switch on with 5000: capped at 4096 and stored
            dialog = self.open_settings(t, run, icon)
            keys(t, "space", "Tab")
            self.type_into_edit(t, run, dialog, 1026, "5000")
            self.apply(t, run)
            self.assertEqual("01", reg("IsUploadLimit"))
            self.assertEqual("4096", reg("UploadLimit"))
            self.assertEqual("00", reg("IsDownLoadLimit"))
            self.assertIsNone(reg("DownLoadLimit"))
            self.assertEqual("00", reg("UserReport"))

            # 0 with the switch on: stored as 0 (no limit in the kernel)
            dialog = self.open_settings(t, run, icon)
            keys(t, "Tab")
            self.type_into_edit(t, run, dialog, 1026, "0")
            self.apply(t, run)
            self.assertEqual("01", reg("IsUploadLimit"))
            self.assertEqual("0", reg("UploadLimit"))

            # both switches off: the caps go to the kernel, neither is stored
            t.driver_call("reg-set", setting, "UploadLimit", "dword", "77")
            self.open_settings(t, run, icon)
            keys(t, "space")
            self.apply(t, run)
            self.assertEqual("00", reg("IsUploadLimit"))
            self.assertEqual("00", reg("IsDownLoadLimit"))
            self.assertEqual("77", reg("UploadLimit"))
            self.assertIsNone(reg("DownLoadLimit"))

            # restore defaults: stored at once, the dialog stays open
            dialog = self.open_settings(t, run, icon)
            run.dialog_click("设置", 1023)
            wait_for("the defaults stored", lambda: reg("DownLoadLimit") == "0", 60)
            self.assertEqual("0", reg("UploadLimit"))
            for name, value in (("FileCheck", "01"), ("UseP2P", "01"), ("IsUploadLimit", "00"),
                                ("IsDownLoadLimit", "00"), ("UserReport", "00")):
                self.assertEqual(value, reg(name), name)
            t.screenshot("settings-restored")
            self.assertFalse(any(e == "gone " + dialog for e in run.events()))
            run.dialog_click("设置", 2)


if __name__ == "__main__":
    unittest.main()
