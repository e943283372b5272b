#!/usr/bin/env python3
"""The self-update as a person meets it: RKDownloader.exe under Wine and
Xvfb, its configuration file and the new downloader served by nginx
(tools/test-http-server), the program followed across the processes it
starts itself.

    update_gui_test.py UpdateGui.test_newer_version_updates   one test

The running program is a copy with resource 238 of the test's own, signed
again with the test publisher (tools/sign-test-exe, the PKI of
tools/make-test-pki, whose CA is trusted in the program's prefix). The new
downloader is another such copy whose configuration names a second
configuration file announcing the program's own version, so that the new
version, once it runs, stops at the configuration step; its request for
that second file is the sign that the new version runs.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from apphost import ENDED_BY_ITSELF, PRODUCT_VERSION  # noqa: E402
from nginxhost import CONFIG1, CONFIG2, NginxTest, config_text  # noqa: E402

NEEDS_UPDATE = "非最新版本，需要更新...!"

class UpdateGui(unittest.TestCase):
    maxDiff = None

    def prepare(self, t, version, new_signer, tamper=False):
        """The running program X.exe (publisher-signed), the configuration
        announcing `version` and the new downloader signed by `new_signer`.
        Gives (X.exe, its bytes, the new downloader's bytes, its URL path)."""
        self.new_path = "/RKDownloader/bin/new-%s.exe" % t.name
        t.serve(CONFIG1, config_text(version, t.base + self.new_path))
        t.serve(CONFIG2, config_text(PRODUCT_VERSION, t.base + self.new_path))
        new = t.signed_copy("new.exe", t.base + CONFIG2, new_signer)
        with open(new, "rb") as f:
            new_bytes = bytearray(f.read())
        if tamper:
            # one byte of code, inside what the signature covers
            new_bytes[len(new_bytes) // 2] ^= 0x01
        t.serve(self.new_path, bytes(new_bytes))
        exe = t.signed_copy("X.exe", t.base + CONFIG1, "publisher")
        with open(exe, "rb") as f:
            old_bytes = f.read()
        t.exe_copy = exe
        t.registry()
        return exe, old_bytes, bytes(new_bytes)

    def start_and_hand_over(self, t, exe):
        """Starts X.exe: it announces the update, makes X.exe.bin and ends."""
        run = t.launch()
        run.wait_status(NEEDS_UPDATE, 180)
        self.assertIn(run.wait_exit(120), ENDED_BY_ITSELF)
        # the copy asks for the URL of the configuration file
        t.wait_until("the copy downloads the new downloader",
                     lambda: t.requests(self.new_path) >= 1)
        self.assertTrue(os.path.exists(exe + ".bin"))
        return run

    def test_newer_version_updates(self):
        with NginxTest("update_newer", pki=True) as t:
            exe, old_bytes, new_bytes = self.prepare(t, "1.0.1.0", "publisher")
            self.start_and_hand_over(t, exe)
            pid, status = t.wait_until("the new version runs",
                                       lambda: t.ready_window_of(exe))
            self.assertTrue(status.startswith("预计下载包大小为"), status)
            # the new version's own version check and configuration step
            self.assertEqual(2, t.requests(CONFIG2))
            self.assertEqual(1, t.requests(self.new_path))
            with open(exe, "rb") as f:
                self.assertEqual(new_bytes, f.read(), "X.exe is the new downloader")
            with open(exe + ".bak", "rb") as f:
                self.assertEqual(old_bytes, f.read(), "X.exe.bak is the old one")
            with open(exe + ".bin", "rb") as f:
                self.assertEqual(old_bytes, f.read(), "X.exe.bin is the side copy")
            log = "\n".join(t.program_log())
            self.assertIn("Update download success", log)
            # the program's own lines are logged at ERROR
            errors = "\n".join(t.program_log("ERROR"))
            for line in ("*********** DoZivuvidovi.exe run **********", "该版本需要自更新...",
                         "Need Update......DoZivuvidovi.exe.bin will be started!",
                         "*********** DoZivuvidovi.exe.bin run **********",
                         "Update download success...new DoZivuvidovi.exe will be started!"):
                self.assertIn(line, errors)
            t.screenshot("new-version")

    def refused(self, name, signer, tamper=False):
        with NginxTest(name, pki=True) as t:
            exe, old_bytes, _ = self.prepare(t, "1.0.1.0", signer, tamper)
            self.start_and_hand_over(t, exe)
            # the restored X.exe starts with "updateFailed;start": no version
            # check, so it reaches the configuration step and waits there
            pid, status = t.wait_until("the old version runs again",
                                       lambda: t.ready_window_of(exe))
            self.assertTrue(status.startswith("预计下载包大小为"), status)
            with open(exe, "rb") as f:
                self.assertEqual(old_bytes, f.read(), "X.exe restored from the backup")
            self.assertFalse(os.path.exists(exe + ".bak"), "the backup was moved back")
            # one version check (the first start) and one configuration step
            # (the restart); a second version check would have updated again
            self.assertEqual(2, t.requests(CONFIG1))
            self.assertEqual(1, t.requests(self.new_path))
            self.assertEqual(0, t.requests(CONFIG2))
            log = "\n".join(t.program_log())
            self.assertIn("WriteFile failed!", log)
            self.assertNotIn("Update download success", log)

    def test_unsigned_download_is_refused(self):
        self.refused("update_unsigned", None)

    def test_tampered_download_is_refused(self):
        self.refused("update_tampered", "publisher", tamper=True)

    def test_other_publisher_is_refused(self):
        self.refused("update_other_publisher", "other")

    def test_untrusted_ca_is_refused(self):
        self.refused("update_untrusted_ca", "untrusted")

    def not_newer(self, name, version):
        with NginxTest(name, pki=True) as t:
            exe, old_bytes, _ = self.prepare(t, version, "publisher")
            run = t.launch()
            # the start button and the status line are two events, in either
            # order: wait for both
            run.wait_status(lambda s: s.startswith("预计下载包大小为"), 180)
            run.wait_event(r"^enabled 1002 1$", 60)
            statuses = run.statuses()
            self.assertNotIn(NEEDS_UPDATE, statuses)
            self.assertIsNone(run.exit_code())
            self.assertFalse(os.path.exists(exe + ".bin"))
            self.assertEqual(0, t.requests(self.new_path))
            with open(exe, "rb") as f:
                self.assertEqual(old_bytes, f.read())

    def test_equal_version_updates_nothing(self):
        self.not_newer("update_equal", PRODUCT_VERSION)

    def test_older_version_updates_nothing(self):
        self.not_newer("update_older", "1.0.0.9")


if __name__ == "__main__":
    unittest.main()
