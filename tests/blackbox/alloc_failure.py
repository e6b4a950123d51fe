"""tavik-app short of memory. A malloc of our own (tests/shim/fail_alloc.c,
loaded with LD_PRELOAD) fails allocations as a real shortage does, in windows
(every allocation of every thread for a few milliseconds at a time) or in runs
on one thread (one in N of a thread's allocations and the few after it), for
a few seconds at a time, while clients read a large model and write persisted
values, a Lua rule builds tables on a timer and Modbus TCP devices are polled.
After each burst, within 10 s, the same program serves again (reads, writes
through the model's owner, the rule's timer ticking) or has ended by itself
with a status the README names and a FATAL line saying why, never by a
signal, never silently; it never lives on without serving. Every persisted
write it acknowledged is on disk once it has ended, by itself or on SIGTERM.
A read whose work cannot allocate is answered 503 with "out of memory"."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time

from access_fixtures import account, make_workdir
from modbus_fixtures import Peer
from tavik import App, BUILD_DIR, Case, Http, login

case = Case()

ADMIN = ("admin", "admin-password")
SHIM = os.path.join(BUILD_DIR, "tests", "shim", "libtavik_fail_alloc.so")
VERDICT_S = 10.0
TCP_PORT = 15030
KEYS = 10
OBJECTS = 5000
READERS = 4
OUT_OF_MEMORY = b'{"error":"out of memory"}'
# The statuses an end of the program's own choosing may have (see the README).
END_STATUSES = (1, 101)

RULE = """
    local n = 0
    rule.setInterval(function()
        local t = {}
        for i = 1, 300 do t[i] = {i, tostring(i) .. string.rep('x', 20)} end
        n = n + 1
        sys.set('/l/n', n)
    end, 50)
"""


def data():
    big = {"o%04d" % i: {"name": "object %d" % i, "value": i, "tags": ["a", "b", "c"], "on": i % 2 == 0}
           for i in range(OBJECTS)}
    regs = [{"enabled": True, "name": "v%d" % a, "registerType": "holdingRegister", "registerAddress": a,
             "dataType": "uint16", "pollFrequency": 100} for a in range(4)]
    tcp = [{"ipAddress": "127.0.0.1", "port": TCP_PORT, "devices": [{"id": i + 1, "type": "Meter", "address": 1}]}
           for i in range(6)]
    return {"big": big, "l": {"n": 0},
            "rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": RULE}}]},
            "modbus": {"definitions": {"Meter": {"device": "meter", "registers": regs}}, "tcp": tcp}}


class Load:
    """Readers of the large model and a writer of persisted values, on threads,
    until stopped. `acked` holds, per key, the last value answered 204;
    `starved` counts the reads answered 503 for want of memory, `odd` keeps
    any other answer a read got but 200."""

    def __init__(self):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.token = None
        self.acked = {}
        self.reads = 0
        self.starved = 0
        self.odd = []
        self.threads = [threading.Thread(target=self._read, daemon=True) for _ in range(READERS)]
        self.threads.append(threading.Thread(target=self._write, daemon=True))

    def start(self, token):
        self.token = token
        for t in self.threads:
            t.start()

    def _http(self):
        return Http(token=self.token)

    def _read(self):
        while not self.stop.is_set():
            try:
                status, headers, body = self._http().request("GET", "/api/big")
            except OSError:
                time.sleep(0.05)
                continue
            with self.lock:
                self.reads += 1
                if status == 503 and body == OUT_OF_MEMORY and headers.get("connection") == "close":
                    self.starved += 1
                elif status != 200:
                    self.odd.append((status, body[:200]))

    def _write(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            key = "k%d" % (n % KEYS)
            try:
                status, _, _ = self._http().request("PATCH", "/api/persist/t/" + key, body=n)
            except OSError:
                time.sleep(0.05)
                continue
            if status == 204:
                with self.lock:
                    self.acked[key] = n

    def acknowledged(self):
        with self.lock:
            return dict(self.acked)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(20)


def on_disk(wd):
    try:
        with open(wd.file("persist/t.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def check_on_disk(wd, acked, when, app):
    disk = on_disk(wd)
    lost = {k: (v, disk.get(k)) for k, v in acked.items() if not isinstance(disk.get(k), int) or disk[k] < v}
    assert not lost, "%s: acknowledged writes not on disk (acked, disk): %r; stderr:\n%s" % (
        when, lost, app.err.text()[-4000:])


def serving(http):
    """None when reads answer, a write goes through the model's owner and the
    rule's timer moves its counter; otherwise what failed."""
    try:
        status, before = http.json("GET", "/api/l/n")
        if status != 200 or not isinstance(before, int):
            return "read: %r %r" % (status, before)
        probe = time.monotonic_ns()
        status, _, body = http.request("PATCH", "/api/probe", body=probe)
        if status != 204:
            return "write: %r %r" % (status, body)
        got = http.json("GET", "/api/probe")
        if got != (200, probe):
            return "write not read back: %r" % (got,)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            status, now = http.json("GET", "/api/l/n")
            if status == 200 and isinstance(now, int) and now != before:
                return None
            time.sleep(0.05)
        return "the rule's counter stays at %r" % before
    except (OSError, ValueError) as e:
        return "%s: %s" % (type(e).__name__, e)


def stacks(pid):
    """Every thread's stack of a program that lives without serving, when gdb
    is there to tell."""
    if not shutil.which("gdb"):
        return "(no gdb)"
    run = subprocess.run(["gdb", "-q", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                         capture_output=True, text=True, timeout=60)
    return run.stdout[-200000:]


def burst_lines(app):
    return [line for line in app.err.lines if line.startswith("[fail-alloc] failed ")]


def start(wd, shortage):
    env = {"LD_PRELOAD": SHIM}
    env.update(shortage)
    app = App(wd, env=env)
    app.wait_listening()
    return app


def shortages(shortage, lengths_ms):
    """Bursts of failed allocations under load, one per length. Returns the
    ends (status, line) and the bursts the same program served on after."""
    assert os.path.exists(SHIM), SHIM
    shortage = dict(shortage, TAVIK_FAIL_ALLOC_MS=",".join(str(ms) for ms in lengths_ms))
    wd = make_workdir([account("u-00000000000000a1", ADMIN[0], ADMIN[1], role="admin")], data=data())
    peer = Peer("tcp", str(TCP_PORT))
    app = start(wd, shortage)
    load = Load()
    ends = []
    served_on = 0
    reports = []
    try:
        http = Http(token=login(*ADMIN))
        assert serving(http) is None, (serving(http), app.err.text()[-3000:])
        load.start(http.token)
        for burst, length_ms in enumerate(lengths_ms):
            started = len(burst_lines(app))
            app.proc.send_signal(signal.SIGUSR2)
            deadline = time.monotonic() + 10
            while len(burst_lines(app)) == started and app.proc.poll() is None:
                assert time.monotonic() < deadline, "burst %d never started" % burst
                time.sleep(0.01)
            time.sleep(length_ms / 1000)  # the burst runs its time
            deadline = time.monotonic() + VERDICT_S
            while app.proc.poll() is None:
                why = serving(http)
                if why is None:
                    break
                assert time.monotonic() < deadline, (
                    "burst %d: alive but not serving %.0f s after it (%s); stderr:\n%s\nthreads:\n%s"
                    % (burst, VERDICT_S, why, app.err.text()[-4000:], stacks(app.proc.pid)))
            if app.proc.poll() is None:
                served_on += 1
                continue
            # Ended by itself: with a status the README names, a line saying
            # why, what it acknowledged on disk; then started again, as the
            # service manager does.
            acked = load.acknowledged()
            code = app.wait()
            err = app.err.text()
            assert code > 0, "burst %d: ended by signal %d; stderr:\n%s" % (burst, -code, err[-4000:])
            said = [line.strip() for line in app.err.lines if line.startswith("[app] FATAL: ")]
            assert said, "burst %d: ended with status %d and no FATAL line; stderr:\n%s" % (
                burst, code, err[-4000:])
            assert code in END_STATUSES, (code, said)
            ends.append((code, said[-1]))
            check_on_disk(wd, acked, "after the end in burst %d" % burst, app)
            reports.extend(burst_lines(app))
            app = start(wd, shortage)
            http = Http(token=login(*ADMIN))
            load.token = http.token
        load.finish()
        acked = load.acknowledged()
        assert len(acked) == KEYS, acked
        assert app.terminate() == 0, app.err.text()[-4000:]
        check_on_disk(wd, acked, "after SIGTERM", app)
        failed = reports + burst_lines(app)
        # Each burst's line tells how many failed in the one before it; a
        # program that ended in a burst tells it by ending.
        assert ends or any(not line.startswith("[fail-alloc] failed 0 ") for line in failed), failed
        print("served on after %d of %d bursts; ended: %r; reads refused for memory: %d of %d; bursts: %s" % (
            served_on, len(lengths_ms), ends, load.starved, load.reads, "".join(failed).strip().replace("\n", "; ")))
        return load
    finally:
        load.finish()
        app.kill()
        peer.kill()
        wd.cleanup()


# Memory short for a moment, so that a retry a moment later fails too: every
# allocation of every thread fails for the first 3 ms of each 250 ms.
@case.test
def windows_in_which_every_allocation_fails():
    shortages({"TAVIK_FAIL_ALLOC_WINDOW": "3/250"}, [4000, 4000, 4000])


# One allocation in 300 of each thread fails, and so do the 15 after it on
# that thread (past the operator new's retries), for 1 to 3 s: a read whose
# work cannot allocate is told so.
@case.test
def runs_of_failed_allocations_on_each_thread():
    load = shortages({"TAVIK_FAIL_ALLOC_EVERY": "300", "TAVIK_FAIL_ALLOC_RUN": "16"}, [1000, 3000, 2000, 1500])
    assert load.starved > 0, "no read was answered 503 for want of memory; other answers: %r" % load.odd[:20]


case.run()
