#!/usr/bin/python3
"""Mail figures of the running tavik-app against a local aiosmtpd (plain SMTP).

Run by hand as root (not part of CI). Re-runs itself in a private network
namespace (only loopback up).

Measured in one run, with the 4 send permits of the program:
  - script sends: at every timer tick a Lua rule calls sys.mail until it is
    told "busy", until the hourly cap of 60 is used up; mails per second until
    the server has received all 60 (bounded by the timer ticks as much as by
    the mail worker);
  - test route: 4 clients POST /tavik/mail/test back to back, N mails in all;
    mails per second;
  - RSS of tavik-app before and after.
"""
import hashlib
import os
import subprocess
import sys
import threading
import time

import bench_args

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, HERE)

PORT = 12525
PASSWORD = "bench"
RULE = """
rule.subscribe('/b/go', function()
    local sent, id = 0, nil
    id = rule.setInterval(function()
        -- As many as the permits allow at each tick.
        while sent < 60 do
            if not sys.mail({subject = 'bench', body = 'x'}) then break end
            sent = sent + 1
        end
        if sent == 60 then rule.clearTimer(id) end
    end, 1)
end)
"""


class Sink:
    def __init__(self):
        self.count = 0
        self.cond = threading.Condition()

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.count += 1
            self.cond.notify_all()
        return "250 OK"

    def wait(self, n, timeout=120):
        with self.cond:
            assert self.cond.wait_for(lambda: self.count >= n, timeout), (self.count, n)


def main(n):
    from aiosmtpd.controller import Controller
    from mqtt_load import rss_kib
    from tavik import App, Http, Workdir

    digest = hashlib.sha256(("admin:%s" % PASSWORD).encode()).hexdigest()
    users = {"version": 2, "users": [{"id": "u-00000000000000b1", "username": "admin", "role": "admin",
                                      "legacySha256": digest}]}
    data = {"rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": RULE}}]},
            "system": {"mail": {"conf": {"server": "127.0.0.1", "port": PORT, "security": "none",
                                         "from": "box@bench.example", "to": "ops@bench.example"}}}}
    sink = Sink()
    ctl = Controller(sink, hostname="127.0.0.1", port=PORT)
    ctl.start()
    wd = Workdir(data=data, users=users)
    app = App(wd)
    try:
        app.wait_listening()
        http = Http(basic=("admin", PASSWORD))
        rss_start = rss_kib(app.proc.pid)

        t0 = time.monotonic()
        status, _, _ = http.request("PATCH", "/api/b/go", raw_body=b"1", headers={"Content-Type": "application/json"})
        assert status == 204, status
        sink.wait(60)
        script_rate = 60 / (time.monotonic() - t0)

        before = sink.count
        per_client = n // 4
        errors = []

        def client():
            h = Http(basic=("admin", PASSWORD))
            for _ in range(per_client):
                code, body = h.json("POST", "/tavik/mail/test", body={})
                if code != 200 or not body.get("ok"):
                    errors.append(body)

        threads = [threading.Thread(target=client) for _ in range(4)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        route_time = time.monotonic() - t0
        sink.wait(before + per_client * 4 - len(errors))
        rss_end = rss_kib(app.proc.pid)
        print("script sends (sys.mail, 60 = hourly cap): %.1f mails/s" % script_rate, flush=True)
        print("test route, 4 clients, %d mails: %.1f mails/s (%d refused)" %
              (per_client * 4, (per_client * 4 - len(errors)) / route_time, len(errors)), flush=True)
        print("RSS tavik-app: %d KiB at start, %d KiB after" % (rss_start, rss_end), flush=True)
    finally:
        app.kill()
        ctl.stop()
        wd.cleanup()


if __name__ == "__main__":
    ap = bench_args.parser(__doc__, "root (network namespace), tavik-app in BUILD_DIR, python3-aiosmtpd.")
    ap.add_argument("--mails", metavar="N", type=int, default=400,
                    help="mails sent through the test route (default 400)")
    args = ap.parse_args()
    if os.environ.get("TAVIK_BENCH_NETNS") != "1":
        env = dict(os.environ, TAVIK_BENCH_NETNS="1", TAVIK_BUILD_DIR=args.build)
        sys.exit(subprocess.call([os.path.join(ROOT, "tests", "harness", "netns-run"), "/usr/bin/python3",
                                  os.path.abspath(__file__), *sys.argv[1:]], env=env))
    main(args.mails)
