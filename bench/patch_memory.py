#!/usr/bin/python3
"""Memory of large model writes in tavik-app: PATCH, restore, freeing, and GET /api.

Run by hand as root (not part of CI). Each BUILD_DIR gives one column, so an older build and a
newer one are measured in the same run, case by case one after the other. The
run happens in a private network namespace (loopback only), with tavik-app
pinned to one core (taskset) and the model of bench/http_load.py (20,000
leaves). Every case starts a fresh process, so its VmHWM (peak resident memory,
from /proc) starts at the process's own start-up peak; each case is repeated
(--repeat, default 3) and the median is given.

Cases:
  - one PATCH of 1, 4 and 16 MiB (16 MiB less a few bytes: the body limit) at a
    plain model path, as one string and as an object of many small leaves:
    VmHWM after the answer minus VmRSS before the request (MiB), and the same
    over the body size;
  - PUT /tavik/restore of a backup of the same sizes (the program exits a second
    after the answer; the peak is read at once);
  - 40 PATCHes of 1 MiB, each set and then deleted: VmRSS after the last one
    minus VmRSS before the first (MiB);
  - VmHWM after start, and after 20 GET /api of the whole model (MiB).
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench_args  # noqa: E402
import http_load as hl  # noqa: E402  (workdir, login)

MIB = 1024 * 1024
BODY_LIMIT = 16 * MIB
SERVER_CPU = os.environ.get("TAVIK_BENCH_CPU", "0")  # the core tavik-app runs on
PATH = "/api/bench/big"


def proc_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit("no %s for %d" % (field, pid))


def mib(kib):
    return kib / 1024.0


def string_body(size):
    # A JSON string of exactly `size` bytes of text.
    return b'"' + b"x" * (size - 2) + b'"'


def leaves_body(size):
    # {"l0000000":1000000,...} with members of 20 bytes each, up to `size` bytes.
    count = (size - 2) // 20
    parts = [b'"l%07d":%07d' % (i, 1000000 + i) for i in range(count)]
    return b"{" + b",".join(parts) + b"}"


def request(method, path, body, token, content_type="application/json"):
    conn = http.client.HTTPConnection("127.0.0.1", 5080, timeout=120)
    headers = {"Authorization": "Bearer " + token}
    if body is not None:
        headers["Content-Type"] = content_type
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


class App:
    def __init__(self, app_path, wd):
        env = dict(os.environ, TAVIK_ROOT=os.path.join(wd, "root"))
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU, app_path], cwd=wd, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not hl.port_open(5080):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("tavik-app did not start")
            time.sleep(0.01)
        self.pid = self.proc.pid
        self.token = hl.login()
        time.sleep(0.3)  # start-up writes settle

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def one_write(app_path, wd, method, path, body):
    app = App(app_path, wd)
    try:
        before = proc_kib(app.pid, "VmRSS")
        status, _ = request(method, path, body, app.token)
        peak = proc_kib(app.pid, "VmHWM")
        if status not in (200, 204):
            return None
        return mib(peak - before)
    finally:
        app.stop()


def backup_of(model, payload):
    # A whole data file holding the bench model and the payload.
    model = model.strip()
    return model[:-1] + b',"big":' + payload + b"}"


def set_and_delete(app_path, wd):
    app = App(app_path, wd)
    try:
        start = proc_kib(app.pid, "VmRSS")
        body = string_body(MIB)
        for _ in range(40):
            assert request("PATCH", PATH, body, app.token)[0] == 204
            assert request("PATCH", PATH, b"null", app.token)[0] == 204
        time.sleep(0.2)
        return mib(proc_kib(app.pid, "VmRSS") - start)
    finally:
        app.stop()


def reads(app_path, wd):
    app = App(app_path, wd)
    try:
        after_start = proc_kib(app.pid, "VmHWM")
        for _ in range(20):
            status, data = request("GET", "/api", None, app.token)
            assert status == 200 and len(data) > 100000
        return mib(after_start), mib(proc_kib(app.pid, "VmHWM"))
    finally:
        app.stop()


def inner(builds, repeat, only):
    wd = hl.make_workdir()
    data_file = os.path.join(wd, "data.json")
    with open(data_file, "rb") as f:
        pristine = f.read()
    apps = [os.path.join(b, "src", "main", "tavik-app") for b in builds]
    cases = []
    for size_name, size in (("1 MiB", MIB), ("4 MiB", 4 * MIB), ("16 MiB", BODY_LIMIT - 64)):
        cases.append(("PATCH string %s" % size_name, size, "PATCH", PATH, lambda s=size: string_body(s)))
        cases.append(("PATCH leaves %s" % size_name, size, "PATCH", PATH, lambda s=size: leaves_body(s)))
        # The backup holds the model too; its payload is cut so the whole stays under the limit.
        cases.append(("restore string %s" % size_name, size, "PUT", "/tavik/restore",
                      lambda s=size: backup_of(pristine, string_body(s - len(pristine) - 64))))
    rows = []
    try:
        for name, size, method, path, make in cases:
            if only and only not in name:
                continue
            body = make()
            figures = []
            for app_path in apps:
                runs = []
                for _ in range(repeat):
                    with open(data_file, "wb") as f:
                        f.write(pristine)
                    runs.append(one_write(app_path, wd, method, path, body))
                ok = [r for r in runs if r is not None]
                figures.append(statistics.median(ok) if ok else None)
            rows.append((name, len(body), figures))
            del body
        with open(data_file, "wb") as f:
            f.write(pristine)
        if not only or "40" in only:
            rows.append(("40 x (PATCH 1 MiB, PATCH null): RSS change", None,
                         [statistics.median(set_and_delete(a, wd) for _ in range(repeat)) for a in apps]))
        if not only or "GET" in only:
            got = [[reads(a, wd) for _ in range(repeat)] for a in apps]
            rows.append(("VmHWM after start", None, [statistics.median(r[0] for r in g) for g in got]))
            rows.append(("VmHWM after 20 GET /api", None, [statistics.median(r[1] for r in g) for g in got]))
    finally:
        shutil.rmtree(os.path.realpath(os.path.join(wd, "root")), ignore_errors=True)
        shutil.rmtree(wd, ignore_errors=True)

    print("\ntavik-app pinned to CPU %s; fresh process per case; median of %d; MiB" % (SERVER_CPU, repeat))
    print("Growth = VmHWM after the request - VmRSS before it.\n")
    head = " | ".join(builds)
    print("| case | body MiB | %s |" % head)
    print("|---|---:|" + "---:|" * len(builds))
    for name, length, figures in rows:
        cells = []
        for v in figures:
            if v is None:
                cells.append("refused")
            elif length:
                cells.append("%.1f (%.2fx body)" % (v, v * MIB / length))
            else:
                cells.append("%.1f" % v)
        print("| %s | %s | %s |" % (name, "%.1f" % (length / MIB) if length else "-", " | ".join(cells)))


def main():
    ap = bench_args.parser(__doc__, "root (network namespace), tavik-app in each BUILD_DIR, taskset. "
                           + bench_args.BENCH_CPU_HELP, builds="*")
    ap.add_argument("--repeat", metavar="N", type=int, default=3,
                    help="runs of each case, the median is given (default 3)")
    ap.add_argument("--only", metavar="NAME", help="run only the cases whose name contains NAME")
    args = ap.parse_args()
    if args.inner:
        inner(args.build, args.repeat, args.only)
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root: the namespace needs it")
    cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, os.path.abspath(__file__),
           "--inner", *args.build, "--repeat", str(args.repeat)]
    if args.only:
        cmd += ["--only", args.only]
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
