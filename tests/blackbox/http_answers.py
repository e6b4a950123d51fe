"""Large model answers on a slow link: clients that take the whole model
slowly never deny it to the other readers, whether the model stays as it is or
changes all the time, and what the program holds for them stays within its
bound."""
import base64
import json
import socket
import threading
import time

from http_hardening import PASSWORD, Running
from tavik import Case, Http

case = Case()
ADMIN = ("admin", PASSWORD)
MODEL_TEXT = 3 * 1024 * 1024  # a 3 MiB model
SEND_BUFFER_MAX = 256 * 1024  # the most a small controller's kernel gives a socket to send
READ_STEP = 16 * 1024  # a slow reader takes this much every READ_PAUSE: 80 KiB/s
READ_PAUSE = 0.2
REQUEST = b"GET /api HTTP/1.1\r\nHost: t\r\nAuthorization: Basic %s\r\n\r\n" % (
    base64.b64encode(("%s:%s" % ADMIN).encode()))


def small_send_buffers():
    """Sets the send buffers of this test's own network namespace: loopback's
    4 MiB would take most of an answer off the program's hands at once."""
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write("4096 16384 %d" % SEND_BUFFER_MAX)


class SlowReader(threading.Thread):
    """GET /api taken READ_STEP at a time until told to hurry, then whole."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READ_STEP)
        self.sock.settimeout(30)
        self.sock.bind((address, 0))
        self.sock.connect(("127.0.0.1", 5080))
        self.hurry = threading.Event()
        self.begun = threading.Event()
        self.data = b""
        self.status = None
        self.length = None

    def run(self):
        self.sock.sendall(REQUEST)
        deadline = time.monotonic() + 150
        while time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(READ_STEP if not self.hurry.is_set() else 1 << 20)
            except OSError:
                break  # cut
            if not chunk:
                break
            self.data += chunk
            self.begun.set()
            head, sep, body = self.data.partition(b"\r\n\r\n")
            if sep and self.status is None:
                self.status = int(head.split(b" ")[1])
                self.length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                   if line.lower().startswith(b"content-length:"))
            if self.length is not None and len(body) >= self.length:
                break
            if not self.hurry.is_set():
                self.hurry.wait(READ_PAUSE)
        self.sock.close()

    def body(self):
        return self.data.partition(b"\r\n\r\n")[2]

    def whole(self):
        return self.status == 200 and len(self.body()) == self.length


def full_read():
    status, headers, body = Http(basic=ADMIN).request("GET", "/api")
    return status, headers, body


def start_readers(addresses):
    readers = [SlowReader(a) for a in addresses]
    for r in readers:
        r.start()
        assert r.begun.wait(30), "no answer begun"
    return readers


def finish(readers):
    for r in readers:
        r.hurry.set()
    for r in readers:
        r.join(150)
        assert not r.is_alive()


def changes(r):
    """The model changes the program has printed so far."""
    return r.app.out.text().count("changed:")


@case.test
def slow_readers_of_an_unchanged_model_leave_it_to_every_other_reader():
    small_send_buffers()
    with Running({"big": "x" * MODEL_TEXT, "n": 0}) as r:
        status, _, model = full_read()
        assert status == 200 and len(model) > MODEL_TEXT
        # A change of the model by the program itself (its own status) while
        # the readers begin would give them texts of their own: the round is
        # then run again.
        for attempt in range(3):
            changed = changes(r)
            readers = start_readers(["127.0.0.10", "127.0.0.11"])
            try:
                answers = []
                for i in range(8):
                    status, _, body = full_read()
                    answers.append(status)
                    if status != 200 and changes(r) != changed:
                        break
                    assert status == 200 and body == model, (i, status, body[:200])
                # The slow ones were still taking their answers all along.
                assert all(len(s.data) < len(model) for s in readers), [len(s.data) for s in readers]
            finally:
                finish(readers)
            if answers == [200] * 8:
                break
            status, _, model = full_read()
        assert answers == [200] * 8, answers
        for s in readers:
            assert s.status == 200 and len(s.body()) == len(model), (s.status, len(s.data))


class Writer(threading.Thread):
    """Writes /n every WRITE_PERIOD, as the devices of a working controller
    change the model all the time."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.written = 0

    def run(self):
        http = Http(basic=ADMIN)
        while not self.stop.wait(WRITE_PERIOD):
            self.written += 1
            status, _, _ = http.request("PATCH", "/api/n", raw_body=str(self.written).encode(),
                                        headers={"Content-Type": "application/json"})
            assert status == 204, status


WRITE_PERIOD = 0.1


@case.test
def slow_readers_of_a_live_model_leave_it_to_every_other_reader():
    """Each slow reader of a model that changes holds a text of its own: two
    of 3 MiB leave no room for a third in 8 MiB. A reader that comes
    meanwhile takes the room of the slow reader that waits longest (its
    connection is cut) rather than being refused."""
    small_send_buffers()
    with Running({"big": "x" * MODEL_TEXT, "n": 0}) as r:
        writer = Writer()
        writer.start()
        readers = []
        try:
            # Each reads a version of its own: the model changed between them.
            for address in ("127.0.0.21", "127.0.0.22"):
                written = writer.written
                deadline = time.monotonic() + 10
                while writer.written < written + 2 and time.monotonic() < deadline:
                    time.sleep(0.02)
                readers += start_readers([address])
            # Both are well under way (the room of an answer younger than a
            # second is never taken), with the model changed many times since.
            deadline = time.monotonic() + 60
            while min(len(s.data) for s in readers) < 10 * READ_STEP and time.monotonic() < deadline:
                time.sleep(0.05)
            assert writer.written >= 5, writer.written
            for i in range(4):
                status, _, body = full_read()
                assert status == 200, (i, status, body[:200])
                assert len(json.loads(body)["big"]) == MODEL_TEXT
        finally:
            writer.stop.set()
            writer.join(10)
            finish(readers)
        # One slow reader gave its room up; the other took its whole answer.
        assert [s.whole() for s in readers].count(True) >= 1, [(s.status, len(s.data)) for s in readers]
        status, _, body = full_read()
        assert status == 200 and json.loads(body)["n"] == writer.written, status


if __name__ == "__main__":
    case.run()
