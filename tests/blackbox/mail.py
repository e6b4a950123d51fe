"""tavik-app sends mail to aiosmtpd servers on loopback: plain, STARTTLS
required, implicit TLS against a test CA under the root prefix, AUTH, servers
that answer 4xx (retried) and 5xx (not retried), one that never answers. Mail
comes from a Lua rule (sys.mail) and from POST /tavik/mail/test; every message
received is parsed with Python's email package."""
import asyncio
import email
import email.policy
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import types

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from access_fixtures import account
from tavik import App, Case, Http, Workdir, get, patch

case = Case()
PASSWORD = "mail-admin"
SMTP_PASSWORD = "smtp-secret-42"
PORTS = {"plain": 12525, "starttls": 12587, "tls": 12465, "flaky": 12526, "reject": 12527, "silent": 12528}
# Attempt limit, first and second pause (ms): short, so the retries fit in seconds.
TIMINGS = "1000,200,200"

# One Lua rule sends whatever request lands at /m/send and keeps every answer.
RULE = """
local accepted = 0
rule.subscribe('/m/send/seq', function(_, seq)
    local out = {}
    for i, r in ipairs(sys.get('/m/send/list')) do
        if r.binary then
            local t = {}
            for b = 0, 255 do t[#t + 1] = string.char(b) end
            r.attachment.content = table.concat(t):rep(8)
        end
        if r.badutf8 then r.subject = r.subject .. string.char(255) end
        if r.notable then r = r.notable end
        -- Called from a line of the script, as rules do: a refusal's text
        -- must not gain that line's position.
        local res = table.pack(pcall(function() return table.pack(sys.mail(r)) end))
        if res[1] then res = table.pack(true, table.unpack(res[2], 1, 3)) end
        if res[1] and res[2] then accepted = accepted + 1 end
        out[i] = {pcall = res[1], a = res[2], b = res[3], c = res[4]}
    end
    sys.set('/m/ret', {seq = seq, out = out, accepted = accepted})
end)
-- Sends one mail every 15 ms until the hourly cap answers.
rule.subscribe('/m/flood', function()
    local id
    id = rule.setInterval(function()
        local ok, code, msg = sys.mail({subject = 'flood', body = 'x'})
        if ok then accepted = accepted + 1 end
        if code == 'rate_limited' then
            rule.clearTimer(id)
            sys.set('/m/flood_ret', {accepted = accepted, code = code, msg = msg})
        end
    end, 15)
end)
"""


def users():
    return {"version": 2, "users": [account("u-00000000000000m1", "admin", PASSWORD),
                                    account("u-00000000000000m2", "op", "op-pass", role="user")]}


def make_ca(directory):
    """A test CA and a server certificate for "localhost" signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Tavik Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "srv.pem", "-days", "2", "-extfile", "ext")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(directory, "srv.pem"), os.path.join(directory, "srv.key"))
    with open(os.path.join(directory, "ca.pem")) as f:
        return ctx, f.read()


class Sink:
    """Keeps what a server received; answers RCPT as told."""

    def __init__(self, rcpt_answers=()):
        self.messages = []
        self.rcpt_answers = list(rcpt_answers)
        self.rcpt_calls = 0
        self.cond = threading.Condition()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.rcpt_calls += 1
        if self.rcpt_answers:
            return self.rcpt_answers.pop(0)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content,
                                  session.authenticated))
            self.cond.notify_all()
        return "250 Message accepted"

    def wait(self, count, timeout=5.0):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.messages) >= count, timeout), \
                "%d of %d messages" % (len(self.messages), count)
            return self.messages[count - 1]


class HeldSink:
    """Keeps each message's answer until the test releases its recipient ("d0"
    to "d4"); notes when each message's data arrived. A message held past
    HOLD_LIMIT is refused, so a test that fails never leaves the server waiting."""
    HOLD_LIMIT = 30.0

    def __init__(self):
        self.arrived = {}
        self.released = set()
        self.cond = threading.Condition()

    async def handle_DATA(self, server, session, envelope):
        name = envelope.rcpt_tos[0].split("@")[0]
        with self.cond:
            self.arrived[name] = time.time()
            self.cond.notify_all()
        end = time.monotonic() + self.HOLD_LIMIT
        while time.monotonic() < end:
            with self.cond:
                if name in self.released:
                    return "250 Message accepted"
            await asyncio.sleep(0.01)
        return "451 held too long"

    def release(self, name):
        with self.cond:
            self.released.add(name)
        return time.time()

    def wait(self, names, timeout=10.0):
        with self.cond:
            assert self.cond.wait_for(lambda: all(n in self.arrived for n in names), timeout), self.arrived
            return dict(self.arrived)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"box" and auth_data.password == SMTP_PASSWORD.encode()
    return AuthResult(success=ok, handled=False)


class Servers:
    def __init__(self, tmp):
        self.ctx, self.ca = make_ca(tmp)
        self.plain = Sink()
        self.starttls = Sink()
        self.tls = Sink()
        self.flaky = Sink()
        self.reject = Sink()
        c = []
        c.append(Controller(self.plain, hostname="127.0.0.1", port=PORTS["plain"]))
        c.append(Controller(self.starttls, hostname="127.0.0.1", port=PORTS["starttls"], tls_context=self.ctx,
                            require_starttls=True, authenticator=authenticator, auth_required=True))
        c.append(Controller(self.tls, hostname="127.0.0.1", port=PORTS["tls"], ssl_context=self.ctx))
        c.append(Controller(self.flaky, hostname="127.0.0.1", port=PORTS["flaky"]))
        c.append(Controller(self.reject, hostname="127.0.0.1", port=PORTS["reject"]))
        self.controllers = c
        for ctl in c:
            ctl.start()
        # Accepts connections (the kernel does) and never says a word.
        self.silent = socket.socket()
        self.silent.bind(("127.0.0.1", PORTS["silent"]))
        self.silent.listen(16)

    def stop(self):
        for ctl in self.controllers:
            ctl.stop()
        self.silent.close()


class Running:
    def __init__(self, wd, timings=TIMINGS):
        self.app = App(wd, env={"TAVIK_MAIL_TIMINGS_MS": timings})
        self.app.wait_listening()
        self.http = Http(basic=("admin", PASSWORD))
        self.seq = 0

    def api(self, method, path, body=None, want=200):
        """One model request; its answer's value."""
        status, value = self.http.json(method, "/api" + path, body=body)
        assert status == want, (method, path, status, value)
        return value

    def settings(self, **conf):
        base = {"server": "127.0.0.1", "port": PORTS["plain"], "security": "none", "from": "box@tavik.example",
                "fromName": None, "to": None, "username": None, "password": None}
        base.update(conf)
        patch(self.http, "/system/mail/conf", base)

    def lua(self, *requests):
        """Runs sys.mail once per request in the rule; the answers of each call."""
        self.seq += 1
        patch(self.http, "/m/send", {"seq": self.seq, "list": list(requests)})
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            ret = get(self.http, "/m/ret")
            if ret and ret.get("seq") == self.seq:
                return [tuple(o.get(k) for k in ("pcall", "a", "b", "c")) for o in ret["out"]]
            time.sleep(0.02)
        raise AssertionError("no answer from the rule:\n%s" % self.app.out.text())

    def test_route(self, body=None, auth=None):
        h = Http(basic=auth) if auth else self.http
        return h.json("POST", "/tavik/mail/test", body=body if body is not None else {})

    def status(self):
        return get(self.http, "/system/mail/status") or {}

    def wait_status(self, pred, timeout=8.0):
        deadline = time.monotonic() + timeout
        st = None
        while time.monotonic() < deadline:
            st = self.status()
            if pred(st):
                return st
            time.sleep(0.03)
        raise AssertionError("status %r\nstdout:\n%s" % (st, self.app.out.text()))


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


def content(part):
    """A part's content with the wire's line ends made plain."""
    return part.get_content().replace("\r\n", "\n")


# One program and one set of mail servers for the steps below; each step is
# reported on its own, so a failure early on does not hide the rest.
def start_end_to_end():
    f = types.SimpleNamespace(r=None)
    f.servers = Servers(tempfile.mkdtemp(prefix="tavik-mail-"))
    data = {"rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": RULE}}]}}
    f.wd = Workdir(data=data, users=users())
    f.wd.write("root/etc/ssl/certs/ca-certificates.crt", f.servers.ca)
    try:
        f.r = Running(f.wd)
    except Exception:
        stop_end_to_end(f)
        raise
    return f


def stop_end_to_end(f):
    if f.r:
        f.r.app.kill()
    f.servers.stop()
    f.wd.cleanup()


end_to_end = case.steps(start_end_to_end, stop_end_to_end)


@end_to_end.test
def an_unset_mailer_is_refused_without_touching_the_status():
    r = end_to_end.fixture.r
    # Not set up at all: refused without touching the status.
    assert r.test_route() == (200, {"ok": False, "error": "email is not set up"})
    assert r.lua({"subject": "s", "to": "a@b.c"}) == [(True, False, "not_configured", "email is not set up")]
    assert r.status() == {}


@end_to_end.test
def the_test_route_with_default_recipients():
    r, plain = end_to_end.fixture.r, end_to_end.fixture.servers.plain
    # Plain, the test route, default recipients with separators around them.
    r.settings(to=" ;, ops@site.example ;")
    assert r.test_route() == (200, {"ok": True})
    frm, rcpt, raw, _ = plain.wait(1)
    assert (frm, rcpt) == ("box@tavik.example", ["ops@site.example"])
    m = parse(raw)
    assert m["Subject"] == "Tavik Controller test email"
    assert content(m) == ("This is a test email from your Tavik Controller.\n"
                               "Email settings are working.\n"), repr(content(m))
    assert m["Message-ID"].endswith("@tavik.example>") and m["Date"].datetime.tzinfo is not None
    st = r.status()
    assert st["sent"] == 1 and st["last"]["ok"] is True and st["last"]["to"] == "ops@site.example"
    assert "result" not in st and st["last"]["subject"] == "Tavik Controller test email"


@end_to_end.test
def recipients_in_the_body_of_the_request():
    r, plain = end_to_end.fixture.r, end_to_end.fixture.servers.plain
    # Two recipients in the body of the request, in that order.
    assert r.test_route({"to": "x@site.example; y@site.example"}) == (200, {"ok": True})
    assert plain.wait(2)[1] == ["x@site.example", "y@site.example"]
    assert r.test_route({"to": None, "other": [1]})[1] == {"ok": True}
    assert plain.wait(3)[1] == ["ops@site.example"]


@end_to_end.test
def a_script_mail_with_every_encoding():
    r, plain = end_to_end.fixture.r, end_to_end.fixture.servers.plain
    # A script mail with every encoding: non-ASCII subject and sender name,
    # a UTF-8 body, an attachment of all 256 byte values with a UTF-8 name.
    r.settings(fromName="Gebäude Süd \"7\"")
    subject = "Zählerstand € " + "lang " * 20
    body = "Grüße aus dem Keller\n.\nZeile 2 = gleich\n"
    got = r.lua({"subject": subject, "body": body, "id": " m1 ", "to": ["a@site.example;b@site.example",
                                                                      "c@site.example"],
                 "binary": True, "attachment": {"name": " Zählerstände März.bin ", "contentType": "application/x-meter"}})
    assert got == [(True, True, None, None)], got
    frm, rcpt, raw, _ = plain.wait(4)
    assert rcpt == ["a@site.example", "b@site.example", "c@site.example"]
    m = parse(raw)
    assert str(m["Subject"]) == subject.strip(), m["Subject"]
    assert m["From"].addresses[0].display_name == "Gebäude Süd \"7\""
    assert m["From"].addresses[0].addr_spec == "box@tavik.example"
    assert m.get_content_type() == "multipart/mixed"
    text, att = list(m.iter_parts())
    assert content(text) == body, repr(content(text))
    assert att.get_filename() == "Zählerstände März.bin"
    assert att.get_content_type() == "application/x-meter"
    assert att.get_content() == bytes(range(256)) * 8
    for line in raw.split(b"\r\n"):
        assert len(line) <= 998 and all(b < 128 for b in line), line
    st = r.wait_status(lambda s: s.get("sent") == 4)
    assert st["result"]["m1"] == st["last"] and st["last"]["to"] == "a@site.example, b@site.example, c@site.example"
    assert r.lua({"subject": "no id", "to": "q@site.example"})[0][1] is True
    st = r.wait_status(lambda s: s.get("sent") == 5)
    assert st["result"]["m1"]["subject"] == subject and st["last"]["subject"] == "no id"


@end_to_end.test
def starttls_with_a_login_and_the_password_kept_secret():
    f = end_to_end.fixture
    r, servers, plain = f.r, f.servers, f.servers.plain
    # STARTTLS required, with a login; the password never shows on the console.
    r.settings(server="localhost", port=PORTS["starttls"], security="starttls", username="box",
               password=SMTP_PASSWORD)
    assert r.test_route({"to": "tls@site.example"}) == (200, {"ok": True})
    assert servers.starttls.wait(1)[3] is True
    r.settings(server="localhost", port=PORTS["starttls"], security="starttls", username="box", password="wrong")
    ok, res = r.test_route({"to": "tls@site.example"})
    assert res["ok"] is False and res["error"].startswith("permanent error (535)"), res
    # An empty user name means no login, whatever the password: the server refuses the mail.
    r.settings(server="localhost", port=PORTS["starttls"], security="starttls", password=SMTP_PASSWORD)
    res = r.test_route({"to": "tls@site.example"})[1]
    assert res["ok"] is False and res["error"].startswith("permanent error (530)"), res
    assert SMTP_PASSWORD not in r.app.out.text()
    status, _, audit = r.http.request("GET", "/tavik/audit-log")
    assert status == 200 and b"/system/mail/conf/password" in audit, audit
    assert SMTP_PASSWORD.encode() not in audit, audit
    # A server without STARTTLS fails the attempt; nothing goes out in the clear.
    r.settings(server="localhost", port=PORTS["plain"], security="starttls")
    res = r.test_route({"to": "x@site.example"})[1]
    assert res["ok"] is False and res["error"].startswith("tls error"), res
    assert len(plain.messages) == 5


@end_to_end.test
def implicit_tls_checks_the_server_name():
    f = end_to_end.fixture
    r, servers = f.r, f.servers
    # Implicit TLS against the test CA; the certificate must name the server.
    r.settings(server="localhost", port=PORTS["tls"], security="tls")
    assert r.test_route({"to": "t@site.example"}) == (200, {"ok": True})
    assert parse(servers.tls.wait(1)[2])["To"] == "t@site.example"
    r.settings(server="127.0.0.1", port=PORTS["tls"], security="tls")
    res = r.test_route({"to": "t@site.example"})[1]
    assert res["ok"] is False and res["error"].startswith("tls error"), res


@end_to_end.test
def transient_errors_are_tried_again_by_scripts_only():
    f = end_to_end.fixture
    r, servers = f.r, f.servers
    # 4xx twice, then accepted: the script's task tries again.
    servers.flaky.rcpt_answers = ["451 4.3.0 try again later"] * 2
    r.settings(port=PORTS["flaky"])
    before = r.status()
    assert r.lua({"subject": "flaky", "to": "f@site.example"})[0][1] is True
    servers.flaky.wait(1)
    r.wait_status(lambda s: s.get("sent") == before["sent"] + 1)
    assert servers.flaky.rcpt_calls == 3
    # The route makes one attempt only.
    servers.flaky.rcpt_answers = ["451 4.3.0 try again later"]
    res = r.test_route({"to": "f@site.example"})[1]
    assert res == {"ok": False, "error": "transient error (451): 4.3.0 try again later"}, res
    assert servers.flaky.rcpt_calls == 4


@end_to_end.test
def permanent_errors_are_tried_once():
    f = end_to_end.fixture
    r, servers = f.r, f.servers
    # 5xx: one attempt, failed counted, logged.
    servers.reject.rcpt_answers = ["550 5.1.1 no such user"] * 3
    r.settings(port=PORTS["reject"])
    failed = r.status().get("failed", 0)
    assert r.lua({"subject": "rej", "to": "nobody@site.example"})[0][1] is True
    st = r.wait_status(lambda s: s.get("failed") == failed + 1)
    assert st["last"]["error"] == "permanent error (550): 5.1.1 no such user", st
    # The failure is counted once the send is over, so no second attempt can follow.
    assert r.app.out.wait_for("[mail] Could not send email - to=nobody@site.example "
                              "err=permanent error (550): 5.1.1 no such user"), r.app.out.text()
    assert servers.reject.rcpt_calls == 1


@end_to_end.test
def a_silent_server_times_out_and_bounds_the_sends():
    r = end_to_end.fixture.r
    # A server that never answers: five script sends at once, the fifth is
    # busy; while four run, the test route is refused too; each ends after
    # three attempts with the time-out text.
    r.settings(port=PORTS["silent"])
    failed = r.status().get("failed", 0)
    got = r.lua(*[{"subject": "slow %d" % i, "to": "s@site.example"} for i in range(5)])
    assert [g[1] for g in got[:4]] == [True] * 4, got
    assert got[4] == (True, False, "busy", "too many emails are being sent right now"), got
    assert r.test_route() == (200, {"ok": False, "error": "the box is sending other emails right now, try again"})
    start = time.monotonic()
    st = r.wait_status(lambda s: s.get("failed") == failed + 4, timeout=10)
    assert time.monotonic() - start >= 2.0, "fewer than three attempts"
    assert st["last"]["error"] == "the mail server did not answer in time"
    # The route: one attempt, the same text.
    res = r.test_route({"to": "s@site.example"})
    assert res == (200, {"ok": False, "error": "the mail server did not answer in time"}), res


@case.test
def refusals():
    wd = Workdir(data={"rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": RULE}}]},
                       "system": {"mail": {"conf": {"server": "127.0.0.1", "port": PORTS["plain"],
                                                    "security": "none", "from": "box@tavik.example"}}}},
                 users=users())
    plain = Sink()
    ctl = Controller(plain, hostname="127.0.0.1", port=PORTS["plain"])
    ctl.start()
    r = None
    try:
        r = Running(wd)
        raised = [
            ({"notable": 5}, "sys.mail: expected table"),
            ({"subject": "  "}, "sys.mail: subject is missing"),
            ({"subject": {}}, "sys.mail: subject must be a string"),
            ({"subject": "s", "body": "x" * 65537}, "sys.mail: message body is too big (limit 65536 bytes)"),
            ({"subject": "s", "body": True}, "sys.mail: body must be a string"),
            ({"subject": "s", "id": "a/b"}, "sys.mail: id contains '/'"),
            ({"subject": "s", "id": {}}, "sys.mail: id must be a string"),
            ({"subject": "s", "to": [1]}, "sys.mail: to must be strings"),
            ({"subject": "s", "to": True}, "sys.mail: to must be a string or a table"),
            ({"subject": "s", "attachment": "x"}, "sys.mail: attachment must be a table"),
            ({"subject": "s", "attachment": {"name": "a"}}, "sys.mail: attachment content must be a string"),
            ({"subject": "s", "attachment": {"name": {}, "content": "x"}}, "sys.mail: attachment name must be a string"),
            ({"subject": "s", "attachment": {"name": "a", "content": "x" * 262145}},
             "sys.mail: attachment is too big (limit 262144 bytes)"),
            ({"subject": "s", "attachment": {"name": "a", "content": "x", "contentType": {}}},
             "sys.mail: attachment type must be a string"),
            ({"subject": "s", "to": "a@b.c", "attachment": {"name": " ", "content": "x"}},
             "sys.mail: attachment needs a file name"),
            ({"subject": "s", "to": "a@b.c", "attachment": {"name": "a", "content": "x", "contentType": "text"}},
             "sys.mail: attachment type is not valid: text"),
            ({"subject": "s", "to": "a@b.c, bad"}, "sys.mail: recipient address is not valid: bad"),
            ({"subject": "s", "to": "a@b.c\r\nRCPT TO:<x@y.z>"}, "sys.mail: recipient address is not valid: a@b.c\r\nRCPT TO:<x@y.z>"),
            ({"subject": "Hi\r\nBcc: x@y.z", "to": "a@b.c"}, "sys.mail: subject must not contain line breaks"),
            ({"subject": "s", "to": "a@b.c, x\u0000y"}, "sys.mail: recipient address is not valid: x\u0000y"),
        ]
        got = r.lua(*[req for req, _ in raised])
        for (req, want), res in zip(raised, got):
            assert res[:2] == (False, want), (req, want, res)
        assert r.lua({"subject": "s"}) == [(True, False, "no_recipients",
                                            "no recipient given and no default recipients are set")]
        assert r.lua({"subject": "ok", "body": "y" * 65536, "to": "a@b.c",
                      "attachment": {"name": "f", "content": "z" * 262144}})[0][1] is True
        assert len(plain.wait(1)[2]) > 65536 + 262144
        # Bytes that are not UTF-8 reach the status as replacement characters.
        assert r.lua({"subject": "bytes ", "to": "a@b.c", "badutf8": True})[0][1] is True
        plain.wait(2)
        assert r.wait_status(lambda s: s.get("sent") == 2)["last"]["subject"] == "bytes \ufffd"

        # The route: roles, body extraction, build refusals as answers.
        assert Http().request("POST", "/tavik/mail/test", body={})[0] == 401
        assert r.test_route({}, auth=("op", "op-pass")) == (403, {"error": "forbidden"})
        status, _, _ = r.http.request("POST", "/tavik/mail/test", raw_body=b"{}", headers={"Content-Type": "text/plain"})
        assert status == 415
        status, _, _ = r.http.request("POST", "/tavik/mail/test", raw_body=b"{", headers={"Content-Type": "application/json"})
        assert status == 400
        status, _, payload = r.http.request("POST", "/tavik/mail/test", body={"to": 5})
        assert status == 422 and payload.startswith(b"Failed to deserialize the JSON body into the target type: "), payload
        assert r.test_route({"to": " ;, "}) == (200, {"ok": False, "error":
                                                      "no recipient given and no default recipients are set"})
        assert r.test_route({"to": "not-an-address"}) == (200, {"ok": False, "error":
                                                                "recipient address is not valid: not-an-address"})
        patch(r.http, "/system/mail/conf/security", "TLS")
        assert r.test_route({"to": "a@b.c"})[1] == {"ok": False, "error": "unknown security setting: TLS"}
        patch(r.http, "/system/mail/conf/security", "none")
        patch(r.http, "/system/mail/conf/fromName", "Box\r\nBcc: x@y.z")
        assert r.test_route({"to": "a@b.c"})[1] == {"ok": False, "error": "sender name must not contain line breaks"}
        patch(r.http, "/system/mail/conf", {"fromName": None})
        assert "failed" not in r.status() and r.status().get("sent") == 2

        # The hourly cap: sixty accepted in all, then "rate_limited".
        patch(r.http, "/system/mail/conf/to", "ops@site.example")
        patch(r.http, "/m/flood", 1)
        deadline = time.monotonic() + 10
        ret = None
        while time.monotonic() < deadline and not ret:
            ret = get(r.http, "/m/flood_ret")
            time.sleep(0.05)
        assert ret == {"accepted": 60, "code": "rate_limited", "msg": "email limit reached (60 per hour)"}, ret
        # A refusal by the settings does not count, and the route has no hourly cap.
        assert r.test_route()[1] == {"ok": True}
    finally:
        if r:
            r.app.kill()
        ctl.stop()
        wd.cleanup()


@case.test
def sends_side_by_side():
    """Four sends at once against a server that holds each message's answer:
    all four reach it together, and each one's result and permit come back
    when that send ends, while the others still wait."""
    wd = Workdir(data={"rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": RULE}}]},
                       "system": {"mail": {"conf": {"server": "127.0.0.1", "port": PORTS["plain"],
                                                    "security": "none", "from": "box@tavik.example"}}}},
                 users=users())
    held = HeldSink()
    ctl = Controller(held, hostname="127.0.0.1", port=PORTS["plain"])
    ctl.start()
    r = None
    try:
        # An attempt may last 20 s here, longer than the whole test's holds.
        r = Running(wd, timings="20000,200,200")
        got = r.lua(*[{"subject": "s", "id": "d%d" % i, "to": "d%d@site.example" % i} for i in range(5)])
        assert [g[1] for g in got] == [True] * 4 + [False], got
        assert got[4][2] == "busy", got
        # None is answered before all four have arrived: they were sent side by side.
        held.wait(["d0", "d1", "d2", "d3"])
        ended = {}

        def end(name):
            """Lets one send end; its result comes back while the held ones have none."""
            ended[name] = held.release(name)
            st = r.wait_status(lambda s: name in s.get("result", {}), timeout=10)
            assert set(st["result"]) == set(ended), st

        # The first send's permit is free while the other three still wait.
        end("d0")
        assert r.lua({"subject": "s", "id": "d4", "to": "d4@site.example"})[0][1] is True
        held.wait(["d4"])
        for name in ("d4", "d2", "d1", "d3"):
            end(name)
        st = r.wait_status(lambda s: s.get("sent") == 5, timeout=10)
        for name, at in ended.items():
            res = st["result"][name]
            assert res["ok"] is True and res["ts"] / 1000 >= at - 0.05, (name, at, st)
    finally:
        if r:
            r.app.kill()
        ctl.stop()
        wd.cleanup()


case.run()
