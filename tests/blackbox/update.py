"""Firmware update end to end: the check, the download with its length and
digest check, the install through stand-ins of the verifier and the MTD tools,
and the multipart upload, against a loopback update server."""
import base64
import hashlib
import http.server
import json
import os
import select
import socket
import subprocess
import threading
import time

from tavik import SANITIZE, App, Case, Http, Workdir

case = Case()
PASSWORD = "correct horse"
IMAGE = bytes(range(256)) * 4096  # 1 MiB


def users_file():
    digest = hashlib.sha256(("admin:%s" % PASSWORD).encode()).hexdigest()
    other = hashlib.sha256(("operator:%s" % PASSWORD).encode()).hexdigest()
    return {"version": 2, "users": [{"id": "u-0123456789abcdef", "username": "admin", "role": "admin",
                                     "legacySha256": digest},
                                    {"id": "u-1111111111111111", "username": "operator", "role": "user",
                                     "legacySha256": other}]}


class UpdateServer:
    """Loopback update server: /check, /release/{distro}/{version} and images."""

    def __init__(self):
        self.check_status = 200
        self.check_body = {"updates": []}
        self.releases = {}
        self.requests = []
        self.slow_gate = threading.Event()
        self.streamed = []  # bytes written by each flood before the client hung up
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, status, body, length=None, headers=()):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def flood(self, chunked):
                """An answer without end: 400 MiB announced, or chunks for ever;
                sent until the client hangs up (at most 20 s or 2 GiB)."""
                self.close_connection = True
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(400 << 20))
                self.end_headers()
                block = b'{"updates": [' + b" " * 65523
                piece = b"%x\r\n%s\r\n" % (len(block), block) if chunked else block
                sent, limit = 0, (2 << 30) if chunked else (400 << 20)
                deadline = time.monotonic() + 20
                try:
                    while sent < limit and time.monotonic() < deadline:
                        self.wfile.write(piece)
                        sent += len(block)
                except OSError:
                    pass
                outer.streamed.append(sent)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                outer.requests.append(("POST", self.path, json.loads(self.rfile.read(n) or b"null")))
                if self.path != "/check":
                    return self.send(404, b"")
                if outer.check_status in ("huge", "endless"):
                    return self.flood(outer.check_status == "endless")
                hdrs = [("Location", "/elsewhere")] if outer.check_status == 302 else []
                self.send(outer.check_status, json.dumps(outer.check_body).encode(), headers=hdrs)

            def do_GET(self):
                outer.requests.append(("GET", self.path, None))
                if self.path == "/release/norvane/huge":
                    return self.flood(False)
                if self.path.startswith("/release/"):
                    rec = outer.releases.get(self.path)
                    return self.send(404, b"") if rec is None else self.send(200, json.dumps(rec).encode())
                if self.path == "/img/good":
                    return self.send(200, IMAGE)
                if self.path == "/img/truncated":
                    return self.send(200, IMAGE[:-1])
                if self.path == "/img/long":
                    return self.send(200, IMAGE + b"x")
                if self.path == "/img/tampered":
                    return self.send(200, IMAGE[:-1] + b"\0")
                if self.path == "/img/slow":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(IMAGE)))
                    self.end_headers()
                    half = len(IMAGE) // 2
                    self.wfile.write(IMAGE[:half])
                    self.wfile.flush()
                    outer.slow_gate.wait(20)
                    self.wfile.write(IMAGE[half:])
                    return None
                return self.send(404, b"")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def record(self, path, version="2.0", size=len(IMAGE), sha=None):
        return {"version": version, "url": self.base + path, "size": size,
                "sha256": sha or hashlib.sha256(IMAGE).hexdigest()}

    def close(self):
        self.slow_gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()


HOLD_STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
i=0
while [ -e "{hold}" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
[ -f "{dir}/$(basename "$0").err" ] && cat "{dir}/$(basename "$0").err" >&2
[ -f "{dir}/$(basename "$0").code" ] && exit "$(cat "{dir}/$(basename "$0").code")"
exit 0
"""


class Env:
    def __init__(self):
        self.server = UpdateServer()
        self.wd = Workdir(conf={"updateUrl": self.server.base + "/"}, data={}, users=users_file())
        os.makedirs(self.wd.file("fw"))
        self.wd.write("root/etc/fw-verify.pub", "public key")
        self.wd.write("root/DISTRO", "norvane\n")
        self.wd.write("root/VERSION", " 1.0 \n")
        self.wd.write("root/sys/class/net/eth0/address", "00:1A:2B:3C:4D:5E\n")
        self.hold = self.wd.file("hold")
        for name in ("fw-verify", "flash_erase", "nandwrite"):
            self.wd.write("stubs/" + name, HOLD_STUB.format(log=self.wd.stubs.log, hold=self.hold,
                                                            dir=self.wd.stubs.dir), mode=0o755)
        self.app = App(self.wd)
        self.app.wait_listening()
        self.admin = Http(basic=("admin", PASSWORD))
        self.wait_for_end = True

    def peak_kb(self):
        """The program's peak resident size so far (VmHWM), in kB."""
        with open("/proc/%d/status" % self.app.proc.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))

    def status(self):
        code, value = self.admin.json("GET", "/api/system/status/update")
        return value if code == 200 else None

    def wait_state(self, states, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.status()
            if s and s.get("state") in states:
                return s
            time.sleep(0.05)
        raise AssertionError("state never in %s: %s\n%s" % (states, self.status(), self.app.err.text()))

    def task_ends(self):
        """Download tasks ended so far: each prints one closing line."""
        done = self.app.out.text().count("downloaded, waiting for restart")
        failed = [l for l in self.app.err.text().splitlines()
                  if l.startswith("[update] ") and not l.startswith("[update] failed: ")]
        return done + len(failed)

    def download(self, version=None, expect=202):
        """Starts a download and, when accepted, waits until its task ended."""
        body = {} if version is None else {"version": version}
        before = self.task_ends()
        deadline = time.monotonic() + 5
        while True:
            code, value = self.admin.json("POST", "/tavik/update/download", body)
            # The flag is freed just after the closing line of the last task.
            if code == 409 and expect == 202 and time.monotonic() < deadline:
                time.sleep(0.02)
                continue
            break
        assert code == expect, (code, value)
        if code == 202 and self.wait_for_end:
            deadline = time.monotonic() + 15
            while self.task_ends() == before and time.monotonic() < deadline:
                time.sleep(0.02)
            assert self.task_ends() > before, self.app.err.text()
        return value

    def fw(self, name):
        return os.path.exists(self.wd.file("fw/" + name))

    def clear_calls(self):
        if os.path.exists(self.wd.stubs.log):
            os.remove(self.wd.stubs.log)

    def close(self):
        self.app.kill()
        self.server.close()
        self.wd.cleanup()


def upload(env, fields, content_type=None, data=None, retry_busy=True, headers=()):
    """curl's multipart upload; gives (status, body text). A 409 is retried for
    a moment, since the flag is freed just after the last install wrote its state."""
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-u", "admin:" + PASSWORD]
    for f in fields:
        cmd += ["-F", f]
    if content_type:
        cmd += ["-H", "Content-Type: " + content_type]
    for h in headers:
        cmd += ["-H", h]
    if data is not None:
        cmd += ["--data-binary", "@" + data]
    cmd.append("http://127.0.0.1:5080/tavik/firmware")
    deadline = time.monotonic() + 5
    while True:
        out = subprocess.run(cmd, capture_output=True, timeout=30, check=True).stdout.decode()
        body, _, code = out.rpartition("\n")
        if code == "409" and retry_busy and time.monotonic() < deadline:
            time.sleep(0.02)
            continue
        return int(code), body


@case.test
def check_answers_the_servers_text_and_records_the_outcome():
    env = Env()
    try:
        env.server.check_body = {"updates": [env.server.record("/img/good", "1.1"), env.server.record("/img/good")],
                                 "current": {"status": "bad"}}
        code, hdrs, payload = env.admin.request("GET", "/tavik/update/check")
        assert code == 200 and hdrs["content-type"] == "application/json", (code, hdrs)
        assert json.loads(payload) == env.server.check_body
        method, path, sent = env.server.requests[-1]
        assert (method, path) == ("POST", "/check"), env.server.requests
        assert sent["distro"] == "norvane" and sent["version"] == "1.0" and sent["appVersion"] == "0.8.19", sent
        assert sent["deviceId"] == "001a2b3c4d5e", sent
        s = env.status()
        assert s["state"] == "available" and s["available"] == 2 and s["checkedVersion"] == "1.0", s
        assert env.app.out.wait_for("[update] check ok: 2 newer version(s), running version marked bad")

        for status, body, message in [
            (302, {}, "update server returned 302"),
            (200, {"updates": [{"version": "x", "url": "u", "size": 1}]}, "missing field `sha256`"),
            (200, {"updates": 5}, "the server's answer was not understood: "),
        ]:
            env.server.check_status, env.server.check_body = status, body
            code, value = env.admin.json("GET", "/tavik/update/check")
            assert code == 502 and message in value["error"], (code, value)
            s = env.status()
            assert s["state"] == "failed" and message in s["message"] and s["available"] == 2, s

        # Administrators only; nothing reaches the server or the chain otherwise.
        asked = len(env.server.requests)
        for client, expected in ((Http(basic=("operator", PASSWORD)), 403), (Http(), 401)):
            for method, path in (("GET", "/tavik/update/check"), ("POST", "/tavik/update/download"),
                                 ("POST", "/tavik/firmware")):
                code = client.request(method, path, body={} if method == "POST" else None)[0]
                assert code == expected, (method, path, code)
        assert len(env.server.requests) == asked

        env.server.check_status, env.server.check_body = 200, {}
        code, payload = env.admin.request("GET", "/tavik/update/check")[::2]
        assert code == 200 and payload == b"{}"
        assert env.status()["state"] == "idle" and env.status()["available"] == 0
    finally:
        env.close()


@case.test
def answers_without_end_are_not_read_past_the_bound():
    """A check answer announcing 400 MiB, one chunked without end and a
    release record of 400 MiB: each fails as an unreadable answer once 64 KiB
    are in, and the program's peak memory hardly moves."""
    env = Env()
    try:
        code, _ = env.admin.json("GET", "/tavik/update/check")
        assert code == 200
        peak = env.peak_kb()
        text = "cannot read the server's answer: the answer is larger than 65536 bytes"
        for mode in ("huge", "endless"):
            env.server.check_status = mode
            start = time.monotonic()
            code, value = env.admin.json("GET", "/tavik/update/check")
            assert (code, value) == (502, {"error": text}), (mode, code, value)
            assert time.monotonic() - start < 5, mode
            s = env.status()
            assert s["state"] == "failed" and s["message"] == text, s
        env.download("huge")
        s = env.wait_state(("failed",))
        assert s["message"] == text, s
        deadline = time.monotonic() + 5
        while len(env.server.streamed) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        # What went out before the hang-up is what the sockets' buffers hold.
        assert len(env.server.streamed) == 3 and max(env.server.streamed) < 64 << 20, env.server.streamed
        grown = env.peak_kb() - peak
        # Reading past the bound costs hundreds of MB; AddressSanitizer alone
        # adds about 10 MB to the threads these reads start.
        limit = (20 if "address" in SANITIZE else 10) * 1024
        assert grown < limit, "peak grew by %d kB" % grown
    finally:
        env.close()


@case.test
def download_verifies_and_installs_and_refuses_bad_images():
    env = Env()
    try:
        srv = env.server
        # Newest offered version: the last entry of a fresh check.
        srv.check_body = {"updates": [srv.record("/img/tampered", "1.5"), srv.record("/img/good", "2.0")]}
        env.clear_calls()
        env.download()
        s = env.wait_state(("installed", "failed"))
        assert s["state"] == "installed" and s["version"] == "2.0" and s["percent"] == 100, s
        image = "fw/firmware.itb"  # the firmware directory as configured
        root = env.wd.root
        calls = [c for c in env.wd.stubs.calls() if not c.startswith("busybox")]
        assert calls[:3] == ["fw-verify %s %s/etc/fw-verify.pub" % (image, root),
                             "flash_erase %s/dev/mtd2 0 0" % root,
                             "nandwrite -p %s/dev/mtd2 %s" % (root, image)], calls
        assert not env.fw("firmware.itb") and not env.fw("firmware.itb.part")
        assert env.app.out.wait_for("[update] 2.0 downloaded, waiting for restart")

        bad = [
            ("/img/tampered", {}, "download failed its checksum, discarded"),
            ("/img/truncated", {}, "download is the wrong size: expected %d bytes, got %d" % (len(IMAGE), len(IMAGE) - 1)),
            ("/img/long", {}, "download aborted: the server sent more data than announced"),
            ("/img/missing", {}, "download failed: server returned 404"),
            ("/img/good", {"url": "http://localhost:%d/img/good" % srv.port},
             "the server offered a download from an unexpected address"),
            ("/img/good", {"size": 1 << 60}, "not enough space: "),
        ]
        for path, change, message in bad:
            rec = srv.record(path, "3.0")
            rec.update(change)
            srv.releases["/release/norvane/3.0"] = rec
            env.download(" 3.0 ")
            s = env.wait_state(("failed", "installed"))
            assert s["state"] == "failed" and s["message"].startswith(message), (path, s)
            assert not env.fw("firmware.itb") and not env.fw("firmware.itb.part"), path
    
        env.download("9.9")
        s = env.wait_state(("failed",))
        assert s["message"] == "version 9.9 is no longer offered", s

        # A verifier that refuses: the image goes and nothing is flashed.
        env.wd.write("stubs/fw-verify.code", "1")
        env.wd.write("stubs/fw-verify.err", "bad signature\n")
        srv.releases["/release/norvane/3.0"] = srv.record("/img/good", "3.0")
        env.clear_calls()
        env.download("3.0")
        s = env.wait_state(("failed",))
        assert s["message"] == "the firmware file failed its signature check: bad signature", s
        assert [c.split()[0] for c in env.wd.stubs.calls() if not c.startswith("busybox")] == ["fw-verify"]
        assert not env.fw("firmware.itb")

        # No flashing tools: checked, then left ready; the next download is refused.
        os.remove(env.wd.file("stubs/fw-verify.code"))
        os.remove(env.wd.file("stubs/nandwrite"))
        env.download("3.0")
        s = env.wait_state(("ready", "failed"))
        assert s["state"] == "ready" and s["percent"] == 100 and env.fw("firmware.itb"), s
        env.download("3.0")
        s = env.status()
        assert s["message"] == "an update is already waiting \u2014 restart to install it", s
    finally:
        env.close()


@case.test
def one_update_at_a_time_and_no_restart_while_flashing():
    env = Env()
    try:
        srv = env.server
        srv.releases["/release/norvane/4.0"] = srv.record("/img/slow", "4.0")
        env.wait_for_end = False
        env.download("4.0")
        s = env.wait_state(("downloading",))
        deadline = time.monotonic() + 10
        while env.status().get("percent", 0) < 50 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert env.status()["percent"] == 50, env.status()
        assert env.download("4.0", expect=409) == {"error": "a download is already running"}
        assert env.download(None, expect=409) == {"error": "a download is already running"}
        code, body = upload(env, ["file=@/dev/null"], retry_busy=False)
        assert code == 409 and json.loads(body) == {"error": "an update is already running"}, (code, body)

        # Hold the flash write; reboot, restart and restore refuse meanwhile.
        env.wd.write("hold", "")
        srv.slow_gate.set()
        env.wait_state(("verifying", "installing"))
        code, value = env.admin.json("GET", "/tavik/reboot")
        assert code == 409 and value["error"].startswith("A firmware update is being installed"), (code, value)
        code, value = env.admin.json("GET", "/tavik/restartapp")
        assert code == 409, (code, value)
        os.remove(env.hold)
        s = env.wait_state(("installed", "failed"))
        assert s["state"] == "installed", s
        env.wait_for_end = True
        env.download("no-such")  # taken again once the first download ended
    finally:
        env.close()


@case.test
def upload_stores_the_first_part_and_installs_it():
    env = Env()
    try:
        img = env.wd.file("upload.itb")
        with open(img, "wb") as f:
            f.write(IMAGE)
        env.clear_calls()
        code, body = upload(env, ["anything=@%s;filename=fw.itb" % img, "second=@/dev/null"])
        assert code == 202 and json.loads(body) == {"started": True}, (code, body)
        s = env.wait_state(("installed", "failed"))
        assert s["state"] == "installed" and s.get("version") is None, s
        # The network status task runs "busybox ifconfig" on its own schedule.
        calls = [c for c in env.wd.stubs.calls() if not c.startswith("busybox ifconfig")]
        assert calls[0] == "busybox sync" and calls[1].startswith("fw-verify "), calls
        assert env.app.out.wait_for("Firmware file write was successful")

        # No boundary, no part, a field without a file: refused before any install.
        code, body = upload(env, [], content_type="multipart/form-data", data=img)
        assert code == 400 and body == "Invalid `boundary` for `multipart/form-data` request", (code, body)
        empty = env.wd.file("empty.form")
        with open(empty, "w") as f:
            f.write("--b--\r\n")
        code, body = upload(env, [], content_type="multipart/form-data; boundary=b", data=empty)
        assert code == 400 and json.loads(body) == {"error": "no file in the upload"}, (code, body)
        cut = env.wd.file("cut.form")
        with open(cut, "wb") as f:
            f.write(b"--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + IMAGE[:1000])
        code, body = upload(env, [], content_type="multipart/form-data; boundary=b", data=cut)
        assert code == 400 and json.loads(body)["error"].startswith("upload failed: "), (code, body)

        # Over the body limit: a declared length is refused before any byte is
        # read; a chunked body is stopped at the limit while it streams.
        big = env.wd.file("big.itb")
        with open(big, "wb") as f:
            f.truncate(32 * 1024 * 1024)
        code, body = upload(env, ["file=@" + big])
        assert code == 413 and body == "length limit exceeded", (code, body)
        code, body = upload(env, ["file=@" + big], headers=["Transfer-Encoding: chunked"])
        assert code == 400 and json.loads(body) == {"error": "upload failed: length limit exceeded"}, (code, body)
        assert not env.fw("firmware.itb") and not env.fw("firmware.itb.part")

        # A directory that does not exist: 500, the reason on standard error.
        os.rmdir(env.wd.file("fw"))
        code, body = upload(env, ["file=@" + img])
        assert code == 500 and json.loads(body) == {"error": "could not store the firmware file"}, (code, body)
        assert env.app.err.wait_for("Failed to write file fw/firmware.itb to disk : ")
        code, body = upload(env, ["file=@" + img])
        assert code == 500, "update_busy was cleared by the failed upload"
    finally:
        env.close()


def form_head(boundary="b", name="image", filename="fw.itb"):
    return ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name, filename)).encode()


def raw_upload_head(length, boundary="b"):
    auth = base64.b64encode(("admin:" + PASSWORD).encode()).decode()
    return ("POST /tavik/firmware HTTP/1.1\r\nHost: t\r\nAuthorization: Basic %s\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
            % (auth, boundary, length)).encode()


@case.test
def upload_cut_short_or_refused_leaves_the_ready_image():
    env = Env()
    try:
        ready = b"ready image from an earlier download"
        with open(env.wd.file("fw/firmware.itb"), "wb") as f:
            f.write(ready)
        no_part = env.wd.file("empty.form")
        with open(no_part, "w") as f:
            f.write("--b--\r\n")

        # The client goes away in the middle of the image, before and after
        # the first piece reached the disk.
        for sent in (60, 3 * 1024 * 1024):
            body = form_head() + IMAGE * 4 + b"\r\n--b--\r\n"

            def cut_upload():
                c = socket.create_connection(("127.0.0.1", 5080), timeout=10)
                c.sendall(raw_upload_head(len(body)) + body[:sent])
                return c

            s = cut_upload()
            try:
                # A form without a part is refused 409 while the cut upload
                # holds the update flag, 400 otherwise; it stores nothing.
                # Room for a loaded machine; under AddressSanitizer each
                # request's password check alone takes seconds there.
                deadline = time.monotonic() + (60 if SANITIZE else 15)
                while True:
                    seen = upload(env, [], content_type="multipart/form-data; boundary=b", data=no_part,
                                  retry_busy=False)
                    if seen[0] == 409:
                        break
                    if select.select([s], [], [], 0)[0]:
                        # A check whose password was checked first held the
                        # flag when the cut upload came: it was refused 409.
                        cut_answer = s.recv(4096)
                        assert cut_answer.startswith(b"HTTP/1.1 409 "), (sent, cut_answer)
                        s.close()
                        s = cut_upload()
                    assert time.monotonic() < deadline, ("the cut upload never started", sent, seen)
                    time.sleep(0.02)
            finally:
                s.close()
            code, answer = upload(env, [], content_type="multipart/form-data; boundary=b", data=no_part)
            assert code == 400 and json.loads(answer) == {"error": "no file in the upload"}, (sent, code, answer)
            with open(env.wd.file("fw/firmware.itb"), "rb") as f:
                assert f.read() == ready, sent
            assert not env.fw("firmware.itb.part"), sent

        # A second upload while the first one installs: 409 at once, its body
        # unread, and the install goes on.
        img = env.wd.file("upload.itb")
        with open(img, "wb") as f:
            f.write(IMAGE * 3)
        env.wd.write("hold", "")
        code, answer = upload(env, ["file=@" + img])
        assert code == 202, (code, answer)
        env.wait_state(("verifying",))
        t0 = time.monotonic()
        code, answer = upload(env, ["file=@" + img], retry_busy=False)
        assert code == 409 and json.loads(answer) == {"error": "an update is already running"}, (code, answer)
        assert time.monotonic() - t0 < 5
        os.remove(env.hold)
        s = env.wait_state(("installed", "failed"))
        assert s["state"] == "installed", s
        # The first upload's image was the one flashed.
        writes = [c for c in env.wd.stubs.calls() if c.startswith("nandwrite")]
        assert len(writes) == 1, writes
    finally:
        env.close()


if __name__ == "__main__":
    case.run()
