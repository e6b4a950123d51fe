"""Load client for the firmware update routes (run by hand, not a test):
download throughput to disk from a loopback server, upload throughput to disk,
and the program's peak resident memory during uploads: the largest one the body
limit takes, and a chunked one of 32 MiB that streams until the limit stops it.

    tests/harness/netns-run python3 bench/update_load.py [MIB]

netns-run gives it a network namespace of its own (root).
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "harness"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "blackbox"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_args  # noqa: E402
import update as bb  # noqa: E402  (the black-box test's server and environment)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class PeakRss:
    """Peak resident memory of a process over a stretch of time: the kernel's
    high-water mark, reset at the start (clear_refs 5), with a sampler beside
    it where the reset is not allowed."""

    def __init__(self, pid):
        self.pid = pid
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            self.reset = True
        except OSError:
            self.reset = False
        self.base = status_kib(pid, "VmRSS")
        self.sampled = self.base
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        while not self.stop.is_set():
            self.sampled = max(self.sampled, status_kib(self.pid, "VmRSS"))
            time.sleep(0.002)

    def end(self):
        self.stop.set()
        self.thread.join()
        hwm = status_kib(self.pid, "VmHWM") if self.reset else 0
        return self.base, max(hwm, self.sampled)


def timed_upload(env, label, mib, fields, headers=()):
    rss = PeakRss(env.app.proc.pid)
    t0 = time.monotonic()
    code, body = bb.upload(env, fields, headers=headers)
    dt = time.monotonic() - t0
    base, peak = rss.end()
    print("%s: status %d %s, %d MiB in %.2f s = %.1f MiB/s" % (label, code, body.strip()[:60], mib, dt, mib / dt))
    print("%s RSS: before %d KiB, peak %d KiB, growth %d KiB" % (label, base, peak, peak - base))
    return code


def main():
    ap = bench_args.parser(__doc__, "root (network namespace, through netns-run), tavik-app in TAVIK_BUILD_DIR "
                           "(default build/native).", builds=None)
    ap.add_argument("mib", metavar="MIB", nargs="?", type=int, default=15, help="image size in MiB (default 15)")
    mib = ap.parse_args().mib
    bb.IMAGE = os.urandom(mib << 20)
    env = bb.Env()
    try:
        # Flashing tools absent, so an image stays "ready" and a run ends there.
        os.remove(env.wd.file("stubs/nandwrite"))
        img = env.wd.file("upload.itb")
        with open(img, "wb") as f:
            f.write(bb.IMAGE)
        big = env.wd.file("big.itb")
        with open(big, "wb") as f:
            f.write(os.urandom(32 << 20))

        # Uploads first, so no earlier transfer has grown the heap already; the
        # first authenticated request (its hash check) is not the upload's.
        env.status()
        code = timed_upload(env, "upload", mib, ["file=@" + img])
        assert code == 202, code
        env.wait_state(("ready", "failed"))
        os.remove(env.wd.file("fw/firmware.itb"))
        timed_upload(env, "upload 32 MiB chunked (stopped at the limit)", 32, ["file=@" + big],
                     headers=["Transfer-Encoding: chunked"])

        srv = env.server
        srv.releases["/release/norvane/big"] = srv.record("/img/good", "big", size=len(bb.IMAGE))
        t0 = time.monotonic()
        env.download("big")
        dt = time.monotonic() - t0
        assert env.status()["state"] == "ready", env.status()
        print("download: %d MiB in %.2f s = %.1f MiB/s (checksum and verify stand-in included)" % (mib, dt, mib / dt))
    finally:
        env.close()


main()
