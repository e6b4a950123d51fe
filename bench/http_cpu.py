#!/usr/bin/python3
"""CPU cost per HTTP request of tavik-app on one core, beside nginx on the same core.

Run by hand as root (not part of CI). The full run uses the first BUILD_DIR;
"--only static" measures the static file alone, for each build given in turn
beside one nginx. wrk and nginx are installed through apt-get when missing; the
run happens in a private network namespace (loopback only).

tavik-app runs pinned to one core (taskset), nginx with one worker pinned to the
same core, wrk on the other cores. For each request kind at 1 and 32 connections
the table gives requests/s, CPU microseconds per request (utime+stime of the whole
server process from /proc), context switches per request (all threads, from
/proc) and system calls per request (perf's raw_syscalls:sys_enter over the same
window; "-" when perf is not usable). Kinds: a model leaf with a session token and
with Basic credentials, a 401 (no credentials), a static file, GET /api/ of the
whole model (20,000 leaves). nginx serves a small file behind a Bearer check, the
same static file and the 401. A last run leaves every process unpinned (all cores,
32 and 1 connections) for the Bearer leaf against nginx with one worker per core.
The program's threads are listed by name after each part: its runtime starts
one "tavik-async" worker per core the process may use, so one when pinned.
"""
import base64
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_args  # noqa: E402
import http_load as hl  # noqa: E402  (workdir, tools and login helpers)

NGINX_PORT = 8080
SERVER_CPU = os.environ.get("TAVIK_BENCH_CPU", "0")
TICK = os.sysconf("SC_CLK_TCK")


def client_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    rest = [c for c in cpus if c not in (0, 1, int(SERVER_CPU))]
    return ",".join(str(c) for c in (rest or cpus))


def process_figures(pids):
    """CPU seconds of the processes (their ended threads included) and the context
    switches of each live thread, by thread id."""
    cpu = 0.0
    switches = {}
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu += (int(fields[11]) + int(fields[12])) / TICK
        # Per thread: a process's own status counts its first thread only.
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    switches[tid] = sum(int(line.split()[1]) for line in f if line.startswith(
                        ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            except OSError:
                pass  # ended meanwhile
    return cpu, switches


def switches_between(before, after):
    """Switches during a run: threads that ended during it are left out, threads
    that started count whole."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def thread_ids(pids):
    tids = []
    for pid in pids:
        tids += [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    return tids


def thread_names(pid):
    """How many threads of each name the process runs, as "name xN" text."""
    names = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue  # ended meanwhile
        names[name] = names.get(name, 0) + 1
    return ", ".join("%s x%d" % (n, names[n]) for n in sorted(names))


def perf_usable():
    if not shutil.which("perf"):
        return False
    r = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--", "true"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "raw_syscalls" in r.stderr


def wrk(url, connections, seconds, headers=(), pin=True):
    cmd = ["wrk", "-t%d" % min(connections, 4), "-c%d" % connections, "-d%ds" % seconds, "--latency",
           "--timeout", "10s"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(url)
    if pin:
        cmd = ["taskset", "-c", client_cpus()] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"^\s+(\d+) requests in", out, re.M)
    requests = int(m.group(1)) if m else 0
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p50_ms = float(p50.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p50.group(2)] if p50 else float("nan")
    return requests, rps, p50_ms


def measure(pids, url, connections, seconds, headers=(), with_perf=False, pin=True):
    wrk(url, connections, 1, headers, pin)  # warm-up: threads and caches as under load
    cpu0, cs0 = process_figures(pids)
    perf = None
    if with_perf:
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-t",
                                 ",".join(str(t) for t in thread_ids(pids)), "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    requests, rps, p50 = wrk(url, connections, seconds, headers, pin)
    cpu1, cs1 = process_figures(pids)
    syscalls = None
    if perf:
        err = perf.communicate(timeout=seconds + 30)[1]
        m = re.search(r"^(\d+),.*raw_syscalls:sys_enter", err, re.M)
        if m:
            syscalls = int(m.group(1))
    n = max(requests, 1)
    return {"rps": rps, "p50": p50, "cpu_us": (cpu1 - cpu0) * 1e6 / n, "cs": switches_between(cs0, cs1) / n,
            "sys": syscalls / n if syscalls is not None else None}


def nginx_start(wd, token, workers, pin):
    with open(os.path.join(wd, "ui", "leaf.json"), "w") as f:
        f.write("5050")
    conf = os.path.join(wd, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""user root;
worker_processes %(workers)s;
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
  types { application/javascript js; text/html html; application/json json; }
  server {
    listen 127.0.0.1:%(port)d;
    root %(wd)s/ui;
    location = /leaf.json {
      if ($http_authorization != "Bearer %(token)s") { return 401; }
    }
  }
}
""" % {"wd": wd, "port": NGINX_PORT, "token": token, "workers": workers})
    cmd = ["nginx", "-p", wd, "-c", conf]
    if pin:
        cmd = ["taskset", "-c", SERVER_CPU] + cmd
    proc = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not hl.port_open(NGINX_PORT):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise SystemExit("nginx did not start")
        time.sleep(0.01)
    return proc


def nginx_pids(master):
    pids = [master]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def start_app(app_path, wd, pin):
    env = dict(os.environ, TAVIK_ROOT=os.path.join(wd, "root"))
    cmd = [app_path]
    if pin:
        cmd = ["taskset", "-c", SERVER_CPU] + cmd
    proc = subprocess.Popen(cmd, cwd=wd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not hl.port_open(5080):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise SystemExit("tavik-app did not start")
        time.sleep(0.01)
    return proc


def stop(proc, sig=signal.SIGKILL):
    if proc.poll() is None:
        proc.send_signal(sig)
    proc.wait(10)


def fmt_row(name, server, c, r):
    sys_text = "%.1f" % r["sys"] if r["sys"] is not None else "-"
    return "| %s | %s | %d | %.0f | %.1f | %.2f | %s | %.3f |" % (name, server, c, r["rps"], r["cpu_us"], r["cs"],
                                                                   sys_text, r["p50"])


def inner_static(builds, seconds):
    wd = hl.make_workdir()
    with_perf = perf_usable()
    rows = []
    try:
        ng = nginx_start(wd, "unused", 1, pin=True)
        try:
            for c in (1, 32):
                for build in builds:
                    app = start_app(os.path.join(build, "src", "main", "tavik-app"), wd, pin=True)
                    try:
                        r = measure([app.pid], "http://127.0.0.1:5080/app.js", c, seconds, (), with_perf)
                    finally:
                        stop(app)
                    rows.append(fmt_row("static file", build, c, r))
                rows.append(fmt_row("static file", "nginx", c, measure(
                    nginx_pids(ng.pid), "http://127.0.0.1:%d/app.js" % NGINX_PORT, c, seconds, (), with_perf)))
        finally:
            stop(ng, signal.SIGQUIT)
    finally:
        shutil.rmtree(os.path.realpath(os.path.join(wd, "root")), ignore_errors=True)
        shutil.rmtree(wd, ignore_errors=True)
    print("\nservers pinned to CPU %s, wrk on CPUs %s; runs of %d s\n" % (SERVER_CPU, client_cpus(), seconds))
    print("| request | server | connections | requests/s | CPU us/request | context switches/request "
          "| system calls/request | p50 ms |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print(row)


def inner(build, seconds):
    app_path = os.path.join(build, "src", "main", "tavik-app")
    wd = hl.make_workdir()
    with_perf = perf_usable()
    rows = []
    ratios = []
    try:
        app = start_app(app_path, wd, pin=True)
        try:
            token = hl.login()
            bearer = "Authorization: Bearer " + token
            basic = "Authorization: Basic " + base64.b64encode(("admin:" + hl.PASSWORD).encode()).decode()
            base = "http://127.0.0.1:5080"
            ng = nginx_start(wd, token, 1, pin=True)
            try:
                ng_pids = nginx_pids(ng.pid)
                nbase = "http://127.0.0.1:%d" % NGINX_PORT
                for c in (1, 32):
                    t = measure([app.pid], base + hl.LEAF, c, seconds, [bearer], with_perf)
                    n = measure(ng_pids, nbase + "/leaf.json", c, seconds, [bearer], with_perf)
                    rows.append(fmt_row("leaf GET, Bearer", "tavik-app", c, t))
                    rows.append(fmt_row("leaf GET, Bearer", "nginx", c, n))
                    ratios.append((c, t["cpu_us"] / n["cpu_us"] if n["cpu_us"] else float("nan")))
                    rows.append(fmt_row("leaf GET, Basic", "tavik-app", c,
                                        measure([app.pid], base + hl.LEAF, c, seconds, [basic], with_perf)))
                    rows.append(fmt_row("401", "tavik-app", c, measure([app.pid], base + hl.LEAF, c, seconds,
                                                                         (), with_perf)))
                    rows.append(fmt_row("401", "nginx", c, measure(ng_pids, nbase + "/leaf.json", c, seconds,
                                                                     (), with_perf)))
                    rows.append(fmt_row("static file", "tavik-app", c, measure([app.pid], base + "/app.js", c,
                                                                                 seconds, (), with_perf)))
                    rows.append(fmt_row("static file", "nginx", c, measure(ng_pids, nbase + "/app.js", c,
                                                                             seconds, (), with_perf)))
                    rows.append(fmt_row("GET /api/ (20k leaves)", "tavik-app", c,
                                        measure([app.pid], base + "/api/", c, seconds, [bearer], with_perf)))
                # The runtime sizes its workers by the cores the process may use:
                # pinned, one "tavik-async" worker, as on the controller.
                pinned_threads = thread_names(app.pid)
            finally:
                stop(ng, signal.SIGQUIT)
        finally:
            stop(app)

        # Every core: the program's default of one worker per core against nginx
        # with one worker per core; wrk shares the cores.
        app = start_app(app_path, wd, pin=False)
        try:
            token = hl.login()
            bearer = "Authorization: Bearer " + token
            ng = nginx_start(wd, token, len(os.sched_getaffinity(0)), pin=False)
            try:
                wide = []
                for c in (32, 1):
                    t = measure([app.pid], "http://127.0.0.1:5080" + hl.LEAF, c, seconds, [bearer], pin=False)
                    n = measure(nginx_pids(ng.pid), "http://127.0.0.1:%d/leaf.json" % NGINX_PORT, c, seconds,
                                [bearer], pin=False)
                    wide.append((c, t, n))
                wide_threads = thread_names(app.pid)
            finally:
                stop(ng, signal.SIGQUIT)
        finally:
            stop(app)
    finally:
        shutil.rmtree(os.path.realpath(os.path.join(wd, "root")), ignore_errors=True)
        shutil.rmtree(wd, ignore_errors=True)

    print("\nservers pinned to CPU %s, wrk on CPUs %s; runs of %d s; model of 20,000 leaves"
          % (SERVER_CPU, client_cpus(), seconds))
    print("tavik-app threads after the pinned runs: %s" % pinned_threads)
    print("tavik-app threads after the runs on every core: %s\n" % wide_threads)
    print("| request | server | connections | requests/s | CPU us/request | context switches/request "
          "| system calls/request | p50 ms |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print(row)
    print("\n| Bearer leaf GET, CPU per request | tavik-app / nginx |\n|---|---:|")
    for c, ratio in ratios:
        print("| %d connection%s | %.2f |" % (c, "" if c == 1 else "s", ratio))
    for c, t, n in wide:
        print("\n| all %d cores, %d connection%s, Bearer leaf GET | requests/s |\n|---|---:|"
              % (len(os.sched_getaffinity(0)), c, "" if c == 1 else "s"))
        print("| tavik-app | %.0f |\n| nginx | %.0f |\n| tavik-app / nginx | %.2f |" % (t["rps"], n["rps"],
                                                                                     t["rps"] / n["rps"]))


def main():
    ap = bench_args.parser(__doc__, "root (network namespace, apt-get), tavik-app in each BUILD_DIR, "
                           "perf for the system-call column (optional). " + bench_args.BENCH_CPU_HELP, builds="*")
    ap.add_argument("--seconds", metavar="N", type=int, default=5, help="length of each wrk run (default 5)")
    ap.add_argument("--only", choices=["static"], help="measure the static file alone, for every BUILD_DIR")
    args = ap.parse_args()
    builds, seconds, only = args.build, args.seconds, args.only
    if args.inner:
        if only:
            inner_static(builds, seconds)
        else:
            inner(builds[0], seconds)
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root: the namespace and the package installs need it")
    hl.ensure_tools()
    cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, os.path.abspath(__file__),
           "--inner"] + (builds if only else builds[:1]) + ["--seconds", str(seconds)]
    if only:
        cmd += ["--only", only]
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
