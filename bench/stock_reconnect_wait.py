#!/usr/bin/python3
"""What stock libtorrent (the Python binding of this machine's libtorrent,
no code of this project) does when a download connects to its only peer
while that peer still checks its files. Not a test: it prints figures.

    bench/stock_reconnect_wait.py [--mib 768]

A seeder session checks a package of --mib MiB of random bytes; a download
session connects to it at once. The seeder ends the connection while it
checks, and the download tries again only after the engine's
min_reconnect_time. It prints each connection event with its second and
the time to the first byte. Everything runs on 127.0.0.1; run it inside
unshare -n (lo up) to keep it there."""

import argparse
import os
import random
import shutil
import socket
import tempfile
import time

import libtorrent as lt


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session(port):
    return lt.session({"listen_interfaces": "127.0.0.1:%d" % port, "enable_dht": False,
                       "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                       "alert_mask": lt.alert.category_t.all_categories})


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mib", type=int, default=768)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="kz-stock-wait-")
    try:
        pkg = os.path.join(work, "seed")
        os.makedirs(pkg)
        path = os.path.join(pkg, "big.bin")
        rnd = random.Random(3)
        with open(path, "wb") as f:
            for _ in range(a.mib):
                f.write(rnd.randbytes(1 << 20))
        fs = lt.file_storage()
        lt.add_files(fs, path)
        ct = lt.create_torrent(fs, 1 << 20)
        lt.set_piece_hashes(ct, pkg)
        ti = lt.torrent_info(ct.generate())
        seed_port = free_port()
        seed, down = session(seed_port), session(free_port())
        seed.add_torrent({"ti": ti, "save_path": pkg})
        h = down.add_torrent({"ti": lt.torrent_info(ti), "save_path": os.path.join(work, "down")})
        h.connect_peer(("127.0.0.1", seed_port))
        t0 = time.monotonic()
        while time.monotonic() - t0 < 150:
            for al in down.pop_alerts():
                if isinstance(al, (lt.peer_disconnected_alert, lt.peer_connect_alert)):
                    print("%6.1f s %s" % (time.monotonic() - t0, al.message()))
            if h.status().total_done > 0:
                print("first byte after %.1f s" % (time.monotonic() - t0))
                return 0
            time.sleep(0.1)
        print("no byte in 150 s")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
