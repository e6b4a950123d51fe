#!/usr/bin/python3
"""The program's own memory (RssAnon: anonymous resident pages, not the shared
pages of the binary and its libraries) of tavik-app with a model of 20,000
leaves: after start, and after 20 GET /api of the whole model. Two shapes:
"bench", the model of bench/http_load.py (200 objects of 100 integers, a data
file of 434 KB), and "site" (400 devices of 50 mixed values: decimals, short
and longer texts, integers, booleans; a data file of about 567 KB).

Each BUILD_DIR gives one column, so an older build and a newer one are measured
in the same run. Every run starts a fresh process pinned to one core (taskset,
TAVIK_BENCH_CPU, default 0) in a private network namespace; the median of
--repeat runs is given. With --where, the anonymous pages of the last run of
each build are split by what holds them (from /proc/<pid>/smaps): the main
heap, the other malloc arenas, thread stacks, and the rest.

Run by hand as root (not part of CI).
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import http_load as hl  # noqa: E402  (workdir, login, port_open)
from patch_memory import proc_kib  # noqa: E402

SERVER_CPU = os.environ.get("TAVIK_BENCH_CPU", "0")
ARENA_HEAP = 64 * 1024  # kB reserved by each malloc arena heap of glibc on 64-bit


def thread_stack_kib(pid):
    """Stack sizes (kB) the threads were given: the soft RLIMIT_STACK, which
    glibc uses for each thread's stack unless told otherwise."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max stack size"):
                soft = line.split()[3]
                return None if soft == "unlimited" else int(soft) // 1024
    return None


def where(pid):
    """{holder: anonymous kB} from smaps."""
    stack = thread_stack_kib(pid)
    totals = {}
    # Mappings in address order; an arena heap is a read-write part followed
    # by its reserved rest, a thread stack a read-write mapping behind a guard.
    with open("/proc/%d/smaps" % pid) as f:
        lines = f.read().splitlines()
    maps = []
    current = None
    for line in lines:
        fields = line.split()
        if fields and "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            current = {"size": (end - start) // 1024, "perms": fields[1],
                       "name": fields[5] if len(fields) > 5 else "", "anon": 0, "start": start, "end": end}
            maps.append(current)
        elif current is not None and fields and fields[0] == "Anonymous:":
            current["anon"] = int(fields[1])
    for i, m in enumerate(maps):
        if not m["anon"]:
            continue
        if m["name"] == "[heap]":
            kind = "main heap (brk)"
        elif m["name"] == "[stack]":
            kind = "main thread stack"
        elif m["name"]:
            kind = "file mappings (data, relro)"
        else:
            nxt = maps[i + 1] if i + 1 < len(maps) else None
            prev = maps[i - 1] if i > 0 else None
            reserved = nxt is not None and nxt["start"] == m["end"] and nxt["perms"].startswith("---")
            guarded = prev is not None and prev["end"] == m["start"] and prev["perms"].startswith("---")
            if reserved and m["size"] + nxt["size"] == ARENA_HEAP:
                kind = "malloc arenas (other threads)"
            elif guarded and stack and abs(m["size"] - stack) <= 8:
                kind = "thread stacks"
            else:
                kind = "other anonymous (large blocks, allocator and library state)"
        totals[kind] = totals.get(kind, 0) + m["anon"]
    return totals


def get_api(token):
    conn = http.client.HTTPConnection("127.0.0.1", 5080, timeout=60)
    conn.request("GET", "/api", headers={"Authorization": "Bearer " + token})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, len(data)


def held_readers(token, count):
    """count clients that ask for the whole model and take almost nothing of it."""
    request = ("GET /api HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer %s\r\n\r\n" % token).encode()
    readers = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", 5080))
        s.sendall(request)
        readers.append(s)
    waiting = list(readers)
    deadline = time.monotonic() + 30
    while waiting and time.monotonic() < deadline:
        ready, _, _ = select.select(waiting, [], [], 0.5)
        waiting = [s for s in waiting if s not in ready]
    assert not waiting, "answers not begun"
    return readers


def one_run(app_path, wd, gets, at_once=False, held=0):
    env = dict(os.environ, TAVIK_ROOT=os.path.join(wd, "root"))
    proc = subprocess.Popen(["taskset", "-c", SERVER_CPU, app_path], cwd=wd, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not hl.port_open(5080):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise SystemExit("tavik-app did not start")
            time.sleep(0.01)
        token = hl.login()
        time.sleep(0.5)  # start-up writes settle
        after_start = proc_kib(proc.pid, "RssAnon")
        if at_once:
            # Every GET on its own connection, all sent before any is read.
            with concurrent.futures.ThreadPoolExecutor(gets) as pool:
                answers = list(pool.map(lambda _: get_api(token), range(gets)))
        else:
            answers = [get_api(token) for _ in range(gets)]
        for status, size in answers:
            assert status == 200 and size > 100000, (status, size)
        time.sleep(0.5)
        after_gets = proc_kib(proc.pid, "RssAnon")
        threads = len(os.listdir("/proc/%d/task" % proc.pid))
        while_held = None
        if held:
            readers = held_readers(token, held)
            time.sleep(0.5)
            while_held = proc_kib(proc.pid, "RssAnon")
            for s in readers:
                s.close()
        return after_start, after_gets, threads, where(proc.pid), while_held
    finally:
        proc.kill()
        proc.wait(10)


def site_model():
    """400 devices of 50 values each, a fifth of each kind."""
    devices = {}
    for d in range(400):
        values = {}
        for k in range(50):
            kind = k % 5
            if kind == 0:
                v = round(d * 0.37 + k * 1.25, 2)
            elif kind == 1:
                v = "on" if (d + k) % 2 else "off"
            elif kind == 2:
                v = d * 100 + k
            elif kind == 3:
                v = k % 2 == 0
            else:
                v = "sensor %d.%d" % (d, k)
            values["value%02d" % k] = v
        devices["dev%03d" % d] = values
    return {"site": {"devices": devices}}


def inner(args):
    if args.held:
        # Send buffers as a small controller's kernel gives them (this is the
        # run's own network namespace): loopback's 4 MiB would take the held
        # answers off the program's hands.
        with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
            f.write("4096 16384 262144")
    wd = hl.make_workdir()
    if args.model == "site":
        with open(os.path.join(wd, "data.json"), "w") as f:
            json.dump(site_model(), f, indent=2)
    model_bytes = os.path.getsize(os.path.join(wd, "data.json"))
    apps = [os.path.join(b, "src", "main", "tavik-app") for b in args.builds]
    results = []
    try:
        for app in apps:
            runs = [one_run(app, wd, args.gets, args.at_once, args.held) for _ in range(args.repeat)]
            results.append(runs)
    finally:
        shutil.rmtree(os.path.realpath(os.path.join(wd, "root")), ignore_errors=True)
        shutil.rmtree(wd, ignore_errors=True)

    print("\ntavik-app pinned to CPU %s (%d processors); 20,000-leaf model \"%s\" (data file %d bytes); "
          "fresh process per run; median of %d; MiB\n"
          % (SERVER_CPU, os.cpu_count(), args.model, model_bytes, args.repeat))
    print("| RssAnon | %s |" % " | ".join(args.builds))
    print("|---|" + "---:|" * len(args.builds))
    for label, idx in (("after start", 0), ("after %d GET /api%s" % (args.gets, " at once" if args.at_once else ""), 1)):
        print("| %s | %s |" % (label, " | ".join("%.2f" % (statistics.median(r[idx] for r in runs) / 1024.0)
                                                for runs in results)))
    if args.held:
        print("| while %d clients hold GET /api | %s |" % (args.held, " | ".join(
            "%.2f" % (statistics.median(r[4] for r in runs) / 1024.0) for runs in results)))
    print("| threads | %s |" % " | ".join(str(runs[-1][2]) for runs in results))
    if args.where:
        kinds = sorted({k for runs in results for k in runs[-1][3]})
        print("\nAnonymous pages after the GETs by holder (last run; MiB)\n")
        print("| holder | %s |" % " | ".join(args.builds))
        print("|---|" + "---:|" * len(args.builds))
        for k in kinds:
            print("| %s | %s |" % (k, " | ".join("%.2f" % (runs[-1][3].get(k, 0) / 1024.0) for runs in results)))


def main():
    parser = argparse.ArgumentParser(
        usage="bench/rss_anon.py [BUILD_DIR ...] [--repeat N] [--gets N] [--where] [--model bench|site] [--at-once] [--held N]",
        description="RssAnon of tavik-app after start and after GET /api of a 20,000-leaf model.")
    parser.add_argument("builds", nargs="*", help="build trees (default build/native)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per build (median)")
    parser.add_argument("--gets", type=int, default=20, help="GET /api requests after start")
    parser.add_argument("--where", action="store_true", help="split the anonymous pages by holder")
    parser.add_argument("--model", choices=("bench", "site"), default="bench", help="shape of the model")
    parser.add_argument("--at-once", action="store_true", help="the GETs in parallel, each on its own connection")
    parser.add_argument("--held", type=int, default=0,
                        help="then N clients that take almost nothing of GET /api, with 256 KiB send buffers")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.builds = [os.path.abspath(b) for b in args.builds] or [os.path.join(ROOT, "build", "native")]
    if args.inner:
        inner(args)
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root: the namespace needs it")
    cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, os.path.abspath(__file__),
           "--inner", "--repeat", str(args.repeat), "--gets", str(args.gets), "--model", args.model, *args.builds]
    if args.at_once:
        cmd.append("--at-once")
    if args.held:
        cmd += ["--held", str(args.held)]
    if args.where:
        cmd.append("--where")
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
