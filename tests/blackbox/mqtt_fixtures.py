"""A mosquitto broker started by the test on 127.0.0.1 (plain, with a password
file and an ACL, or TLS with a CA made here by openssl), and mosquitto_sub /
mosquitto_pub as the other client."""
import atexit
import os
import shutil
import subprocess
import tempfile
import threading
import time

from tavik import Output, wait_until

_children = []


@atexit.register
def _kill_children():
    """No broker or client outlives the test, whatever failed."""
    for p in _children:
        if p.poll() is None:
            p.kill()
            p.wait(10)


def spawn(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    _children.append(p)
    return p


class Broker:
    """mosquitto on 127.0.0.1:port with the given extra listener lines."""

    def __init__(self, port, extra="", users=None, acl=None):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="tavik-mqtt-")
        lines = ["user root", "persistence false", "log_dest stderr", "log_type all",
                 "listener %d 127.0.0.1" % port]
        if users:
            pw = os.path.join(self.dir, "passwd")
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [pw, user, password],
                               check=True, timeout=10, capture_output=True)
            lines += ["allow_anonymous false", "password_file " + pw]
        else:
            lines.append("allow_anonymous true")
        if acl is not None:
            path = os.path.join(self.dir, "acl")
            with open(path, "w") as f:
                f.write(acl)
            lines.append("acl_file " + path)
        if extra:
            lines.append(extra)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = spawn(["mosquitto", "-c", self.conf])
        self.out = Output(self.proc.stdout)
        if not self.out.wait_for("running", 10):
            self.stop()
            raise AssertionError("mosquitto did not start:\n" + self.out.text())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Sub:
    """mosquitto_sub printing '<topic>|<qos>|<retained>|<payload>' per message."""

    def __init__(self, port, topics, args=()):
        cmd = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "2", "-F", "%t|%q|%r|%p", *args]
        for t in topics:
            cmd += ["-t", t]
        self.proc = spawn(cmd)
        self.out = Output(self.proc.stdout)

    def messages(self, topic=None):
        rows = [line.rstrip("\n").split("|", 3) for line in self.out.lines]
        rows = [r for r in rows if len(r) == 4]
        return [r for r in rows if topic is None or r[0] == topic]

    def wait(self, topic, payload=None, timeout=10.0):
        def found():
            return [r for r in self.messages(topic) if payload is None or r[3] == payload]
        return wait_until(found, timeout, "message on %s %r; got %r" % (topic, payload, self.messages()))[-1]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def subscribed(port, sub, timeout=10.0):
    """Returns once `sub` receives: a probe publish on its first topic's probe topic."""
    probe = "probe/%d" % time.monotonic_ns()
    s = Sub(port, [probe])
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pub(port, probe, "x")
            if s.out.wait_for(probe, 0.2):
                return
        raise AssertionError("subscriber never ready")
    finally:
        s.close()


def pub(port, topic, payload=None, qos=1, retain=False, file=None, args=()):
    cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-q", str(qos), *args]
    if retain:
        cmd.append("-r")
    if file is not None:
        cmd += ["-f", file]
    elif payload is None:
        cmd.append("-n")
    else:
        cmd += ["-m", payload]
    subprocess.run(cmd, check=True, timeout=10, capture_output=True)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], check=True, cwd=cwd, timeout=30, capture_output=True)


class Pki:
    """A test CA, a broker certificate for 127.0.0.1 and a client certificate,
    plus a second CA that the broker's chain does not lead to and an EC key."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tavik-pki-")
        d = self.dir
        for ca in ("ca", "other"):
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out", ca + ".crt",
                    "-days", "2", "-subj", "/CN=Tavik Test " + ca, cwd=d)
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN=127.0.0.1", cwd=d)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.crt", "-days", "2", "-extfile", "server.ext", cwd=d)
        # A broker certificate from the right CA for another name only.
        with open(os.path.join(d, "named.ext"), "w") as f:
            f.write("subjectAltName=DNS:broker.test\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "named.crt", "-days", "2", "-extfile", "named.ext", cwd=d)
        # PKCS #1 RSA key for the client: the older of the two accepted forms.
        openssl("genrsa", "-traditional", "-out", "client.key", "2048", cwd=d)
        openssl("req", "-new", "-key", "client.key", "-out", "client.csr", "-subj", "/CN=tavik-client", cwd=d)
        openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "client.crt", "-days", "2", cwd=d)
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key", cwd=d)

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def listener(self, cert="server.crt"):
        return "\n".join(["cafile " + self.path("ca.crt"), "certfile " + self.path(cert),
                          "keyfile " + self.path("server.key"), "require_certificate true"])

    def client_args(self):
        return ["--cafile", self.path("ca.crt"), "--cert", self.path("client.crt"), "--key", self.path("client.key")]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Listener:
    """A socket listening on 127.0.0.1:port; its thread hands each connection
    to `accepted` until `stop_listening`."""

    def listen(self, port):
        import socket
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.accepted(conn)

    def stop_listening(self):
        import socket
        try:
            self.server.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.server.close()
        self.thread.join(5)


class Cutter(Listener):
    """A TCP relay on 127.0.0.1:port to the broker at 127.0.0.1:upstream whose
    connections the test can cut (both sides closed, whatever is in flight
    lost), at once or after a number of bytes; it keeps listening, so the client can connect again. Counts
    the bytes it relayed from the client to the broker."""

    def __init__(self, port, upstream):
        self.upstream = upstream
        self.lock = threading.Lock()
        self.pairs = []
        self.to_broker = 0
        self.cut_at = None
        self.listen(port)

    def accepted(self, client):
        import socket
        try:
            broker = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
            broker.settimeout(None)
        except OSError:
            client.close()
            return
        with self.lock:
            self.pairs.append((client, broker))
        threading.Thread(target=self.relay, args=(client, broker, True), daemon=True).start()
        threading.Thread(target=self.relay, args=(broker, client, False), daemon=True).start()

    def relay(self, src, dst, counted):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
                if counted:
                    with self.lock:
                        self.to_broker += len(data)
                        cut = self.cut_at is not None and self.to_broker >= self.cut_at
                        if cut:
                            self.cut_at = None
                    if cut:
                        self.cut()
        except OSError:
            pass
        self._close(src, dst)

    @staticmethod
    def _close(*socks):
        import socket
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def relayed(self):
        with self.lock:
            return self.to_broker

    def connections(self):
        with self.lock:
            return len(self.pairs)

    def cut_after(self, more):
        """Cuts as soon as `more` further bytes went from the client to the
        broker: whatever the client wrote after them is lost."""
        with self.lock:
            self.cut_at = self.to_broker + more

    def cut(self):
        with self.lock:
            pairs = list(self.pairs)
        for client, broker in pairs:
            self._close(client, broker)

    def close(self):
        self.stop_listening()
        self.cut()


def publish_packet(topic, payload, qos=0, packet_id=1):
    """A PUBLISH as a broker sends it."""
    body = len(topic).to_bytes(2, "big") + topic + (packet_id.to_bytes(2, "big") if qos else b"") + payload
    return bytes([0x30 | qos << 1]) + encode_remaining(len(body)) + body


def encode_remaining(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


class FakeBroker(Listener):
    """A minimal MQTT 3.1.1 broker of our own for answers mosquitto never gives:
    `connack` is the CONNACK return code, `suback(topic)` the SUBACK code of one
    topic (None: never acknowledged), `after_connack(conn, index)` may send what
    it likes once the session with that index (from 0) is accepted. Records
    every packet type it receives, the topics of the PUBLISH packets, and when
    each session started and ended (time.monotonic)."""

    def __init__(self, port, connack=0, suback=lambda topic: 1, after_connack=None):
        self.connack = connack
        self.suback = suback
        self.after_connack = after_connack
        self.received = []
        self.published = []
        self.sessions = []  # [started, ended or None] per connection, in order
        self.lock = threading.Lock()
        self.listen(port)

    def accepted(self, conn):
        threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def read_packet(self, conn):
        head = self.read_exact(conn, 1)[0]
        length, mult = 0, 1
        for _ in range(4):
            b = self.read_exact(conn, 1)[0]
            length += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        return head, self.read_exact(conn, length)

    def session(self, conn):
        with self.lock:
            index = len(self.sessions)
            self.sessions.append([time.monotonic(), None])
        try:
            while True:
                head, body = self.read_packet(conn)
                kind = head >> 4
                with self.lock:
                    self.received.append(kind)
                if kind == 1:  # CONNECT
                    conn.sendall(bytes([0x20, 2, 0, self.connack]))
                    if self.connack:
                        return
                    if self.after_connack:
                        self.after_connack(conn, index)
                elif kind == 8:  # SUBSCRIBE: pid, then (len, topic, qos)*
                    pid, pos, codes = body[:2], 2, []
                    while pos < len(body):
                        n = int.from_bytes(body[pos:pos + 2], "big")
                        codes.append(self.suback(body[pos + 2:pos + 2 + n].decode()))
                        pos += 2 + n + 1
                    if None not in codes:
                        payload = pid + bytes(codes)
                        conn.sendall(bytes([0x90]) + encode_remaining(len(payload)) + payload)
                elif kind == 3:  # PUBLISH
                    n = int.from_bytes(body[:2], "big")
                    with self.lock:
                        self.published.append(body[2:2 + n].decode())
                    qos = (head >> 1) & 3
                    if qos:
                        pid = body[2 + n:4 + n]
                        conn.sendall(bytes([0x40 if qos == 1 else 0x50, 2]) + pid)
                elif kind == 6:  # PUBREL
                    conn.sendall(bytes([0x70, 2]) + body[:2])
                elif kind == 12:  # PINGREQ
                    conn.sendall(bytes([0xD0, 0]))
                elif kind == 14:  # DISCONNECT
                    return
        except (EOFError, OSError):
            pass
        finally:
            with self.lock:
                self.sessions[index][1] = time.monotonic()
            conn.close()

    def close(self):
        self.stop_listening()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
