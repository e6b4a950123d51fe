"""tavik-app end to end: start-up failures, the router, the web UI, save, restore,
restart, reboot, SIGTERM, the watchdog and the error buffer."""
import hashlib
import json
import os
import signal
import socket
import time

from tavik import App, Case, Http, Workdir, run_app_to_exit

case = Case()
PASSWORD = "correct horse"


def users_file(username="admin", password=PASSWORD):
    digest = hashlib.sha256(("%s:%s" % (username, password)).encode()).hexdigest()
    return {"version": 2, "users": [{"id": "u-0123456789abcdef", "username": username, "role": "admin",
                                     "legacySha256": digest}]}


def workdir(data=None, conf=None):
    wd = Workdir(conf=conf, data=data if data is not None else {}, users=users_file())
    wd.write("ui/index.html", "<html>index</html>")
    wd.write("ui/app.js", "console.log(1);")
    wd.write("ui/sub/index.html", "sub index")
    return wd


class Running:
    def __init__(self, wd, env=None):
        self.wd = wd
        self.app = App(wd, env=env)
        self.app.wait_listening()
        self.admin = Http(basic=("admin", PASSWORD))
        self.anon = Http()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.app.kill()
        self.wd.cleanup()


@case.test
def startup_failures_name_the_cause_and_exit_1():
    cases = [
        ("no conf.json", lambda wd: os.remove(wd.file("conf.json")),
         "Failed to initialize app: err [app] Failed to read configuration file: conf.json: "
         "No such file or directory (os error 2)\n"),
        ("conf.json without uiRoot", lambda wd: wd.write("conf.json", '{"dataFile": "d"}'),
         "Failed to initialize app: err missing field `uiRoot` at line 1 column 17\n"),
        ("no users file", lambda wd: os.remove(wd.file("users.json")),
         "Failed to initialize app: err Failed to read users file users.json: No such file or directory (os error 2)\n"),
        ("no data file", lambda wd: os.remove(wd.file("data.json")),
         "Failed to initialize app: err Failed to read conf file data.json: No such file or directory (os error 2)\n"),
        ("empty data file", lambda wd: wd.write("data.json", ""),
         "Failed to initialize app: err Failed to parse conf file: EOF while parsing a value at line 1 column 0\n"),
    ]
    for name, spoil, want in cases:
        wd = workdir()
        try:
            spoil(wd)
            before = sorted(os.listdir(wd.path))
            code, out, err = run_app_to_exit(wd)
            assert code == 1, (name, code, out, err)
            assert err.endswith(want), (name, err)
            assert "Listening on" not in out, name
            assert sorted(os.listdir(wd.path)) == before, (name, "start-up failure left files behind")
        finally:
            wd.cleanup()


@case.test
def router_and_web_ui():
    with Running(workdir(data={"system": {"name": "x"}})) as r:
        status, headers, body = r.anon.request("GET", "/")
        assert (status, body) == (200, b"<html>index</html>"), (status, body)
        status, headers, body = r.anon.request("GET", "/app.js")
        assert status == 200 and body == b"console.log(1);"
        assert "javascript" in headers.get("content-type", ""), headers
        status, _, body = r.anon.request("GET", "/missing.js")
        assert (status, body) == (404, b""), (status, body)
        status, _, body = r.anon.request("GET", "/sub/")
        assert (status, body) == (200, b"sub index")
        for path in ("/../conf.json", "/%2e%2e/conf.json", "/..%2fconf.json"):
            status, _, body = r.anon.request("GET", path)
            assert status in (400, 404) and b"uiRoot" not in body, (path, status, body)
        status, headers, _ = r.anon.request("GET", "/app.js", headers={"Range": "bytes=0-6"})
        assert status == 206 and headers.get("content-range") == "bytes 0-6/15", headers
        assert r.anon.request("POST", "/")[0] == 405
        # A protected path asked with a method it lacks: 405 before authentication.
        status, headers, _ = r.anon.request("DELETE", "/tavik/users")
        assert status == 405 and "PUT" in headers.get("allow", ""), (status, headers)
        assert r.anon.request("GET", "/tavik/users")[0] == 401
        assert r.anon.request("GET", "/auth/login")[0] == 405
        _, _, get_body = r.admin.request("GET", "/api/system")
        status, headers, body = r.admin.request("HEAD", "/api/system")
        assert status == 200 and body == b"", (status, body)
        assert headers.get("content-length") == str(len(get_body)), (headers, get_body)
        assert r.admin.json("GET", "/api")[1] == r.admin.json("GET", "/api/")[1]
        assert r.admin.json("GET", "/api/system/name") == (200, "x")


@case.test
def body_limit_is_16_mib():
    with Running(workdir()) as r:
        s = socket.create_connection(("127.0.0.1", 5080), timeout=10)
        s.sendall(b"PUT /tavik/restore HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 16777217\r\n\r\n")
        answer = b""
        deadline = time.monotonic() + 10
        while b"\r\n\r\n" not in answer and time.monotonic() < deadline:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        s.close()
        assert answer.startswith(b"HTTP/1.1 413"), answer
        # Exactly 16 MiB passes the limit and reaches the handler (refused there for its content).
        body = b"[" + b" " * (16 * 1024 * 1024 - 2) + b"]"
        status, _, _ = r.admin.request("PUT", "/tavik/restore", raw_body=body,
                                       headers={"Content-Type": "application/json"})
        assert status == 500, status
        assert r.app.proc.poll() is None


@case.test
def save_writes_model_without_persist_and_status():
    data = {"io": {"conf": {"a": 1}, "status": {"input1": True}},
            "rules": {"conf": [{"status": 5}]}, "status": 3}
    with Running(workdir(data=data)) as r:
        status, _, _ = r.admin.request("GET", "/tavik/save")
        assert status == 204, status
        saved = r.wd.read("data.json")
        assert not saved.endswith("\n")
        value = json.loads(saved)
        assert value["io"] == {"conf": {"a": 1}, "status": None}
        assert value["rules"] == {"conf": [{"status": 5}]}
        assert value["status"] is None and "persist" not in value
        assert "busybox sync" in r.wd.stubs.calls()
        assert oct(os.stat(r.wd.file("data.json")).st_mode & 0o777) == "0o600"
        # A failing sync start makes the save fail with the reason.
        os.remove(os.path.join(r.wd.stubs.dir, "busybox"))
        status, body = r.admin.json("GET", "/tavik/save")
        assert status == 500 and body["error"].startswith("failed to validate request, msg: "), body


@case.test
def restore_refuses_bad_bodies_then_writes_and_restarts():
    with Running(workdir(data={"net": {"ip": "1.2.3.4"}, "a": 1})) as r:
        original = r.wd.read("data.json")
        assert r.admin.request("PUT", "/tavik/restore", raw_body=b"{not json",
                               headers={"Content-Type": "application/json"})[0] == 400
        assert r.admin.request("PUT", "/tavik/restore", body=[1, 2])[0] == 500
        assert r.admin.request("PUT", "/tavik/restore", raw_body=b"{}")[0] == 415
        assert r.wd.read("data.json") == original
        status, _, _ = r.admin.request("PUT", "/tavik/restore",
                                       body={"net": {"ip": "9.9.9.9"}, "b": 2, "persist": {"t": {}}})
        assert status == 204
        # A save in the second before the exit must not overwrite the backup.
        r.admin.request("GET", "/tavik/save")
        assert r.app.wait(10) == 0
        assert "[app] Restarting app..\n" in r.app.out.text()
        assert json.loads(r.wd.read("data.json")) == {"b": 2, "net": {"ip": "1.2.3.4"}}


@case.test
def restart_and_reboot_answer_then_exit_0():
    with Running(workdir()) as r:
        assert r.admin.request("GET", "/tavik/restartapp")[0] == 204
        assert r.app.wait(10) == 0
        assert "[app] Restarting app..\n" in r.app.out.text()
    with Running(workdir()) as r:
        assert r.admin.request("GET", "/tavik/reboot")[0] == 204
        assert r.app.wait(10) == 0
        assert "[app] System rebooting..\n" in r.app.out.text()
        deadline = time.monotonic() + 5
        while "reboot" not in r.wd.stubs.calls() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "reboot" in r.wd.stubs.calls(), r.wd.stubs.calls()


@case.test
def sigterm_flushes_persist_and_exits_0():
    wd = workdir(data={"x": 1})
    with Running(wd) as r:
        status, _, _ = r.admin.request("PATCH", "/api/persist/t1", body={"k": 1})
        assert status in (200, 204), status
        data_before = wd.read("data.json")
        assert r.app.terminate() == 0
        assert "[app] SIGTERM: flushing persist tables and exiting\n" in r.app.out.text()
        assert json.loads(wd.read("persist/t1.json")) == {"k": 1}
        assert wd.read("data.json") == data_before


@case.test
def port_in_use_panics_with_101():
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", 5080))
    blocker.listen(1)
    wd = workdir()
    try:
        code, out, err = run_app_to_exit(wd)
        assert code == 101, (code, err)
        assert "Listening on 0.0.0.0:5080\n" in out
        assert "Panic occurred: " in err and "error binding to 0.0.0.0:5080: Address already in use (os error 98)" in err
        assert "Panic occurred in file '" in err
    finally:
        blocker.close()
        wd.cleanup()


@case.test
def watchdog_registers_on_its_socket():
    wd = workdir()
    sock_path = os.path.join(wd.root, "var", "run", "watchdogd.sock")
    daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    daemon.bind(sock_path)
    daemon.settimeout(10)
    try:
        with Running(wd):
            assert daemon.recv(128) == b"tavik-app 120"
    finally:
        daemon.close()


@case.test
def error_buffer_routes():
    with Running(workdir()) as r:
        assert r.admin.json("GET", "/tavik/errors") == (200, [])
        assert r.admin.json("GET", "/tavik/errors?src=dali") == (200, [])
        assert r.admin.json("GET", "/tavik/errors?src=nosuch") == (400, {"error": "unknown src: nosuch"})
        assert r.admin.request("DELETE", "/tavik/errors?src=mail")[0] == 204
        assert r.anon.request("GET", "/tavik/errors")[0] == 401


case.run()
