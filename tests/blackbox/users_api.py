"""tavik-app end to end: the users endpoints (list, create, rename, disable, delete,
refusals, a users file that cannot be written), the legacy users file, and stored
hashes that need an upgrade or do not decode."""
import hashlib
import json
import os

from access_fixtures import (Running, account, legacy_digest, login, make_workdir, mode_of, pbkdf2_hash,
                             read_json_file)
from tavik import App, Case, Http, Workdir

case = Case()

ADMIN_PW = "admin-password"
USER_KEYS = ["id", "username", "name", "role", "enabled", "oneTimePassword", "createdAt", "passwordUpdatedAt",
             "totpEnabled"]


def accounts():
    return [
        account("u-00000000000000a1", "admin", ADMIN_PW, name="Admin", createdAt="2024-01-01T00:00:00Z"),
        account("u-00000000000000b2", "ulla", "ulla-password", role="user", dashboards={"d1": "read"}),
        account("u-00000000000000c3", "carl", "carl-password", role="user", oneTimePassword=True,
                totp={"enabled": False, "skew": 3}),
        account("u-00000000000000d4", "dave", "dave-password", role="user"),
    ]


def running():
    return Running(make_workdir(accounts()), admin=("admin", ADMIN_PW))


def public(r):
    status, headers, body = r.admin.request("GET", "/tavik/users")
    assert status == 200 and headers["content-type"] == "application/json", (status, headers)
    return json.loads(body)


def by_name(listing):
    return {u["username"]: u for u in listing["users"]}


def entries_of(listing, **changes):
    """The PUT body that keeps every account (ids and usernames only), with changes."""
    out = [{"id": u["id"], "username": u["username"]} for u in listing["users"]]
    for e in out:
        e.update(changes.get(e["username"], {}))
    return {"users": out}


@case.test
def listing_is_the_public_view():
    with running() as r:
        status, headers, body = r.admin.request("GET", "/tavik/users")
        text = body.decode()
        assert text.startswith('{"version":2,"users":[{"id":"u-00000000000000a1","username":"admin","name":"Admin",'
                               '"role":"admin","enabled":true,"oneTimePassword":false,'
                               '"createdAt":"2024-01-01T00:00:00Z","passwordUpdatedAt":null,"totpEnabled":false}'), text
        listing = json.loads(text)
        assert [u["username"] for u in listing["users"]] == ["admin", "carl", "dave", "ulla"]
        for u in listing["users"]:
            assert list(u)[:9] == USER_KEYS, u
            assert "passwordHash" not in text and "hash" not in text and "skew" not in text
        carl = by_name(listing)["carl"]
        assert carl["oneTimePassword"] is True and carl["totpEnabled"] is False and "dashboards" not in carl
        assert by_name(listing)["ulla"]["dashboards"] == {"d1": "read"}
        # A user sees only himself.
        ulla = Http(token=login("ulla", "ulla-password"))
        status, mine = ulla.json("GET", "/tavik/users")
        assert status == 200 and mine == {"version": 2, "users": [by_name(listing)["ulla"]]}, mine


@case.test
def admin_creates_renames_disables_and_deletes():
    with running() as r:
        listing = public(r)
        sessions = {n: Http(token=login(n, n + "-password")) for n in ("ulla", "carl", "dave")}
        body = entries_of(listing, ulla={"username": "ursula", "name": "Ursula"},
                          carl={"enabled": False, "dashboards": {"d2": "write"}})
        body["users"] = [e for e in body["users"] if e["username"] != "dave"]
        body["users"].append({"username": "nina", "password": "nina-password", "role": "user",
                              "dashboards": {"d1": "read", "d2": "write"}})
        body["version"] = 2
        got = []
        entries = r.new_entries(lambda: got.append(r.admin.request("PUT", "/tavik/users", body=body)))
        assert got[0][:3:2] == (204, b""), got
        after = public(r)
        users = by_name(after)
        assert sorted(users) == ["admin", "carl", "nina", "ursula"], users
        assert users["ursula"]["id"] == "u-00000000000000b2" and users["ursula"]["name"] == "Ursula"
        assert users["carl"]["enabled"] is False and users["carl"]["dashboards"] == {"d2": "write"}
        assert users["carl"]["oneTimePassword"] is True
        nina = users["nina"]
        assert nina["id"].startswith("u-") and len(nina["id"]) == 18 and int(nina["id"][2:], 16) >= 0
        assert nina["name"] == "nina" and nina["role"] == "user" and nina["createdAt"] and nina["passwordUpdatedAt"]
        # The renamed account kept its password; the new one logs in with its own.
        assert r.anon.json("POST", "/auth/login", {"username": "ursula", "password": "ulla-password"})[0] == 200
        assert r.anon.json("POST", "/auth/login", {"username": "ulla", "password": "ulla-password"})[0] == 401
        assert r.anon.json("POST", "/auth/login", {"username": "nina", "password": "nina-password"})[0] == 200
        assert r.anon.json("POST", "/auth/login", {"username": "carl", "password": "carl-password"})[0] == 401
        # Sessions of renamed, disabled and deleted accounts stop working.
        for name, s in sessions.items():
            assert s.request("GET", "/tavik/users")[:3:2] == (401, b""), name
        # One audit entry: the changed and new accounts against their old forms.
        assert len(entries) == 1, entries
        e = entries[0]
        assert (e["m"], e["u"]) == ("P", "u-00000000000000a1") and len(e["c"]) == 1, e
        change = e["c"][0]
        assert change["p"] == "/users"
        old = {u["username"] for u in change["o"]}
        new = {u["username"] for u in change["n"]}
        assert old == {"ulla", "carl", "dave"} and new == {"ursula", "carl", "nina"}, change
        stored = read_json_file(r.wd.file("users.json"))
        assert stored["version"] == 2 and [u["username"] for u in stored["users"]] == ["admin", "carl", "nina",
                                                                                    "ursula"]
        assert list(stored["users"][0]) == ["id", "username", "name", "role", "enabled", "oneTimePassword",
                                            "createdAt", "passwordUpdatedAt", "passwordHash", "legacySha256",
                                            "totp"], stored["users"][0]
        assert stored["users"][1]["totp"] == {"enabled": False, "secretBase32": None, "skew": 3,
                                              "recoveryCodesSha256": None}
        assert mode_of(r.wd.file("users.json")) == 0o600
        # The same list again changes nothing visible: no audit entry.
        assert r.new_entries(lambda: r.admin.request("PUT", "/tavik/users", body=entries_of(public(r)))) == []
        # A new account under a deleted account's name inherits none of its sessions.
        dave = sessions["dave"]
        body = entries_of(public(r))
        body["users"].append({"username": "dave", "password": "new-dave-password"})
        assert r.admin.request("PUT", "/tavik/users", body=body)[0] == 204
        assert dave.request("GET", "/tavik/users")[0] == 401
        assert by_name(public(r))["dave"]["role"] == "admin"


@case.test
def refused_updates_change_nothing():
    with running() as r:
        listing = public(r)
        file_before = r.wd.read("users.json")
        ids = {u["username"]: u["id"] for u in listing["users"]}
        keep = entries_of(listing)["users"]

        def with_(*extra, drop=()):
            return {"users": [e for e in keep if e["username"] not in drop] + list(extra)}
        refusals = [
            (dict(with_(), version=3), "unsupported user version 3"),
            (with_({"username": "ulla"}), "duplicate username ulla"),
            (with_({"id": ids["ulla"], "username": "ulla2"}), "duplicate user id u-00000000000000b2"),
            (with_({"id": "u-ffffffffffffffff", "username": "ghost"}), "user id not found: u-ffffffffffffffff"),
            (with_({"username": "newbie"}), "new user newbie must include password"),
            (with_({"username": "newbie", "password": "123456789"}),
             "password for user newbie must be at least 10 characters"),
            (with_({"id": ids["dave"], "username": "dave", "password": "short"}, drop=("dave",)),
             "password for user dave must be at least 10 characters"),
            (with_({"id": ids["dave"], "username": "dave", "role": "Admin"}, drop=("dave",)),
             "role for user dave must be admin or user"),
            (with_({"id": ids["dave"], "username": "dave", "dashboards": {"": "read"}}, drop=("dave",)),
             'bad dashboard id "" for user dave'),
            (with_({"id": ids["dave"], "username": "dave", "dashboards": {"a/b": "read"}}, drop=("dave",)),
             'bad dashboard id "a/b" for user dave'),
            (with_({"id": ids["dave"], "username": "dave", "dashboards": {"d1": "Read"}}, drop=("dave",)),
             "dashboard access for user dave must be read or write"),
            (with_({"id": ids["admin"], "username": "admin", "enabled": False}, drop=("admin",)),
             "at least one enabled admin required"),
            (with_({"id": ids["admin"], "username": "admin", "role": "user"}, drop=("admin",)),
             "at least one enabled admin required"),
            ({"users": []}, "at least one enabled admin required"),
        ]
        for body, message in refusals:
            got = []
            entries = r.new_entries(lambda: got.append(r.admin.request("PUT", "/tavik/users", body=body)))
            assert got[0][:3:2] == (400, b""), (message, got)
            assert r.app.err.wait_for("[rest] failed to apply user update: %s\n" % message), (message,
                                                                                                r.app.err.text())
            assert entries == [], (message, entries)
            assert public(r) == listing and r.wd.read("users.json") == file_before, message
        # Bodies the reader refuses: plain text, nothing applied.
        malformed = [
            ({"Content-Type": "text/plain"}, json.dumps(with_()), 415,
             "Expected request with `Content-Type: application/json`"),
            ({"Content-Type": "application/json"}, '{"users": [', 400, "Failed to parse the request body as JSON: "),
            ({"Content-Type": "application/json"}, '{"users": [{"name": "x"}]}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, '{"users": [{"username": "x", "dashboards": {"d": 1}}]}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, '{"version": 2}', 422,
             "Failed to deserialize the JSON body into the target type: "),
            ({"Content-Type": "application/json"}, '{"users": [], "version": -1}', 422,
             "Failed to deserialize the JSON body into the target type: "),
        ]
        for headers, raw, want, text in malformed:
            status, _, payload = r.admin.request("PUT", "/tavik/users", headers=headers, raw_body=raw.encode())
            assert status == want and payload.decode().startswith(text), (raw, status, payload)
        assert public(r) == listing and r.wd.read("users.json") == file_before


@case.test
def own_account_update():
    with running() as r:
        ulla = Http(token=login("ulla", "ulla-password"))
        uid = "u-00000000000000b2"
        refusals = [
            ({"users": []}, "only your own account can be changed"),
            ({"users": [{"username": "ulla"}, {"username": "ulla"}]}, "only your own account can be changed"),
            ({"users": [{"id": "u-00000000000000d4", "username": "ulla"}]}, "only your own account can be changed"),
            ({"users": [{"id": uid, "username": "dave"}]}, "username cannot be changed"),
            ({"users": [{"username": "ulla", "name": "U", "password": "ulla-password-2"}]},
             "use /auth/password to change a password"),
        ]
        before = public(r)
        for body, message in refusals:
            assert ulla.request("PUT", "/tavik/users", body=body)[:3:2] == (400, b""), message
            assert r.app.err.wait_for("[rest] failed to apply user update: %s\n" % message), message
        assert public(r) == before
        # Only the name is taken; role, state and dashboards in the entry are ignored,
        # and so is a version an administrator could not send.
        body = {"version": 3, "users": [{"id": uid, "username": "ulla", "name": "Ulla U.", "role": "admin",
                                         "enabled": False, "dashboards": {"d9": "write"}}]}
        got = []
        entries = r.new_entries(lambda: got.append(ulla.request("PUT", "/tavik/users", body=body)))
        assert got[0][0] == 204, got
        mine = by_name(public(r))["ulla"]
        assert (mine["name"], mine["role"], mine["enabled"], mine["dashboards"]) == (
            "Ulla U.", "user", True, {"d1": "read"}), mine
        assert [(e["u"], e["c"][0]["p"]) for e in entries] == [(uid, "/users")], entries
        assert entries[0]["c"][0]["o"][0]["name"] is None and entries[0]["c"][0]["n"][0]["name"] == "Ulla U."


@case.test
def unwritable_users_file_rolls_back():
    with running() as r:
        listing = public(r)
        ulla = Http(token=login("ulla", "ulla-password"))
        os.rename(r.wd.file("users.json"), r.wd.file("users.saved"))
        os.mkdir(r.wd.file("users.json"))
        try:
            body = entries_of(listing, dave={"username": "david"})
            body["users"].append({"username": "nina", "password": "nina-password"})
            entries = []
            entries += r.new_entries(lambda: entries.append(r.admin.request("PUT", "/tavik/users", body=body)))
            assert entries.pop()[:3:2] == (400, b"")
            assert entries == [], entries
            assert ulla.request("PUT", "/tavik/users", body={"users": [{"username": "ulla", "name": "X"}]})[0] == 400
            assert public(r) == listing
            assert r.anon.json("POST", "/auth/login", {"username": "nina", "password": "nina-password"})[0] == 401
            assert r.anon.json("POST", "/auth/login", {"username": "dave", "password": "dave-password"})[0] == 200
            # TOTP enrolment that cannot be saved is undone too.
            assert r.anon.request("POST", "/auth/totp/setup",
                                  {"username": "dave", "password": "dave-password"})[:3:2] == (500, b"")
            assert r.app.err.wait_for("[auth] failed to start TOTP enrollment: ")
            assert r.anon.json("POST", "/auth/login", {"username": "dave", "password": "dave-password"})[0] == 200
            assert ulla.request("GET", "/tavik/users")[0] == 200
        finally:
            os.rmdir(r.wd.file("users.json"))
            os.rename(r.wd.file("users.saved"), r.wd.file("users.json"))
        assert r.admin.request("PUT", "/tavik/users", body=body)[0] == 204
        assert "nina" in by_name(public(r))


@case.test
def legacy_users_file_is_converted_at_start():
    legacy = {"admin": {"password": legacy_digest("admin", "admin-password"), "name": "Boss"},
              "upper": {"password": legacy_digest("upper", "upper-password").upper(), "oneTimePassword": True}}
    wd = Workdir(data={})
    wd.write_json("users.json", legacy)
    with Running(wd, admin=("admin", "admin-password")) as r:
        users = by_name(public(r))
        admin_id = "u-" + hashlib.sha256(b"admin").hexdigest()[:16]
        assert users["admin"]["id"] == admin_id and users["admin"]["name"] == "Boss", users
        assert users["admin"]["role"] == "admin" and users["admin"]["enabled"] is True
        assert users["upper"]["oneTimePassword"] is True and users["upper"]["name"] is None
        # The login upgraded the digest and wrote the file in the current format.
        stored = read_json_file(wd.file("users.json"))
        assert stored["version"] == 2, stored
        admin = by_name(stored)["admin"]
        assert admin["legacySha256"] is None and admin["passwordHash"]["iterations"] == 8, admin
        assert by_name(stored)["upper"]["legacySha256"] == legacy["upper"]["password"]
        assert mode_of(wd.file("users.json")) == 0o600
        # An upper-case digest never matches.
        assert r.anon.json("POST", "/auth/login", {"username": "upper", "password": "upper-password"})[0] == 401


@case.test
def stored_hashes_upgrade_or_fail_safely():
    bad_salt = dict(pbkdf2_hash("badsalt-password"), salt="!!not base64!!")
    users = [
        account("u-1", "admin", ADMIN_PW),
        account("u-2", "one", role="user", passwordHash=pbkdf2_hash("one-password", iterations=1)),
        account("u-3", "many", role="user", passwordHash=pbkdf2_hash("many-password", iterations=1000)),
        account("u-4", "badsalt", role="user", passwordHash=bad_salt),
        account("u-5", "both", role="user", passwordHash=dict(bad_salt, salt="c2FsdA"),
                legacySha256=legacy_digest("both", "both-password")),
        account("u-6", "nohash", role="user", enabled=None, totp=None),
        account("u-7", "other", role="user", passwordHash=dict(pbkdf2_hash("other-password"), algo="bcrypt")),
    ]
    wd = make_workdir(users)
    with Running(wd, admin=("admin", ADMIN_PW)) as r:
        cases = [("one", "one-password", 200), ("many", "many-password", 200), ("badsalt", "badsalt-password", 401),
                 ("both", "both-password", 200), ("nohash", "anything", 401), ("other", "other-password", 401)]
        for name, password, want in cases:
            status, body = r.anon.json("POST", "/auth/login", {"username": name, "password": password})
            assert status == want, (name, status, body)
        assert r.app.err.wait_for("[user] failed to verify PBKDF2: "), r.app.err.text()
        stored = by_name(read_json_file(wd.file("users.json")))
        assert stored["one"]["passwordHash"]["iterations"] == 8
        assert stored["many"]["passwordHash"]["iterations"] == 1000
        assert stored["both"]["legacySha256"] is None and stored["both"]["passwordHash"]["iterations"] == 8
        assert stored["badsalt"]["passwordHash"]["salt"] == "!!not base64!!"
    # Files that cannot be users files stop the start.
    for text in ('{"version": 2, "users": [{"username": "x"}]}',
                 '{"version": 2, "users": [{"id": "u-1", "username": "x", "passwordHash": {"algo": "a"}}]}',
                 '{"admin": {"name": "x"}}', "[1, 2]", "{"):
        wd = Workdir(data={})
        wd.write("users.json", text)
        try:
            app = App(wd)
            assert app.wait(15) == 1, text
            assert app.err.text().startswith("Failed to initialize app: err "), (text, app.err.text())
            assert "Listening on" not in app.out.text()
        finally:
            wd.cleanup()


@case.test
def concurrent_logins_updates_and_reads_all_complete():
    import threading
    with running() as r:
        ulla_basic = Http(basic=("ulla", "ulla-password"))
        admin_basic = Http(basic=("admin", ADMIN_PW))
        base = entries_of(public(r))
        ops = [
            lambda k: (Http().request("POST", "/auth/login", {"username": "ulla", "password": "ulla-password"}), 200),
            lambda k: (admin_basic.request("GET", "/api"), 200),
            lambda k: (r.admin.request("PUT", "/tavik/users", body={"users": [
                dict(e, name="n%d" % k) if e["username"] == "dave" else e for e in base["users"]]}), 204),
            lambda k: (ulla_basic.request("GET", "/api/dashboards/status/d1/x"), 200),
            lambda k: (r.admin.request("GET", "/tavik/audit-log?n=50"), 200),
            lambda k: (Http().request("POST", "/auth/password", {"username": "carl", "password": "carl-password",
                                                                  "newPassword": "carl-password"}), 204),
        ]
        failures = []

        def worker(i):
            for k in range(24):
                try:
                    (status, _, body), want = ops[(i + k) % len(ops)](k)
                    if status != want:
                        failures.append((i, k, status, body))
                except Exception as e:  # a hung or dropped request
                    failures.append((i, k, repr(e)))
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "requests still running after 60 s"
        assert failures == [], failures[:5]
        assert r.admin.request("GET", "/tavik/users")[0] == 200
        assert read_json_file(r.wd.file("users.json"))["version"] == 2


if __name__ == "__main__":
    case.run()
