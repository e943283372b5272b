#!/usr/bin/python3
"""Stalls of two-kernel transfers on a busy machine. Not a test: it prints
figures.

    bench/kernel_pair_stalls.py [--build build/i686] [--runs 50] [--mib 32]
        [--load 4] [--cpus 4,5] [--pairs 1] [--plain] [--freeze SECONDS]
        [--freeze-downloader SECONDS] [--seconds 110] [--log-dir DIR]
        [--outside-tracker] [--early] [--seeder-late SECONDS] [--engine-log]

Each run starts the kernel's seeder (kz_seeder: the program's own settings,
private protocol, compressed blocks, its own tracker on 127.0.0.1) and a
download through the kernel in another process (kz_download_child), both
under Wine, and records the time to the first downloaded byte, the time to
the finish and the mean rate. --load busy loops run beside them, and
everything (Wine's server too) is held on the CPUs of --cpus with taskset,
so that the peers' threads compete with the loops for fewer cores than
they have. --plain downloads without compressed blocks. --freeze stops the
seeder's process (SIGSTOP) for that long from the moment the download
starts, as a starved seeder that answers nothing for a while.
--freeze-downloader stops the downloader's process for that long, from a
moment between 0.2 and 1.6 s after its start (where it announces and
connects): a process that the machine did not run for a while, and that
then finds its timers expired. At the end it prints each run, the median, the share of runs
more than 3x slower than the median and the longest time to the first
byte. --pairs runs that many pairs at once (each its own seeder, tracker
and package torrent), each counted as a run. --log-dir keeps each run's
seeder and downloader output.

--outside-tracker announces to a tracker of the bench's own, which lists
the seeder at once, rather than to the seeder's: with --freeze the
downloader then connects to the stopped seeder instead of waiting for its
tracker. --early (with it) starts the download as soon as the seeder
listens, while it still checks its files. --seeder-late SECONDS (with it)
starts the download first and the seeder that long after, on a port the
tracker already lists. --engine-log has both kernels write the engine's
log with every peer message (KZBT_ENGINE_LOG, kept with --log-dir), and
each run line then lists the downloader's connection attempts, how each
ended and the longest wait between two attempts.

Run it inside a network namespace of its own (unshare -n, lo up) or on a
machine where loopback is all it touches: it only uses 127.0.0.1."""

import argparse
import http.server
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1048576


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BenchTracker:
    """A tracker of the bench's own, outside the peers' processes: it answers
    every announce at once, also while a peer's process is stopped, with
    every listed port but the announcer's own. With learn, every announcer
    is listed too, as a swarm's tracker does; without, only the ports the
    bench lists (the seeder's)."""

    def __init__(self, learn=False):
        self.ports = set()
        self.lock = threading.Lock()
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                own = re.search(r"[?&]port=(\d+)", self.path)
                port = int(own.group(1)) if own else 0
                with tracker.lock:
                    if learn and port:
                        tracker.ports.add(port)
                    others = sorted(tracker.ports - {port})
                peers = b"".join(bytes([127, 0, 0, 1]) + p.to_bytes(2, "big") for p in others)
                body = b"d8:intervali30e5:peers%d:%se" % (len(peers), peers)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def list_port(self, port):
        with self.lock:
            self.ports.add(port)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def make_package(folder, mib):
    import libtorrent as lt
    pkg = os.path.join(folder, "seed", "KzPair")
    os.makedirs(pkg)
    rnd = random.Random(5)
    line = b"kzbt pair package text line 0123456789 abcdefghijklmnopqrstuvwxyz\n"
    with open(os.path.join(pkg, "game.pak"), "wb") as f:
        for i in range(mib):
            f.write(rnd.randbytes(MiB) if i % 2 else (line * (MiB // len(line) + 1))[:MiB])
    return pkg


def make_torrent(pkg, tracker, out):
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, pkg)
    ct = lt.create_torrent(fs, 64 * 1024)
    ct.add_tracker(tracker)
    lt.set_piece_hashes(ct, os.path.dirname(pkg))
    with open(out, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def dump_stacks(a, wine_run, run):
    """Every thread's stack of every process in the prefix, from Wine's
    debugger, when a downloader's output has stood still."""
    os.makedirs(a.log_dir or ".", exist_ok=True)
    out = os.path.join(a.log_dir or ".", "stacks%d.txt" % run)
    with open(out, "w") as f:
        try:
            subprocess.run(wine_run + ["winedbg", "--command", "bt all"], stdout=f,
                           stderr=subprocess.STDOUT, timeout=120)
        except subprocess.TimeoutExpired:
            f.write("\nwinedbg did not finish in 120 s\n")
    resolve_stacks(a.build, out)
    print("run %d: no output for %d s, stacks in %s" % (run, a.stacks_after, out), flush=True)


def resolve_stacks(build, path):
    """Wine's debugger does not read our split debug files: names the frames
    of our own modules ("in kzbt (+0x...)") with addr2line, in place."""
    text = read(path)
    frames = re.findall(r"in (\w+) \(\+0x([0-9a-f]+)\)", text)
    bins = {f.lower().rsplit(".", 1)[0]: f for f in os.listdir(os.path.join(build, "bin"))}
    from loopback_throughput import objcopy_for
    tool = objcopy_for(os.path.join(build, "bin", "KZBT.dll")).replace("objcopy", "addr2line")
    names = {}
    for module in sorted({m for m, _ in frames if m.lower() in bins}):
        image = os.path.join(build, "bin", bins[module.lower()])
        debug = os.path.join(build, "symbols", bins[module.lower()] + ".debug")
        head = subprocess.run([tool.replace("addr2line", "objdump"), "-p", image],
                              capture_output=True, text=True).stdout
        base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", head).group(1), 16)
        offsets = sorted({o for m, o in frames if m == module})
        res = subprocess.run([tool, "-f", "-C", "-e", debug if os.path.exists(debug) else image] +
                             ["0x%x" % (base + int(o, 16)) for o in offsets],
                             capture_output=True, text=True).stdout.splitlines()
        # i686 names come without their leading underscore, which c++filt wants
        funcs = subprocess.run(["c++filt"], input="\n".join(
            ("_" + n if n.startswith("Z") else n) for n in res[0::2]),
            capture_output=True, text=True).stdout.splitlines()
        for i, o in enumerate(offsets):
            if i < len(funcs) and 2 * i + 1 < len(res):
                names[(module, o)] = "%s [%s]" % (funcs[i][:160], res[2 * i + 1].rsplit("/", 1)[-1])
    with open(path, "w") as f:
        f.write(re.sub(r"in (\w+) \(\+0x([0-9a-f]+)\)",
                       lambda m: "in %s (+0x%s) %s" % (m.group(1), m.group(2),
                                                       names.get((m.group(1), m.group(2)), "")), text))


def peer_summary(text):
    """What the downloader's engine log says of its peer connections: each
    attempt's second (from the first), transport and how it ended, and the
    longest wait between two attempts."""
    events, start, attempts = [], None, []
    for ln in text.splitlines():
        m = re.match(r"(\d+) (\w+) (.*)", ln)
        if not m:
            continue
        tick, what, msg = int(m.group(1)), m.group(2), m.group(3)
        if start is None:
            start = tick
        if what == "peer_connect" and "outgoing connection" in msg:
            kind = re.search(r"\((\w+)\)\s*$", msg)
            attempts.append(tick)
            events.append("%.1f %s" % ((tick - start) / 1000.0, kind.group(1) if kind else "?"))
        elif what in ("peer_disconnected", "peer_error"):
            why = msg.rsplit("]: ", 1)[-1] if "]: " in msg else msg
            events.append("%.1f closed: %s" % ((tick - start) / 1000.0, why[:60]))
    gaps = [b - t for t, b in zip(attempts, attempts[1:])]
    longest = " longest wait between attempts %.1f s;" % (max(gaps) / 1000.0) if gaps else ""
    return "%s %s" % (longest, "; ".join(events[:12]))


def one_run(a, prefix, work, pkg_root, run, cpus):
    tracker_port, seed_port, down_port = free_port(), free_port(), free_port()
    outside = BenchTracker() if a.outside_tracker else None
    torrent = os.path.join(work, "pair%d.torrent" % run)
    make_torrent(os.path.join(pkg_root, "seed", "KzPair"),
                 "http://127.0.0.1:%d/announce" % (outside.port if outside else tracker_port), torrent)
    down = os.path.join(work, "down%d" % run)
    seed_log = os.path.join(work, "seeder%d.log" % run)
    down_log = os.path.join(work, "down%d.log" % run)
    wine_run = [os.path.join(top, "tools", "wine-run"), "--prefix=" + prefix]
    pin = ["taskset", "-c", cpus]
    env = dict(os.environ, KZBT_LOOPBACK_ONLY="1")
    seed_engine_log = os.path.join(work, "seeder%d.engine.log" % run)
    down_engine_log = os.path.join(work, "down%d.engine.log" % run)

    def role_env(engine_log):
        return dict(env, KZBT_ENGINE_LOG=winpath(engine_log), KZBT_ENGINE_LOG_MESSAGES="1") \
            if a.engine_log else env

    def start_seeder():
        return subprocess.Popen(pin + wine_run + [os.path.join(a.build, "bin", "kz_seeder.exe"),
                                winpath(torrent), winpath(os.path.join(pkg_root, "seed")),
                                str(seed_port), str(tracker_port), str(a.seconds + 60)],
                                stdout=open(seed_log, "w"), stderr=subprocess.STDOUT,
                                env=role_env(seed_engine_log))

    if a.seeder_late:
        # a port below 32765, which the seeder takes as it is: the tracker
        # lists it before the seeder listens
        while True:
            seed_port = random.randrange(20000, 32000)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", seed_port))
                    break
                except OSError:
                    pass
        outside.list_port(seed_port)
        seeder = None
    else:
        seeder = start_seeder()
        end = time.monotonic() + 120
        ready = "listening on" if a.early else "seeding"
        while ready not in read(seed_log):
            if time.monotonic() > end or seeder.poll() is not None:
                seeder.kill()
                if a.log_dir:
                    os.makedirs(a.log_dir, exist_ok=True)
                    shutil.copy(seed_log, a.log_dir)
                return None
            time.sleep(0.1)
        if outside:
            # the seeder takes a port of its own choice for one above 32764
            outside.list_port(int(re.search(r"listening on 127\.0\.0\.1:(\d+)",
                                            read(seed_log)).group(1)))
    t0 = time.monotonic()
    child = subprocess.Popen(pin + wine_run + [os.path.join(a.build, "bin", "kz_download_child.exe"),
                             winpath(torrent), winpath(down), winpath(os.path.join(work, "st%d.kzbt" % run)),
                             str(down_port), "0", "0", "again", "0" if a.plain else "1"],
                             stdout=open(down_log, "w"), stderr=subprocess.STDOUT,
                             env=role_env(down_engine_log))
    frozen = []
    if a.freeze:
        frozen = [int(p) for p in subprocess.run(["pgrep", "-f", "kz_seeder.exe.*pair%d.torrent" % run],
                                                 capture_output=True, text=True).stdout.split()]
        for p in frozen:
            os.kill(p, 19)
    first = finish = None
    last_text, last_change, dumped = "", time.monotonic(), False
    freeze_at = random.uniform(0.2, 1.6) if a.freeze_downloader else None
    thaw_at = None
    while time.monotonic() - t0 < a.seconds + 30:
        if seeder is None and time.monotonic() - t0 >= a.seeder_late:
            seeder = start_seeder()
        if freeze_at is not None and time.monotonic() - t0 >= freeze_at:
            frozen = [int(p) for p in subprocess.run(
                ["pgrep", "-f", "kz_download_child.exe.*pair%d.torrent" % run],
                capture_output=True, text=True).stdout.split()]
            for p in frozen:
                os.kill(p, 19)
            thaw_at = time.monotonic() - t0 + a.freeze_downloader
            freeze_at = None
        if frozen and thaw_at is not None and time.monotonic() - t0 >= thaw_at:
            for p in frozen:
                os.kill(p, 18)
            frozen = []
            thaw_at = None
        if frozen and thaw_at is None and time.monotonic() - t0 >= a.freeze:
            for p in frozen:
                os.kill(p, 18)
            frozen = []
        text = read(down_log)
        if text != last_text:
            last_text, last_change = text, time.monotonic()
        elif a.stacks_after and not dumped and not frozen and time.monotonic() - last_change > a.stacks_after:
            dumped = True
            dump_stacks(a, wine_run, run)
        if first is None:
            for ln in text.splitlines():
                if ln.startswith("progress ") and "done=0" not in ln:
                    first = time.monotonic() - t0
                    break
        if "finished" in text:
            finish = time.monotonic() - t0
            break
        if child.poll() is not None:
            break
        time.sleep(0.05)
    if child.poll() is None:
        child.kill()
    if seeder is not None:
        seeder.terminate()
        try:
            seeder.wait(10)
        except subprocess.TimeoutExpired:
            seeder.kill()
    if a.log_dir:
        os.makedirs(a.log_dir, exist_ok=True)
        for f in (seed_log, down_log, seed_engine_log, down_engine_log):
            if os.path.exists(f):
                shutil.copy(f, a.log_dir)
    peers = peer_summary(read(down_engine_log)) if a.engine_log else ""
    shutil.rmtree(down, ignore_errors=True)
    if outside:
        outside.close()
    return first, finish, peers


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(top, "build", "i686"))
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--mib", type=int, default=32)
    ap.add_argument("--load", type=int, default=4)
    ap.add_argument("--cpus", default="4,5")
    ap.add_argument("--pairs", type=int, default=1)
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--freeze", type=float, default=0.0)
    ap.add_argument("--freeze-downloader", type=float, default=0.0)
    ap.add_argument("--seconds", type=int, default=110)
    ap.add_argument("--log-dir")
    ap.add_argument("--engine-log", action="store_true",
                    help="have both kernels write the engine's log with every peer message (KZBT_ENGINE_LOG); "
                         "each run then lists its downloader's connection attempts and how they ended")
    ap.add_argument("--seeder-late", type=float, default=0.0,
                    help="start the seeder this long after the download, on a port the tracker already lists (with --outside-tracker)")
    ap.add_argument("--early", action="store_true",
                    help="start the download once the seeder listens, not once it seeds (with --outside-tracker)")
    ap.add_argument("--outside-tracker", action="store_true",
                    help="announce to a tracker of the bench's own rather than to the seeder's")
    ap.add_argument("--stacks-after", type=float, default=0.0,
                    help="dump every thread's stack once a downloader printed nothing for this long")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="kz-pair-stalls-")
    prefix = os.path.join(work, "wineprefix")
    loops = [subprocess.Popen(["taskset", "-c", a.cpus, sys.executable, "-c", "while True: pass"])
             for _ in range(a.load)]
    results = []
    try:
        pkg_root = os.path.join(work, "pkg")
        make_package(pkg_root, a.mib)
        lock = threading.Lock()
        next_run = [0]

        def worker():
            while True:
                with lock:
                    run = next_run[0]
                    next_run[0] += 1
                if run >= a.runs:
                    return
                r = one_run(a, prefix, work, pkg_root, run, a.cpus)
                with lock:
                    if r is None:
                        print("run %d: the seeder did not start" % run, flush=True)
                        continue
                    first, finish, peers = r
                    rate = a.mib / finish if finish else 0.0
                    results.append((first, finish))
                    print("run %2d: first byte %s s, finished %s s, %.1f MiB/s%s" % (
                        run, "%.1f" % first if first is not None else "-",
                        "%.1f" % finish if finish is not None else "-", rate,
                        (" | peers:" + peers) if peers else ""), flush=True)

        threads = [threading.Thread(target=worker) for _ in range(a.pairs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for p in loops:
            p.kill()
        subprocess.run([os.path.join(top, "tools", "wine-run"), "--prefix=" + prefix, "--stop"])
        shutil.rmtree(work, ignore_errors=True)
    times = [f if f is not None else float(a.seconds) for _, f in results]
    if not times:
        return 1
    med = statistics.median(times)
    slow = [t for t in times if t > 3 * med]
    firsts = [f if f is not None else float(a.seconds) for f, _ in results]
    print("runs %d, median %.1f s, more than 3x the median: %d (%.0f %%), longest to the first "
          "byte %.1f s, unfinished %d" % (len(times), med, len(slow), 100.0 * len(slow) / len(times),
                                           max(firsts), sum(1 for _, f in results if f is None)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
