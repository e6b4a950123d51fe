"""Shared pieces of the liveness black-box tests: the program on one slow core
(a cpu cgroup), threads held still with ptrace, and the checks that the
program never ended."""
import ctypes
import http.client
import os
import time

from access_fixtures import account, make_workdir
from tavik import wait_until

ADMIN = ("admin", "admin-password")
CPU_CGROUP = "/sys/fs/cgroup/cpu"
# 5 % of a core for the program as shipped; a program built with sanitizers
# does the same work about three times slower, and gets three times the time.
QUOTA_US = 5000 * (3 if os.environ.get("TAVIK_SANITIZE") else 1)
PERIOD_US = 100000


def admin_workdir(data=None):
    return make_workdir([account("u-00000000000000a1", *ADMIN)], data=data)


def tids(pid, name=None):
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if name is None or comm == name:
            out.append(int(tid))
    return out


class SlowCore:
    """The process on 5 % of one core: every thread on one processor, and the
    process in a cpu cgroup of its own with a quota of 5 ms per 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.path = os.path.join(CPU_CGROUP, "tavik-slow-%d" % os.getpid())
        os.mkdir(self.path)
        self._write("cpu.cfs_period_us", PERIOD_US)
        self._write("cpu.cfs_quota_us", QUOTA_US)
        cpu = max(os.sched_getaffinity(0))
        for tid in tids(pid):
            try:
                os.sched_setaffinity(tid, {cpu})
            except OSError:
                pass  # ended meanwhile
        self._write("cgroup.procs", pid)

    def _write(self, name, value, path=None):
        with open(os.path.join(path or self.path, name), "w") as f:
            f.write(str(value))

    def close(self):
        try:
            self._write("cgroup.procs", self.pid, CPU_CGROUP)
        except OSError:
            pass  # ended
        wait_until(lambda: not open(os.path.join(self.path, "tasks")).read().strip(), 10, "the cgroup emptied")
        os.rmdir(self.path)


class Held:
    """Threads of a process held still with ptrace (PTRACE_SEIZE and
    PTRACE_INTERRUPT): what a part stopped for good looks like from outside.
    When the process ends, reap() collects them (a traced thread stays a
    zombie until its tracer waits for it)."""
    PTRACE_SEIZE = 0x4206
    PTRACE_INTERRUPT = 0x4207
    WALL = 0x40000000

    def __init__(self, thread_ids):
        libc = ctypes.CDLL(None, use_errno=True)
        self.ptrace = libc.ptrace
        self.ptrace.restype = ctypes.c_long
        self.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.tids = []
        for tid in thread_ids:
            assert self.ptrace(self.PTRACE_SEIZE, tid, None, None) == 0, os.strerror(ctypes.get_errno())
            self.tids.append(tid)
            assert self.ptrace(self.PTRACE_INTERRUPT, tid, None, None) == 0, os.strerror(ctypes.get_errno())
            _, status = os.waitpid(tid, self.WALL)
            assert os.WIFSTOPPED(status), status

    def reap(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        left = list(self.tids)
        while left and time.monotonic() < deadline:
            for tid in list(left):
                try:
                    got, status = os.waitpid(tid, self.WALL | os.WNOHANG)
                except ChildProcessError:
                    left.remove(tid)
                    continue
                if got and (os.WIFEXITED(status) or os.WIFSIGNALED(status)):
                    left.remove(tid)
            time.sleep(0.02)
        assert not left, left


def fatal_lines(app):
    return [line.strip() for line in app.err.lines if "FATAL" in line]


def never_ended(app):
    assert app.proc.poll() is None, "ended with %r: %r\n%s" % (app.proc.returncode, fatal_lines(app),
                                                                app.err.text()[-3000:])
    assert not fatal_lines(app), fatal_lines(app)


def request(method, path, token, body=None, timeout=300):
    conn = http.client.HTTPConnection("127.0.0.1", 5080, timeout=timeout)
    try:
        headers = {"Authorization": "Bearer " + token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        payload = resp.read()
        return resp.status, payload
    finally:
        conn.close()


