#!/usr/bin/python3
"""Cost of a lost wired M-Bus port: tavik-app polls one meter (mbus_sim.py on a
pseudo-terminal behind a symbolic link) with pollInterval 0, the port goes away
(the link removed, the terminal closed), and for SECONDS seconds after the
program reports the loss this measures its console lines, the CPU time of the
whole process and the context switches of the channel's thread ("mbus-c").
Then the terminal comes back at the same path, and the time until the meter is
read again is measured.

Run by hand as root (not part of CI). It re-runs itself in a private network
namespace (port 5080 stays private)."""
import os
import shutil
import sys
import tempfile
import time

import bench_args

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

ADMIN = ("admin", "admin-password")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid, name):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        if fields["Name"].strip() == name:
            total += int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return total


def inner(build, seconds):
    os.environ["TAVIK_BUILD_DIR"] = build
    from access_fixtures import Running, account, make_workdir
    from mbus_sim import Line, Meter
    from tavik import get, wait_until

    line = Line([Meter("12345678")])
    devices = tempfile.mkdtemp(prefix="tavik-mbus-")
    link = os.path.join(devices, "ttyMBUS")
    os.symlink(line.path, link)
    data = {"mbus": {"conf": {"c": {"port": link, "baudRate": 9600, "pollInterval": 0, "responseTimeout": 100,
                                    "meters": {"12345678": {}}}}}}
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
            bus = lambda: get(r.admin, "/mbus/status/c/bus")
            wait_until(lambda: bus()["rxCount"] >= 2, 20, "meter read twice")
            pid = r.app.proc.pid
            os.remove(link)
            line.close()
            r.app.expect_line("[mbus] Serial port %s was lost" % link, timeout=20.0)
            with r.app.out.cond:
                first = len(r.app.out.lines)
            cpu0, sw0, t0 = cpu_seconds(pid), switches(pid, "mbus-c"), time.monotonic()
            time.sleep(seconds)
            cpu1, sw1, t1 = cpu_seconds(pid), switches(pid, "mbus-c"), time.monotonic()
            with r.app.out.cond:
                lines = r.app.out.lines[first:]
            mbus_lines = [x for x in lines if x.startswith("[mbus]")]

            rx = bus()["rxCount"]
            line.reopen(link)
            back = time.monotonic()
            wait_until(lambda: bus()["rxCount"] > rx, 60, "a read after the return", interval=0.01)
            resumed = time.monotonic() - back
    finally:
        line.close()
        shutil.rmtree(devices, ignore_errors=True)

    span = t1 - t0
    print("| figure (%.1f s after the loss, pollInterval 0) | value |\n|---|---:|" % span)
    print("| console lines | %d |" % len(lines))
    print("| of them \"[mbus] Could not open serial port\" | %d |"
          % sum(1 for x in mbus_lines if x.startswith("[mbus] Could not open serial port")))
    print("| CPU of the process | %.2f s (%.0f%% of one core) |" % (cpu1 - cpu0, 100 * (cpu1 - cpu0) / span))
    print("| context switches of mbus-c | %d |" % (sw1 - sw0))
    print("| first read after the port's return | %.2f s |" % resumed)
    for x in lines[:4]:
        print("    " + x.rstrip())


def main():
    args = bench_args.option_in_netns(__file__, __doc__, "root (network namespace), tavik-app in BUILD_DIR.", "--seconds",
                                      float, 5.0, "time measured after the loss (default 5)")
    inner(args.build, args.seconds)


if __name__ == "__main__":
    main()
