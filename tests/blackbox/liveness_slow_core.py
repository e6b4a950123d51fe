"""The program's own liveness check on one slow core (a cpu cgroup of 5 ms per
100 ms, the program's threads on one processor): under 32 readers of a 2 MB
model beside one 1 MiB PATCH, and under a connect flood of about 1,000
connections a second from 16 loopback addresses that send nothing, the program
never ends, answers the PATCH 204 and serves again after the flood."""
import json
import resource
import socket
import threading
import time

from liveness_fixtures import ADMIN, SlowCore, admin_workdir, never_ended, request
from tavik import App, Case, Http, login, wait_until

case = Case()


@case.test
def a_slow_core_under_32_readers_of_a_2_mb_model_answers_a_1_mib_patch():
    big = {"o%05d" % i: {"name": "object %d" % i, "value": i, "tags": ["a", "b", "c"]} for i in range(28000)}
    assert len(json.dumps(big)) >= 2 * 1000 * 1000
    wd = admin_workdir({"big": big, "w": {}})
    app = App(wd)
    slow = None
    stop = threading.Event()
    answered = [0]
    try:
        app.wait_listening()
        token = login(*ADMIN)
        slow = SlowCore(app.proc.pid)

        def read():
            while not stop.is_set():
                try:
                    status, _ = request("GET", "/api/big", token, timeout=120)
                    if status == 200:
                        answered[0] += 1
                except OSError:
                    time.sleep(0.1)

        readers = [threading.Thread(target=read, daemon=True) for _ in range(32)]
        for t in readers:
            t.start()
        wait_until(lambda: answered[0] >= 1 or app.proc.poll() is not None, 120, "a read answered")
        never_ended(app)
        value = {"k%05d" % i: "v" * 40 for i in range(20000)}
        body = json.dumps(value).encode()
        assert len(body) >= 1024 * 1024
        started = time.monotonic()
        try:
            status, payload = request("PATCH", "/api/w", token, body=body)
        except OSError as e:
            raise AssertionError("PATCH: %s; stderr:\n%s" % (e, app.err.text()[-3000:]))
        took = time.monotonic() - started
        assert status == 204, (status, payload[:200])
        never_ended(app)
        stop.set()
        for t in readers:
            t.join(150)
        slow.close()
        slow = None
        status, got = Http(token=token).json("GET", "/api/w/k19999")
        assert (status, got) == (200, "v" * 40), (status, got)
        never_ended(app)
        print("PATCH answered in %.1f s beside %d reads" % (took, answered[0]))
    finally:
        stop.set()
        if slow:
            slow.close()
        app.kill()
        wd.cleanup()


def flood(seconds, rate, addresses, app):
    """Connections opened at `rate` a second from `addresses` for `seconds`,
    sending nothing, each held a few seconds; the program must live through
    all of it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    opened = 0
    started = time.monotonic()
    try:
        while time.monotonic() - started < seconds:
            due = int((time.monotonic() - started) * rate)
            while opened < due:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.bind((addresses[opened % len(addresses)], 0))
                try:
                    s.connect(("127.0.0.1", 5080))
                except BlockingIOError:
                    pass
                held.append((time.monotonic(), s))
                opened += 1
            while held and time.monotonic() - held[0][0] > 3:
                held.pop(0)[1].close()
            never_ended(app)
            time.sleep(0.01)
    finally:
        for _, s in held:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return opened


@case.test
def a_slow_core_lives_through_a_connect_flood_and_serves_after_it():
    wd = admin_workdir({"a": 1})
    app = App(wd)
    slow = None
    try:
        app.wait_listening()
        token = login(*ADMIN)
        slow = SlowCore(app.proc.pid)
        opened = flood(15, 1000, ["127.0.0.%d" % (2 + i) for i in range(16)], app)

        def served():
            never_ended(app)
            try:
                return request("GET", "/api/a", token, timeout=10) == (200, b"1")
            except OSError:
                return False

        try:
            wait_until(served, 120, "a read served after the flood", interval=0.5)
        except AssertionError as e:
            raise AssertionError("%s; stderr:\n%s" % (e, app.err.text()[-3000:]))
        never_ended(app)
        print("%d connections in the flood" % opened)
    finally:
        if slow:
            slow.close()
        app.kill()
        wd.cleanup()



if __name__ == "__main__":
    case.run()
