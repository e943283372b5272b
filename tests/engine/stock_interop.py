#!/usr/bin/python3
"""Interoperation with a stock BitTorrent client (Debian's libtorrent through
python3-libtorrent, running natively): it downloads a torrent added without
the private flag from our engine, running under Wine, and is refused on a
private one. Everything stays on 127.0.0.1 and ends by itself."""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import libtorrent as lt


def stock_session():
    return lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "dht_bootstrap_nodes": "",
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification
        | lt.alert.category_t.peer_notification
        | lt.alert.category_t.connect_notification,
    })


def make_package(folder, size):
    os.makedirs(folder)
    rnd = hashlib.sha256(b"interop").digest()
    with open(os.path.join(folder, "data.bin"), "wb") as f:
        written = 0
        block = b""
        while written < size:
            rnd = hashlib.sha256(rnd).digest()
            block = rnd * 2048  # 64 KiB
            f.write(block[: size - written])
            written += len(block)


def win(path):
    """The Windows form of a host path, on Wine's drive for the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_seed(args, work, private):
    tag = "private" if private else "standard"
    run_dir = os.path.join(work, tag)
    os.makedirs(run_dir)
    port_file = os.path.join(run_dir, "port")
    torrent = os.path.join(run_dir, "package.torrent")
    cmd = [args.wine_run, "--prefix=" + args.prefix, args.host, "seed",
           win(os.path.join(work, "seed", "package")), win(torrent), win(port_file),
           "--piece-size", "65536", "--seconds", "300"]
    if private:
        cmd.append("--private")
    log = open(os.path.join(run_dir, "host.log"), "w")
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 90
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("engine host did not start: " + open(log.name).read())
        time.sleep(0.2)
    port = int(open(port_file).read().strip())
    return proc, run_dir, torrent, port


def stop_seed(proc, run_dir):
    open(os.path.join(run_dir, "STOP"), "w").close()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def download(torrent, save, port, limit):
    ses = stock_session()
    info = lt.torrent_info(torrent)
    h = ses.add_torrent({"ti": info, "save_path": save})
    h.connect_peer(("127.0.0.1", port))
    deadline = time.monotonic() + limit
    errors = []
    while time.monotonic() < deadline:
        st = h.status()
        if st.is_seeding:
            break
        for a in ses.pop_alerts():
            if isinstance(a, lt.peer_disconnected_alert):
                errors.append(a.message())
        time.sleep(0.2)
    st = h.status()
    ses.remove_torrent(h)
    return st, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--host", required=True)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="kz_interop_")
    failed = False
    try:
        size = 3 * 1024 * 1024 + 4321
        make_package(os.path.join(work, "seed", "package"), size)
        original = open(os.path.join(work, "seed", "package", "data.bin"), "rb").read()

        # a standard torrent: the stock client downloads it
        proc, run_dir, torrent, port = start_seed(args, work, private=False)
        try:
            save = os.path.join(work, "down_standard")
            st, errors = download(torrent, save, port, 60)
        finally:
            stop_seed(proc, run_dir)
        got = open(os.path.join(save, "package", "data.bin"), "rb").read() \
            if os.path.exists(os.path.join(save, "package", "data.bin")) else b""
        if not st.is_seeding or got != original:
            print("FAIL: the stock client did not download the standard torrent "
                  "(done %d of %d; %s)" % (st.total_wanted_done, size, errors))
            failed = True
        else:
            print("ok: stock client downloaded %d bytes, identical" % size)

        # a private torrent: the engine refuses the stock client
        proc, run_dir, torrent, port = start_seed(args, work, private=True)
        try:
            save = os.path.join(work, "down_private")
            st, errors = download(torrent, save, port, 10)
        finally:
            stop_seed(proc, run_dir)
        if st.total_wanted_done != 0 or st.is_seeding:
            print("FAIL: the stock client got %d bytes of a private torrent" % st.total_wanted_done)
            failed = True
        else:
            print("ok: private torrent refused the stock client (%s)" %
                  ("; ".join(sorted(set(errors))) or "no data"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
