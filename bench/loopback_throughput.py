#!/usr/bin/python3
"""Loopback download throughput: pairs of engine hosts under Wine (standard
protocol, private swarm, private swarm with compressed blocks) side by side
with two stock libtorrent sessions (python3-libtorrent, native) on the same
package. Not a test: it prints figures.

    bench/loopback_throughput.py [--build build/i686] [--baseline DIR]
        [--data mixed|text|random] [--mib 64] [--runs 1] [--seconds 900]
        [--rows standard,private,compress,stock] [--link MBIT] [--xp-paths]

Each row is run --runs times, the rows and builds taking turns so that a
change of machine load falls on all of them alike. Per row it prints the
median, minimum and maximum of:
  MiB/s      the whole download, from the connect to the last block;
  steady     MiB/s between 10 % and 90 % of the bytes (start-up and the
             end game left out);
  CPU s/MiB  processor time of both peers (for Wine rows also the share
             of the bench's own wineserver) per MiB downloaded;
  seed, down the same of the seeder alone and of the downloader alone
             (engine rows; the wineserver's share is in neither);
  peak MiB   the larger of the two peers' peak resident memory, as each
             process reports its own (the engine hosts run as copies
             without their debug information, which Wine would otherwise
             read into memory with the program);
  wire %     bytes received on the connection (payload and protocol) per
             byte of the package.
The "standard protocol" row is the engine as a stock client would meet it:
against the native stock row it shows what Wine costs.

--link MBIT puts a link of that rate between each engine download and its
seeder: a relay on 127.0.0.1 that passes what the seeder sends at no more
than MBIT megabits a second (what travels to the seeder passes at once), as
a player's line to the swarm would. Without it the engine rows run as fast
as Wine lets them on loopback, where a byte costs next to nothing and what
each block costs decides.

--xp-paths adds the engine rows of --build once more with
KZ_XP_PATHS=1 (labelled LABEL+xp): the program's Windows XP layer then takes
its XP path for every function it serves, as on Windows XP.

--baseline DIR adds the engine rows of a second build (of another commit)
measured in the same run; both builds should have been made with the same
tests/engine/engine_host.cpp so that only the engine differs.

Packages: text (one text line repeated: every block compresses), random
(no block compresses), mixed (half of each, like a game package of mixed
assets)."""

import argparse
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


def objcopy_for(exe):
    """The objcopy of the target a Windows program was built for."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[60:64], "little")
    machine = int.from_bytes(head[pe + 4:pe + 6], "little")
    return ("i686" if machine == 0x14C else "x86_64") + "-w64-mingw32-objcopy"
MiB = 1048576
TEXT_LINE = b"kzbt benchmark package text line 0123456789 abcdefghijklmnopqrstuvwxyz\n"

ROWS = {
    "standard": ("engine, standard protocol", []),
    "private": ("engine, private", ["--private"]),
    "compress": ("engine, private + compression", ["--private", "--compress"]),
    "stock": ("stock libtorrent 2.0.8 (native)", None),
}


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_package(folder, kind, mib):
    os.makedirs(folder)
    total = mib * MiB
    parts = {"text": [("a_text.dat", total)],
             "random": [("b_random.dat", total)],
             "mixed": [("a_text.dat", total // 2), ("b_random.dat", total - total // 2)]}[kind]
    rnd = random.Random(1)
    for name, size in parts:
        with open(os.path.join(folder, name), "wb") as f:
            if name.startswith("a_"):
                chunk = TEXT_LINE * (MiB // len(TEXT_LINE) + 1)
                left = size
                while left > 0:
                    piece = chunk[:min(left, MiB)]
                    f.write(piece)
                    left -= len(piece)
            else:
                left = size
                while left > 0:
                    n = min(left, 16 * MiB)
                    f.write(rnd.randbytes(n))
                    left -= n


def make_torrent(package, path):
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, package)
    ct = lt.create_torrent(fs, 262144, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, os.path.dirname(package))
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def steady_rate(progress_path, total):
    """MiB/s between the first samples at or above 10 % and 90 % of total."""
    samples = []
    with open(progress_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                samples.append((float(parts[0]), int(parts[1])))

    def when(fraction):
        goal = total * fraction
        for t, b in samples:
            if b >= goal:
                return t, b
        return None

    a, b = when(0.1), when(0.9)
    if not a or not b or b[0] <= a[0]:
        return None
    return (b[1] - a[1]) / (b[0] - a[0]) / MiB


# ---- processor time of processes that are not our children --------------

def cpu_seconds_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def wineserver_of(prefix):
    """The pid of the wineserver that serves a prefix: its working folder is
    .../server-DEV-INODE of the prefix folder, in a temporary folder."""
    st = os.stat(prefix)
    want = "/server-%x-%x" % (st.st_dev, st.st_ino)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % name).endswith(want):
                with open("/proc/%s/comm" % name) as f:
                    if f.read().strip().startswith("wineserver"):
                        return int(name)
        except OSError:
            pass
    return None


def wait_child(p):
    """Waits for a child; gives its CPU seconds. (Its ru_maxrss is not its
    peak memory: a child started by vfork takes this process's peak along
    through its exec.)"""
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime


def reported_peak(text):
    """The peak_mib=N a host printed of itself."""
    m = re.search(r"peak_mib=([\d.]+)", text)
    return float(m.group(1)) if m else None


def own_peak_mib():
    """This process's peak resident memory, of its own address space only."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


# ---- one download ----------------------------------------------------------

class Result:
    def __init__(self, payload, seconds, steady, cpu, peak, wire, cpu_parts=None):
        self.payload, self.seconds, self.steady = payload, seconds, steady
        self.cpu, self.peak, self.wire = cpu, peak, wire
        self.cpu_parts = cpu_parts  # (seeder, downloader, wineserver) seconds
        self.done = True  # False: the download ran out of --seconds

    @property
    def rate(self):
        return self.payload / self.seconds / MiB if self.seconds else 0.0


class Link:
    """A relay on 127.0.0.1 in front of a local port. What the port sends
    back passes at no more than `rate` bytes a second, the other way at once."""

    def __init__(self, target_port, rate):
        self.target, self.rate = target_port, rate
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.socks = []
        self.closed = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closed:
            try:
                near, _ = self.listener.accept()
                far = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                return
            self.socks += [near, far]
            threading.Thread(target=self.pump, args=(near, far, None), daemon=True).start()
            threading.Thread(target=self.pump, args=(far, near, self.rate), daemon=True).start()

    @staticmethod
    def pump(src, dst, rate):
        start, passed = time.monotonic(), 0
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
                passed += len(data)
                if rate:
                    # the bytes so far may not have left before their time
                    ahead = passed / rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.listener.close()
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass


def engine_run(args, build, work, package, torrent, tag, extra):
    run = os.path.join(work, tag)
    os.makedirs(run)
    port_file = os.path.join(run, "port")
    progress = os.path.join(run, "progress")
    wine = [os.path.join(top, "tools", "wine-run"), "--prefix=" + args.prefix]
    host = build["host"]
    env = dict(os.environ, **build.get("env", {}))
    seed = subprocess.Popen(wine + [host, "seed", win(package), win(torrent), win(port_file),
                                    "--existing-torrent", "--seconds", str(args.seconds + 60)] + extra,
                            stdout=open(os.path.join(run, "seed.log"), "w"),
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    while not os.path.exists(port_file):
        if seed.poll() is not None:
            raise SystemExit("seed host ended: " + open(os.path.join(run, "seed.log")).read())
        time.sleep(0.1)
    port = open(port_file).read().strip()
    link = None
    if args.link:
        link = Link(int(port), args.link * 1000000 // 8)
        port = str(link.port)
    server = wineserver_of(args.prefix)
    server_cpu = cpu_seconds_of(server) if server else 0.0
    out_path = os.path.join(run, "down.log")
    down = subprocess.Popen(wine + [host, "download", win(torrent), win(os.path.join(run, "down")),
                                    port, "--seconds", str(args.seconds), "--progress", win(progress)]
                                   + extra,
                            stdout=open(out_path, "w"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env)
    down_cpu = wait_child(down)
    open(os.path.join(run, "STOP"), "w").close()
    seed_cpu = wait_child(seed)
    if link:
        link.close()
    if server:
        server_cpu = cpu_seconds_of(server) - server_cpu
    out = open(out_path).read()
    m = re.search(r"done=(\d) bytes=(\d+) seconds=([\d.]+).*wire_total=(\d+)", out)
    if not m:
        raise SystemExit("download host (%s): %s" % (tag, out))
    # a download that ran out of time counts with the bytes it had: a
    # collapsed transfer is a figure, not a reason to drop the other rows
    payload, seconds, wire = int(m.group(2)), float(m.group(3)), int(m.group(4))
    # (a host built from an older engine_host.cpp reports none)
    peaks = [x for x in (reported_peak(out),
                         reported_peak(open(os.path.join(run, "seed.log")).read())) if x]
    steady = steady_rate(progress, payload) if os.path.exists(progress) else None
    if not args.keep:
        shutil.rmtree(run, ignore_errors=True)
    res = Result(payload, seconds, steady, seed_cpu + down_cpu + server_cpu,
                 max(peaks) if len(peaks) == 2 else None, wire, (seed_cpu, down_cpu, server_cpu))
    res.done = m.group(1) == "1"
    return res


def stock_settings():
    return {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False,
        "enable_upnp": False, "enable_natpmp": False,
        "dht_bootstrap_nodes": "",
        "allow_multiple_connections_per_ip": True,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
    }


def stock_child(torrent_path, package_parent, save, progress_path):
    """Both stock sessions in this (child) process; prints the result."""
    import libtorrent as lt
    seeder = lt.session(stock_settings())
    leecher = lt.session(stock_settings())
    info = lt.torrent_info(torrent_path)
    s = seeder.add_torrent({"ti": info, "save_path": package_parent})
    while not s.status().is_seeding:
        time.sleep(0.05)
    d = leecher.add_torrent({"ti": info, "save_path": save})
    while d.status().state != lt.torrent_status.downloading and not d.status().is_seeding:
        time.sleep(0.05)
    t0 = time.monotonic()
    d.connect_peer(("127.0.0.1", seeder.listen_port()))
    last = -1
    with open(progress_path, "w") as prog:
        while time.monotonic() - t0 < 900:
            st = d.status()
            if st.total_wanted_done != last:
                last = st.total_wanted_done
                prog.write("%.4f %d\n" % (time.monotonic() - t0, last))
            if st.is_seeding:
                break
            time.sleep(0.01)
    secs = time.monotonic() - t0
    st = d.status()
    print("done=%d bytes=%d seconds=%.3f wire_total=%d peak_mib=%.1f"
          % (1 if st.is_seeding else 0, st.total_wanted_done, secs, st.total_download,
             own_peak_mib()))


def stock_run(args, work, package_parent, torrent, tag):
    run = os.path.join(work, tag)
    os.makedirs(run)
    progress = os.path.join(run, "progress")
    out_path = os.path.join(run, "out.log")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--stock-child",
                              torrent, package_parent, os.path.join(run, "down"), progress],
                             stdout=open(out_path, "w"), stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    cpu = wait_child(child)
    out = open(out_path).read()
    m = re.search(r"done=(\d) bytes=(\d+) seconds=([\d.]+) wire_total=(\d+)", out)
    if not m or m.group(1) != "1":
        raise SystemExit("stock run: " + out)
    payload = int(m.group(2))
    res = Result(payload, float(m.group(3)), steady_rate(progress, payload), cpu, reported_peak(out),
                 int(m.group(4)))
    if not args.keep:
        shutil.rmtree(run, ignore_errors=True)
    return res


# ---- output ----------------------------------------------------------------

def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt % values[0]
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values),
                                                  max(values))


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--stock-child":
        return stock_child(*sys.argv[2:6])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(top, "build", "i686"))
    ap.add_argument("--label", default="this", help="name of --build in the table")
    ap.add_argument("--baseline", help="a second build whose engine rows run alongside")
    ap.add_argument("--baseline-label", default="base")
    ap.add_argument("--data", choices=["mixed", "text", "random"], default="mixed")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--seconds", type=int, default=900,
                    help="time limit of one engine download; one that runs out counts "
                         "with the bytes it had and is marked")
    ap.add_argument("--rows", default="standard,private,compress,stock")
    ap.add_argument("--link", type=int, metavar="MBIT",
                    help="a link of MBIT megabits a second between each engine download "
                         "and its seeder")
    ap.add_argument("--prefix", help="Wine prefix of the bench's own (default: in --build)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--verbose", action="store_true", help="print every run")
    ap.add_argument("--xp-paths", action="store_true",
                    help="also each build's engine rows with KZ_XP_PATHS=1")
    args = ap.parse_args()
    rows = args.rows.split(",")
    for r in rows:
        if r not in ROWS:
            ap.error("unknown row %s" % r)
    builds = [(args.label, {"dir": os.path.abspath(args.build)})]
    if args.baseline:
        builds.insert(0, (args.baseline_label, {"dir": os.path.abspath(args.baseline)}))
    if args.xp_paths:
        label, build = builds[-1]
        builds.append((label + "+xp", dict(build, env={"KZ_XP_PATHS": "1"})))
    # a prefix of its own: its wineserver then serves only the bench
    args.prefix = os.path.abspath(args.prefix or os.path.join(builds[-1][1]["dir"],
                                                              "bench-wineprefix"))

    work = tempfile.mkdtemp(prefix="kz_bench_")
    started = load()
    results = {}
    try:
        for label, build in builds:
            build["host"] = os.path.join(work, "host_" + label, "kz_engine_host.exe")
            os.makedirs(os.path.dirname(build["host"]))
            subprocess.run([objcopy_for(os.path.join(build["dir"], "bin", "kz_engine_host.exe")),
                            "--strip-debug",
                            os.path.join(build["dir"], "bin", "kz_engine_host.exe"),
                            build["host"]], check=True)
        package = os.path.join(work, "seed", "package")
        make_package(package, args.data, args.mib)
        torrent = os.path.join(work, "package.torrent")
        make_torrent(package, torrent)
        for n in range(args.runs):
            for r in rows:
                for label, build in (builds if ROWS[r][1] is not None else [(None, None)]):
                    key = (label, r)
                    tag = "%s_%s_%d" % (label or "stock", r, n)
                    if ROWS[r][1] is None:
                        res = stock_run(args, work, os.path.dirname(package), torrent, tag)
                    else:
                        res = engine_run(args, build, work, package, torrent, tag, ROWS[r][1])
                    results.setdefault(key, []).append(res)
                    if args.verbose:
                        parts = ""
                        if res.cpu_parts:
                            mib = res.payload / MiB
                            parts = "  CPU s/MiB seed %.3f down %.3f wineserver %.3f" % tuple(
                                c / mib for c in res.cpu_parts)
                        print("  run %d %-40s %8.1f MiB/s %8s steady %6.1f s  wire %.1f %%%s"
                              "  load %s"
                              % (n + 1, (label + ": " if label else "") + ROWS[r][0], res.rate,
                                 "%.1f" % res.steady if res.steady else "-", res.seconds,
                                 100.0 * res.wire / res.payload, parts, load())
                              + ("" if res.done else "  (did not finish: %d of %d MiB)"
                                 % (res.payload // MiB, args.mib)), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work folder kept: " + work)

    print("package: %d MiB, %s data; TCP on 127.0.0.1%s; %d run(s) per row; "
          "load average %s at the start, %s at the end"
          % (args.mib, args.data,
             ", engine rows through a %d Mbit/s link" % args.link if args.link else "",
             args.runs, started, load()))
    print("figures: median (min-max)")
    head = "%-44s %22s %22s %20s %20s %20s %18s %12s" % (
        "row", "MiB/s", "steady MiB/s", "CPU s/MiB", "seed CPU s/MiB", "down CPU s/MiB",
        "peak MiB", "wire %")
    print(head)
    for r in rows:
        for label, _ in (builds if ROWS[r][1] is not None else [(None, None)]):
            res = results.get((label, r))
            if not res:
                continue
            name = (label + ": " if label else "") + ROWS[r][0]
            print("%-44s %22s %22s %20s %20s %20s %18s %12s" % (
                name,
                spread([x.rate for x in res], "%.1f"),
                spread([x.steady for x in res], "%.1f"),
                spread([x.cpu / (x.payload / MiB) for x in res], "%.3f"),
                spread([x.cpu_parts[0] / (x.payload / MiB) if x.cpu_parts else None
                        for x in res], "%.4f"),
                spread([x.cpu_parts[1] / (x.payload / MiB) if x.cpu_parts else None
                        for x in res], "%.4f"),
                spread([x.peak for x in res], "%.0f"),
                spread([100.0 * x.wire / x.payload for x in res], "%.1f")))
    for key, res in results.items():
        unfinished = [x for x in res if not x.done]
        if unfinished:
            print("%s%s: %d of %d run(s) did not finish within %d s (their figures are of the "
                  "bytes they had)" % (key[0] + ": " if key[0] else "", ROWS[key[1]][0],
                                       len(unfinished), len(res), args.seconds))
    # how even the runs of a row are, and what compression gains
    for label, _ in builds:
        for r in rows:
            res = results.get((label, r))
            if res and len(res) > 1:
                rates = [x.rate for x in res]
                print("%s: %s: slowest run at %.2fx the median time" % (
                    label, ROWS[r][0], statistics.median(rates) / min(rates)))
        plain, packed = results.get((label, "private")), results.get((label, "compress"))
        if plain and packed:
            def median_of(res, f):
                values = [f(x) for x in res]
                values = [v for v in values if v is not None]
                return statistics.median(values) if values else None

            def ratio(f):
                a, b = median_of(packed, f), median_of(plain, f)
                return "%.2fx" % (a / b) if a is not None and b else "-"

            print("%s: compression / no compression (medians): MiB/s %s, steady MiB/s %s, "
                  "seeder CPU per MiB %s, downloader CPU per MiB %s" % (
                      label, ratio(lambda x: x.rate), ratio(lambda x: x.steady),
                      ratio(lambda x: x.cpu_parts[0] / x.payload),
                      ratio(lambda x: x.cpu_parts[1] / x.payload)))


if __name__ == "__main__":
    sys.exit(main())
