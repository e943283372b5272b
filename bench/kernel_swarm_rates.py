#!/usr/bin/python3
"""Rates in a small swarm of kernels on a busy machine. Not a test: it
prints figures.

    bench/kernel_swarm_rates.py [--build build/i686] [--seeders 2]
        [--downloaders 4] [--mib 64] [--runs 3] [--load 4] [--cpus 4,5]
        [--plain] [--seconds 110] [--log-dir DIR]

Each run starts --seeders kernel seeders (kz_seeder) and then --downloaders
downloads through the kernel (kz_download_child), all of one package and
all under Wine in one prefix, held on the CPUs of --cpus with --load busy
loops beside them. A tracker of the bench's own lists every peer that
announced to every other, as a swarm's tracker does. Both kinds of kernel
write the engine's log (KZBT_ENGINE_LOG). For each download it prints the
time to the finish and, from its engine log, the blocks each peer sent it
and that peer's mean rate over the time it sent (first to last block), and
the requests the engine took as snubbed. At the end: the median finish,
the runs more than 3x slower than the median, and the slowest connection
to a seeder. --plain downloads without compressed blocks.

Run it inside a network namespace of its own (unshare -n, lo up) or on a
machine where loopback is all it touches: it only uses 127.0.0.1."""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kernel_pair_stalls import (BenchTracker, free_port, make_package, make_torrent, read,  # noqa: E402
                                top, winpath)

KiB = 1024


def connection_rates(text):
    """Blocks per remote endpoint from a downloader's engine log: (blocks,
    bytes, first tick, last tick), and the number of snubs."""
    per = collections.OrderedDict()
    for m in re.finditer(r"^(\d+) peer_log .*?\] \[([\d.]+:\d+)\] <== PIECE \[ piece: \d+ s: [0-9a-f]+ l: ([0-9a-f]+)",
                         text, re.M):
        tick, ep, length = int(m.group(1)), m.group(2), int(m.group(3), 16)
        b, n, first, last = per.get(ep, (0, 0, tick, tick))
        per[ep] = (b + 1, n + length, first, tick)
    snubs = len(re.findall(r"^\d+ peer_snubbed ", text, re.M))
    return per, snubs


def one_run(a, prefix, work, pkg_root, run):
    tracker = BenchTracker(learn=True)
    torrent = os.path.join(work, "swarm%d.torrent" % run)
    make_torrent(os.path.join(pkg_root, "seed", "KzPair"),
                 "http://127.0.0.1:%d/announce" % tracker.port, torrent)
    wine_run = [os.path.join(top, "tools", "wine-run"), "--prefix=" + prefix]
    pin = ["taskset", "-c", a.cpus]
    env = dict(os.environ, KZBT_LOOPBACK_ONLY="1")
    procs, seed_ports = [], []
    logs = []
    try:
        for i in range(a.seeders):
            log = os.path.join(work, "r%d-seeder%d.log" % (run, i))
            elog = log.replace(".log", ".engine.log")
            logs += [log, elog]
            procs.append(subprocess.Popen(
                pin + wine_run + [os.path.join(a.build, "bin", "kz_seeder.exe"), winpath(torrent),
                                  winpath(os.path.join(pkg_root, "seed")), str(free_port()),
                                  str(free_port()), str(a.seconds + 60)],
                stdout=open(log, "w"), stderr=subprocess.STDOUT,
                env=dict(env, KZBT_ENGINE_LOG=winpath(elog), KZBT_ENGINE_LOG_MESSAGES="1")))
        end = time.monotonic() + 120
        for i in range(a.seeders):
            log = logs[2 * i]
            while "seeding" not in read(log):
                if time.monotonic() > end:
                    print("run %d: seeder %d did not start" % (run, i))
                    return None
                time.sleep(0.1)
            seed_ports.append(int(re.search(r"listening on 127\.0\.0\.1:(\d+)", read(log)).group(1)))
        for port in seed_ports:
            tracker.list_port(port)
        t0 = time.monotonic()
        downs = []
        for i in range(a.downloaders):
            log = os.path.join(work, "r%d-down%d.log" % (run, i))
            elog = log.replace(".log", ".engine.log")
            logs += [log, elog]
            downs.append((log, elog))
            procs.append(subprocess.Popen(
                pin + wine_run + [os.path.join(a.build, "bin", "kz_download_child.exe"), winpath(torrent),
                                  winpath(os.path.join(work, "r%d-d%d" % (run, i))),
                                  winpath(os.path.join(work, "r%d-d%d.kzbt" % (run, i))),
                                  str(free_port()), "0", "0", "again", "0" if a.plain else "1"],
                stdout=open(log, "w"), stderr=subprocess.STDOUT,
                env=dict(env, KZBT_ENGINE_LOG=winpath(elog), KZBT_ENGINE_LOG_MESSAGES="1")))
        finish = [None] * a.downloaders
        while time.monotonic() - t0 < a.seconds + 30 and None in finish:
            for i, (log, _) in enumerate(downs):
                if finish[i] is None and "finished" in read(log):
                    finish[i] = time.monotonic() - t0
            time.sleep(0.1)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        tracker.close()
    results = []
    for i, (log, elog) in enumerate(downs):
        per, snubs = connection_rates(read(elog))
        conns = []
        for ep, (blocks, nbytes, first, last) in per.items():
            port = int(ep.rsplit(":", 1)[1])
            span = max(last - first, 1) / 1000.0
            conns.append((port in seed_ports, ep, blocks, nbytes / KiB / span))
        results.append((finish[i], snubs, conns))
    if a.log_dir:
        os.makedirs(a.log_dir, exist_ok=True)
        for f in logs:
            if os.path.exists(f):
                shutil.copy(f, a.log_dir)
    for i in range(a.downloaders):
        shutil.rmtree(os.path.join(work, "r%d-d%d" % (run, i)), ignore_errors=True)
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(top, "build", "i686"))
    ap.add_argument("--seeders", type=int, default=2)
    ap.add_argument("--downloaders", type=int, default=4)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--load", type=int, default=4)
    ap.add_argument("--cpus", default="4,5")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--seconds", type=int, default=110)
    ap.add_argument("--log-dir")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="kz-swarm-rates-")
    prefix = os.path.join(work, "wineprefix")
    loops = [subprocess.Popen(["taskset", "-c", a.cpus, sys.executable, "-c", "while True: pass"])
             for _ in range(a.load)]
    finishes, slowest = [], None
    try:
        pkg_root = os.path.join(work, "pkg")
        make_package(pkg_root, a.mib)
        for run in range(a.runs):
            results = one_run(a, prefix, work, pkg_root, run)
            if results is None:
                continue
            for i, (finish, snubs, conns) in enumerate(results):
                finishes.append(finish if finish is not None else float(a.seconds))
                text = ", ".join("%s%s %d blocks %.0f KiB/s" % ("seeder " if s else "", ep, b, r)
                                 for s, ep, b, r in conns)
                print("run %d download %d: finished %s s, snubbed %d | %s" % (
                    run, i, "%.1f" % finish if finish is not None else "-", snubs, text), flush=True)
                for s, ep, b, r in conns:
                    if s and b >= 16 and (slowest is None or r < slowest[0]):
                        slowest = (r, run, i, ep)
    finally:
        for p in loops:
            p.kill()
        subprocess.run([os.path.join(top, "tools", "wine-run"), "--prefix=" + prefix, "--stop"])
        shutil.rmtree(work, ignore_errors=True)
    if not finishes:
        return 1
    med = statistics.median(finishes)
    slow = [t for t in finishes if t > 3 * med]
    print("downloads %d, median %.1f s, more than 3x the median: %d (%.0f %%)%s" % (
        len(finishes), med, len(slow), 100.0 * len(slow) / len(finishes),
        (", slowest connection from a seeder %.0f KiB/s (run %d download %d, %s)" % slowest)
        if slowest else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
