"""tavik-app end to end: logins, both kinds of credentials, session files, the role
rules, TOTP enrolment and logins, and the password change."""
import base64
import hashlib
import json
import os
import re
import time

from access_fixtures import (Running, account, legacy_digest, login, make_workdir, mode_of,
                             read_json_file, session_dir, session_file, step_with_room, totp_code)
from tavik import Case, Http

case = Case()

ADMIN_PW = "admin-password"
ULLA_PW = "ulla-password"
DATA = {
    "dashboards": {
        "conf": {"d1": {"title": "One", "order": 2}, "d2": {"title": "Two", "order": 1},
                 "d0": {"title": "Zero", "order": 1}, "d9": {"title": "Nine"}},
        "status": {"d1": {"a": {"b": 1}}, "d2": {"cmd": {"x": 0}, "other": 1}, "d3": {"a": 1}, "d4": {}},
    },
    "net": {"conf": {"ip": "1.2.3.4"}},
}
TOKEN_RE = re.compile(r"^[A-Za-z0-9_-]{43}$")


def accounts():
    return [
        account("u-00000000000000a1", "admin", ADMIN_PW),
        account("u-00000000000000b2", "ulla", ULLA_PW, role="user",
                dashboards={"d1": "read", "d2": "write", "dx": "read"}),
        account("u-00000000000000c3", "dora", "dora-password", role="user", enabled=False),
        account("u-00000000000000d4", "capa", "capa-password", role="Admin"),
        account("u-00000000000000e5", "noro", "noro-password", role=None),
        account("u-00000000000000f6", "legs", role="user", legacySha256=legacy_digest("legs", "legs-password")),
    ]


def running():
    return Running(make_workdir(accounts(), data=DATA), admin=("admin", ADMIN_PW))


def header(value):
    return {"Authorization": value}


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


@case.test
def password_login_answers_token_role_and_dashboards():
    with running() as r:
        status, body = r.anon.json("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW})
        assert status == 200, (status, body)
        assert list(body) == ["dashboards", "expires_in_seconds", "role", "token"], body
        assert TOKEN_RE.match(body["token"]), body["token"]
        assert body["expires_in_seconds"] == 28800 and body["role"] == "admin"
        # Order first, then id; no order comes last; an admin gets every dashboard to write.
        assert body["dashboards"] == [
            {"access": "write", "id": "d0", "title": "Zero"}, {"access": "write", "id": "d2", "title": "Two"},
            {"access": "write", "id": "d1", "title": "One"}, {"access": "write", "id": "d9", "title": "Nine"}]
        status, body = r.anon.json("POST", "/auth/login", {"username": "ulla", "password": ULLA_PW, "extra": 1})
        assert status == 200 and body["role"] == "user", body
        assert body["dashboards"] == [
            {"access": "write", "id": "d2", "title": "Two"}, {"access": "read", "id": "d1", "title": "One"},
            {"access": "read", "id": "dx", "title": "dx"}], body
        # Two logins of one user are two sessions.
        assert login("admin", ADMIN_PW) != login("admin", ADMIN_PW)


@case.test
def refused_logins_look_alike_and_are_audited():
    with running() as r:
        cases = [("admin", "wrong", "password", "u-00000000000000a1"),
                 ("nobody", ADMIN_PW, "unknown", None),
                 ("dora", "dora-password", "disabled", "u-00000000000000c3"),
                 ("legs", "LEGS-PASSWORD", "password", "u-00000000000000f6")]
        for name, password, reason, uid in cases:
            got = []
            entries = r.new_entries(lambda: got.append(
                r.anon.request("POST", "/auth/login", {"username": name, "password": password})))
            status, headers, payload = got[0]
            assert (status, json.loads(payload)) == (401, {"error": "invalid_credentials"}), (name, payload)
            assert len(entries) == 1, (name, entries)
            e = entries[0]
            want = {"a": "fail", "e": "auth", "ip": "127.0.0.1", "n": name, "r": reason}
            if uid:
                want["u"] = uid
            assert {k: v for k, v in e.items() if k != "t"} == want, (name, e)
            assert abs(e["t"] - time.time()) < 60
        # A refused body never reaches the handler: plain text, nothing audited.
        malformed = [
            ({"Content-Type": "text/plain"}, b'{"username":"admin","password":"x"}', 415,
             "Expected request with `Content-Type: application/json`"),
            ({}, b'{"username":"admin","password":"x"}', 415,
             "Expected request with `Content-Type: application/json`"),
            ({"Content-Type": "application/json"}, b'{"username":"admin",', 400,
             "Failed to parse the request body as JSON: "),
            # A number beyond a double is refused in a member the body does not
            # use as in one it reads, before any password is checked.
            ({"Content-Type": "application/json"},
             b'{"username":"admin","password":"%s","x":1e999}' % ADMIN_PW.encode(), 400,
             "Failed to parse the request body as JSON: number out of range at line 1 column "),
            ({"Content-Type": "application/json"}, b'{"x":1e999}', 400,
             "Failed to parse the request body as JSON: number out of range at line 1 column "),
            ({"Content-Type": "application/json"}, b'{"username":"admin"}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, b'{"username":"admin","password":null}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, b'{"username":7,"password":"x"}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, b'{"username":"a","username":"b","password":"x"}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, b'"admin"', 422,
             "Failed to deserialize the JSON body into the target type: "),
        ]
        for path in ("/auth/login", "/auth/totp", "/auth/password"):
            for headers, raw, want_status, want_text in malformed:
                got = []
                entries = r.new_entries(lambda: got.append(
                    r.anon.request("POST", path, headers=headers, raw_body=raw)))
                status, hdrs, payload = got[0]
                assert status == want_status, (path, raw, status, payload)
                assert payload.decode().startswith(want_text), (path, raw, payload)
                assert not hdrs.get("content-type", "").startswith("application/json"), (path, raw, hdrs)
                assert entries == [], (path, raw, entries)


@case.test
def bearer_and_basic_credentials():
    with running() as r:
        token = login("admin", ADMIN_PW)
        ok = [header("Bearer " + token), header("bearer " + token), header("BEARER " + token),
              header(basic("admin", ADMIN_PW)), header("basic " + basic("admin", ADMIN_PW)[6:]),
              header(basic("noro", "noro-password"))]
        for h in ok:
            status, _, body = r.anon.request("GET", "/api/net/conf/ip", headers=h)
            assert (status, body) == (200, b'"1.2.3.4"'), (h, status, body)
        refused = [None, header("Bearer"), header("Bearer "), header("Bearer " + token + "x"),
                   header("Bearer  " + token), header("Bearer " + "A" * 43), header("Token " + token),
                   header(basic("admin", "wrong")), header(basic("nobody", ADMIN_PW)),
                   header(basic("dora", "dora-password")), header("Basic !!!notbase64"),
                   header("Basic " + base64.b64encode(b"admin").decode()),
                   header("Basic " + base64.b64encode(b"admin:\xff\xfe").decode()),
                   header("Basic"), header("Digest " + token)]
        for h in refused:
            status, headers, body = r.anon.request("GET", "/api/net/conf/ip", headers=h)
            assert (status, body) == (401, b""), (h, status, body)
            assert "www-authenticate" not in headers and "content-type" not in headers, (h, headers)
        # Every refused Basic attempt is audited; a right one once per address and 8 hours.
        entries = r.new_entries(lambda: [r.anon.request("GET", "/api", headers=header(basic("admin", "bad")))
                                         for _ in range(3)])
        assert [(e["a"], e["r"], e["n"]) for e in entries] == [("fail", "password", "admin")] * 3, entries
        entries = r.new_entries(lambda: [r.anon.request("GET", "/api", headers=header(basic("noro", "noro-password")))
                                         for _ in range(3)])
        assert entries == [], entries  # the first Basic use above was audited already
        ok_entries = [e for e in r.audit() if e.get("m") == "basic"]
        assert [(e["u"], e["a"], e["e"], e["ip"]) for e in ok_entries] == [
            ("u-00000000000000e5", "ok", "auth", "127.0.0.1"),
            ("u-00000000000000a1", "ok", "auth", "127.0.0.1")], ok_entries
        logins = [e for e in r.audit() if e.get("m") == "login"]
        assert logins and logins[0]["u"] == "u-00000000000000a1" and logins[0]["a"] == "ok", logins


@case.test
def legacy_digest_logs_in_once_then_holds_a_pbkdf2_hash():
    with running() as r:
        assert r.anon.json("POST", "/auth/login", {"username": "legs", "password": "legs-password"})[0] == 200
        stored = [u for u in read_json_file(r.wd.file("users.json"))["users"] if u["username"] == "legs"][0]
        assert stored["legacySha256"] is None, stored
        h = stored["passwordHash"]
        assert h["algo"] == "pbkdf2-hmac-sha256" and h["iterations"] == 8, h
        salt = base64.b64decode(h["salt"], validate=True)
        assert len(salt) == 16 and len(h["salt"]) == 24 and len(h["hash"]) == 44
        assert base64.b64decode(h["hash"]) == hashlib.pbkdf2_hmac("sha256", b"legs-password", salt, 8, 32)
        assert mode_of(r.wd.file("users.json")) == 0o600
        assert r.anon.json("POST", "/auth/login", {"username": "legs", "password": "legs-password"})[0] == 200


@case.test
def session_files_mirror_sessions():
    with running() as r:
        token = login("ulla", ULLA_PW)
        path = session_file(r.wd, token)
        assert mode_of(session_dir(r.wd)) == 0o700 and mode_of(path) == 0o600
        with open(path) as f:
            text = f.read()
        assert token not in text and text.startswith('{"u":"ulla","tp":false,"ex":'), text
        assert abs(json.loads(text)["ex"] - (time.time() + 28800)) < 30, text
        names = os.listdir(session_dir(r.wd))
        assert os.path.basename(path) in names and len(names) == 2, names  # with the reader's own
        assert all(mode_of(os.path.join(session_dir(r.wd), n)) == 0o600 for n in names)
        # A session known only from its file (written by an earlier run) is taken up
        # with its remaining time; the next request renews it.
        other = "restored-session-token-0123456789abcdefghi"
        with open(session_file(r.wd, other), "w") as f:
            f.write('{"ex":%d,"tp":false,"u":"ulla","x":1}' % (time.time() + 100))
        before = open(session_file(r.wd, other)).read()
        assert Http(token=other).request("GET", "/tavik/users")[0] == 200
        assert open(session_file(r.wd, other)).read() == before
        assert Http(token=other).request("GET", "/tavik/users")[0] == 200
        renewed = json.loads(open(session_file(r.wd, other)).read())
        assert abs(renewed["ex"] - (time.time() + 28800)) < 30, renewed
        # Expired and unusable files: 401; the expired one is deleted, the other kept.
        unusable = {
            "expired-token": ('{"u":"ulla","tp":false,"ex":%d}' % (time.time() - 5), False),
            "negative-ex": ('{"u":"ulla","tp":false,"ex":-5}', True),
            "fractional-ex": ('{"u":"ulla","tp":false,"ex":%d.5}' % (time.time() + 100), True),
            "no-tp": ('{"u":"ulla","ex":%d}' % (time.time() + 100), True),
            "not-json": ('{"u":"ulla","tp":false,"ex":', True),
            "gone-user": ('{"u":"ghost","tp":false,"ex":%d}' % (time.time() + 100), True),
        }
        for tok, (text, kept) in unusable.items():
            with open(session_file(r.wd, tok), "w") as f:
                f.write(text)
            status, _, body = Http(token=tok).request("GET", "/tavik/users")
            assert (status, body) == (401, b""), (tok, status, body)
            assert os.path.exists(session_file(r.wd, tok)) == kept, tok
        assert Http(token=token).request("GET", "/tavik/users")[0] == 200
        # Without a usable session directory sessions still work, in memory only.
        os.rename(session_dir(r.wd), session_dir(r.wd) + ".away")
        with open(session_dir(r.wd), "w") as f:
            f.write("not a directory")
        memory_only = login("ulla", ULLA_PW)
        assert r.app.err.wait_for("[auth] failed to persist session: "), r.app.err.text()
        assert Http(token=memory_only).request("GET", "/tavik/users")[0] == 200
        os.remove(session_dir(r.wd))
        os.rename(session_dir(r.wd) + ".away", session_dir(r.wd))
        assert Http(token=memory_only).request("GET", "/tavik/users")[0] == 200
        assert os.path.exists(session_file(r.wd, memory_only))


@case.test
def role_rules():
    with running() as r:
        ulla = Http(token=login("ulla", ULLA_PW))
        capa = Http(token=login("capa", "capa-password"))
        noro = Http(token=login("noro", "noro-password"))
        admin = Http(token=login("admin", ADMIN_PW))
        own = {"users": [{"username": "ulla", "name": "Ulla"}]}
        table = [
            (ulla, "GET", "/tavik/users", None, 200),
            (ulla, "PUT", "/tavik/users", own, 204),
            (ulla, "HEAD", "/tavik/users", None, 403),
            (ulla, "GET", "/tavik/audit-log?n=1", None, 403),
            (ulla, "DELETE", "/tavik/errors", None, 403),
            (ulla, "GET", "/tavik/save", None, 403),
            (ulla, "PATCH", "/api/net/conf", {"ip": "6.6.6.6"}, 403),
            (ulla, "GET", "/api", None, 403),
            (ulla, "GET", "/api/dashboards/status/d1", None, 200),
            (ulla, "HEAD", "/api/dashboards/status/d1", None, 200),
            (ulla, "GET", "/api/dashboards/status/d1/a/b", None, 200),
            (ulla, "PATCH", "/api/dashboards/status/d1/cmd", {"x": 1}, 403),
            (ulla, "PATCH", "/api/dashboards/status/d2/cmd", {"x": 1}, 204),
            (ulla, "PATCH", "/api/dashboards/status/d2/cmd/x", 2, 204),
            (ulla, "PATCH", "/api/dashboards/status/d2", {"other": 2}, 403),
            (ulla, "PATCH", "/api/dashboards/status/d2/other", 2, 403),
            (ulla, "GET", "/api/dashboards/status/d3", None, 403),
            (ulla, "GET", "/api/dashboards/status", None, 403),
            (ulla, "GET", "/api/dashboards/status/%64%31", None, 403),
            (ulla, "GET", "/api/dashboards/status/d1%2F..%2Fd3", None, 403),
            (ulla, "PATCH", "/api/dashboards/status/d2/c%6Dd", {"x": 3}, 403),
            (ulla, "PATCH", "/api/dashboards/status/d2/cmd%2F..%2F..%2Fother", 3, 403),
            (capa, "GET", "/api/net/conf", None, 403),
            (capa, "GET", "/tavik/users", None, 200),
            (noro, "GET", "/api/net/conf", None, 200),
            (admin, "GET", "/tavik/audit-log", None, 200),
            (admin, "PATCH", "/api/net/conf", {"ip": "1.2.3.5"}, 204),
            (admin, "DELETE", "/tavik/errors", None, 204),
        ]
        for who, method, path, body, want in table:
            status, headers, payload = who.request(method, path, body=body)
            assert status == want, (method, path, status, payload)
            if want == 403:
                expect = b"" if method == "HEAD" else b'{"error":"forbidden"}'
                assert payload == expect, (method, path, payload)
        # Nothing of the refused writes reached the model.
        model = admin.json("GET", "/api")[1]
        assert model["dashboards"]["status"]["d2"] == {"cmd": {"x": 2}, "other": 1}, model
        assert model["dashboards"]["status"]["d1"] == {"a": {"b": 1}}, model
        assert model["net"]["conf"] == {"ip": "1.2.3.5"}
        # Empty segments stay in the pointer, so the role rules refuse them:
        # "//dashboards/..." is not the dashboard checked.
        assert ulla.request("PATCH", "/api//dashboards/status/d2/cmd", body={"y": 1})[0] == 403
        assert ulla.request("PATCH", "/api/dashboards//status/d2//cmd/z", body=5)[0] == 403
        model = admin.json("GET", "/api")[1]
        assert model["dashboards"]["status"]["d2"]["cmd"] == {"x": 2}, model
        assert "" not in model and "" not in model["dashboards"], model
        # Dot segments are names in the model, never a way out of the "cmd" subtree.
        status = ulla.request("PATCH", "/api/dashboards/status/d2/cmd/../../d1/cmd", body={"w": 1})[0]
        model = admin.json("GET", "/api")[1]
        assert model["dashboards"]["status"]["d1"] == {"a": {"b": 1}}, (status, model)
        # Refusals are audited once per user and path area in ten minutes.
        entries = r.new_entries(lambda: [ulla.request("GET", "/api/dashboards/status/d4/" + "ab"[i % 2])
                                         for i in range(10)])
        assert [{k: v for k, v in e.items() if k != "t"} for e in entries] == [
            {"e": "deny", "u": "u-00000000000000b2", "m": "GET", "p": "/api/dashboards/status/d4/a"}], entries
        denies = [e for e in r.audit() if e.get("e") == "deny"]
        assert {(e["u"], e["m"], e["p"]) for e in denies} >= {
            ("u-00000000000000b2", "HEAD", "/tavik/users"),
            ("u-00000000000000b2", "PATCH", "/api/net/conf"),
            ("u-00000000000000b2", "GET", "/tavik/audit-log"),
            ("u-00000000000000d4", "GET", "/api/net/conf")}, denies
        # A session of a user disabled after login gets 401, not 403.
        users = admin.json("GET", "/tavik/users")[1]
        for u in users["users"]:
            if u["username"] == "ulla":
                u["enabled"] = False
        put = {"users": [{k: v for k, v in u.items() if k in ("id", "username", "enabled")}
                         for u in users["users"]]}
        assert admin.request("PUT", "/tavik/users", body=put)[0] == 204
        assert ulla.request("GET", "/tavik/users")[:3:2] == (401, b"")


@case.test
def totp_enrolment_login_replay_and_disable():
    secret_lower = "jbsw y3dp ehpk 3pxp"
    users = accounts() + [
        account("u-0000000000000101", "tom b", "tom-password", role="user"),
        account("u-0000000000000102", "lena", "lena-password", role="user",
                totp={"enabled": True, "secretBase32": secret_lower, "skew": 0}),
        account("u-0000000000000103", "pad", "pad-password", role="user",
                totp={"enabled": True, "secretBase32": "JBSWY3DPEHPK3PXP====", "skew": 1}),
        account("u-0000000000000104", "wide", "wide-password", role="user",
                totp={"enabled": True, "secretBase32": "JBSWY3DPEHPK3PXP"}),
        account("u-0000000000000105", "dis", "dis-password", role="user",
                totp={"enabled": True, "secretBase32": "JBSWY3DPEHPK3PXP", "skew": 2,
                      "recoveryCodesSha256": ["ab"]}),
    ]
    with Running(make_workdir(users, data=DATA), admin=("admin", ADMIN_PW)) as r:
        creds = {"username": "tom b", "password": "tom-password"}
        plain = Http(token=login("tom b", "tom-password"))
        assert plain.request("GET", "/tavik/users")[0] == 200
        assert r.anon.json("POST", "/auth/totp", dict(creds, code="123456")) == (401, {"error": "totp_not_required"})
        assert r.anon.request("POST", "/auth/totp/setup", {"username": "tom b", "password": "x"})[:3:2] == (401, b"")

        def setup():
            status, body = r.anon.json("POST", "/auth/totp/setup", creds)
            assert status == 200, (status, body)
            return body
        entries = []
        entries += r.new_entries(lambda: entries.append(setup()))
        answer = entries.pop()
        assert entries == [], entries  # enrolment is not audited
        secret = answer["secret_base32"]
        assert re.match(r"^[A-Z2-7]{32}$", secret), secret
        assert answer == {"issuer": "Tavik APP", "secret_base32": secret,
                          "otpauth_url": "otpauth://totp/Tavik%20APP:tom%20b?secret=" + secret +
                                         "&issuer=Tavik%20APP&digits=6&period=30"}, answer
        stored = [u for u in read_json_file(r.wd.file("users.json"))["users"] if u["username"] == "tom b"][0]
        assert stored["totp"] == {"enabled": True, "secretBase32": secret, "skew": 1,
                                  "recoveryCodesSha256": None}, stored
        # From now on the password alone opens nothing.
        assert plain.request("GET", "/tavik/users")[:3:2] == (401, b"")
        assert r.anon.json("POST", "/auth/login", creds) == (401, {"totp_required": True})
        assert Http(basic=("tom b", "tom-password")).json("GET", "/tavik/users") == (401, {"error": "totp_required"})
        assert Http(basic=("tom b", "wrong")).request("GET", "/tavik/users")[:3:2] == (401, b"")
        assert r.anon.json("POST", "/auth/totp/setup", creds) == (401, {"error": "totp_required"})
        t = step_with_room(secrets=[secret])
        wrong = "%06d" % ((int(totp_code(secret, t)) + 1) % 1000000)
        assert r.anon.json("POST", "/auth/totp/setup", dict(creds, code=wrong)) == (401, {"error": "invalid_totp"})
        assert [u for u in read_json_file(r.wd.file("users.json"))["users"]
                if u["username"] == "tom b"][0]["totp"]["secretBase32"] == secret

        def totp_login(code, password="tom-password"):
            return r.anon.json("POST", "/auth/totp", {"username": "tom b", "password": password, "code": code})
        # The window is the step before, this one and the one after; each step's code
        # passes once, and never after a later step's code has passed.
        refused = [totp_code(secret, t - 2), totp_code(secret, t + 2), wrong, "12345", "1234567",
                   "12345a", "", totp_code(secret, t)[:5] + " " + totp_code(secret, t)[5:]]
        for code in refused:
            assert totp_login(code) == (401, {"error": "invalid_totp"}), (code, t)
        assert r.anon.request("POST", "/auth/totp", {"username": "tom b", "password": "bad",
                                                     "code": totp_code(secret, t)})[:3:2] == (401, b"")
        status, body = totp_login(" %s\t" % totp_code(secret, t - 1))
        assert status == 200 and TOKEN_RE.match(body["token"]), body
        second = Http(token=body["token"])
        assert totp_login(totp_code(secret, t - 1)) == (401, {"error": "invalid_totp"})
        status, body = totp_login(totp_code(secret, t))
        assert status == 200, body
        assert totp_login(totp_code(secret, t)) == (401, {"error": "invalid_totp"})
        assert totp_login(totp_code(secret, t - 1)) == (401, {"error": "invalid_totp"})
        status, body = totp_login(totp_code(secret, t + 1))
        assert status == 200, body
        assert int(time.time() // 30) == t, "the burst crossed a step"
        token = body["token"]
        with open(session_file(r.wd, token)) as f:
            assert json.loads(f.read())["tp"] is True
        assert Http(token=token).request("GET", "/tavik/users")[0] == 200
        r.audit_barrier()  # the log is written behind the answers
        logins = [e for e in r.audit() if e.get("u") == "u-0000000000000101" and e.get("e") == "auth"]
        ok, fail = ("ok", "totp", None), ("fail", None, "totp")
        assert [(e["a"], e.get("m"), e.get("r")) for e in logins[:6]] == [ok, fail, fail, ok, fail, ok], logins

        # Stored secrets in lower case with blanks verify; "=" padding never does;
        # skew 0 is this step only; an absent skew is one step either way.
        t = step_with_room(secrets=["JBSWY3DPEHPK3PXP"])
        table = [("lena", totp_code("JBSWY3DPEHPK3PXP", t - 1), 401), ("lena", totp_code("JBSWY3DPEHPK3PXP", t), 200),
                 ("pad", totp_code("JBSWY3DPEHPK3PXP", t), 401),
                 ("wide", totp_code("JBSWY3DPEHPK3PXP", t + 1), 200)]
        for name, code, want in table:
            status, _ = r.anon.json("POST", "/auth/totp", {"username": name, "password": name + "-password",
                                                           "code": code})
            assert status == want, (name, code, status)

        # Password change and disable need a code while TOTP is on; disabling ends
        # the user's sessions and keeps the skew.
        t = step_with_room(secrets=["JBSWY3DPEHPK3PXP"])
        dis = {"username": "dis", "password": "dis-password"}
        status, body = r.anon.json("POST", "/auth/totp", dict(dis, code=totp_code("JBSWY3DPEHPK3PXP", t - 2)))
        assert status == 200, body
        dis_session = Http(token=body["token"])
        new_creds = dict(dis, newPassword="dis-password-2")
        for code in (None, "000000", totp_code("JBSWY3DPEHPK3PXP", t - 2)):
            body = dict(new_creds, **({"code": code} if code else {}))
            assert r.anon.json("POST", "/auth/password", body) == (401, {"error": "totp_required"}), code
        assert r.anon.json("POST", "/auth/totp/disable", dis) == (401, {"error": "totp_required"})
        assert r.anon.json("POST", "/auth/totp/disable", dict(dis, code="000000")) == (401, {"error": "invalid_totp"})
        assert r.anon.request("POST", "/auth/totp/disable", dict(dis, password="x", code="1"))[:3:2] == (401, b"")
        got = []
        entries = r.new_entries(lambda: got.append(
            r.anon.request("POST", "/auth/totp/disable", dict(dis, code=totp_code("JBSWY3DPEHPK3PXP", t)))))
        assert got[0][0] == 204 and got[0][2] == b"", got
        assert entries == [], entries
        assert int(time.time() // 30) == t, "the burst crossed a step"
        stored = [u for u in read_json_file(r.wd.file("users.json"))["users"] if u["username"] == "dis"][0]
        assert stored["totp"] == {"enabled": False, "secretBase32": None, "skew": 2,
                                  "recoveryCodesSha256": None}, stored
        assert dis_session.request("GET", "/tavik/users")[:3:2] == (401, b"")
        assert Http(token=token).request("GET", "/tavik/users")[0] == 200
        assert not [n for n in os.listdir(session_dir(r.wd))
                    if json.loads(open(os.path.join(session_dir(r.wd), n)).read())["u"] == "dis"]
        assert r.anon.json("POST", "/auth/totp/disable", dis)[0] == 204  # no code needed when off
        assert r.anon.json("POST", "/auth/login", dis)[0] == 200
        # Enrolling again gives a new secret.
        again = r.anon.json("POST", "/auth/totp/setup", dis)[1]["secret_base32"]
        assert again != "JBSWY3DPEHPK3PXP" and re.match(r"^[A-Z2-7]{32}$", again)


@case.test
def password_change_revokes_sessions_and_survives_a_failed_save():
    with running() as r:
        ulla_tokens = [login("ulla", ULLA_PW), login("ulla", ULLA_PW)]
        admin = Http(token=login("admin", ADMIN_PW))
        # A session only on disk (from an earlier run) goes too.
        disk_only = "ulla-session-from-an-earlier-run-0123456789"
        with open(session_file(r.wd, disk_only), "w") as f:
            f.write('{"u":"ulla","tp":false,"ex":%d}' % (time.time() + 1000))
        change = {"username": "ulla", "password": ULLA_PW}
        got = []
        entries = r.new_entries(lambda: got.append(
            r.anon.request("POST", "/auth/password", dict(change, password="wrong", newPassword="x" * 12))))
        assert got[0][:3:2] == (401, b"") and [(e["a"], e["r"]) for e in entries] == [("fail", "password")]
        assert r.anon.json("POST", "/auth/password", dict(change, newPassword="123456789")) == (
            400, {"error": "password for user ulla must be at least 10 characters"})
        for t in ulla_tokens:
            assert Http(token=t).request("GET", "/tavik/users")[0] == 200

        # A users file that cannot be written: the change is refused and undone.
        os.rename(r.wd.file("users.json"), r.wd.file("users.saved"))
        os.mkdir(r.wd.file("users.json"))
        status, body = r.anon.json("POST", "/auth/password", dict(change, newPassword="another-password"))
        assert status == 400 and body["error"], (status, body)
        os.rmdir(r.wd.file("users.json"))
        os.rename(r.wd.file("users.saved"), r.wd.file("users.json"))
        assert r.anon.json("POST", "/auth/login", {"username": "ulla", "password": "another-password"})[0] == 401
        assert Http(token=ulla_tokens[0]).request("GET", "/tavik/users")[0] == 200

        new_pw = "\u00e9" * 10  # ten characters, twenty bytes
        got = []
        entries = r.new_entries(lambda: got.append(
            r.anon.request("POST", "/auth/password", dict(change, newPassword=new_pw))))
        assert got[0][:3:2] == (204, b""), got
        assert [(e["a"], e["m"], e["u"]) for e in entries] == [("ok", "password", "u-00000000000000b2")], entries
        for t in ulla_tokens + [disk_only]:
            assert Http(token=t).request("GET", "/tavik/users")[:3:2] == (401, b""), t
            assert not os.path.exists(session_file(r.wd, t)), t
        assert admin.request("GET", "/tavik/users")[0] == 200
        assert r.anon.json("POST", "/auth/login", change) == (401, {"error": "invalid_credentials"})
        assert r.anon.json("POST", "/auth/login", {"username": "ulla", "password": new_pw})[0] == 200
        stored = [u for u in read_json_file(r.wd.file("users.json"))["users"] if u["username"] == "ulla"][0]
        assert stored["oneTimePassword"] is False and stored["legacySha256"] is None, stored
        assert mode_of(r.wd.file("users.json")) == 0o600
        # Sessions outlive a restart of the program through their files.
        token = login("admin", ADMIN_PW)
        r.app.kill()
        before = open(session_file(r.wd, token)).read()
        from tavik import App
        r.app = App(r.wd)
        r.app.wait_listening()
        assert Http(token=token).request("GET", "/tavik/users")[0] == 200
        assert open(session_file(r.wd, token)).read() == before
        assert mode_of(r.wd.file("audit.jsonl")) == 0o600


if __name__ == "__main__":
    case.run()
