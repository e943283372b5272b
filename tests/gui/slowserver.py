"""slowserver: an HTTP server of a window test's own, on 127.0.0.1, that
answers slowly where the test asks it to, and takes the statistics reports.

    srv = SlowServer(www, stats_log)      # serves the files below www
    srv.hold("/RKDownloader/config/RKDownloaderInfo.ini")
    t.program(configureFileDownloadUrl=srv.url(...), statisticsUrl=srv.stats_url)
    answer = srv.wait_holding(path, 120)  # the program is inside that download
    srv.release()                         # every held answer goes on at once

A held answer sends its status line, its headers (with the whole file's
Content-Length) and the first bytes of the body at once, then one byte at a
time (a small file takes minutes), and keeps the last byte until `release`:
the program stays inside that download while the test acts, and its reads
keep returning.

Statistics reports (`stats_url`, the deployment's statistics path) are
appended to `stats_log` as nginx writes them (the request URI, one a line),
so that AppTest.reports() reads them; `on_report(result, action)` runs
`action()` when the first report with that result arrives, before it is
answered, while the program waits for the answer.
"""
import http.server
import os
import socket
import threading
import time

STATS_PATH = "/RKDownloader/RKlog.php"
# what a held answer sends at once, and then every DRIP_S
FIRST_BYTES = 16
DRIP_BYTES = 1
DRIP_S = 0.2


class Answer:
    """One held answer: the request's socket and what became of it."""

    def __init__(self, path, sock):
        self.path = path
        self.sock = sock
        self.holding = threading.Event()  # head and first bytes sent
        self.ended = threading.Event()    # the client went away, or all sent
        self.complete = False

    def client_open(self):
        """Whether the program still has this answer's connection open."""
        if self.ended.is_set():
            return False
        try:
            data = self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            return data != b""
        except BlockingIOError:
            return True
        except OSError:
            return False


class SlowServer:
    def __init__(self, www, stats_log):
        self.www = www
        self.stats_log = stats_log
        self.held = set()
        self.released = threading.Event()
        self.answers = []
        self.reports = {}
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == STATS_PATH:
                    server._report(self, query)
                else:
                    server._file(self, path)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.stats_url = "http://127.0.0.1:%d%s?" % (self.port, STATS_PATH)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def hold(self, path):
        self.held.add(path)

    def release(self):
        self.released.set()

    def on_report(self, result, action):
        with self.lock:
            self.reports[str(result)] = action

    def wait_holding(self, path, limit):
        """The first held answer for `path` once its first bytes went out."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                for a in self.answers:
                    if a.path == path and a.holding.is_set():
                        return a
            time.sleep(0.05)
        raise AssertionError("no request for %s within %d s" % (path, limit))

    def close(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    # --- the handlers' work

    def _report(self, handler, query):
        with open(self.stats_log, "a", encoding="utf-8") as f:
            f.write(handler.path + "\n")
        result = dict(p.partition("=")[::2] for p in query.split("&")).get("result")
        with self.lock:
            action = self.reports.pop(result, None)
        if action:
            action()
        body = b"ok\n"
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def _file(self, handler, path):
        local = os.path.join(self.www, path.lstrip("/"))
        if not os.path.isfile(local):
            handler.send_error(404)
            return
        with open(local, "rb") as f:
            data = f.read()
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        if path not in self.held or self.released.is_set() or len(data) < 2:
            handler.wfile.write(data)
            return
        answer = Answer(path, handler.connection)
        with self.lock:
            self.answers.append(answer)
        try:
            sent = min(FIRST_BYTES, len(data) - 1)
            handler.wfile.write(data[:sent])
            handler.wfile.flush()
            answer.holding.set()
            while not self.released.wait(DRIP_S):
                n = min(DRIP_BYTES, len(data) - 1 - sent)
                if n > 0:
                    handler.wfile.write(data[sent:sent + n])
                    handler.wfile.flush()
                    sent += n
                elif not answer.client_open():
                    return
            handler.wfile.write(data[sent:])
            handler.wfile.flush()
            answer.complete = True
        except OSError:
            pass
        finally:
            answer.ended.set()
