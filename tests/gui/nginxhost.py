"""nginxhost: window tests of the downloader whose servers are only nginx
(tools/test-http-server) on a free port: the configuration file, the new
downloader and the statistics endpoint (whose requests nginx logs), with
the program followed across the processes it starts itself
(kz_window_probe) and driven with real keys and clicks on its X display
(xdotool).
"""
import os
import shutil
import subprocess
import time

from apphost import AppTest, HarnessError, WINE_RUN, Run, parse_report, win_path

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HTTP_SERVER = os.path.join(TOP, "tools", "test-http-server")
SIGN = os.path.join(TOP, "tools", "sign-test-exe")

CONFIG1 = "/RKDownloader/config/RKDownloaderInfo.ini"
CONFIG2 = "/RKDownloader/config2/RKDownloaderInfo.ini"
STATS = "/RKDownloader/RKlog.php"


def config_text(version, downloader_url):
    return ("FileCount=1;\r\n"
            "DownLoaderVersion=%s;\r\n"
            "DownLoaderUrl=%s;\r\n"
            "CurUrl=http://127.0.0.1:9/p/a.pak;\r\n"
            "BackupUrl=http://127.0.0.1:9/p/a.pak;\r\n"
            "TorrentUrl=http://127.0.0.1:9/t/a.pak.zip;\r\n" % (version, downloader_url)).encode()


class NginxTest(AppTest):
    """An AppTest with nginx in place of the whole deployment."""

    def __init__(self, name, pki=False):
        super().__init__(name)
        self.pki = os.environ["KZ_TEST_PKI"] if pki else None
        self.http = os.path.join(self.dir, "http")
        self.www = os.path.join(self.http, "www")
        os.makedirs(self.www)
        subprocess.run([HTTP_SERVER, "start", self.http], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=120)
        with open(os.path.join(self.http, "ports")) as f:
            ports = dict(line.split() for line in f)
        self.base = "http://127.0.0.1:%s" % ports["nginx"]
        if self.pki:
            self.trust_test_ca()

    def trust_test_ca(self):
        """The test CA, trusted in the program's prefix."""
        subprocess.run([WINE_RUN] + self.prefix_args() + [os.environ["KZ_TRUST_CA"],
                        win_path(os.path.join(self.pki, "root.der"))], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=self.env, timeout=300)

    def close(self):
        super().close()
        subprocess.run([HTTP_SERVER, "stop", self.http], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def serve(self, path, data):
        full = os.path.join(self.www, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def requests(self, uri):
        """How many times nginx answered `uri` with 200."""
        n = 0
        try:
            with open(os.path.join(self.http, "access.log")) as f:
                for line in f:
                    parts = line.split(" ")
                    if len(parts) >= 2 and parts[0] == uri and parts[1] == "200":
                        n += 1
        except FileNotFoundError:
            pass
        return n

    def program(self, **overrides):
        """The test's copy of the program, its statistics sent to nginx."""
        overrides.setdefault("statisticsUrl", self.base + STATS + "?")
        path = super().program(**overrides)
        # the kernel DLL the program loads, beside the copy
        dll = os.path.join(os.path.dirname(self.exe), "KZBT.dll")
        shutil.copyfile(dll, os.path.join(os.path.dirname(path), "KZBT.dll"))
        return path

    def reports(self):
        """The statistics requests nginx answered: [(keys, values)]."""
        out = []
        for line in self.access_log().splitlines():
            uri = line.split(" ")[0]
            if uri.startswith(STATS + "?"):
                out.append(parse_report(uri))
        return out

    def signed_copy(self, name, config_url, signer):
        """A copy of the program with its own configuration URL, signed by
        `signer` (None: left unsigned)."""
        path = self.program(configureFileDownloadUrl=config_url)
        out = os.path.join(self.dir, name)
        shutil.move(path, out)
        if signer:
            subprocess.run([SIGN, self.pki, signer, out], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=300)
        return out

    def main_windows(self):
        """The program's main windows in the prefix, whichever process holds
        them: [(pid, start_enabled, image, status)]."""
        r = subprocess.run([WINE_RUN] + self.prefix_args() + [os.environ["KZ_WINDOW_PROBE"],
                            "main-windows"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, env=self.env, timeout=120)
        out = []
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            if not line.startswith("main "):
                continue
            head, _, status = line.partition("|")
            _, pid, enabled, _visible, image = head.split(" ", 4)
            out.append((int(pid), enabled == "1", image, status))
        return out

    def wait_until(self, what, pred, limit=300):
        end = time.monotonic() + limit
        while True:
            value = pred()
            if value:
                return value
            if time.monotonic() > end:
                raise HarnessError("%s: not within %d s; nginx log:\n%s\nprogram log:\n%s" % (
                    what, limit, self.access_log(), "\n".join(self.program_log()[-40:])))
            time.sleep(0.5)

    def access_log(self):
        try:
            with open(os.path.join(self.http, "access.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def ready_window_of(self, exe):
        """The main window of `exe` (host path) once its configuration step
        has run: its start button enabled and a status text shown (a window
        just made has its buttons enabled and no text, before its version
        check disables them)."""
        name = os.path.basename(exe).lower()
        for pid, enabled, image, status in self.main_windows():
            if enabled and status and image.lower().endswith("\\" + name):
                return (pid, status)
        return None




class DesktopRun(Run):
    """A Run whose driver (and so the program) lives in a Wine desktop
    window with the shell's task bar, where the tray icon can be clicked."""

    DESKTOP = "shell,800x600"

    def __init__(self, test, name, program):
        self.test = test
        self.dir = os.path.join(test.dir, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.events_path = os.path.join(self.dir, "events.txt")
        self.commands_path = os.path.join(self.dir, "commands.txt")
        self.commands = 0
        args = test.wine_run() + ["explorer", "/desktop=" + self.DESKTOP,
                test.driver, "run", win_path(self.dir), win_path(program)]
        self.out = open(os.path.join(self.dir, "driver.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=test.env)


# --- for any AppTest: the Wine desktop, real input, the probe


def launch_on_desktop(t, name="run"):
    """The program in a Wine desktop with a task bar and its notification
    area (explorer /desktop=shell), through the driver."""
    run = DesktopRun(t, name, t.exe_copy)
    t.runs.append(run)
    return run


def xdisplay(t):
    with open(t.prefix + ".display") as f:
        return ":" + f.read().split()[0]


def xdo(t, *args, check=True):
    env = dict(os.environ, DISPLAY=xdisplay(t))
    r = subprocess.run(["xdotool"] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=60)
    if check and r.returncode != 0:
        raise HarnessError("xdotool %s: %s" % (" ".join(map(str, args)),
                                               r.stdout.decode("utf-8", "replace")))
    return r.stdout.decode("utf-8", "replace")


def keys(t, *names):
    for name in names:
        xdo(t, "key", name)
        time.sleep(0.2)


def probe(t, mode, desktop=True):
    """kz_window_probe's lines; on the desktop of DesktopRun, whose windows
    the default desktop does not see."""
    where = ["explorer", "/desktop=" + DesktopRun.DESKTOP] if desktop else []
    r = subprocess.run([WINE_RUN] + t.prefix_args() + where +
                       [os.environ["KZ_WINDOW_PROBE"], mode],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=t.env, timeout=300)
    return r.returncode, r.stdout.decode("utf-8", "replace").splitlines()


def menu_items(t):
    """The items of the open popup menu: [(id, text)], or None."""
    _, lines = probe(t, "menus")
    items = []
    for line in lines:
        if line.startswith("item "):
            parts = line.rstrip("\r").split(" ", 3)
            items.append((int(parts[2]), parts[3] if len(parts) > 3 else ""))
    return items or None


def main_shown(t):
    """Whether the program's main window on the desktop is shown (None
    when there is none)."""
    _, lines = probe(t, "main-windows")
    for line in lines:
        if line.startswith("main "):
            return line.split(" ")[3] == "1"
    return None


def wait_for(what, pred, limit=120):
    end = time.monotonic() + limit
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise HarnessError("%s: not within %d s" % (what, limit))
        time.sleep(0.3)


def tray_icon(t, limit=60):
    """The screen point of the program's icon in the desktop's notification
    area: the rightmost thing in the task bar that is not its background.
    The task bar shows the icon some time after the program added it (on a
    loaded machine well after the start button is enabled): the screen is
    looked at until it does."""
    from PIL import Image
    width, height = (int(v) for v in DesktopRun.DESKTOP.split(",")[1].split("x"))
    y0, y1 = height - 18, height - 2

    def find():
        img = Image.open(t.screenshot("tray-find")).convert("RGB")
        background = img.getpixel((width * 3 // 4, height - 10))
        xs, ys = [], []
        for y in range(y0, y1):
            for x in range(width * 3 // 4, width):
                p = img.getpixel((x, y))
                if sum(abs(a - b) for a, b in zip(p, background)) > 60:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        right = max(xs)
        near = [(x, y) for x, y in zip(xs, ys) if x > right - 20]
        return (sum(x for x, _ in near) // len(near), sum(y for _, y in near) // len(near))

    return wait_for("the icon in the notification area (%s)"
                    % os.path.join(t.dir, "tray-find.png"), find, limit)
