"""apphost: the host side of the downloader's window tests.

One `AppTest` is one run of the real RKDownloader.exe under Wine and Xvfb
against a deployment of the test's own (demo/deployment on free ports),
driven from outside as a person would. It needs, in its environment (ctest
sets them, see tests/gui/CMakeLists.txt):

  KZ_APP_EXE          the built RKDownloader.exe
  KZ_APP_DRIVER       kz_app_driver.exe (tests/gui/app_driver.cpp)
  KZ_BIN_DIR          the build's bin folder (kz_seeder.exe, kz_setup.exe)
  KZ_GUI_APP_PREFIX   the Wine prefix the program runs in (with its own Xvfb)
  KZ_GUI_OUT          where each test keeps its files and screenshots

Typical use:

    with AppTest("main_road") as t:
        dep = t.deployment(size_mib=12)
        t.program()                      # a copy with resource 238 of its own
        t.registry(download_limit_kb=1024)
        t.launch()
        t.wait_status(lambda s: s.startswith("预计下载包大小为"))
        t.click(1002)
        ...
        t.stats_results()                # the statistics log, parsed

Each test gets its own product name (so its own work folder in the
prefix's temporary folder), registry key and mutex, written into resource
238 of its copy of the program; the kernel's ports 9005-9015 are fixed, so
the tests that run the program hold the ctest resource lock kz_app_ports.
Everything the test started is stopped when the `with` block ends: the
program (through the driver, then the prefix's wineserver) and the
deployment.
"""
import glob
import os
import re
import shutil
import subprocess
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(TOP, "tools", "wine-run")
DEPLOYMENT = os.path.join(TOP, "demo", "deployment")
SCREENSHOT = os.path.join(TOP, "tools", "gui-screenshot")

# The statistics query's keys, in the order the report writes them.
STATS_KEYS = ["userip", "uid", "url", "caller", "type", "result", "totaldownloadbytes",
              "totaluploadbytes", "progress", "downloadbytes", "uploadbytes", "downloadspeed",
              "uploadspeed", "downloadtime", "p2pdownloadbytes", "p2spdownloadbytes",
              "utpdownloadbytes", "processName"]

PRODUCT_VERSION = "1.0.0.34803"
PRODUCT_TITLE = "Orvald"
MAIN_TITLE = PRODUCT_TITLE + "downloader"
# what wait_exit gives for a program that Wine hung in its own exit, and the
# ends of a program that ended by itself with status 0
HUNG_IN_EXIT = "hung in its exit"
ENDED_BY_ITSELF = (0, HUNG_IN_EXIT)


class HarnessError(AssertionError):
    pass


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def escaped(text):
    """A text as the driver writes it into an event: a backslash doubled,
    CR and LF as \\r and \\n."""
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def unescaped(text):
    """The text that the driver wrote into an event as `text`."""
    return re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1), m.group(1)), text)


def format_byte_size(v):
    """The program's size text (FormatByteSize)."""
    if v >= 1 << 40:
        return "%.2f TB" % (v / float(1 << 40))
    if v < 0:
        return "%d Byte" % (v & 0xFFFFFFFF)
    if v >= 1 << 30:
        return "%.2f GB" % (v / float(1 << 30))
    if v >= 1 << 20:
        return "%.2f MB" % (v / float(1 << 20))
    if v >= 1024:
        return "%.2f KB" % (v / 1024.0)
    return "%d Byte" % v


I686 = 0x14C  # the PE machine of a 32-bit x86 program (x86_64: 0x8664)


def pe_machine(path):
    """The machine field of a Windows program's PE header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[60:64], "little")
    return int.from_bytes(head[pe + 4:pe + 6], "little")


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise HarnessError("%s is not set (run the test through ctest)" % name)
    return value


class Deployment:
    """demo/deployment on free ports, with STATE/deployment.txt read."""

    def __init__(self, state, seeders_prefix, bin_dir, size_mib, webseed_rate, lifetime,
                 seeders=2, file_names=None, locale=None):
        self.state = state
        args = [DEPLOYMENT, "start", state, "--free-ports", "--size-mib", str(size_mib),
                "--lifetime", str(lifetime), "--webseed-rate", webseed_rate,
                "--seeders", str(seeders), "--bin-dir", bin_dir, "--wineprefix", seeders_prefix]
        if file_names:
            args += ["--file-names", ",".join(file_names)]
        if locale:
            args += ["--locale", locale]
        with open(state + ".log", "wb") as out:
            r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, timeout=900)
        if r.returncode != 0:
            with open(state + ".log", "rb") as f:
                raise HarnessError("the deployment did not start:\n" +
                                   f.read().decode("utf-8", "replace")[-3000:])
        self.values = {}
        self.files = []  # (name, size, torrent_url, url)
        with open(os.path.join(state, "deployment.txt"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                if key == "file":
                    name, size, turl, url = value.split(" ")
                    self.files.append((name, int(size), turl, url))
                else:
                    self.values[key] = value
        self.package_dir = self.values["package_dir"]
        self.total_size = sum(size for _, size, _, _ in self.files)

    def config_file(self):
        return os.path.join(self.state, "www", "RKDownloader", "config", "RKDownloaderInfo.ini")

    def stats_lines(self):
        try:
            with open(os.path.join(self.state, "stats.log"), encoding="utf-8",
                      errors="replace") as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def config_requests(self):
        """The configuration server's access log: (uri, status) per request."""
        out = []
        try:
            with open(os.path.join(self.state, "config-access.log")) as f:
                for line in f:
                    parts = line.split(" ")
                    if len(parts) >= 2:
                        out.append((parts[0], int(parts[1])))
        except FileNotFoundError:
            pass
        return out

    def stop(self):
        subprocess.run([DEPLOYMENT, "stop", self.state], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def parse_report(line):
    """One statistics request: its keys in order and their values."""
    _, _, query = line.partition("?")
    keys, values = [], {}
    for pair in query.split("&"):
        key, _, value = pair.partition("=")
        keys.append(key)
        values[key] = value
    return keys, values


class Run:
    """One start of the program through the driver, and its event log."""

    def __init__(self, test, name, program, command_line=None):
        self.test = test
        self.dir = os.path.join(test.dir, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.events_path = os.path.join(self.dir, "events.txt")
        self.commands_path = os.path.join(self.dir, "commands.txt")
        self.commands = 0
        args = test.wine_run() + [test.driver, "run", win_path(self.dir), win_path(program)]
        if command_line is not None:
            args.append(command_line)
        self.out = open(os.path.join(self.dir, "driver.log"), "wb")
        # wineserver outlives the driver: its output goes to a file, not a pipe
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=test.env)

    def events(self):
        try:
            with open(self.events_path, encoding="utf-8", errors="replace") as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def statuses(self):
        return [unescaped(e[7:]) for e in self.events() if e.startswith("status ")]

    def exit_code(self):
        for e in self.events():
            if e.startswith("exit "):
                return int(e[5:])
        return None

    def wait_event(self, match, limit=120, what=None, after=0):
        """Waits for an event line (from index `after` on) for which `match`
        (a regular expression or a function) holds; gives (index, line).
        Fails when the time limit passes or the program ended first."""
        test = match if callable(match) else (lambda e, rx=re.compile(match): rx.search(e))
        end = time.monotonic() + limit
        while True:
            events = self.events()
            for i in range(after, len(events)):
                if test(events[i]):
                    return i, events[i]
            ended = any(e.startswith(("exit ", "start-failed ")) for e in events)
            if ended or self.proc.poll() is not None or time.monotonic() > end:
                # one more look: the event may have come with the end
                events = self.events()
                for i in range(after, len(events)):
                    if test(events[i]):
                        return i, events[i]
                raise HarnessError("no event %s within %d s%s; events:\n%s" % (
                    what or match, limit, " (the program ended)" if ended else "",
                    "\n".join(events[-60:])))
            time.sleep(0.1)

    def wait_status(self, match, limit=120, after=0):
        rx = match if callable(match) else (lambda s, r=re.compile(match): r.search(s))
        return self.wait_event(lambda e: e.startswith("status ") and rx(unescaped(e[7:])), limit,
                               what="status %s" % getattr(match, "pattern", match), after=after)

    def wait_exit(self, limit=120):
        """Waits for the program's end; gives its exit status, or HUNG_IN_EXIT
        where Wine hung in the program's own exit and the driver ended it
        ("exit-hang": it had killed its other threads and closed its windows,
        which only ExitProcess does, but the status it passed is not known)."""
        i, line = self.wait_event(r"^exit ", limit, what="exit")
        if "exit-hang" in self.events()[:i]:
            return HUNG_IN_EXIT
        return int(line[5:])

    def command(self, text, limit=60):
        """Appends a command for the driver and waits until it is done;
        gives the driver's answer."""
        with open(self.commands_path, "a", encoding="utf-8") as f:
            f.write(text + "\n")
        self.commands += 1
        n = self.commands
        _, line = self.wait_event(lambda e: e.startswith("done %d " % n), limit,
                                  what="done %d (%s)" % (n, text))
        return line.split(" ", 2)[2]

    def click(self, control_id):
        answer = self.command("click %d" % control_id)
        if answer != "click ok":
            raise HarnessError("click %d: %s" % (control_id, answer))

    def dialog_click(self, title, control_id):
        answer = self.command("dialog-click %s|%d" % (title, control_id))
        if answer != "dialog-click ok":
            raise HarnessError("click %d in %s: %s" % (control_id, title, answer))

    def dialog_check(self, title, control_id):
        """The check state (0, 1 or 2) of a check box of that dialog."""
        answer = self.command("dialog-check %s|%d" % (title, control_id))
        if not re.match(r"^dialog-check [012]$", answer):
            raise HarnessError("check %d in %s: %s" % (control_id, title, answer))
        return int(answer[-1])

    def list_cells(self, title, control_id):
        """The cells of a report list view of that dialog: [[text per
        column] per row]."""
        after = len(self.events())
        answer = self.command("list-cells %s|%d" % (title, control_id))
        m = re.match(r"^list-cells (\d+) (\d+)$", answer)
        if not m:
            raise HarnessError("the list %d in %s: %s" % (control_id, title, answer))
        rows = [[None] * int(m.group(2)) for _ in range(int(m.group(1)))]
        for e in self.events()[after:]:
            if e.startswith("cell "):
                _, row, column, *text = e.split(" ", 3)
                rows[int(row)][int(column)] = text[0] if text else ""
        return rows

    def folder_choose(self, title, path):
        """Chooses the folder `path` (a Windows path) in the folder dialog
        with that title and presses its OK button."""
        answer = self.command("folder-choose %s|%s" % (title, path))
        if answer != "folder-choose ok":
            raise HarnessError("choose %s in %s: %s" % (path, title, answer))

    def dialog_close(self, title):
        answer = self.command("dialog-close %s" % title)
        if answer != "dialog-close ok":
            raise HarnessError("close %s: %s" % (title, answer))

    def menu_command(self, command_id):
        """The main dialog's command `command_id`, as its tray menu sends it."""
        answer = self.command("command %d" % command_id)
        if answer != "command ok":
            raise HarnessError("command %d: %s" % (command_id, answer))

    def wait_dialog(self, title, limit=120):
        """Waits for a visible top-level window with that title; gives its
        handle (as the driver writes it)."""
        _, line = self.wait_event(
            lambda e: e.startswith("window ") and " visible " in e and e.endswith("|" + title),
            limit, what="dialog %s" % title)
        return line.split(" ")[1]

    def dialog_texts(self, hwnd):
        """The latest text of each control of a dialog: {id: (class, text)}."""
        texts = {}
        for e in self.events():
            if e.startswith("text %s " % hwnd):
                _, _, cid, rest = e.split(" ", 3)
                cls, _, text = rest.partition("|")
                texts[int(cid)] = (cls, unescaped(text))
        return texts

    def wait_dialog_text(self, hwnd, match, limit=60):
        rx = re.compile(match)
        _, line = self.wait_event(
            lambda e: e.startswith("text %s " % hwnd) and rx.search(e), limit,
            what="text %s in %s" % (match, hwnd))
        return line

    def end(self):
        """Ends the program if it still runs, and the driver."""
        if self.proc.poll() is None and self.exit_code() is None:
            try:
                self.command("kill", limit=30)
                self.wait_event(r"^exit ", 30)
            except HarnessError:
                pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


class AppTest:
    """One window test of the downloader: its folder, deployment, program
    copy, registry key and runs; a context manager that stops all of it."""

    def __init__(self, name, prefix=None, locale=None, arch=None, windows_version=None,
                 env_extra=None):
        """`prefix`: a Wine prefix of this test's own in place of the shared
        one (for a test whose program may end every process of its prefix).
        `locale`: the glibc locale the program runs under (tools/wine-run
        --locale), such as zh_CN.UTF-8 for a player's ANSI code page 936;
        the machine's own when None. `arch` and `windows_version`: the
        prefix's (tools/wine-run --arch, --windows-version), such as win32
        and winxp for a player's Windows XP, in a prefix of the test's own;
        a 64-bit prefix reporting Windows 7 when None. `env_extra`: more
        variables for every Windows process of the test (the program
        among them)."""
        self.name = name
        self.locale = locale
        self.arch = arch
        self.windows_version = windows_version
        self.exe = env_path("KZ_APP_EXE")
        self.driver = env_path("KZ_APP_DRIVER")
        self.bin_dir = env_path("KZ_BIN_DIR")
        self.out = env_path("KZ_GUI_OUT")
        self.prefix = (os.path.join(self.out, prefix) if prefix
                       else env_path("KZ_GUI_APP_PREFIX"))
        self.dir = os.path.join(self.out, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.save_dir = os.path.join(self.dir, "save")
        os.makedirs(self.save_dir)
        self.setup_log = os.path.join(self.dir, "setup.log")
        self.product_name = "KzGui-" + name
        self.registry_key = "Software\\KzGuiTest\\" + name
        self.mutex = "KzGuiTest_" + name
        self.exe_copy = None
        self.dep = None
        self.runs = []
        env = dict(os.environ)
        # the prefix's own X server (tools/wine-run starts it), never a desktop's
        env.pop("DISPLAY", None)
        env.pop("http_proxy", None)
        env.update(KZBT_LOOPBACK_ONLY="1", KZ_SETUP_LOG=win_path(self.setup_log),
                   WINEDEBUG="-all")
        env.update(env_extra or {})
        self.env = env
        if prefix:
            # A prefix of the test's own is made here, by a program that
            # does nothing, so that the test's first real step is not the
            # first process of a new prefix (one such first step once ended
            # at once, with no output at all).
            # (A 32-bit prefix's first start runs every one of its Windows
            # processes under emulation where the kernel does not execute
            # 32-bit code: minutes on a loaded machine.)
            subprocess.run(self.wine_run() + ["cmd", "/c", "exit"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=self.env, timeout=1200)

    def __enter__(self):
        return self

    def prefix_args(self):
        """tools/wine-run's options for this test's prefix."""
        return ["--prefix=" + self.prefix] + (
            ["--arch", self.arch] if self.arch else []) + (
            ["--windows-version", self.windows_version] if self.windows_version else [])

    def wine_run(self):
        """tools/wine-run in this test's prefix and locale."""
        return [WINE_RUN] + self.prefix_args() + (
            ["--locale", self.locale] if self.locale else [])

    def __exit__(self, *exc):
        self.close()
        return False

    # --- the pieces

    def deployment(self, size_mib=12, webseed_rate="512k", lifetime=900, seeders=2,
                   file_names=None, locale=None):
        """`seeders` 0: the web seed alone, so no transfer is faster than
        `webseed_rate`. `file_names`: the package files' three names (the
        deployment's own when None); `locale`: the seeders' locale, which
        names outside ASCII need (they come in GBK), in a seeders' prefix of
        its own."""
        seeders_prefix = "seeders-prefix" + ("-" + locale.split(".")[0] if locale else "")
        self.dep = Deployment(os.path.join(self.dir, "deployment"),
                              os.path.join(self.out, seeders_prefix), self.bin_dir,
                              size_mib, webseed_rate, lifetime, seeders, file_names, locale)
        return self.dep

    def driver_call(self, *args, check=True):
        r = subprocess.run(self.wine_run() + [self.driver] + list(args),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=self.env, timeout=300)
        if check and r.returncode != 0:
            raise HarnessError("kz_app_driver %s: exit status %d: %s" % (
                " ".join(args), r.returncode, r.stdout.decode("utf-8", "replace")))
        return r

    def product_ini(self, **overrides):
        """The embedded configuration of this test's copy: the shipped keys
        in their order, pointed at the deployment, with this test's own
        product name, registry key and mutex."""
        values = [
            ("ProductName", self.product_name),
            ("InstallPacketSize", str(self.dep.total_size if self.dep else 3758096384)),
            ("ProductTitle", PRODUCT_TITLE),
            ("configureFileDownloadUrl", self.dep.values["config_url"] if self.dep else
             "http://127.0.0.1:9/RKDownloader/config/RKDownloaderInfo.ini"),
            ("ProductRegistryKey", self.registry_key),
            ("singleApplicationMutex", self.mutex),
            ("statisticsUrl", self.dep.values["stats_url"] if self.dep else
             "http://127.0.0.1:9/RKDownloader/RKlog.php?"),
            ("websiteUrl", "http://127.0.0.1:9/"),
        ]
        values = [(k, str(overrides.get(k, v))) for k, v in values]
        return "[General]\r\n" + "\r\n".join("%s=%s" % kv for kv in values)

    def program(self, **overrides):
        """Makes this test's copy of the program; gives its path."""
        ini = os.path.join(self.dir, "product.ini")
        with open(ini, "wb") as f:
            f.write(self.product_ini(**overrides).encode("gbk"))
        self.exe_copy = os.path.join(self.dir, "RKDownloader.exe")
        self.driver_call("rewrite", win_path(self.exe), win_path(self.exe_copy), win_path(ini))
        # the kernel (KZBT.dll) and any other DLL of the build go beside it
        for dll in glob.glob(os.path.join(os.path.dirname(self.exe), "*.dll")):
            shutil.copyfile(dll, os.path.join(self.dir, os.path.basename(dll)))
        return self.exe_copy

    def program_log(self, severity="INFO"):
        """The lines of every log file of `severity` that the program's
        processes wrote (glog's INFO file holds every line, its ERROR file
        only the lines logged at ERROR)."""
        lines = []
        try:
            folder = self.work_dir()
        except HarnessError:
            return lines
        for path in sorted(glob.glob(os.path.join(folder, "*.log.%s.*" % severity))):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += [line.rstrip("\n") for line in f]
        return lines

    def work_dir(self):
        """The program's work folder (temporary folder + product name), as a
        host path; also the folder of the downloaded configuration file."""
        for pattern in ("drive_c/users/*/AppData/Local/Temp", "drive_c/users/*/Temp"):
            found = [p for p in glob.glob(os.path.join(self.prefix, pattern))
                     if not os.path.islink(os.path.dirname(p))]
            if found:
                return os.path.join(found[0], self.product_name)
        raise HarnessError("no temporary folder in %s" % self.prefix)

    def registry(self, download_limit_kb=None, down_path=None, version=PRODUCT_VERSION,
                 fresh=True):
        """The user's registry as this test wants it: the settings version
        of this program (so that its settings are kept), the save folder and
        a download limit."""
        if fresh:
            self.driver_call("reg-delete", self.registry_key)
            shutil.rmtree(self.work_dir(), ignore_errors=True)
        if version is not None:
            self.driver_call("reg-set", self.registry_key, "Version", "sz", version)
        self.driver_call("reg-set", self.registry_key, "DownPath", "sz",
                         down_path if down_path is not None else win_path(self.save_dir))
        if download_limit_kb:
            setting = self.registry_key + "\\Setting"
            self.driver_call("reg-set", setting, "DownLoadLimit", "dword", str(download_limit_kb))
            self.driver_call("reg-set", setting, "IsDownLoadLimit", "byte", "1")

    def reg_get(self, name, key=None):
        r = self.driver_call("reg-get", key or self.registry_key, name, check=False)
        return r.stdout.decode("utf-8", "replace").strip() if r.returncode == 0 else None

    def launch(self, name="run", command_line=None, program=None):
        run = Run(self, name, program or self.exe_copy, command_line)
        self.runs.append(run)
        return run

    def screenshot(self, name):
        path = os.path.join(self.dir, name + ".png")
        subprocess.run([SCREENSHOT, self.prefix, path], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return path

    # --- what the program sent

    def reports(self):
        """The statistics requests so far: [(keys, values)]."""
        return [parse_report(line) for line in (self.dep.stats_lines() if self.dep else [])]

    def stats_results(self):
        return [int(v.get("result", "-1")) for _, v in self.reports()]

    def wait_results(self, pred, limit=60, what="statistics"):
        end = time.monotonic() + limit
        while True:
            results = self.stats_results()
            if pred(results):
                return results
            if time.monotonic() > end:
                raise HarnessError("%s: the statistics log holds %s" % (what, results))
            time.sleep(0.2)

    # --- the end

    def close(self):
        for run in self.runs:
            run.end()
        # whatever is left in the program's prefix (the installer, services)
        server = shutil.which("wineserver64") or "/usr/lib/wine/wineserver64"
        if not os.path.exists(server):
            server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        env = dict(self.env, WINEPREFIX=self.prefix)
        subprocess.run([server, "-k"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if self.dep:
            self.dep.stop()


def files_equal(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True
