"""Shared pieces of the Modbus TCP server, gateway and test-request black-box
tests: a running app with an administrator, raw Modbus TCP frames built here
(independently of the program's codec), serial line pairs from socat, and a
pymodbus RTU slave as a process of its own."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from access_fixtures import account, login, make_workdir
from tavik import App, Http

ADMIN = ("admin", "secret-admin")
HERE = os.path.dirname(os.path.abspath(__file__))


def start_app(data, conf=None):
    wd = make_workdir([account("u-00000000000000a1", ADMIN[0], ADMIN[1], role="admin")], data=data, conf=conf)
    app = App(wd)
    app.wait_listening()
    return wd, app


def stop_app(wd, app):
    app.kill()
    wd.cleanup()


def admin_http():
    return Http(token=login(*ADMIN))


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("port %d not open" % port)


def mbap(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


class Raw:
    """A Modbus TCP connection on raw bytes."""

    def __init__(self, port, timeout=5.0, frm=None):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                          source_address=(frm, 0) if frm else None)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        self.s.close()

    def send(self, data):
        self.s.sendall(data)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise EOFError("closed")
            out += chunk
        return out

    def frame(self):
        head = self._exact(7)
        length = struct.unpack(">H", head[4:6])[0]
        return head + self._exact(length - 1)

    def ask(self, tid, unit, pdu):
        self.send(mbap(tid, unit, pdu))
        return self.frame()

    def closed_by_peer(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def read_holding(port, address, count, unit=1):
    return Raw(port).ask(1, unit, struct.pack(">BHH", 3, address, count))


class LinePair:
    """Two linked pseudo-terminals from socat: the program opens `a`, a slave serves `b`."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tavik-line-")
        self.a = os.path.join(self.dir, "a")
        self.b = os.path.join(self.dir, "b")
        self.proc = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + self.a, "pty,raw,echo=0,link=" + self.b],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline:
                raise AssertionError("socat gave no pty pair")
            time.sleep(0.02)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Peer:
    """tests/blackbox/modbus_peer.py in its own process, with its own arguments."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "modbus_peer.py"), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = self.proc.stdout.readline()
        assert ready.strip() == b"ready", ready

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


class RtuSlave:
    """tests/blackbox/modbus_peer.py as an RTU slave on a serial device; holding registers
    0..99 hold 1000 + address, addresses from 100 on answer exception 0x02."""

    def __init__(self, device, baud=38400):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "modbus_peer.py"), "rtu", device, str(baud)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        assert line.strip() == b"ready", line

    def pause(self):
        """Answers nothing from now on, but keeps its end of the line open: a
        slave that ends would close it, and socat would then hang up the other end."""
        self.proc.send_signal(signal.SIGSTOP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
