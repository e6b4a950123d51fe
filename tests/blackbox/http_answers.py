"""Large model answers on a slow link: clients that take the whole model
slowly never deny it to the other readers, and what the program holds for
them stays within its bound."""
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
            chunk = self.sock.recv(READ_STEP if not self.hurry.is_set() else 1 << 20)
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


@case.test
def answers_of_models_that_changed_meanwhile_share_the_bound():
    """Each version of the model that a slow reader still takes is held on its
    own: with two held, a third does not fit in 8 MiB. The refusal says when to
    ask again, and once the readers are done the model is read whole again."""
    small_send_buffers()
    with Running({"big": "x" * MODEL_TEXT, "n": 0}) as r:
        http = Http(basic=ADMIN)
        readers = []
        try:
            for n in (1, 2):
                readers += start_readers(["127.0.0.%d" % (20 + n)])
                status, _, _ = http.request("PATCH", "/api/n", raw_body=str(n).encode(),
                                            headers={"Content-Type": "application/json"})
                assert status == 204, status
            status, headers, body = full_read()
            assert status == 503, status
            assert {k.lower(): v for k, v in headers.items()}.get("retry-after") == "5", headers
            assert json.loads(body) == {"error": "busy"}, body
        finally:
            finish(readers)
        for s in readers:
            assert s.status == 200, s.status
        status, _, body = full_read()
        assert status == 200 and json.loads(body)["n"] == 2, status


if __name__ == "__main__":
    case.run()
