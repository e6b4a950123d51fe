"""The HTTP listener under a crowd that pays nothing: bare idle sockets,
half-sent heads, bodies sent a byte at a time and answers taken slowly never
lock a client out, bodies announced for a login never take the memory of
authenticated writes, and clients that never read their answers neither make
the program hold every answer nor keep it for long."""
import base64
import os
import select
import socket
import threading
import time

from http_answers import small_send_buffers
from http_hardening import PASSWORD, Running
from tavik import Case, Http, login

case = Case()
ADMIN = ("admin", PASSWORD)
HEAD_TIMEOUT = 10  # seconds a begun request head may take
STALL_MS = 1500  # the stall time given to the program for the test (production: 20 s)


def connect_from(address, receive_buffer=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(10)
    s.bind((address, 0))
    s.connect(("127.0.0.1", 5080))
    return s


def ended(s, deadline):
    """Reads s until the program closes it (True) or the deadline passes (False)."""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([s], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if not ready:
            continue
        try:
            if not s.recv(1 << 20):
                return True
        except (ConnectionResetError, BrokenPipeError):
            return True
    return False


def answers(s, count, deadline):
    """Reads `count` whole answers from s: their statuses, ending with "cut"
    where the connection ended short of one, None where the deadline passed."""
    data = b""
    got = []
    while len(got) < count:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                           if line.lower().startswith(b"content-length:")), 0)
            if len(rest) >= length:
                got.append(int(head.split(b" ")[1]))
                data = rest[length:]
                continue
        if time.monotonic() > deadline:
            return got + [None]
        ready, _, _ = select.select([s], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if not ready:
            continue
        try:
            chunk = s.recv(1 << 16)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return got + ["cut"]
        data += chunk
    return got


def outcome(s, deadline):
    """Reads s: "cut" when it ends before a whole answer, the status of a whole
    answer, None when neither happened by the deadline."""
    return answers(s, 1, deadline)[0]


def admin_get(path):
    status, _, body = Http(basic=ADMIN).request("GET", path)
    return status, body


@case.test
def idle_and_half_sent_connections_never_lock_a_client_out():
    with Running({"a": 1}) as r:
        # 300 half-sent heads from one address: it holds a quarter of the seats.
        half_sent = []
        for _ in range(300):
            try:
                s = connect_from("127.0.0.2")
                s.sendall(b"GET /api/a HTTP/1.1\r\nHost: t\r\n")
                half_sent.append(s)
            except OSError:
                pass  # turned away
        sent_at = time.monotonic()
        idle = []
        try:
            # Two rounds of 300 bare sockets, each from an address of its own
            # (the seats run out, not an address's share); a client gets in
            # beside each round.
            for round_no in range(2):
                for i in range(300):
                    try:
                        idle.append(connect_from("127.0.%d.%d" % (1 + round_no * 2 + i // 250, 1 + i % 250)))
                    except OSError:
                        pass
                assert admin_get("/api/a") == (200, b"1"), round_no
            # The half-sent heads are cut once the head time has passed (the
            # older ones gave their seats to newcomers at once).
            for s in half_sent:
                assert ended(s, sent_at + HEAD_TIMEOUT + 15), "a half-sent head was kept past the head time"
        finally:
            for s in half_sent + idle:
                s.close()
        assert admin_get("/api/a") == (200, b"1")


class Crowd(threading.Thread):
    """256 connections from 127.0.0.2-7 (under an address's share of 64), each
    sending `start` and then doing `tick` every `period` seconds (one byte of
    its body, or taking 512 bytes of its answer): none is idle, none is late
    yet and none finishes."""

    def __init__(self, start, tick, period, receive_buffer=0):
        super().__init__(daemon=True)
        self.connections = []
        for i in range(256):
            try:
                s = connect_from("127.0.0.%d" % (2 + i % 6), receive_buffer)
                s.sendall(start)
                s.setblocking(False)
                self.connections.append(s)
            except OSError:
                pass  # turned away
        self.tick = tick
        self.period = period
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(self.period):
            for s in self.connections:
                try:
                    self.tick(s)
                except OSError:
                    pass  # cut, or nothing to take yet

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join(10)
        for s in self.connections:
            s.close()


def fresh_client_tries(tries=20):
    statuses = []
    for _ in range(tries):
        status, _, body = Http().request("GET", "/index.html")
        statuses.append(status)
    return statuses


@case.test
def body_trickles_and_slow_readers_of_a_public_file_never_lock_a_client_out():
    small_send_buffers()
    with Running({"a": 1}) as r:
        r.wd.write("ui/big.js", "b" * (1024 * 1024))
        # Login bodies of 200 bytes, a byte every 2 s.
        login = b"POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{"
        with Crowd(login, lambda s: s.send(b" "), 2):
            statuses = fresh_client_tries()
            assert statuses == [200] * 20, statuses
        # A public file of 1 MiB taken 512 bytes a second.
        with Crowd(b"GET /big.js HTTP/1.1\r\nHost: t\r\n\r\n", lambda s: s.recv(512), 1, receive_buffer=4096):
            statuses = fresh_client_tries()
            assert statuses == [200] * 20, statuses
        assert admin_get("/api/a") == (200, b"1")


def announce_login_bodies():
    """Two login heads from 127.0.0.2 announcing bodies of 16 MiB - 1 and
    8 MiB and sending nothing; returns their sockets once each was told to go
    on (its body has room) or refused."""
    announced = []
    for length in (16 * 1024 * 1024 - 1, 8 * 1024 * 1024):
        s = connect_from("127.0.0.2")
        s.sendall(b"POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" % length)
        announced.append(s)
    assert wait_bytes(announced, time.monotonic() + 10)
    return announced


def patch_a(http, size):
    """The status of a PATCH of /api/a with a JSON value of `size` bytes."""
    body = b'"' + b"p" * (size - 2) + b'"' if size > 2 else b"3"
    status, _, _ = http.request("PATCH", "/api/a", raw_body=body, headers={"Content-Type": "application/json"})
    return status


@case.test
def announced_login_bodies_leave_the_body_memory_to_authenticated_writes():
    with Running({"a": 1}):
        http = Http(basic=ADMIN)
        announced = []
        try:
            for size in (3, 2 * 1024 * 1024):
                # Renewed before each write.
                for s in announced:
                    s.close()
                announced = announce_login_bodies()
                assert patch_a(http, size) == 204, size
            # The announced bodies were refused on their heads: too long for
            # a login, whenever they come.
            for s in announced:
                assert outcome(s, time.monotonic() + 10) == 413
        finally:
            for s in announced:
                s.close()


def open_sockets(pid):
    count = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return count


def wait_bytes(sockets, deadline):
    """Waits until every socket has bytes to read (its answer has begun)."""
    waiting = list(sockets)
    while waiting and time.monotonic() < deadline:
        ready, _, _ = select.select(waiting, [], [], 0.5)
        waiting = [s for s in waiting if s not in ready]
    return not waiting


@case.test
def stalled_readers_hold_a_bounded_share_and_are_cut():
    model = {"big": "x" * (4 * 1024 * 1024), "small": 7}
    with Running(model, env={"TAVIK_HTTP_SEND_STALL_MS": str(STALL_MS)}) as r:
        status, body = admin_get("/api")
        assert status == 200 and len(body) > 4 * 1024 * 1024
        before = r.status("RssAnon") // 1024
        request = b"GET /api HTTP/1.1\r\nHost: t\r\nAuthorization: Basic %s\r\n\r\n" % (
            base64.b64encode(("%s:%s" % ADMIN).encode()))
        stalled = []
        try:
            for i in range(32):
                s = connect_from("127.0.0.%d" % (10 + i), receive_buffer=4096)
                s.sendall(request)
                stalled.append(s)
            # Every request has had its answer (or its refusal) begun.
            assert wait_bytes(stalled, time.monotonic() + 60)
            sockets = open_sockets(r.app.proc.pid)
            held = r.status("RssAnon") // 1024 - before
            # The answers the clients have not taken stay within 8 MiB; 32 whole
            # answers would be 128 MiB. The rest of the allowance is the answers
            # produced and refused meanwhile, which the sanitizers' allocator
            # and shadow memory give back late or never.
            assert held < 64 * 1024, held
            assert admin_get("/api/small") == (200, b"7")
            # Once the stalled ones are cut (after the stall time, not the idle
            # time of two minutes) whole answers go out again.
            status = None
            deadline = time.monotonic() + 30
            while status != 200 and time.monotonic() < deadline:
                status, _ = admin_get("/api")
                assert status in (200, 503), status
            assert status == 200
            # Until the program cuts them, a stalled reader that reads takes
            # its answer like any other: wait for the cuts without reading.
            deadline = time.monotonic() + 30
            while open_sockets(r.app.proc.pid) > sockets - len(stalled) and time.monotonic() < deadline:
                time.sleep(0.05)
            # Those whose answers were held were cut: what the socket buffers
            # took drains, then the connection ends short of the answer. The
            # others were refused at once (and stay open between requests).
            deadline = time.monotonic() + 20
            outcomes = [outcome(s, deadline) for s in stalled]
            assert set(outcomes) <= {"cut", 503}, outcomes
            assert "cut" in outcomes, outcomes
        finally:
            for s in stalled:
                s.close()



# A login body begun and never finished: a request the server has read the
# head of, and waits on.
BEGUN_LOGIN = (b"POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
               b"Content-Length: 200\r\n\r\n{")


def join_crowd(crowd, address):
    """Adds a connection from `address` with a login body begun to crowd,
    unless it is refused."""
    try:
        s = connect_from(address)
        s.sendall(BEGUN_LOGIN)
        crowd.append(s)
    except OSError:
        pass

@case.test
def a_keep_alive_client_at_work_keeps_its_seat_through_churn():
    """The server full of one-connection addresses whose requests are under
    way, and a newcomer every 100 ms: a client working through its
    keep-alive connection (GET and PATCH back to back) is never cut between
    requests, and every request it sent is answered."""
    with Running({"a": 1}) as r:
        token = login(*ADMIN)
        worker = connect_from("127.0.0.5")
        auth = b"Authorization: Bearer %s\r\n" % token.encode()
        get = b"GET /api/a HTTP/1.1\r\nHost: t\r\n%s\r\n" % auth
        crowd = []
        try:
            # The worker is at work before the crowd comes: a connection that
            # never sent a request would be the first to make room, and the
            # login's connection may still hold its seat a moment after it
            # closed.
            worker.sendall(get)
            assert answers(worker, 1, time.monotonic() + 30) == [200]
            # Every seat but the worker's, each from an address of its own.
            for i in range(255):
                join_crowd(crowd, "127.0.1.%d" % (1 + i))
            statuses = []
            sent = 0
            next_newcomer = time.monotonic()
            newcomers = 0
            while newcomers < 60:
                if time.monotonic() >= next_newcomer:
                    join_crowd(crowd, "127.0.2.%d" % (1 + newcomers))
                    newcomers += 1
                    next_newcomer += 0.1
                value = b"%d" % sent
                patch = b"PATCH /api/a HTTP/1.1\r\nHost: t\r\n%sContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (
                    auth, len(value), value)
                try:
                    worker.sendall(get + patch)
                except OSError:
                    statuses.append("cut")
                    break
                sent += 2
                got = answers(worker, 2, time.monotonic() + 30)
                statuses += got
                if len(got) < 2 or got[-1] in ("cut", None):
                    break
            assert len(statuses) == sent and set(statuses) <= {200, 204}, (sent, statuses[-5:])
            assert sent >= 60, sent
        finally:
            worker.close()
            for s in crowd:
                s.close()


if __name__ == "__main__":
    case.run()
