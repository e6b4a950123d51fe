"""The HTTP listener under hostile clients: bodies of refused requests are never
read, bodies in flight are bounded, sockets never leak into child programs, and
running out of descriptors only pauses accepting."""
import hashlib
import os
import resource
import socket
import time

from tavik import App, Case, Http, Workdir

case = Case()
PASSWORD = "correct horse"
BIG = 16 * 1024 * 1024 - 1


def users_file():
    digest = hashlib.sha256(("admin:%s" % PASSWORD).encode()).hexdigest()
    return {"version": 2, "users": [{"id": "u-0123456789abcdef", "username": "admin", "role": "admin",
                                     "legacySha256": digest}]}


class Running:
    def __init__(self, data=None, env=None):
        self.wd = Workdir(data={"a": 1} if data is None else data, users=users_file())
        self.wd.write("ui/index.html", "<html>index</html>")
        self.app = App(self.wd, env=env)
        self.app.wait_listening()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.app.kill()
        self.wd.cleanup()

    def status(self, field):
        with open("/proc/%d/status" % self.app.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(field)


def connect():
    s = socket.create_connection(("127.0.0.1", 5080), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_status(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None


def announce(method, path, length, sent=65536):
    """Opens a connection announcing a body of `length` bytes and sends only `sent` of them."""
    s = connect()
    s.sendall(("%s %s HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
               % (method, path, length)).encode())
    if sent:
        s.sendall(b" " * sent)
    return s


@case.test
def held_back_bodies_cost_no_memory():
    with Running() as r:
        before = r.status("VmRSS")
        # Anonymous uploads to protected routes are refused on their head alone,
        # and so are those to the public login route, beyond what a login takes.
        cases = [("PUT", "/tavik/restore", 24, {401}), ("PATCH", "/api/a", 12, {401}),
                 ("POST", "/auth/login", 12, {413})]
        for method, path, count, allowed in cases:
            sockets = [announce(method, path, BIG) for _ in range(count)]
            statuses = []
            for s in sockets:
                s.settimeout(10)
                statuses.append(read_status(s))
            assert set(statuses) <= allowed, (method, path, statuses)
            peak = r.status("VmHWM")
            assert peak - before < 40 * 1024 * 1024, (method, path, before, peak)
            for s in sockets:
                s.close()
        # Still serving.
        status, _, _ = Http(basic=("admin", PASSWORD)).request("GET", "/api/a")
        assert status == 200


def socket_inodes_on(pid, port):
    inodes = set()
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except FileNotFoundError:
            pass
    return inodes


@case.test
def listener_and_connections_are_close_on_exec():
    with Running() as r:
        pid = r.app.proc.pid
        held = connect()
        held.sendall(b"GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n")
        assert read_status(held) == 200
        inodes = socket_inodes_on(pid, 5080)
        checked = 0
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if not target.startswith("socket:[") or target[8:-1] not in inodes:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
            assert flags & os.O_CLOEXEC, (fd, oct(flags))
            checked += 1
        held.close()
        assert checked >= 2, checked  # the listener and the held connection


@case.test
def out_of_descriptors_pauses_accepting_only():
    with Running() as r:
        pid = r.app.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, hard))
        held = []
        try:
            for _ in range(120):
                held.append(connect())
            # Let the listener run into the limit a few times. Its retries print
            # nothing (that is what is checked), so only time tells them: after
            # pauses of 50, 100, 200 and 400 ms it has failed four more times.
            deadline = time.monotonic() + 10
            while "accepting connections failed" not in r.app.err.text() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.8)
        finally:
            for s in held:
                s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        served = False
        deadline = time.monotonic() + 10
        while not served and time.monotonic() < deadline:
            try:
                status, _, _ = Http().request("GET", "/index.html")
                served = status == 200
            except OSError:
                time.sleep(0.1)
        assert served
        lines = [l for l in r.app.err.text().splitlines() if "accepting connections failed" in l]
        assert lines == ["[http] accepting connections failed: Too many open files (os error 24); "
                         "accepting again shortly"], lines


if __name__ == "__main__":
    case.run()
