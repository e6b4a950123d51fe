"""The program's own check that its parts still work tells slow from dead: a
local pool of 64 keep-alive connections keeps every one of them (the check
takes no seat); an HTTP server or a model thread stopped for good (its threads
held with ptrace) and a shortage of descriptors that lasts past the check's
limit end the program with its FATAL line and the persisted tables saved; a
shorter shortage never does."""
import http.client
import json
import resource
import socket
import threading
import time

from liveness_fixtures import ADMIN, Held, admin_workdir, never_ended, request, tids
from tavik import App, Case, Http, login, wait_until

case = Case()


@case.test
def a_local_pool_of_64_keep_alive_connections_keeps_every_one():
    wd = admin_workdir({"a": 1})
    app = App(wd)
    pool = []
    try:
        app.wait_listening()
        token = login(*ADMIN)
        pool = [http.client.HTTPConnection("127.0.0.1", 5080, timeout=15) for _ in range(64)]
        headers = {"Authorization": "Bearer " + token}

        def use(conn):
            conn.request("GET", "/api/a", headers=headers)
            resp = conn.getresponse()
            assert (resp.status, resp.read()) == (200, b"1")
            # Still the same connection: none was closed under the pool.
            assert resp.getheader("Connection", "").lower() != "close"

        for conn in pool:
            use(conn)
        socks = [conn.sock for conn in pool]
        # As a proxy would: each connection carries a request now and then
        # for 15 s, and is never opened again.
        started = time.monotonic()
        turn = 0
        while time.monotonic() - started < 15:
            use(pool[turn % len(pool)])
            turn += 1
            time.sleep(0.02)
        assert [conn.sock for conn in pool] == socks
        assert "closed to make room" not in app.err.text(), app.err.text()[-3000:]
        never_ended(app)
    finally:
        for conn in pool:
            conn.close()
        app.kill()
        wd.cleanup()


def persisted(wd, table):
    try:
        with open(wd.file("persist/%s.json" % table)) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


LIMIT_MS = 2000


@case.test
def a_stopped_http_server_or_model_thread_ends_the_program_with_its_tables_saved():
    cases = [("tavik-async", "the HTTP server"), ("statra", "the model thread 'statra'")]
    for thread, part in cases:
        wd = admin_workdir({"other": 0})
        app = App(wd, env={"TAVIK_LIVENESS_LIMIT_MS": str(LIMIT_MS)})
        held = None
        waiting = []
        try:
            app.wait_listening()
            http_ = Http(token=login(*ADMIN))
            assert http_.request("PATCH", "/api/persist/t/k", body=7)[0] == 204
            held = Held(tids(app.proc.pid, thread))
            # Work waits for the held part: a connection to accept, a write
            # for the model to apply.
            if thread == "tavik-async":
                s = socket.create_connection(("127.0.0.1", 5080), timeout=5)
                waiting.append(s)
            else:
                writer = threading.Thread(target=lambda: _try(lambda: http_.request("PATCH", "/api/other", body=1)),
                                          daemon=True)
                writer.start()
            line = "[app] FATAL: %s answered nothing for %d ms; restarting the app" % (part, LIMIT_MS)
            assert app.err.wait_for(line, 30), (thread, app.err.text()[-3000:])
            held.reap()
            held = None
            assert app.wait(15) == 1, thread
            assert persisted(wd, "t") == {"k": 7}, (thread, persisted(wd, "t"))
        finally:
            for s in waiting:
                s.close()
            if held:
                app.kill()
                held.reap()
            app.kill()
            wd.cleanup()


def _try(fn):
    try:
        fn()
    except OSError:
        pass


def connect_many(count):
    held = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", 5080))
        except BlockingIOError:
            pass
        held.append(s)
    return held


@case.test
def a_shortage_of_descriptors_ends_the_program_only_when_it_lasts():
    limit_ms = 3000
    wd = admin_workdir({"a": 1})
    app = App(wd, env={"TAVIK_LIVENESS_LIMIT_MS": str(limit_ms)})
    held = []
    try:
        app.wait_listening()
        token = login(*ADMIN)
        pid = app.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        # A short shortage: the listener runs into the limit, then the
        # descriptors are free again well inside the check's limit.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, hard))
        held = connect_many(120)
        wait_until(lambda: "accepting connections failed" in app.err.text(), 10, "the listener short of descriptors")
        for s in held:
            s.close()
        held = []
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        released = time.monotonic()
        # Served on, past twice the check's limit.
        while time.monotonic() - released < 2 * limit_ms / 1000:
            never_ended(app)
            assert request("GET", "/api/a", token, timeout=10) == (200, b"1")
            time.sleep(0.05)
        never_ended(app)

        # A lasting one: the listener never accepts again.
        assert Http(token=token).request("PATCH", "/api/persist/t/k", body=9)[0] == 204
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, hard))
        held = connect_many(120)
        line = "[app] FATAL: the HTTP server answered nothing for %d ms; restarting the app" % limit_ms
        assert app.err.wait_for(line, 30), app.err.text()[-3000:]
        assert app.wait(15) == 1
        assert persisted(wd, "t") == {"k": 9}, persisted(wd, "t")
    finally:
        for s in held:
            s.close()
        app.kill()
        wd.cleanup()


if __name__ == "__main__":
    case.run()
