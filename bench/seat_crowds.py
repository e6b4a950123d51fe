#!/usr/bin/python3
"""Seats of tavik-app's TCP servers under the crowds that once locked clients
out, one run per build given (a before/after comparison):

- http: 260 connections from 127.0.0.2-6 (52 each), each holding half a request
  head and renewing it every 3 s; printed: the answers of 60 tries of a fresh
  client from 127.0.0.8 and 14 of a keep-alive client connected before the crowd;
- modbus_server: an HMI on 127.0.0.1 that opens a connection per poll and never
  closes the old ones, beside a master trying 20 times from the same host and
  from 127.0.0.3; then a kept connection polled after 70 s;
- gateway: a master trying 18 times beside ten silent clients; then, with five
  requests at work on a paused line, 3000 refused connections and the number
  of log lines they wrote;
- gateway_masters, server_masters: six masters on a gateway's five seats and
  seventeen on the TCP server's sixteen, each from its own address polling
  every 0.3 s for 10 s on a kept connection (reconnecting when cut); printed:
  the polls each missed, and the evictions and refusals logged; then one
  master on a gateway that sends without checking its socket, beside clients
  from 40 other addresses that come, poll once and stay;
- gateway_broadcast: 5 broadcast writes (unit 0, which no slave answers)
  through a gateway with timeout 300, one after another: the time they take;
- http_keepalive: the HTTP server full of one-connection addresses whose
  login bodies are under way, a newcomer every 100 ms for 12 s, beside a
  client asking GET and PATCH /api/a back to back on one connection; printed:
  the times its connection was cut and the requests that failed once sent;
- body_trickle: 256 connections from 127.0.0.2-7 each sending a login body of
  200 bytes a byte every 2 s; printed: the answers of 20 GET /index.html of a
  fresh client;
- slow_file: 256 connections from 127.0.0.2-7 each taking a 1 MiB UI file 512
  bytes a second (receive buffer 4 KiB, the kernel's send buffers capped at
  256 KiB); printed as body_trickle;
- live_readers: a 3 MiB model written every 100 ms, two readers from two
  addresses taking it at 80 KiB/s, each a version of its own; printed: the
  answers of 4 full GET /api of another client, and how the slow ones ended;
- login_bodies: two login heads from one address announcing 16 MiB - 1 and
  8 MiB and sending nothing, renewed every round, beside the admin's PATCHes of
  3 bytes and 2 MiB over 10 rounds; printed: the PATCHes' answers.

Run by hand as root (not part of CI). It re-runs itself in a private network
namespace (the servers' fixed ports stay private).
"""
import contextlib
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import bench_args

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

# The harness's modules read TAVIK_BUILD_DIR when imported: each case imports
# them once the build is set.
HALF = b"GET / HTTP/1.1\r\nHost: t\r\n"


def connect(port, frm, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((frm, 0))
    s.connect(("127.0.0.1", port))
    return s


def http_status(s):
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(65536)
        except OSError:
            return "cut"
        if not chunk:
            return "cut"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ")[1])


def http():
    from http_hardening import Running

    with Running({"a": 1}):
        kept = connect(5080, "127.0.0.7")
        kept.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
        assert http_status(kept) == 200
        crowd = []
        for a in range(2, 7):
            for _ in range(52):
                try:
                    s = connect(5080, "127.0.0.%d" % a)
                    s.setblocking(False)
                    s.sendall(HALF)
                    crowd.append(["127.0.0.%d" % a, s])
                except OSError:
                    pass
        stop = threading.Event()

        def renew():
            # Every 3 s each connection finishes its head and sends the next
            # half, or comes back when it was closed.
            while not stop.wait(3):
                for c in crowd:
                    s = c[1]
                    closed = False
                    try:
                        while True:
                            d = s.recv(65536)
                            if not d:
                                closed = True
                                break
                            if d.startswith(b"HTTP/1.1 503"):
                                closed = True
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed = True
                    try:
                        if closed:
                            s.close()
                            s = connect(5080, c[0])
                            s.setblocking(False)
                            c[1] = s
                            s.sendall(HALF)
                        else:
                            s.sendall(b"\r\n" + HALF)
                    except OSError:
                        pass

        t = threading.Thread(target=renew)
        t.start()
        time.sleep(1)
        fresh = {}
        for _ in range(60):
            try:
                s = connect(5080, "127.0.0.8")
                s.sendall(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                st = http_status(s)
                s.close()
            except OSError:
                st = "refused"
            fresh[st] = fresh.get(st, 0) + 1
            time.sleep(0.1)
        kept_results = {}
        for _ in range(14):
            try:
                kept.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
                st = http_status(kept)
            except OSError:
                st = "cut"
            if st == "cut":
                try:
                    kept = connect(5080, "127.0.0.7")
                except OSError:
                    pass
            kept_results[st] = kept_results.get(st, 0) + 1
            time.sleep(0.3)
        stop.set()
        t.join()
        print("http: fresh client 60 tries:", fresh, "| keep-alive client 14 tries:", kept_results, flush=True)
        for c in crowd:
            c[1].close()


READ = struct.pack(">BHH", 3, 100, 1)


def ask(s, tid):
    from modbus_fixtures import mbap

    s.sendall(mbap(tid, 1, READ))
    data = b""
    while len(data) < 9:
        chunk = s.recv(260)
        if not chunk:
            raise EOFError
        data += chunk
    return data


# The TCP server on port 1502 with one register (100) mapped.
SERVER_DATA = {"modbusTCPServer": {"port": 1502, "registersConf": [
    {"path": "/v/u16", "registerAddress": 100, "registerType": "holdingRegister", "dataType": "uint16"}]},
    "v": {"u16": 1}}


def modbus_server():
    from modbus_fixtures import start_app, stop_app, wait_port

    wd, app = start_app(SERVER_DATA)
    try:
        wait_port(1502)
        for frm in ("127.0.0.1", "127.0.0.3"):
            leaked = []
            results = {}
            for i in range(20):
                # The HMI polls on a new connection twice per master try.
                for _ in range(2):
                    try:
                        h = connect(1502, "127.0.0.1")
                        ask(h, 1)
                        leaked.append(h)
                    except (OSError, EOFError):
                        pass
                try:
                    m = connect(1502, frm)
                    ask(m, 2)
                    st = "served"
                    m.close()
                except (OSError, EOFError):
                    st = "reset"
                results[st] = results.get(st, 0) + 1
            print("modbus_server: master from %s beside a leaking HMI from 127.0.0.1, 20 tries:" % frm, results, flush=True)
            for h in leaked:
                h.close()
            time.sleep(0.5)
        # A master polling every 70 s on a kept connection, nobody needing its seat.
        kept = connect(1502, "127.0.0.3")
        ask(kept, 3)
        time.sleep(70)
        try:
            ask(kept, 4)
            print("modbus_server: kept connection polled after 70 s: served", flush=True)
        except (OSError, EOFError):
            print("modbus_server: kept connection polled after 70 s: lost", flush=True)
    finally:
        stop_app(wd, app)


def gateway():
    from modbus_fixtures import mbap

    with running_gateway() as (slave, app):
        silent = []
        for i in range(10):
            try:
                s = connect(1503, "127.0.0.%d" % (2 + i))
                s.sendall(mbap(1, 1, struct.pack(">BHH", 3, 0, 1)))
                s.recv(64)
                silent.append(s)
            except OSError:
                pass
        results = {}
        for i in range(18):
            try:
                m = connect(1503, "127.0.0.20")
                m.sendall(mbap(1, 1, struct.pack(">BHH", 3, 0, 1)))
                st = "served" if len(m.recv(64)) >= 9 else "reset"
                m.close()
            except OSError:
                st = "reset"
            results[st] = results.get(st, 0) + 1
            time.sleep(0.2)
        print("gateway: master beside ten silent clients, 18 tries:", results, flush=True)
        # Five requests at work on a paused line, then a refused flood.
        slave.pause()
        working = []
        for i in range(5):
            s = connect(1503, "127.0.0.30")
            s.sendall(mbap(1, 1, struct.pack(">BHH", 3, 0, 1)))
            working.append(s)
        before = app.out.text().count("Gateway rejected connection")
        t0 = time.monotonic()
        for i in range(3000):
            try:
                connect(1503, "127.0.0.31").close()
            except OSError:
                pass
        took = time.monotonic() - t0
        time.sleep(1)
        lines = app.out.text().count("Gateway rejected connection") - before
        print("gateway: 3000 attempts in %.1f s wrote %d refusal lines" % (took, lines), flush=True)
        for s in silent + working:
            s.close()


def poll_masters(port, addresses, seconds=10.0, period=0.3):
    """Masters polling on kept connections from their addresses, each in a
    thread of its own, reconnecting when cut: the misses of each."""
    misses = {a: 0 for a in addresses}
    polls = {a: 0 for a in addresses}
    stop = time.monotonic() + seconds

    def master(address):
        s = None
        tid = 0
        while time.monotonic() < stop:
            polls[address] += 1
            tid = (tid + 1) & 0xFFFF
            try:
                if s is None:
                    s = connect(port, address, timeout=3)
                ask(s, tid)
            except (OSError, EOFError):
                misses[address] += 1
                if s is not None:
                    s.close()
                s = None
            time.sleep(period)
        if s is not None:
            s.close()

    threads = [threading.Thread(target=master, args=(a,)) for a in addresses]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return ", ".join("%s %d/%d" % (a.split(".")[-1], misses[a], polls[a]) for a in addresses)


def seat_lines(app, before):
    text = app.out.text()[before:]
    return "evictions logged %d, refusals logged %d" % (
        text.count("Connection closed to make room") + text.count("not logged"), text.count("rejected connection"))


def unchecked_master_beside_churn(port, others):
    """A master polling every 0.1 s that sends without checking its socket,
    while clients from `others` come one after another, poll once and stay."""
    m = connect(port, "127.0.0.60")
    failed = 0
    stayed = []
    for i, a in enumerate(others):
        try:
            c = connect(port, a, timeout=2)
            c.sendall(mbap_read(1))
            stayed.append(c)
        except OSError:
            pass
        for _ in range(3):
            try:
                ask(m, i)
            except (OSError, EOFError):
                failed += 1
                m.close()
                m = connect(port, "127.0.0.60")
            time.sleep(0.1)
    for c in stayed:
        c.close()
    m.close()
    return "%d of %d polls failed" % (failed, 3 * len(others))


def mbap_read(tid):
    from modbus_fixtures import mbap

    return mbap(tid, 1, READ)


@contextlib.contextmanager
def running_gateway(port=1503):
    """The program with one gateway (timeout 300) on `port` before an RTU
    slave: (slave, app)."""
    from modbus_fixtures import LinePair, RtuSlave, start_app, stop_app, wait_port

    line = LinePair()
    slave = RtuSlave(line.b, 38400)
    data = {"modbusTCPGateway": {"conf": [
        {"rtu": {"baudRate": 38400, "port": line.a, "pollingDelay": 0, "timeout": 300}, "tcp": {"port": port}}]}}
    wd, app = start_app(data)
    try:
        wait_port(port)
        yield slave, app
    finally:
        stop_app(wd, app)
        slave.stop()
        line.close()


def gateway_masters():
    with running_gateway() as (slave, app):
        before = len(app.out.text())
        got = poll_masters(1503, ["127.0.0.%d" % (11 + i) for i in range(6)])
        print("gateway_masters: six masters, misses/polls:", got, "|", seat_lines(app, before), flush=True)
        before = len(app.out.text())
        got = unchecked_master_beside_churn(1503, ["127.0.1.%d" % (1 + i) for i in range(40)])
        print("gateway_masters: unchecked master beside churn:", got, "|", seat_lines(app, before), flush=True)


def server_masters():
    from modbus_fixtures import start_app, stop_app, wait_port

    wd, app = start_app(SERVER_DATA)
    try:
        wait_port(1502)
        before = len(app.out.text())
        got = poll_masters(1502, ["127.0.0.%d" % (11 + i) for i in range(17)])
        print("server_masters: seventeen masters, misses/polls:", got, "|", seat_lines(app, before), flush=True)
    finally:
        stop_app(wd, app)


def gateway_broadcast():
    from modbus_fixtures import mbap

    with running_gateway() as (slave, app):
        s = connect(1503, "127.0.0.2")
        ask(s, 1)
        slave.pause()  # no slave answers a broadcast
        t0 = time.monotonic()
        for i in range(5):
            s.sendall(mbap(10 + i, 0, struct.pack(">BHH", 6, 5, i)))
            s.recv(64)
        print("gateway_broadcast: 5 broadcast writes, timeout 300: %.2f s" % (time.monotonic() - t0), flush=True)
        s.close()


def http_keepalive():
    from http_crowd import join_crowd
    from http_hardening import PASSWORD, Running
    from tavik import login

    with Running({"a": 1}):
        token = login("admin", PASSWORD)
        auth = b"Authorization: Bearer %s\r\n" % token.encode()
        crowd = []
        for i in range(255):
            join_crowd(crowd, "127.0.1.%d" % (1 + i))
        worker = connect(5080, "127.0.0.5")
        cuts = failed = done = 0
        stop = time.monotonic() + 12
        next_newcomer = time.monotonic()
        n = 0
        while time.monotonic() < stop:
            if time.monotonic() >= next_newcomer:
                join_crowd(crowd, "127.0.%d.%d" % (2 + n // 250, 1 + n % 250))
                n += 1
                next_newcomer += 0.1
            value = b"%d" % done
            req = (b"GET /api/a HTTP/1.1\r\nHost: t\r\n%s\r\n" % auth if done % 2 == 0 else
                   b"PATCH /api/a HTTP/1.1\r\nHost: t\r\n%sContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n%s" % (auth, len(value), value))
            try:
                worker.sendall(req)
                st = http_status(worker)
            except OSError:
                st = "cut"
            done += 1
            if st in (200, 204):
                continue
            failed += 1
            if st == "cut":
                cuts += 1
            # Cut, or refused on a new connection: a client tries again shortly.
            worker.close()
            time.sleep(0.1)
            try:
                worker = connect(5080, "127.0.0.5")
            except OSError:
                pass
        print("http_keepalive: %d requests in 12 s beside %d newcomers: connection cut %d times, %d failed once sent "
              "(cut or refused)"
              % (done, n, cuts, failed), flush=True)
        worker.close()
        for s in crowd:
            s.close()



def fresh_tries(tries=20):
    from tavik import Http

    counts = {}
    for _ in range(tries):
        try:
            status, _, _ = Http().request("GET", "/index.html")
        except OSError:
            status = "cut"
        counts[status] = counts.get(status, 0) + 1
    return counts


def body_trickle():
    from http_answers import small_send_buffers
    from http_crowd import Crowd
    from http_hardening import Running

    small_send_buffers()
    with Running({"a": 1}):
        login = (b"POST /auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 200\r\n\r\n{")
        with Crowd(login, lambda s: s.send(b" "), 2) as crowd:
            print("body_trickle: %d connections; fresh client 20 tries:" % len(crowd.connections), fresh_tries(),
                  flush=True)


def slow_file():
    from http_answers import small_send_buffers
    from http_crowd import Crowd
    from http_hardening import Running

    small_send_buffers()
    with Running({"a": 1}) as r:
        r.wd.write("ui/big.js", "b" * (1024 * 1024))
        with Crowd(b"GET /big.js HTTP/1.1\r\nHost: t\r\n\r\n", lambda s: s.recv(512), 1, receive_buffer=4096) as crowd:
            print("slow_file: %d connections; fresh client 20 tries:" % len(crowd.connections), fresh_tries(),
                  flush=True)


def live_readers():
    from http_answers import MODEL_TEXT, READ_STEP, Writer, finish, full_read, small_send_buffers, start_readers
    from http_hardening import Running

    small_send_buffers()
    with Running({"big": "x" * MODEL_TEXT, "n": 0}):
        writer = Writer()
        writer.start()
        readers = []
        counts = {}
        try:
            for address in ("127.0.0.21", "127.0.0.22"):
                written = writer.written
                while writer.written < written + 2:
                    time.sleep(0.02)
                readers += start_readers([address])
            deadline = time.monotonic() + 60
            while min(len(s.data) for s in readers) < 10 * READ_STEP and time.monotonic() < deadline:
                time.sleep(0.05)
            for _ in range(4):
                status, _, _ = full_read()
                counts[status] = counts.get(status, 0) + 1
        finally:
            writer.stop.set()
            writer.join(10)
            finish(readers)
        ended = ["whole" if s.whole() else "cut" for s in readers]
        print("live_readers: 4 full reads beside two slow readers:", counts, "| slow readers:", ended, flush=True)


def login_bodies():
    from http_crowd import announce_login_bodies, patch_a
    from http_hardening import PASSWORD, Running
    from tavik import Http

    with Running({"a": 1}):
        http = Http(basic=("admin", PASSWORD))
        counts = {}
        announced = []
        for _ in range(10):
            for s in announced:
                s.close()
            announced = announce_login_bodies()
            for size in (3, 2 * 1024 * 1024):
                key = (size, patch_a(http, size))
                counts[key] = counts.get(key, 0) + 1
        for s in announced:
            s.close()
        print("login_bodies: admin PATCHes (bytes, status) over 10 rounds:", counts, flush=True)


CASES = {"http": http, "modbus_server": modbus_server, "gateway": gateway, "gateway_masters": gateway_masters,
         "server_masters": server_masters, "gateway_broadcast": gateway_broadcast, "http_keepalive": http_keepalive,
         "body_trickle": body_trickle, "slow_file": slow_file, "live_readers": live_readers,
         "login_bodies": login_bodies}


def main():
    p = bench_args.parser(__doc__, "root", builds="*")
    p.add_argument("--case", default=",".join(CASES), help="the cases to run, comma-separated (default: all)")
    args = p.parse_args()
    cases = [c for c in args.case.split(",") if c]
    for c in cases:
        if c not in CASES:
            raise SystemExit("unknown case %s" % c)
    if args.inner:
        os.environ["TAVIK_BUILD_DIR"] = args.build[0]
        for c in cases:
            CASES[c]()
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root: the network namespace needs it")
    for build in args.build:
        print("== %s" % build, flush=True)
        cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable, os.path.abspath(__file__),
               "--inner", "--case", ",".join(cases), build]
        if subprocess.run(cmd).returncode != 0:
            sys.exit(1)


if __name__ == "__main__":
    main()
