#!/usr/bin/python3
"""sys.http requests per second from tavik-app to a local HTTP server with all
32 permits in use, and tavik-app's peak RSS while 32 requests are in flight.
One rule holds at most 24, and the last 8 free permits go only to rules that
hold fewer than 8, so RULES rules share them: no rule fills them alone.
Run by hand as root (it makes a network namespace)."""
import http.server
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, HERE)
import bench_args  # noqa: E402

SECONDS = bench_args.count_in_netns(__doc__, "root (network namespace), tavik-app in BUILD_DIR.",
                                    "seconds", 5, "seconds of fast answers measured (default 5)")

from tavik import App, Http, Workdir  # noqa: E402

PASSWORD = "bench-admin"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        with srv.lock:
            srv.count += 1
            srv.inflight += 1
            srv.peak = max(srv.peak, srv.inflight)
        if self.path.startswith("/slow"):
            time.sleep(0.2)
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with srv.lock:
            srv.inflight -= 1


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.count = self.inflight = self.peak = 0
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass  # the app killed at the end leaves broken connections

    def take(self):
        with self.lock:
            n, self.count, p, self.peak = self.count, 0, self.peak, 0
        return n, p


# Every 2 ms each rule starts requests until it is refused; the URL comes from
# the model, so the rules serve both phases. Each rule's results go under 8 ids.
SCRIPT = """
local n = 0
local me = string.format('%d', rule.id)
rule.setInterval(function()
    local url = sys.get('/b/url')
    if not url then return end
    for _ = 1, 8 do
        n = n % 8 + 1
        if not pcall(sys.http, {url = url, id = 'b' .. me .. '_' .. n, parseJson = true}) then break end
    end
end, 2)
"""
RULES = 11


def users():
    import hashlib
    digest = hashlib.sha256(("admin:%s" % PASSWORD).encode()).hexdigest()
    return {"version": 2, "users": [{"id": "u-00000000000000b1", "username": "admin", "role": "admin",
                                     "legacySha256": digest}]}


def rss_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def main():
    srv = Server()
    wd = Workdir(data={"rules": {"conf": [{"id": n, "enabled": True, "conf": {"type": "lua", "script": SCRIPT}}
                                          for n in range(1, RULES + 1)]}},
                 users=users())
    app = App(wd)
    try:
        app.wait_listening()
        api = Http(basic=("admin", PASSWORD))
        pid = app.proc.pid
        idle = rss_kib(pid, "VmRSS")

        def set_url(path):
            status, _, _ = api.request("PATCH", "/api/b/url", raw_body=json.dumps(
                "http://127.0.0.1:%d%s" % (srv.server_address[1], path)).encode(),
                headers={"Content-Type": "application/json"})
            assert status == 204, status

        set_url("/fast")
        time.sleep(1)
        srv.take()
        t0 = time.monotonic()
        time.sleep(SECONDS)
        n, peak_fast = srv.take()
        rate = n / (time.monotonic() - t0)

        set_url("/slow")
        time.sleep(1)
        srv.take()
        peak_rss = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3:
            peak_rss = max(peak_rss, rss_kib(pid, "VmRSS"))
            time.sleep(0.05)
        n_slow, peak_slow = srv.take()
        hwm = rss_kib(pid, "VmHWM")
        print("sys.http requests/s (fast answers, 32 permits): %.0f" % rate)
        print("server-side peak concurrent requests: fast %d, slow %d" % (peak_fast, peak_slow))
        print("slow answers (200 ms): %.0f requests/s" % (n_slow / 3))
        print("tavik-app RSS: idle %d KiB, peak with 32 in flight %d KiB, VmHWM %d KiB" % (idle, peak_rss, hwm))
    finally:
        app.kill()
        wd.cleanup()
        srv.shutdown()


main()
