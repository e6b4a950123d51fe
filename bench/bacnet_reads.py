#!/usr/bin/python3
"""Reads per second of tavik-app's BACnet client against the npm test device,
beside the npm stack's own read loop against the same device in the same run.
Run by hand as root (it makes two network namespaces)."""
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
sys.path.insert(0, HERE)
import bench_args  # noqa: E402

SECONDS = bench_args.count_in_netns(
    __doc__, "root (two network namespaces), tavik-app in BUILD_DIR, the black-box tests' npm peers (scripts/setup).",
    "seconds", 10, "seconds each side reads (default 10)")

bench_args.require(os.path.join(os.environ["TAVIK_BUILD_DIR"], "src", "main", "tavik-app"),
                   "build it with: cmake --build %s --target tavik-app" % os.environ["TAVIK_BUILD_DIR"])
bench_args.require(os.path.join(HERE, "..", "tests", "blackbox", "npm", "node_modules"),
                   "the npm BACnet peers: scripts/setup installs them, as root")

import bacnet  # noqa: E402  (the black-box test's namespace and app helpers)


def device_count(host):
    host.device.send_signal(signal.SIGUSR2)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with host.cond:
            counts = [e for e in host.events if e["event"] == "count"]
        if counts:
            with host.cond:
                host.events = [e for e in host.events if e["event"] != "count"]
            return counts[-1]["rpm"]
        time.sleep(0.05)
    raise SystemExit("device did not report its count")


host = bacnet.DeviceHost()
try:
    host.start_device()
    wd, app, http = bacnet.start_app([bacnet.DEVICE])
    bacnet.wait_value(http, "/bacnet/status/dev1/AnalogValue1/PresentValue", 21.5)
    start = device_count(host)
    time.sleep(SECONDS)
    ours = (device_count(host) - start) / SECONDS
    app.kill()
    wd.cleanup()
    out = subprocess.run(["node", os.path.join(HERE, "bacnet_read_loop.js"), bacnet.DEVICE_IP, str(SECONDS)],
                         capture_output=True, text=True, timeout=SECONDS + 30).stdout
    theirs = json.loads(out)["reads"] / SECONDS
    print("tavik-app: %.1f reads/s (5 objects, fixed cycle and object sleeps); npm read loop: %.1f reads/s"
          % (ours, theirs))
finally:
    host.close()
