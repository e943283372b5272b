#!/usr/bin/python3
"""Two engine processes under Wine, both of the private swarm with
compressed blocks, exchange a package with a file whose blocks compress
well and one whose blocks do not: the download is byte-identical, the
compressible blocks travelled compressed and the others did not. Loopback
only; ends by itself."""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

BLOCK = 16384


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--host", required=True)
    args = ap.parse_args()
    wine = [args.wine_run, "--prefix=" + args.prefix, args.host]

    work = tempfile.mkdtemp(prefix="kz_two_process_")
    try:
        pkg = os.path.join(work, "seed", "package")
        os.makedirs(pkg)
        text_blocks, noise_blocks = 96, 64
        line = b"compressible package text 0123456789 the quick brown fox\n"
        with open(os.path.join(pkg, "a_text.dat"), "wb") as f:
            f.write((line * (text_blocks * BLOCK // len(line) + 1))[: text_blocks * BLOCK])
        with open(os.path.join(pkg, "b_noise.dat"), "wb") as f:
            f.write(random.Random(5).randbytes(noise_blocks * BLOCK))

        port_file = os.path.join(work, "port")
        torrent = os.path.join(work, "package.torrent")
        seed_log = open(os.path.join(work, "seed.log"), "w")
        seed = subprocess.Popen(wine + ["seed", win(pkg), win(torrent), win(port_file),
                                        "--piece-size", "65536", "--seconds", "300",
                                        "--private", "--compress"],
                                stdout=seed_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 90
        while not os.path.exists(port_file):
            if seed.poll() is not None or time.monotonic() > deadline:
                print("FAIL: the seeding host did not start")
                return 1
            time.sleep(0.2)
        port = open(port_file).read().strip()
        down = subprocess.run(wine + ["download", win(torrent), win(os.path.join(work, "down")), port,
                                      "--seconds", "90", "--private", "--compress"],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        open(os.path.join(work, "STOP"), "w").close()
        seed.wait(timeout=60)
        seed_log.close()
        print(down.stdout.strip())
        print(open(seed_log.name).read().strip())

        failed = False
        if down.returncode != 0:
            print("FAIL: the download did not complete")
            failed = True
        for name in ("a_text.dat", "b_noise.dat"):
            a = open(os.path.join(pkg, name), "rb").read()
            p = os.path.join(work, "down", "package", name)
            b = open(p, "rb").read() if os.path.exists(p) else b""
            if a != b:
                print("FAIL: %s differs" % name)
                failed = True
        m = re.search(r"compressed_blocks_received=(\d+)", down.stdout)
        s = re.search(r"compressed_blocks_sent=(\d+)", open(seed_log.name).read())
        got = int(m.group(1)) if m else -1
        sent = int(s.group(1)) if s else -1
        if got != text_blocks or sent != text_blocks:
            print("FAIL: %d blocks sent and %d received compressed, expected %d"
                  % (sent, got, text_blocks))
            failed = True
        if not failed:
            print("ok: identical; %d compressible blocks went compressed, %d others as they are"
                  % (text_blocks, noise_blocks))
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
