"""sys.http end to end: Lua rules in tavik-app call a Python HTTP server on
loopback (plain and TLS with a test CA under the root prefix); the result
records are read back from the model over the API and the failures from the
console lines of the global logger."""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from access_fixtures import account, legacy_digest
from tavik import App, Case, Http, Workdir, get, patch

case = Case()
PASSWORD = "http-admin"
MIB = 1048576


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", ctype=None, extra=()):
        self.send_response(code)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        srv = self.server
        path = self.path.split("?")[0]
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        with srv.lock:
            srv.hits[path] = srv.hits.get(path, 0) + 1
            hit = srv.hits[path]
        if path == "/json":
            self.send(200, b'{"a":[1,2],"b":"x"}', "application/json; charset=utf-8")
        elif path == "/problem":
            self.send(200, b'{"a":1}', "application/problem+json")
        elif path == "/badjson":
            self.send(200, b"not json", "application/json")
        elif path == "/latin":
            self.send(200, b"caf\xe9", "text/plain")
        elif path == "/empty":
            self.send(200)
        elif path == "/404":
            self.send(404, b"nope", "text/plain")
        elif path == "/503":
            self.send(503, b"busy")
        elif path == "/flaky":
            self.send(503 if hit == 1 else 200, b"try again" if hit == 1 else b"fine")
        elif path == "/redirect":
            self.send(302, extra=[("Location", "/json")])
        elif path == "/tofile":
            self.send(302, extra=[("Location", "file:///etc/hostname")])
        elif path == "/loop":
            self.send(302, extra=[("Location", "/loop?n=%d" % hit)])
        elif path == "/exact":
            self.send(200, b"a" * MIB)
        elif path == "/over":
            self.send(200, b"a" * (MIB + 1))
        elif path == "/endless":
            # Chunks without end (at most 20 s or 256 MiB): the cap must stop
            # the reading, not the end of the body.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = b"a" * 65536
            sent, deadline = 0, time.monotonic() + 20
            try:
                while sent < 256 * MIB and time.monotonic() < deadline:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                    sent += len(block)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/echo":
            seen = {"method": self.command, "body": body.decode(),
                    "accept": self.headers.get_all("Accept"), "flag": self.headers.get("X-Flag"),
                    "num": self.headers.get("X-Num"), "ctype": self.headers.get("Content-Type")}
            self.send(200, json.dumps(seen).encode(), "application/json")
        elif path == "/slowbody":
            # Head at once, then the body over two seconds: no limit applies.
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            for i in range(5):
                time.sleep(0.4)
                self.wfile.write(b"%d%d" % (i, i))
                self.wfile.flush()
        elif path == "/slowhead":
            time.sleep(1.0)
            self.send(200, b"late")
        elif path == "/broken":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif path == "/hold":
            with srv.lock:
                srv.holding += 1
            srv.release.wait(60)
            with srv.lock:
                srv.holding -= 1
            self.send(200, b"held")
        else:
            self.send(500, b"unknown path")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.hits = {}
        self.holding = 0
        self.release = threading.Event()
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def handle_error(self, request, client_address):
        pass  # clients that hang up (the body cap, the burst at exit) are expected

    def close(self):
        self.release.set()
        self.shutdown()
        self.server_close()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], check=True, cwd=cwd, timeout=30, capture_output=True)


def make_pki(d):
    """A test CA with a server certificate for 127.0.0.1, and a self-signed one."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Tavik Test CA",
            cwd=d)
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=d)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "server.ext", cwd=d)
    openssl("req", "-x509", *ec, "-keyout", "self.key", "-out", "self.crt", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", cwd=d)


# Every rule runs this script under its own id <n>: /t/go/<n> holds a request
# table as JSON text (a text replaces the last one whole), and what sys.http
# answered goes to /t/ret/<tag>. /t/burst/<n> holds {url, n, prefix, timeout_ms,
# retries, method, body} and starts n requests at once, their answers in
# /t/burst_ret/<n>. /t/raw/<n> calls sys.http outside a pcall.
SCRIPT = """
local me = string.format('%d', rule.id)
rule.subscribe('/t/go/' .. me, function(_, text)
    local req = sys.json_decode(text)
    local tag = req.tag
    req.tag = nil
    local ok, e = pcall(sys.http, req)
    sys.set('/t/ret/' .. tag, ok and 'ok' or e)
end)
rule.subscribe('/t/burst/' .. me, function(_, text)
    local order = sys.json_decode(text)
    local answers = {}
    for i = 1, order.n do
        local ok, e = pcall(sys.http, {url = order.url, id = order.prefix .. i, timeout_ms = order.timeout_ms,
                                       retries = order.retries, method = order.method, body = order.body})
        answers[i] = ok and 'ok' or e
    end
    sys.set('/t/burst_ret/' .. me, answers)
end)
rule.subscribe('/t/raw/' .. me, function(_, text)
    sys.http(sys.json_decode(text))
end)
"""
RULES = 28
SHARE = 24  # the requests a rule alone has in flight


def rules_conf():
    return {"conf": [{"id": n, "enabled": True, "conf": {"type": "lua", "script": SCRIPT}} for n in range(1, RULES + 1)]}


def users():
    return {"version": 2, "users": [account("u-00000000000000h1", "admin", legacySha256=legacy_digest("admin", PASSWORD))]}


class Running:
    def __init__(self, wd):
        self.app = App(wd)
        self.app.wait_listening()
        self.http = Http(basic=("admin", PASSWORD))
        self.n = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.app.kill()
        if exc[0] is not None:
            print("stdout:\n%s\nstderr:\n%s" % (self.app.out.text()[-3000:], self.app.err.text()[-3000:]))

    def call(self, tag, rule=None, **req):
        """sys.http from one rule; by default the rules take turns, so that
        each call comes from a rule that holds no request in flight."""
        if rule is None:
            self.n += 1
            rule = 1 + self.n % RULES
        req["tag"] = tag
        patch(self.http, "/t/go/%d" % rule, json.dumps(req))
        want = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            want = get(self.http, "/t/ret/" + tag, None)
            if want is not None:
                return want
            time.sleep(0.01)
        raise AssertionError("no answer for %s\n%s" % (tag, self.app.out.text()))

    def burst(self, rule, url, n, prefix, **extra):
        """n requests at once from one rule; what sys.http answered each."""
        patch(self.http, "/t/burst_ret/%d" % rule, None)
        patch(self.http, "/t/burst/%d" % rule, json.dumps(dict(url=url, n=n, prefix=prefix, **extra)))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            answers = get(self.http, "/t/burst_ret/%d" % rule, None)
            if answers is not None:
                return answers
            time.sleep(0.01)
        raise AssertionError("no burst answer from rule %d\n%s" % (rule, self.app.out.text()))

    def record(self, rid, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = get(self.http, "/net/http/response/status/" + rid, None)
            if got is not None and "elapsedMs" in got:
                return got
            time.sleep(0.02)
        raise AssertionError("no record %s\n%s" % (rid, self.app.out.text()))

    def expect_line(self, needle):
        assert self.app.out.wait_for(needle, 5), "no line %r in:\n%s" % (needle, self.app.out.text())


def wait_holding(srv, n):
    deadline = time.monotonic() + 5
    while srv.holding < n and time.monotonic() < deadline:
        time.sleep(0.01)
    assert srv.holding == n, srv.holding


def check(rec, status, body, error):
    assert (rec.get("status"), rec.get("body"), rec.get("error")) == (status, body, error), rec


@case.test
def requests_against_a_local_server():
    pki = tempfile.mkdtemp(prefix="tavik-pki-")
    make_pki(pki)
    srv = Server()
    tls = Server(tls=(os.path.join(pki, "server.crt"), os.path.join(pki, "server.key")))
    stranger = Server(tls=(os.path.join(pki, "self.crt"), os.path.join(pki, "self.key")))
    wd = Workdir(data={"rules": rules_conf()},
                 users=users())
    os.makedirs(os.path.join(wd.root, "etc", "ssl", "certs"))
    shutil.copy(os.path.join(pki, "ca.crt"), os.path.join(wd.root, "etc", "ssl", "certs", "ca-certificates.crt"))
    base = "http://127.0.0.1:%d" % srv.port
    try:
        with Running(wd) as r:
            # Everything starts at once; the records are read afterwards.
            started = time.monotonic()
            calls = {
                "json": dict(url=" %s/json " % base, parseJson=True),
                "jsontext": dict(url=base + "/json"),
                "problem": dict(url=base + "/problem", parseJson=True),
                "badjson": dict(url=base + "/badjson", parseJson=True),
                "latin": dict(url=base + "/latin"),
                "empty": dict(url=base + "/empty"),
                "404": dict(url=base + "/404"),
                "503": dict(url=base + "/503"),
                "flaky": dict(url=base + "/flaky"),
                "redirect": dict(url=base + "/redirect", parseJson=True),
                "tofile": dict(url=base + "/tofile"),
                "loop": dict(url=base + "/loop"),
                "exact": dict(url=base + "/exact", retries=3),
                "over": dict(url=base + "/over", retries=3),
                "echo": dict(url=base + "/echo", method="put", body="h\u00e9", parseJson=True,
                             headers={"X-Flag": True, "X-Num": 7}),
                "accept": dict(url=base + "/echo", parseJson=True, headers={"Accept": "application/json"}),
                "slowbody": dict(url=base + "/slowbody", timeout_ms=1000, retries=0),
                "slowhead": dict(url=base + "/slowhead", timeout_ms=300, retries=0),
                "broken": dict(url=base + "/broken"),
                "closed": dict(url="http://127.0.0.1:1/", retries=0),
                "https": dict(url="https://127.0.0.1:%d/json" % tls.port, parseJson=True),
                "stranger": dict(url="https://127.0.0.1:%d/json" % stranger.port, retries=0),
            }
            for tag, req in calls.items():
                req["id"] = tag
                assert r.call(tag, **req) == "ok", tag
            # No id: nothing in the model, the failure only in the log, its
            # URL without credentials or query.
            assert r.call("noid", url="http://user:pw@127.0.0.1:%d/404?token=abc" % srv.port) == "ok"

            # Blanks and bytes above 0x7F go out and into the log encoded; a
            # host that is not ASCII is refused, and shown as written.
            assert r.call("blank", url="http://127.0.0.1:1/#a b", id="blank", retries=0) == "ok"
            refused = r.call("nonascii", url=" http://\u00ff/x ")
            assert refused.startswith("sys.http: invalid_url: http://\u00ff/x: "), refused

            check(r.record("json"), 200, {"a": [1, 2], "b": "x"}, None)
            check(r.record("jsontext"), 200, '{"a":[1,2],"b":"x"}', None)
            check(r.record("problem"), 200, '{"a":1}', None)
            check(r.record("badjson"), 200, "not json", None)
            check(r.record("latin"), 200, "caf\ufffd", None)
            check(r.record("empty"), 200, None, None)
            check(r.record("404"), 404, "nope", "http_404")
            check(r.record("redirect"), 200, {"a": [1, 2], "b": "x"}, None)
            check(r.record("tofile"), None, None, "network_error")
            check(r.record("loop"), None, None, "network_error")
            exact = r.record("exact")
            assert exact["status"] == 200 and exact.get("error") is None and len(exact["body"]) == MIB
            check(r.record("over"), 200, None, "body_too_large")
            check(r.record("echo"), 200, {"method": "PUT", "body": "h\u00e9", "accept": ["*/*"], "flag": "true",
                                          "num": "7"}, None)  # no Content-Type: null members are absent
            assert r.record("accept")["body"]["accept"] == ["application/json"]
            check(r.record("slowbody"), 200, "0011223344", None)
            slowhead = r.record("slowhead")
            check(slowhead, None, None, "timeout")
            # Not cut before its limit; and cut before the head came at 1 s, or it would not be a time-out.
            assert slowhead["elapsedMs"] >= 300, slowhead
            check(r.record("broken"), 200, "0123456789", None)
            check(r.record("closed"), None, None, "network_error")
            check(r.record("https"), 200, {"a": [1, 2], "b": "x"}, None)
            check(r.record("stranger"), None, None, "network_error")
            check(r.record("flaky"), 200, "fine", None)
            rec503 = r.record("503")
            check(rec503, 503, "busy", "http_503")
            assert rec503["elapsedMs"] >= 2500, rec503
            assert isinstance(rec503["ts"], int) and rec503["ts"] > 1.6e12, rec503
            with srv.lock:
                hits = dict(srv.hits)
            assert (hits["/503"], hits["/flaky"], hits["/404"], hits["/over"], hits["/slowhead"]) == (3, 2, 2, 1, 1), \
                hits  # the /404 count holds the request without an id too
            assert hits["/loop"] == 6, hits  # the first request and five redirects

            port = srv.port
            r.expect_line("HTTP request failed - url=http://127.0.0.1:%d/404 err=http_404" % port)
            r.expect_line("HTTP request failed - id=503 url=http://127.0.0.1:%d/503 err=http_503" % port)
            check(r.record("blank"), None, None, "network_error")
            r.expect_line("HTTP request failed - id=blank url=http://127.0.0.1:1/#a%20b err=network_error")
            failed = [l for l in r.app.out.text().splitlines() if "HTTP request failed" in l]
            assert failed and not [l for l in failed if "token=abc" in l or "pw@" in l or "user" in l], failed
            assert get(r.http, "/net/http/response/status/noid", None) is None
            assert time.monotonic() - started < 10

            # A body without end stops at the cap, not at its end (alone, so
            # that its flood cannot delay the heads of the timed cases above).
            assert r.call("endless", url=base + "/endless", retries=0, id="endless") == "ok"
            check(r.record("endless"), 200, None, "body_too_large")
    finally:
        wd.cleanup()
        for s in (srv, tls, stranger):
            s.close()
        shutil.rmtree(pki, ignore_errors=True)


@case.test
def a_lone_rule_posts_22_values_in_one_run():
    """One run of a script posts 22 values, all in flight together; of 33,
    its share starts and the rest are refused in the script."""
    srv = Server()
    wd = Workdir(data={"rules": rules_conf()}, users=users())
    hold = "http://127.0.0.1:%d/hold" % srv.port
    try:
        with Running(wd) as r:
            assert r.burst(1, hold, 22, "p") == ["ok"] * 22
            deadline = time.monotonic() + 5
            while srv.holding < 22 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert srv.holding == 22, srv.holding
            # 11 more while those hang: 33 in all, its share in flight.
            answers = r.burst(1, hold, 11, "q")
            assert answers == ["ok"] * (SHARE - 22) + ["sys.http: in-flight limit reached"] * (33 - SHARE), answers
            deadline = time.monotonic() + 5
            while srv.holding < SHARE and time.monotonic() < deadline:
                time.sleep(0.01)
            assert srv.holding == SHARE, srv.holding
            srv.release.set()
            for i in range(1, 23):
                check(r.record("p%d" % i), 200, "held", None)
            for i in range(1, SHARE - 22 + 1):
                check(r.record("q%d" % i), 200, "held", None)
            assert get(r.http, "/net/http/response/status/q%d" % (SHARE - 22 + 1), None) is None
    finally:
        wd.cleanup()
        srv.close()


@case.test
def all_out_the_next_is_refused_and_nothing_ends():
    """One rule holds its 24 POSTs at the server and another the 8 left: a
    third rule's request is refused and no request out ends; a call with a bad
    URL is refused for its URL, as the script wrote it, and takes no permit,
    with the gate full or not; every request held is answered in the end."""
    srv = Server()
    wd = Workdir(data={"rules": rules_conf()}, users=users())
    hold = "http://127.0.0.1:%d/hold" % srv.port
    try:
        with Running(wd) as r:
            # Refusals raise and keep no permit: all 32 below are in flight.
            json_url = "http://127.0.0.1:%d/json" % srv.port
            assert r.call("badid", url=json_url, id="a/b") == "sys.http: id contains '/'"
            assert r.call("neg", url="http://x", timeout_ms=-1) == \
                "sys.http: timeout_ms must be a non-negative number"
            assert r.call("str", url="http://x", timeout_ms="5") == "sys.http: timeout_ms must be a number"
            assert r.call("file", url="file:///etc/passwd").startswith("sys.http: invalid_url: file:///etc/passwd: ")
            assert r.call("hdr", url="http://x", headers={"a": {}}) == \
                "sys.http: header values must be string/number/bool"
            assert r.burst(1, hold, SHARE, "p1_", method="POST", body="order") == ["ok"] * SHARE
            assert r.burst(2, hold, 7, "p2_", method="POST", body="order") == ["ok"] * 7
            wait_holding(srv, 31)
            # One permit left: a bad URL does not take it.
            assert r.call("bad", rule=3, url="  not a url ").startswith("sys.http: invalid_url: not a url: ")
            assert r.burst(2, hold, 1, "p2_last", method="POST", body="order") == ["ok"]
            wait_holding(srv, 32)
            # All out: a rule that holds none is refused, and a bad URL is
            # refused for its URL; the log shows its control bytes encoded.
            assert r.call("third", rule=3, url=json_url, id="third") == "sys.http: in-flight limit reached"
            assert r.call("bad2", rule=3, url="not a url").startswith("sys.http: invalid_url: not a url: ")
            patch(r.http, "/t/raw/4", json.dumps({"url": "http://h/a\tb"}))
            r.expect_line("[rules] id[4] [rules] lua callback: sys.http: invalid_url: http://h/a%09b: ")
            assert srv.holding == 32, srv.holding
            assert srv.hits.get("/json", 0) == 0, srv.hits
            assert get(r.http, "/net/http/response/status/p1_1", None) is None  # nothing ended
            srv.release.set()
            for i in range(1, SHARE + 1):
                check(r.record("p1_%d" % i), 200, "held", None)
            for i in range(1, 8):
                check(r.record("p2_%d" % i), 200, "held", None)
            check(r.record("p2_last1"), 200, "held", None)
            assert get(r.http, "/net/http/response/status/third", None) is None
            assert "preempted" not in r.app.out.text()
    finally:
        wd.cleanup()
        srv.close()


@case.test
def one_rule_hanging_leaves_the_others_room():
    """A rule that starts 40 requests to a server that never answers, with the
    longest time-out and retries, holds its share; another rule's requests are
    started and answered meanwhile."""
    srv = Server()
    wd = Workdir(data={"rules": rules_conf()}, users=users())
    try:
        with Running(wd) as r:
            answers = r.burst(1, "http://127.0.0.1:%d/hold" % srv.port, 40, "hang", timeout_ms=300000, retries=10)
            assert answers == ["ok"] * SHARE + ["sys.http: in-flight limit reached"] * (40 - SHARE), answers
            deadline = time.monotonic() + 5
            while srv.holding < SHARE and time.monotonic() < deadline:
                time.sleep(0.01)
            assert srv.holding == SHARE, srv.holding
            for i in range(5):
                assert r.call("other%d" % i, rule=2, url="http://127.0.0.1:%d/json" % srv.port, id="other%d" % i,
                              parseJson=True) == "ok", i
            for i in range(5):
                check(r.record("other%d" % i), 200, {"a": [1, 2], "b": "x"}, None)
            # The hanging ones were still hanging all along.
            assert srv.holding == SHARE and not srv.release.is_set()
            assert get(r.http, "/net/http/response/status/hang1", None) is None
            srv.release.set()
            check(r.record("hang1"), 200, "held", None)
    finally:
        wd.cleanup()
        srv.close()


case.run()
