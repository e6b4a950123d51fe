#!/usr/bin/python3
"""Latency of the network administration GET routes and the status task's CPU
per pass, against tavik-app on a fake tree with stub programs. Run by hand as
root (it makes a network namespace).
Prints the p50 and p95 of each GET route (Bearer session, files present), and
the program's own CPU time per status pass (user + system, the child program
not counted), from a run with a short status period minus an idle run."""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
sys.path.insert(0, HERE)
import bench_args  # noqa: E402

REQUESTS = bench_args.count_in_netns(__doc__, "root (network namespace), tavik-app in BUILD_DIR.",
                                     "requests", 300, "requests per route (default 300)")

from access_fixtures import account, login, make_workdir  # noqa: E402
from net_admin_fixtures import IFCONFIG, ROUTE_HEADER, WG_STUB, request  # noqa: E402
from tavik import App, Http  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def workdir():
    wd = make_workdir([account("u-admin", "admin", "pw")])
    wd.stubs.add("busybox", output=IFCONFIG)
    with open(os.path.join(wd.stubs.dir, "wg"), "w") as f:
        f.write(WG_STUB.format(log=wd.stubs.log, dir=wd.stubs.dir))
    os.chmod(os.path.join(wd.stubs.dir, "wg"), 0o755)
    wd.write("root/proc/meminfo", "MemTotal: 61440 kB\nMemAvailable: 30720 kB\n")
    wd.write("root/proc/loadavg", "0.15 0.10 0.05 1/80 1234\n")
    wd.write("root/proc/net/route", ROUTE_HEADER + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n")
    return wd


def latencies():
    wd = workdir()
    app = App(wd)
    try:
        app.wait_listening()
        admin = Http(token=login("admin", "pw"))
        setup = [("/tavik/netd", None), ("/tavik/routing", [{"network": "10.%d.0.0/16" % i, "gateway": "10.0.0.1",
                                                            "iface": "eth0"} for i in range(8)]),
                 ("/tavik/firewall", {"ports": [{"port": p, "action": "DROP"} for p in (22, 80, 443, 502)]}),
                 ("/tavik/ssh-keys", [{"key_type": "ssh-ed25519", "key_data": "AAAA" * 16, "comment": "k%d" % i}
                                      for i in range(4)]),
                 ("/tavik/chrony", {"servers": ["0.pool.ntp.org", "1.pool.ntp.org"]}),
                 ("/tavik/wireguard", request())]
        for path, body in setup:
            if body is None:
                body = admin.json("GET", path)[1]
            assert admin.json("POST", path, body)[0] == 200, path
        print("route                     p50 ms   p95 ms   (%d GETs each)" % REQUESTS)
        for path, _ in setup:
            times = []
            for _ in range(REQUESTS):
                t0 = time.perf_counter()
                status, _, _ = admin.request("GET", path)
                times.append((time.perf_counter() - t0) * 1000)
                assert status == 200, (path, status)
            times.sort()
            print("GET %-20s %7.3f  %7.3f" % (path, statistics.median(times), times[int(len(times) * 0.95) - 1]))
    finally:
        app.kill()
        wd.cleanup()


def status_cpu(seconds=10.0):
    results = {}
    for label, period in (("idle", 3_600_000), ("busy", 100)):
        wd = workdir()
        app = App(wd, env={"TAVIK_NET_STATUS_PERIOD_MS": str(period)})
        try:
            app.wait_listening()
            time.sleep(1.0)
            passes0 = wd.stubs.calls().count("busybox ifconfig")
            cpu0 = cpu_seconds(app.proc.pid)
            time.sleep(seconds)
            results[label] = (cpu_seconds(app.proc.pid) - cpu0, wd.stubs.calls().count("busybox ifconfig") - passes0)
        finally:
            app.kill()
            wd.cleanup()
    extra = results["busy"][0] - results["idle"][0]
    passes = results["busy"][1]
    print("status task: %d passes in %.0f s, %.3f ms CPU per pass (idle run %.3f s CPU)"
          % (passes, seconds, extra / max(passes, 1) * 1000, results["idle"][0]))


latencies()
status_cpu()
