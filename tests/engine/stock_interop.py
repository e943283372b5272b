#!/usr/bin/python3
"""Interoperation with stock BitTorrent clients running natively: Debian's
libtorrent (through python3-libtorrent) downloads a torrent added without
the private flag from our engine, running under Wine, and is refused on a
private one; Transmission (transmission-cli) downloads a standard torrent
from the kernel's seeder. Everything stays on 127.0.0.1 and ends by itself."""

import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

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


class Tracker:
    """A stand-in HTTP tracker on 127.0.0.1 that gives every announcer the
    others that announced the same torrent (compact IPv4 form).

    Its answer to an announcer's first announce waits until that announcer
    announces a stop, or for at most `hold` seconds. The kernel's seeder
    pauses for its finish step once it has checked its files: it stops, saves
    its status file and starts again, either right after its first announce
    (which is then followed by a stop and a second start) or before it. A
    connection it began to a peer named in an answer before the pause would
    be cut by it, and the engine tries that peer again only after its
    reconnect delay of a minute or more, longer on each failure; a peer named
    while it is paused or after is connected to once it runs."""

    def __init__(self, hold=10):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.peers = {}  # info-hash -> set of ports
        self.announces = []  # (port, event, left) in order
        self.stopped = set()  # ports that announced a stop
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                q = urllib.parse.parse_qs(url.query, encoding="latin-1")
                if url.path != "/announce" or "port" not in q or "info_hash" not in q:
                    self.send_error(404)
                    return
                ih, port = q["info_hash"][0], int(q["port"][0])
                event = q.get("event", [""])[0]
                with tracker.lock:
                    first = all(a[0] != port for a in tracker.announces)
                    tracker.announces.append((port, event, q.get("left", ["?"])[0]))
                    known = tracker.peers.setdefault(ih, set())
                    if event == "stopped":
                        known.discard(port)
                        tracker.stopped.add(port)
                        tracker.changed.notify_all()
                    else:
                        known.add(port)
                    if first and event != "stopped":
                        tracker.changed.wait_for(lambda: port in tracker.stopped, hold)
                    others = sorted(p for p in known if p != port)
                peers = b"".join(socket.inet_aton("127.0.0.1") + struct.pack(">H", p)
                                 for p in others)
                body = b"d8:intervali30e5:peers%d:%se" % (len(peers), peers)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d/announce" % self.port

    def announced(self, port):
        with self.lock:
            return any(a[0] == port for a in self.announces)

    def knows(self, port):
        """The port is among the peers the tracker names now: its last
        announce was not a stop."""
        with self.lock:
            return any(port in known for known in self.peers.values())

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def transmission_download(args, work, original):
    """Transmission downloads a standard torrent from the kernel's seeder.

    Transmission never connects to a peer on a loopback address that a
    tracker names (it takes 127.0.0.0/8 for an address no peer can have), so
    on 127.0.0.1 the seeder connects to it: Transmission announces first, and
    the tracker names it to the seeder's announce."""
    run = os.path.join(work, "transmission")
    config = os.path.join(run, "config")
    down = os.path.join(run, "down")
    os.makedirs(config)
    tracker = Tracker()
    procs = []
    try:
        fs = lt.file_storage()
        lt.add_files(fs, os.path.join(work, "seed", "package"))
        ct = lt.create_torrent(fs, 65536, flags=lt.create_torrent.v1_only)
        ct.add_tracker(tracker.url())
        lt.set_piece_hashes(ct, os.path.join(work, "seed"))
        torrent = os.path.join(run, "package.torrent")
        with open(torrent, "wb") as f:
            f.write(lt.bencode(ct.generate()))

        tport = free_port()
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump({
                "bind-address-ipv4": "127.0.0.1",
                "bind-address-ipv6": "::1",
                "peer-port": tport,
                "peer-port-random-on-start": False,
                "dht-enabled": False,
                "lpd-enabled": False,
                "pex-enabled": False,
                "port-forwarding-enabled": False,
                "rpc-enabled": False,
                "blocklist-enabled": False,
                "watch-dir-enabled": False,
                "incomplete-dir-enabled": False,
                "download-dir": down,
                "message-level": 3,
            }, f)
        tlog = open(os.path.join(run, "transmission.log"), "w")
        procs.append(subprocess.Popen(
            ["transmission-cli", "--config-dir", config, "--download-dir", down,
             "--no-portmap", "--port", str(tport), torrent],
            stdout=tlog, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=dict(os.environ, HOME=run, XDG_CONFIG_HOME=config)))
        # Transmission's first announce is a stop, sent while it checks the
        # torrent; the tracker names it to others only once it has announced
        # its start. The seeder learns of it from its own first announce and
        # asks again only minutes later, so it starts after that.
        deadline = time.monotonic() + 60
        while not tracker.knows(tport):
            if procs[0].poll() is not None or time.monotonic() > deadline:
                return "Transmission did not announce its start"
            time.sleep(0.2)

        # A port of 32765 or more stands for a random one: the seeder says
        # which it took.
        slog_path = os.path.join(run, "seeder.log")
        slog = open(slog_path, "w")
        procs.append(subprocess.Popen(
            [args.wine_run, "--prefix=" + args.prefix, args.seeder, "--standard", win(torrent),
             win(os.path.join(work, "seed")), "40000", "0", "400"],
            stdout=slog, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        sport = None
        deadline = time.monotonic() + 90
        while sport is None:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", open(slog_path).read())
            if m:
                sport = int(m.group(1))
            elif procs[1].poll() is not None or time.monotonic() > deadline:
                return "the seeder did not start: " + open(slog_path).read()
            else:
                time.sleep(0.2)
        if not 1025 <= sport <= 32676:
            return "the seeder took port %d, outside the start rule's range" % sport

        # The seeder connects as soon as an answer names Transmission and
        # its finish step is done (see Tracker). A connection that fails (a
        # connect can time out on a loaded machine) is tried again only after
        # the engine's reconnect delay, a minute or more: the wait allows for
        # that.
        got_path = os.path.join(down, "package", "data.bin")
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if os.path.exists(got_path) and os.path.getsize(got_path) == len(original):
                with open(got_path, "rb") as f:
                    if f.read() == original:
                        break
            time.sleep(0.5)
        else:
            text = open(os.path.join(run, "transmission.log"), errors="replace").read()
            lines = [l for l in re.split(r"[\r\n]+", text) if l.strip()]
            seeder = open(slog_path, errors="replace").read().splitlines()
            return ("Transmission did not get the package (seeder on %d, Transmission on %d; "
                    "announces as port, event, left: %s)\n%s\nseeder:\n%s"
                    % (sport, tport, tracker.announces, "\n".join(lines[-15:]),
                       "\n".join(seeder[-15:])))
        if not tracker.announced(sport):
            return "the seeder announced another port than the %d it printed" % sport
        return None
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        tracker.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--seeder", required=True, help="the kernel's console seeder")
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
            st, errors = download(torrent, save, port, 180)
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

        # Transmission and the kernel's seeder, standard protocol
        why = transmission_download(args, work, original)
        if why:
            print("FAIL: " + why)
            failed = True
        else:
            print("ok: Transmission downloaded %d bytes from the kernel's seeder, identical" % size)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
