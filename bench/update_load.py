"""Load client for the firmware update routes (run by hand, not a test):
download throughput to disk from a loopback server, upload throughput, and the
program's resident memory before and at its peak during one upload.

    netns-run python3 bench/update_load.py [image MiB, default 15]
"""
import hashlib
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "blackbox"))

import update as bb  # noqa: E402  (the black-box test's server and environment)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    bb.IMAGE = os.urandom(mib << 20)
    env = bb.Env()
    try:
        # Flashing tools absent, so the image stays "ready" and the run ends there.
        os.remove(env.wd.file("stubs/nandwrite"))
        srv = env.server
        srv.releases["/release/norvane/big"] = srv.record("/img/good", "big", size=len(bb.IMAGE))
        t0 = time.monotonic()
        env.download("big")
        dt = time.monotonic() - t0
        assert env.status()["state"] == "ready", env.status()
        print("download: %d MiB in %.2f s = %.1f MiB/s (checksum and verify stand-in included)" % (mib, dt, mib / dt))
        os.remove(env.wd.file("fw/firmware.itb"))

        img = env.wd.file("upload.itb")
        with open(img, "wb") as f:
            f.write(bb.IMAGE)
        pid = env.app.proc.pid
        base = rss_kib(pid)
        peak = [base]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.002)

        th = threading.Thread(target=sample)
        th.start()
        t0 = time.monotonic()
        code, body = bb.upload(env, ["file=@" + img])
        dt = time.monotonic() - t0
        stop.set()
        th.join()
        print("upload: status %d, %d MiB in %.2f s = %.1f MiB/s" % (code, mib, dt, mib / dt))
        print("upload RSS: before %d KiB, peak %d KiB, growth %d KiB" % (base, peak[0], peak[0] - base))
    finally:
        env.close()


main()
