#!/usr/bin/python3
"""Loopback download throughput: two engine hosts under Wine (private swarm,
with and without compressed blocks) side by side with two stock libtorrent
sessions (python3-libtorrent, native) on the same data. Not a test: it
prints figures.

    bench/loopback_throughput.py [--build build/x86_64] [--mib 64]

The package is half compressible text and half random bytes, like a game
package of mixed assets."""

import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import libtorrent as lt

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def make_package(folder, mib):
    os.makedirs(folder)
    half = mib * 1024 * 1024 // 2
    line = b"kzbt benchmark package text line 0123456789 abcdefghijklmnopqrstuvwxyz\n"
    with open(os.path.join(folder, "a_text.dat"), "wb") as f:
        f.write((line * (half // len(line) + 1))[:half])
    with open(os.path.join(folder, "b_random.dat"), "wb") as f:
        f.write(random.Random(1).randbytes(half))


def stock_settings():
    return {
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False,
        "enable_upnp": False, "enable_natpmp": False,
        "dht_bootstrap_nodes": "",
        "allow_multiple_connections_per_ip": True,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
    }


def stock_run(work, torrent_path, package_parent):
    seeder = lt.session(stock_settings())
    leecher = lt.session(stock_settings())
    info = lt.torrent_info(torrent_path)
    s = seeder.add_torrent({"ti": info, "save_path": package_parent})
    while not s.status().is_seeding:
        time.sleep(0.1)
    save = os.path.join(work, "stock_down")
    d = leecher.add_torrent({"ti": info, "save_path": save})
    t0 = time.time()
    d.connect_peer(("127.0.0.1", seeder.listen_port()))
    while not d.status().is_seeding and time.time() - t0 < 600:
        time.sleep(0.05)
    secs = time.time() - t0
    done = d.status().total_wanted_done
    return done, secs


def engine_run(args, work, tag, extra):
    run = os.path.join(work, tag)
    os.makedirs(run)
    port_file = os.path.join(run, "port")
    torrent = os.path.join(run, "package.torrent")
    wine = [os.path.join(top, "tools", "wine-run"), "--prefix=" + os.path.join(args.build, "wineprefix")]
    host = os.path.join(args.build, "bin", "kz_engine_host.exe")
    seed = subprocess.Popen(wine + [host, "seed", win(os.path.join(work, "seed", "package")),
                                    win(torrent), win(port_file), "--piece-size", "262144",
                                    "--seconds", "600"] + extra,
                            stdout=open(os.path.join(run, "seed.log"), "w"),
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    while not os.path.exists(port_file):
        if seed.poll() is not None:
            raise SystemExit("seed host ended: " + open(os.path.join(run, "seed.log")).read())
        time.sleep(0.2)
    port = open(port_file).read().strip()
    out = subprocess.run(wine + [host, "download", win(torrent), win(os.path.join(run, "down")), port,
                                 "--seconds", "600"] + extra,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    open(os.path.join(run, "STOP"), "w").close()
    seed.wait(timeout=60)
    seed_line = open(os.path.join(run, "seed.log")).read().strip().splitlines()[-1]
    m = re.search(r"bytes=(\d+) seconds=([\d.]+).*wire_payload=(\d+)", out.stdout)
    if not m:
        raise SystemExit("download host: " + out.stdout + out.stderr)
    return int(m.group(1)), float(m.group(2)), int(m.group(3)), seed_line, torrent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(top, "build", "x86_64"))
    ap.add_argument("--mib", type=int, default=64)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="kz_bench_")
    try:
        make_package(os.path.join(work, "seed", "package"), args.mib)
        rows = []
        b, s, wire, seed_line, torrent = engine_run(args, work, "engine_plain", ["--private"])
        rows.append(("engine, private, no compression", b, s, wire, seed_line))
        b, s, wire, seed_line, _ = engine_run(args, work, "engine_compress", ["--private", "--compress"])
        rows.append(("engine, private, compression", b, s, wire, seed_line))
        b, s = stock_run(work, torrent, os.path.join(work, "seed"))
        rows.append(("stock libtorrent 2.0.8 x2 (native)", b, s, b, ""))
        print("package: %d MiB, half compressible text, half random; TCP on 127.0.0.1" % args.mib)
        print("%-38s %12s %9s %9s %14s" % ("run", "bytes", "seconds", "MiB/s", "payload on wire"))
        for name, b, s, wire, seed_line in rows:
            print("%-38s %12d %9.2f %9.1f %14d" % (name, b, s, b / s / 1048576 if s else 0, wire))
            if seed_line:
                print("    %s" % seed_line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
