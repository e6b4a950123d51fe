#!/usr/bin/python3
"""Run time of one pindset call against a fake GPIO daemon that answers at once
(run by hand, not part of CI)."""
import json
import os
import socket
import subprocess
import tempfile
import threading
import time

import bench_args

_ap = bench_args.parser(__doc__, "tools/pindset/pindset in BUILD_DIR (no root).")
_ap.add_argument("calls", metavar="CALLS", nargs="?", type=int, default=200, help="pindset calls timed (default 200)")
_args = _ap.parse_args()
calls = _args.calls
pindset = os.path.join(_args.build, "tools", "pindset", "pindset")
bench_args.require(pindset, "build it with: cmake --build %s --target pindset" % _args.build)

root = tempfile.mkdtemp(prefix="pindset-bench-")
alias_dir = os.path.join(root, "pind.d")
os.mkdir(alias_dir)
with open(os.path.join(alias_dir, "power.json"), "w") as f:
    json.dump({"pcie_power": {"gpio": 7}}, f)
daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
daemon.bind(os.path.join(root, "pind-socket"))
stop = False


def serve():
    daemon.settimeout(0.5)
    while not stop:
        try:
            _, sender = daemon.recvfrom(65536)
            daemon.sendto(b"{}", sender)
        except socket.timeout:
            pass


t = threading.Thread(target=serve, daemon=True)
t.start()
argv = [pindset, "-s", root, "-e", alias_dir, "pcie_power", "on"]
start = time.perf_counter()
for _ in range(calls):
    subprocess.run(argv, check=True)
elapsed = time.perf_counter() - start
start = time.perf_counter()
for _ in range(calls):
    subprocess.run(["/bin/true"], check=True)
baseline = time.perf_counter() - start
stop = True
t.join()
print("pindset: %d calls, %.3f ms per call (process start included); /bin/true: %.3f ms"
      % (calls, elapsed * 1000 / calls, baseline * 1000 / calls))
