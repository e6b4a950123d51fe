#!/usr/bin/python3
"""HTTP load figures of the running tavik-app, measured with wrk on loopback.

Run by hand as root (not part of CI). The script installs wrk and nginx through
apt-get when they are missing, then re-runs itself in a private network namespace
(only loopback up), so port 5080 and nginx's port stay private.

Measured with a model of about 20,000 leaves:
  - start-up time of tavik-app until "Listening on" and until the port accepts;
  - authenticated GET of one model leaf with a session token and with Basic
    credentials, 1 and 32 connections (requests/s, latency p50/p99);
  - PATCH of one leaf likewise (every request changes the value, so each one also
    queues an audit entry);
  - static GET of a small file from uiRoot at 1 and 32 connections, beside nginx
    serving the same file in the same run (tavik/nginx ratio);
  - audit entries written per second (the writer syncs each entry to storage).
Every wrk run is bounded by --seconds (default 5).
"""
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import bench_args

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PASSWORD = "bench-password-1"
LEAF = "/api/bench/conf/g100/k50"
NGINX_PORT = 8080


def ensure_tools():
    missing = [p for p, exe in (("wrk", "wrk"), ("nginx-light", "nginx")) if not shutil.which(exe)
               and not os.path.exists("/usr/sbin/" + exe)]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-q"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing], check=True, env=env)


def pbkdf2_hash(password):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 8, 32)
    return {"algo": "pbkdf2-hmac-sha256", "iterations": 8, "salt": base64.b64encode(salt).decode(),
            "hash": base64.b64encode(key).decode()}


def make_workdir():
    wd = tempfile.mkdtemp(prefix="tavik-load-")
    # /run is a tmpfs on the controller: the session files go to one here too.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    os.symlink(tempfile.mkdtemp(prefix="tavik-load-root-", dir=shm), os.path.join(wd, "root"))
    os.makedirs(os.path.join(wd, "root", "run"))
    os.makedirs(os.path.join(wd, "ui"))
    with open(os.path.join(wd, "ui", "index.html"), "w") as f:
        f.write("<html>index</html>")
    with open(os.path.join(wd, "ui", "app.js"), "w") as f:
        f.write("// static asset\n" + "console.log('tavik');\n" * 40)
    model = {"bench": {"conf": {"g%03d" % g: {"k%02d" % k: g * 100 + k for k in range(100)}
                                for g in range(200)}}}
    with open(os.path.join(wd, "data.json"), "w") as f:
        json.dump(model, f, indent=2)
    users = {"version": 2, "users": [{"id": "u-00000000000000a1", "username": "admin", "role": "admin",
                                      "passwordHash": pbkdf2_hash(PASSWORD)}]}
    with open(os.path.join(wd, "users.json"), "w") as f:
        json.dump(users, f)
    with open(os.path.join(wd, "conf.json"), "w") as f:
        json.dump({"uiRoot": "ui", "dataFile": "data.json", "userFile": "users.json",
                   "firmwareDirectory": "fw", "netdFile": "netd.json", "auditFile": "audit.jsonl", "auditMaxSize": 1 << 30}, f)
    return wd


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class TavikApp:
    def __init__(self, app, wd):
        env = dict(os.environ, TAVIK_ROOT=os.path.join(wd, "root"))
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen([app], cwd=wd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.listening = None
        deadline = self.t0 + 60
        for line in self.proc.stdout:
            if line.startswith("Listening on"):
                self.listening = time.monotonic() - self.t0
                break
            if time.monotonic() > deadline:
                break
        if self.listening is None:
            self.stop()
            raise SystemExit("tavik-app did not start")
        while not port_open(5080):
            if time.monotonic() > deadline:
                self.stop()
                raise SystemExit("port 5080 never opened")
            time.sleep(0.002)
        self.accepting = time.monotonic() - self.t0
        # Keep draining standard output so the program never blocks on a full pipe.
        self.drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        if getattr(self, "drain", None):
            self.drain.wait(10)


def login():
    req = urllib.request.Request("http://127.0.0.1:5080/auth/login", method="POST",
                                 data=json.dumps({"username": "admin", "password": PASSWORD}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)["token"]


def wrk(url, connections, seconds, script=None, headers=()):
    threads = min(connections, 4)
    cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "10s"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def pct(p):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, out, re.M)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p50": pct(50), "p99": pct(99), "non2xx": int(errors.group(1)) if errors else 0}


PATCH_LUA = """
wrk.method = "PATCH"
wrk.headers["Content-Type"] = "application/json"
local n = 0
local salt = 0
function setup(thread) salt = salt + 1; thread:set("salt", salt) end
function request()
  n = n + 1
  -- a new value on every request, so each one is a change with an audit entry
  return wrk.format(nil, nil, nil, tostring(n * 100 + (salt or 0)))
end
"""


def nginx_start(wd):
    conf = os.path.join(wd, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""user root;
worker_processes auto;
daemon off;
pid %(wd)s/nginx.pid;
error_log %(wd)s/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(wd)s/nginx-body;
  proxy_temp_path %(wd)s/nginx-proxy;
  fastcgi_temp_path %(wd)s/nginx-fastcgi;
  uwsgi_temp_path %(wd)s/nginx-uwsgi;
  scgi_temp_path %(wd)s/nginx-scgi;
  types { application/javascript js; text/html html; }
  server { listen 127.0.0.1:%(port)d; root %(wd)s/ui; }
}
""" % {"wd": wd, "port": NGINX_PORT})
    proc = subprocess.Popen(["nginx", "-p", wd, "-c", conf], stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not port_open(NGINX_PORT):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise SystemExit("nginx did not start")
        time.sleep(0.01)
    return proc


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


def inner(build, seconds):
    app_path = os.path.join(build, "src", "main", "tavik-app")
    wd = make_workdir()
    rows = []
    try:
        starts = []
        for _ in range(3):
            a = TavikApp(app_path, wd)
            starts.append((a.listening, a.accepting))
            a.stop()
        app = TavikApp(app_path, wd)
        try:
            token = login()
            bearer = "Authorization: Bearer " + token
            basic = "Authorization: Basic " + base64.b64encode(("admin:" + PASSWORD).encode()).decode()
            url = "http://127.0.0.1:5080" + LEAF
            for c in (1, 32):
                rows.append(("GET leaf, Bearer", c, wrk(url, c, seconds, headers=[bearer])))
                rows.append(("GET leaf, Basic", c, wrk(url, c, seconds, headers=[basic])))
            lua = os.path.join(wd, "patch.lua")
            with open(lua, "w") as f:
                f.write(PATCH_LUA)
            audit = os.path.join(wd, "audit.jsonl")
            audit_rates = []
            for c in (1, 32):
                for kind, h in (("Bearer", bearer), ("Basic", basic)):
                    before = count_lines(audit)
                    t0 = time.monotonic()
                    rows.append(("PATCH leaf, " + kind, c, wrk(url, c, seconds, script=lua, headers=[h])))
                    # The writer keeps appending after wrk ends: wait until it is done.
                    last, last_change = count_lines(audit), time.monotonic()
                    deadline = time.monotonic() + 120
                    while time.monotonic() < deadline:
                        time.sleep(0.2)
                        n = count_lines(audit)
                        if n != last:
                            last, last_change = n, time.monotonic()
                        elif time.monotonic() - last_change > 1.0:
                            break
                    audit_rates.append((kind, c, last - before, last_change - t0))
            ui = "http://127.0.0.1:5080/app.js"
            ng = nginx_start(wd)
            try:
                static = []
                for c in (1, 32):
                    t = wrk(ui, c, seconds)
                    n = wrk("http://127.0.0.1:%d/app.js" % NGINX_PORT, c, seconds)
                    rows.append(("static GET, tavik-app", c, t))
                    rows.append(("static GET, nginx", c, n))
                    static.append((c, t["rps"] / n["rps"]))
            finally:
                ng.send_signal(signal.SIGQUIT)
                ng.wait(10)
        finally:
            app.stop()
    finally:
        shutil.rmtree(os.path.realpath(os.path.join(wd, "root")), ignore_errors=True)
        shutil.rmtree(wd, ignore_errors=True)

    print("\nmodel: 20,000 leaves; wrk runs of %d s each; %d processors\n" % (seconds, os.cpu_count()))
    print("| scenario | connections | requests/s | p50 ms | p99 ms | non-2xx |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, c, r in rows:
        print("| %s | %d | %.0f | %.3f | %.3f | %d |" % (name, c, r["rps"], r["p50"], r["p99"], r["non2xx"]))
    print("\n| static GET | tavik-app / nginx |\n|---|---:|")
    for c, ratio in static:
        print("| %d connections | %.2f |" % (c, ratio))
    print("\n| start-up (3 runs) | median s |\n|---|---:|")
    print("| to \"Listening on\" | %.3f |" % statistics.median(s[0] for s in starts))
    print("| to port accepting | %.3f |" % statistics.median(s[1] for s in starts))
    print("\n| audit writer during PATCH runs | entries | seconds | entries/s |\n|---|---:|---:|---:|")
    for kind, c, n, secs in audit_rates:
        print("| %s, %d connections | %d | %.1f | %.0f |" % (kind, c, n, secs, n / secs if secs > 0 else 0))


def main():
    ap = bench_args.parser(__doc__, "root (network namespace, apt-get), tavik-app in BUILD_DIR.")
    ap.add_argument("--seconds", metavar="N", type=int, default=5, help="length of each wrk run (default 5)")
    args = ap.parse_args()
    if args.inner:
        inner(args.build, args.seconds)
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root: the namespace and the package installs need it")
    ensure_tools()
    cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, os.path.abspath(__file__),
           "--inner", args.build, "--seconds", str(args.seconds)]
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
