"""Black-box test harness: runs the real binaries in a temporary working directory.

Every test that starts tavik-app runs inside its own network namespace (ctest
starts it through netns-run), so port 5080 and broadcasts stay private.
"""
import base64
import http.client
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("TAVIK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "native"))
SOURCE_DIR = os.environ.get("TAVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
# The sanitizers the programs under test were built with ("" for none): their
# shadow memory and per-thread state add a few MB to the programs' peak.
SANITIZE = os.environ.get("TAVIK_SANITIZE", "")
APP = os.path.join(BUILD_DIR, "src", "main", "tavik-app")
# What runs the programs of a cross-built tree (qemu-arm and its options); empty
# for a native one.
LAUNCHER = shlex.split(os.environ.get("TAVIK_TEST_LAUNCHER", ""))

STUB = """#!/bin/sh
# Records its name and arguments, one line per call, then answers as told.
printf '%s' "$(basename "$0")" >> "{log}"
for a in "$@"; do printf ' %s' "$a" >> "{log}"; done
printf '\\n' >> "{log}"
out="{dir}/$(basename "$0").out"
[ -f "$out" ] && cat "$out"
code="{dir}/$(basename "$0").code"
[ -f "$code" ] && exit "$(cat "$code")"
exit 0
"""


def write_whole(path, text, mode=None):
    """Replaces the file in one step: the program under test may read or run it
    at any moment and must never see it cut short."""
    d = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".part-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(tmp, 0o644 if mode is None else mode)
    os.replace(tmp, path)


class Stubs:
    """A directory of recording stand-ins for outside programs, first on PATH."""

    def __init__(self, root, names=("busybox", "uname", "reboot")):
        self.dir = os.path.join(root, "stubs")
        self.log = os.path.join(self.dir, "calls.log")
        os.makedirs(self.dir, exist_ok=True)
        for n in names:
            self.add(n)

    def add(self, name, output=None, code=None):
        # The outputs first: a stub already in place may run at any moment.
        if output is not None:
            write_whole(os.path.join(self.dir, name + ".out"), output)
        if code is not None:
            write_whole(os.path.join(self.dir, name + ".code"), str(code))
        write_whole(os.path.join(self.dir, name), STUB.format(log=self.log, dir=self.dir), 0o755)

    def calls(self):
        try:
            with open(self.log) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []


class Output:
    """Collects a stream line by line on a thread; wait_for is bounded in time."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def text(self):
        with self.cond:
            return "".join(self.lines)

    def wait_for(self, needle, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if any(needle in line for line in self.lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return False
                self.cond.wait(left)


class Workdir:
    """A temporary working directory with conf.json, a data file and a users file."""

    def __init__(self, conf=None, data=None, users=None):
        self.path = tempfile.mkdtemp(prefix="tavik-bb-")
        self.root = os.path.join(self.path, "root")  # fake system tree (TAVIK_ROOT)
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "var", "run"), exist_ok=True)
        os.makedirs(os.path.join(self.path, "ui"), exist_ok=True)
        self.stubs = Stubs(self.path)
        self.conf = {
            "uiRoot": "ui",
            "dataFile": "data.json",
            "userFile": "users.json",
            "firmwareDirectory": "fw",
            "netdFile": "netd.json",
        }
        if conf:
            self.conf.update(conf)
        self.write_json("conf.json", self.conf)
        self.write_json("data.json", data if data is not None else {})
        if users is not None:
            self.write_json("users.json", users)

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text, mode=None):
        p = self.file(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(p, mode)

    def write_json(self, name, value):
        self.write(name, json.dumps(value, indent=2))

    def read(self, name):
        with open(self.file(name)) as f:
            return f.read()

    def read_json(self, name):
        return json.loads(self.read(name))

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class App:
    """A running tavik-app in a Workdir."""

    def __init__(self, workdir, env=None, args=()):
        self.wd = workdir
        e = dict(os.environ)
        e["PATH"] = workdir.stubs.dir + ":" + e.get("PATH", "/usr/bin:/bin")
        e["TAVIK_ROOT"] = workdir.root
        # Under AddressSanitizer freed blocks wait in a quarantine (256 MiB by
        # default) before they are reused; the tests that bound the program's
        # peak memory would count that wait. Keep it small.
        e.setdefault("ASAN_OPTIONS", "quarantine_size_mb=1")
        # Under an emulator the program answers many times slower: its own
        # check that it still serves waits longer before it ends the program.
        if LAUNCHER:
            e.setdefault("TAVIK_LIVENESS_LIMIT_MS", "60000")
        if env:
            e.update(env)
        self.proc = subprocess.Popen([*LAUNCHER, APP, *args], cwd=workdir.path, env=e,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)

    def expect_line(self, needle, timeout=10.0):
        """Waits (bounded) for a line of stdout containing needle."""
        if not self.out.wait_for(needle, timeout):
            raise AssertionError("no line %r within %.1f s; stdout:\n%s" % (needle, timeout, self.out.text()[-3000:]))

    def wait_listening(self, timeout=15.0):
        if not self.out.wait_for("Listening on 0.0.0.0:5080", timeout):
            raise AssertionError("no Listening line; stdout:\n%s\nstderr:\n%s" % (self.out.text(), self.err.text()))
        wait_port(5080, timeout)

    def wait(self, timeout=15.0):
        code = self.proc.wait(timeout=timeout)
        self.out.thread.join(timeout)
        self.err.thread.join(timeout)
        return code

    def terminate(self, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        return self.wait()


def run_app_to_exit(workdir, timeout=15.0, env=None):
    app = App(workdir, env=env)
    code = app.wait(timeout)
    return code, app.out.text(), app.err.text()


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("port %d not open" % port)


def wait_until(fn, timeout=20.0, what="condition", interval=0.05):
    """Calls fn until it gives a true value, which is returned; after `timeout`
    seconds raises AssertionError with the last value seen."""
    deadline = time.monotonic() + timeout
    while True:
        last = fn()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(interval)


_REQUIRED = object()


def get(http, path, missing=_REQUIRED):
    """The model's value at path (GET /api<path>). An answer other than 200
    fails, unless `missing` is given: that is returned instead."""
    status, value = http.json("GET", "/api" + path)
    if status == 200:
        return value
    assert missing is not _REQUIRED, ("GET", path, status, value)
    return missing


def patch(http, path, value):
    """Writes value at path (PATCH /api<path>, any JSON value, null included);
    the answer must be 204."""
    status, _, body = http.request("PATCH", "/api" + path, raw_body=json.dumps(value).encode(),
                                   headers={"Content-Type": "application/json"})
    assert status == 204, ("PATCH", path, status, body)


def same(got, want):
    """Equal and of the same JSON type (True is not 1, 1.0 is not 1)."""
    return got == want and type(got) is type(want)


def wait_value(http, path, want, timeout=10.0, interval=0.05, out=None, typed=True):
    """Waits until the model holds want at path (same(), or == when not typed,
    or want(value) when want is callable); gives the value. `out` (an Output)
    is shown on failure."""
    seen = []

    def check():
        status, value = http.json("GET", "/api" + path)
        seen[:] = [(status, value)]
        if status != 200:
            return False
        if callable(want):
            return want(value)
        return same(value, want) if typed else value == want

    try:
        wait_until(check, timeout, "%s == %r" % (path, want), interval)
    except AssertionError:
        tail = ("\nstdout:\n" + out.text()[-3000:]) if out is not None else ""
        raise AssertionError("%s: last %r, wanted %r%s" % (path, seen[0] if seen else None, want, tail)) from None
    return seen[0][1]


def login(username, password, port=5080):
    """A session token from POST /auth/login."""
    status, body = Http(port=port).json("POST", "/auth/login", {"username": username, "password": password})
    assert status == 200, (username, status, body)
    return body["token"]


class Http:
    """A small HTTP client for the app's API on 127.0.0.1:5080."""

    def __init__(self, port=5080, token=None, basic=None):
        self.port = port
        self.token = token
        self.basic = basic

    def request(self, method, path, body=None, headers=None, raw_body=None):
        h = dict(headers or {})
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        elif self.basic:
            cred = base64.b64encode(("%s:%s" % self.basic).encode()).decode()
            h["Authorization"] = "Basic " + cred
        data = raw_body
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        try:
            conn.request(method, path, body=data, headers=h)
            resp = conn.getresponse()
            payload = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None):
        status, hdrs, payload = self.request(method, path, body=body, headers=headers)
        value = json.loads(payload) if payload else None
        return status, value


class Steps:
    """Tests that share one fixture, run in the order they were declared and
    each reported on its own, so that an early failure hides no later check.
    start() runs before the first step and its value is `fixture`; stop(fixture)
    runs after the last one, whatever happened. When start() fails, every step
    fails with it."""

    def __init__(self, case, start, stop):
        self.case = case
        self.start = start
        self.stop = stop
        self.fixture = None
        self.steps = []

    def test(self, fn):
        self.steps.append(fn)
        self.case.tests.append(fn)
        return fn

    def _before(self, fn):
        if fn is self.steps[0]:
            self.fixture = self.start()

    def _after(self, fn):
        if fn is self.steps[-1] and self.fixture is not None:
            fixture, self.fixture = self.fixture, None
            self.stop(fixture)


class Case:
    """Minimal runner: collects test functions, prints 'N passed, N failed'."""

    def __init__(self):
        self.tests = []
        self.groups = []

    def test(self, fn):
        self.tests.append(fn)
        return fn

    def steps(self, start, stop):
        """A group of steps on one fixture (see Steps); decorate them with
        the group's test."""
        group = Steps(self, start, stop)
        self.groups.append(group)
        return group

    def run(self):
        import sys
        import traceback
        passed = failed = 0
        for fn in self.tests:
            group = next((g for g in self.groups if fn in g.steps), None)
            try:
                try:
                    if group:
                        group._before(fn)
                        if group.fixture is None:
                            raise AssertionError("the shared fixture of these steps did not start")
                    fn()
                finally:
                    if group:
                        group._after(fn)
                passed += 1
                print("ok   %s" % fn.__name__, flush=True)
            except Exception:
                failed += 1
                print("FAIL %s" % fn.__name__, flush=True)
                traceback.print_exc()
        print("%d passed, %d failed" % (passed, failed), flush=True)
        sys.exit(1 if failed else 0)
