"""tavik-app end to end: the model API under /api (reads, patches, refusals, change
lists, masked secrets) and the audit log read through GET /tavik/audit-log
(hand-damaged lines, rotation, the log switched off)."""
import json
import os
import time

from access_fixtures import Running, account, login, make_workdir, mode_of
from tavik import Case, Http

case = Case()

ADMIN_PW = "admin-password"
ADMIN_ID = "u-00000000000000a1"
DATA = {
    "io": {"conf": {"debounce": 10, "x": 1, "y": 2}, "status": {"output1": False}},
    "a": {"b": 5},
    "list": {"objs": [{"k": 1}, {"k": 2}], "nums": [1, 2]},
    "mqtt": {"conf": {"host": "h", "password": "old-secret"}},
}


def running(conf=None):
    return Running(make_workdir([account(ADMIN_ID, "admin", ADMIN_PW)], data=DATA, conf=conf),
                   admin=("admin", ADMIN_PW))


def changes(entries):
    assert all((e["m"], e["u"]) == ("P", ADMIN_ID) for e in entries), entries
    return [e["c"] for e in entries]


@case.test
def reads():
    with running() as r:
        a = r.admin
        status, headers, body = a.request("GET", "/api")
        assert status == 200 and headers["content-type"] == "application/json"
        whole = json.loads(body)
        assert whole["io"] == DATA["io"] and a.json("GET", "/api/")[1] == whole
        cases = [("/api/io/status", {"output1": False}), ("/api/io/status/", {"output1": False}),
                 ("/api/io/status/output1", False), ("/api/does/not/exist", None),
                 ("/api/list/objs/1/k", 2), ("/api/list/nums/5", None), ("/api/%69o/status/output1", False)]
        for path, want in cases:
            status, headers, body = a.request("GET", path)
            assert (status, json.loads(body)) == (200, want), (path, status, body)
        assert r.app.out.wait_for("[rest] GET pointer: does/not/exist\n")
        status, _, body = a.request("GET", "/api/%FF")
        assert (status, body) == (400, b"Invalid URL: Invalid UTF-8 in `path`"), (status, body)


@case.test
def patches_and_their_change_lists():
    with running() as r:
        a = r.admin

        def patch(path, body, headers=None):
            got = a.request("PATCH", path, body=body, headers=headers)
            return got
        got = []
        entries = r.new_entries(lambda: got.append(patch("/api/io/status/output1", True)))
        assert got[0][:3:2] == (204, b""), got
        assert changes(entries) == [[{"p": "/io/status/output1", "o": False, "n": True}]], entries
        assert r.app.out.wait_for("[rest] PATCH pointer: /io/status/output1 data: true\n")
        # No change: 204 without an entry, forced or not.
        for path in ("/api/io/status/output1", "/api/io/status/output1?force=true", "/api/io/status/output1/"):
            got = []
            assert r.new_entries(lambda: got.append(patch(path, True))) == [], path
            assert got[0][0] == 204, (path, got)
        table = [
            ("/api/io/conf", {"debounce": 50, "x": None},
             [{"p": "/io/conf/debounce", "o": 10, "n": 50}, {"p": "/io/conf/x", "o": 1, "n": None}]),
            ("/api/list/objs", [{"k": 2}, {"k": 3}], [{"p": "/list/objs", "o": [{"k": 1}], "n": [{"k": 3}]}]),
            ("/api/list/objs", [{"k": 3}, {"k": 2}], None),
            ("/api/list/nums", [2, 1], [{"p": "/list/nums", "o": [1, 2], "n": [2, 1]}]),
            ("/api", {"new": {"deep": 1}}, [{"p": "/new", "o": None, "n": {"deep": 1}}]),
            ("/api/", {"a": {"b": 5.0}}, [{"p": "/a/b", "o": 5, "n": 5.0}]),
        ]
        for path, body, want in table:
            got = []
            entries = r.new_entries(lambda: got.append(patch(path, body)))
            assert got[0][0] == 204, (path, got)
            assert changes(entries) == ([want] if want else []), (path, entries)
        model = a.json("GET", "/api")[1]
        assert model["io"]["conf"] == {"debounce": 50, "y": 2} and model["list"]["nums"] == [2, 1]
        # Prefer: the new value in the answer.
        status, headers, body = patch("/api/io/conf", {"y": 3}, headers={"Prefer": "respond-async, return=representation"})
        assert (status, json.loads(body)) == (200, {"debounce": 50, "y": 3}), (status, body)
        assert headers["preference-applied"] == "return=representation"
        for prefer in ("return=minimal", "RETURN=REPRESENTATION"):
            status, headers, body = patch("/api/io/conf", {"y": 4}, headers={"Prefer": prefer})
            assert (status, body) == (204, b"") and "preference-applied" not in headers, prefer
        # Refusals change nothing and write nothing.
        before = a.json("GET", "/api")[1]
        refusals = [
            ("/api/a/b/c", {"Content-Type": "application/json"}, b"1", 500,
             b'{"error":"Failed to patch request: Path /a/b/c cannot be created: traverses non-object value"}'),
            ("/api/io/conf?force=yes", {"Content-Type": "application/json"}, b'{"y":9}', 400,
             b"Failed to deserialize query string: provided string was not `true` or `false`"),
            ("/api/io/conf?force=", {"Content-Type": "application/json"}, b'{"y":9}', 400,
             b"Failed to deserialize query string: "),
            ("/api/io/conf?force=true&force=false", {"Content-Type": "application/json"}, b'{"y":9}', 400,
             b"Failed to deserialize query string: "),
            ("/api/io/conf", {"Content-Type": "text/plain"}, b'{"y":9}', 415,
             b"Expected request with `Content-Type: application/json`"),
            ("/api/io/conf", {}, b'{"y":9}', 415, b"Expected request with `Content-Type: application/json`"),
            ("/api/io/conf", {"Content-Type": "application/json"}, b'{"y":', 400,
             b"Failed to parse the request body as JSON: "),
            ("/api/io/conf", {"Content-Type": "application/json"}, b'{"y":9} x', 400,
             b"Failed to parse the request body as JSON: "),
            ("/api/io/conf", {"Content-Type": "application/json"}, b'{"y":"\xff"}', 400,
             b"Failed to parse the request body as JSON: "),
            ("/api/%FF", {"Content-Type": "application/json"}, b'{"y":9}', 400,
             b"Invalid URL: Invalid UTF-8 in `path`"),
            ("/api", {"Content-Type": "application/json"}, b'{"persist":{"t":{"k":1}}}', 400, b'{"error":"'),
            ("/api/persist/status", {"Content-Type": "application/json"}, b'{"x":1}', 400,
             b'{"error":"persist status is read-only"}'),
            # Nothing may nest the model deeper than the data file and the persist
            # tables can be read back with: 127 levels, the root counting as one.
            ("/api/" + "/".join(["d"] * 200), {"Content-Type": "application/json"}, b"1", 400,
             b'{"error":"Path /d/d/d/'),
            ("/api/deep", {"Content-Type": "application/json"}, b"[" * 127 + b"]" * 127, 400,
             b'{"error":"Path /deep cannot be written: the model would nest deeper than 127 levels"}'),
            ("/api/persist/t", {"Content-Type": "application/json"}, b'{"k":' * 126 + b"1" + b"}" * 126, 400,
             b'{"error":"Path /persist/t cannot be written: the model would nest deeper than 127 levels"}'),
        ]
        for path, headers, raw, want, text in refusals:
            got = []
            entries = r.new_entries(lambda: got.append(a.request("PATCH", path, headers=headers, raw_body=raw)))
            status, _, payload = got[0]
            assert status == want and payload.startswith(text), (path, raw, status, payload)
            assert entries == [], (path, entries)
        after = a.json("GET", "/api")[1]
        after.pop("persist", None)
        before.pop("persist", None)
        assert after == before


@case.test
def secrets_are_masked_everywhere():
    with running() as r:
        a = r.admin
        patches = [("/api", {"mqtt": {"conf": {"password": "p"}}}),
                   ("/api/mqtt/conf", {"password": "second-secret", "host": "h2"}),
                   ("/api/mqtt/conf/password", "third-secret"),
                   ("/api/mqtt", {"conf": {"password": None}}),
                   ("/api/mqtt/conf", {"password": "fourth-secret"}),
                   ("/api/mqtt", {"conf": None}),
                   ("/api/tls", {"keyPem": "PEM-SECRET", "list": [{"key": "list-secret"}]})]
        entries = []
        for path, body in patches:
            entries += r.new_entries(lambda: a.request("PATCH", path, body=body))
        # Console lines reach the reader thread a little after the answers.
        assert r.app.out.wait_for('[rest] PATCH pointer: /tls data: {"keyPem":"***","list":[{"key":"***"}]}\n')
        assert r.app.out.wait_for("changed:/tls/list, "), r.app.out.text()
        out = r.app.out.text()
        audit_text = json.dumps(entries)
        assert '"p"' not in out and '"o": "p"' not in audit_text and '"n": "p"' not in audit_text
        for secret in ("old-secret", "second-secret", "third-secret", "fourth-secret", "PEM-SECRET", "list-secret"):
            assert secret not in out, (secret, out)
            assert secret not in audit_text, (secret, audit_text)
        assert '[rest] PATCH pointer:  data: {"mqtt":{"conf":{"password":"***"}}}\n' in out, out
        assert '[rest] PATCH pointer: /mqtt/conf/password data: "***"\n' in out, out
        assert [c for e in entries for c in e["c"]] == [
            {"p": "/mqtt/conf/password", "o": "***", "n": "***"},
            {"p": "/mqtt/conf/host", "o": "h", "n": "h2"},
            {"p": "/mqtt/conf/password", "o": "***", "n": "***"},
            {"p": "/mqtt/conf/password", "o": "***", "n": "***"},
            {"p": "/mqtt/conf/password", "o": "***", "n": None},
            {"p": "/mqtt/conf/password", "o": None, "n": "***"},
            {"p": "/mqtt/conf", "o": {"host": "h2", "password": "***"}, "n": None},
            {"p": "/tls/keyPem", "o": None, "n": "***"},
            {"p": "/tls/list", "o": None, "n": [{"key": "***"}]}], entries
        changed = [line for line in out.splitlines() if line.startswith("changed")]
        assert any("password" in line and "***" in line for line in changed), changed
        # The model itself holds the real value.
        assert a.json("GET", "/api/tls/keyPem") == (200, "PEM-SECRET")


@case.test
def a_large_value_is_shown_by_its_head():
    with running() as r:
        a = r.admin
        size = 4 * 1024 * 1024
        value = "é" + "x" * (size - 2) + "secret-tail"
        got = []
        entries = r.new_entries(lambda: got.append(a.request("PATCH", "/api/big/text", body=value)))
        assert got[0][0] == 204, got
        text = json.dumps(value, ensure_ascii=False)
        shown = text[:255]  # "é" takes two bytes of the 256
        cut = len(text.encode()) - len(shown.encode())
        assert r.app.out.wait_for('[rest] PATCH pointer: /big/text data: %s...[cut %d bytes]\n' % (shown, cut))
        # Only the head of a value is written into the audit entry.
        assert changes(entries) == [[{"p": "/big/text", "o": None, "n": "%s...[cut %d bytes]" % (shown, cut)}]], \
            json.dumps(entries)[:1000]
        # The model holds all of it, and its change line prints it whole.
        assert a.json("GET", "/api/big/text") == (200, value)
        assert r.app.out.wait_for("secret-tail\"\n")
        # Secrets inside a large object stay masked in the head shown.
        body = {"password": "hidden-one", "z": "y" * 100000}
        entries = r.new_entries(lambda: a.request("PATCH", "/api/big/obj", body=body))
        assert r.app.out.wait_for('[rest] PATCH pointer: /big/obj data: {"password":"***","z":"yyy')
        assert "hidden-one" not in r.app.out.text()
        assert changes(entries) == [[{"p": "/big/obj/password", "o": None, "n": "***"},
                                     {"p": "/big/obj/z", "o": None,
                                      "n": '"' + "y" * 255 + "...[cut %d bytes]" % (100002 - 256)}]]
        # Removed again: the old value is shown by its head too.
        entries = r.new_entries(lambda: a.request("PATCH", "/api/big", headers={"Content-Type": "application/json"},
                                                  raw_body=b"null"))
        masked = json.dumps({"obj": dict(body, password="***"), "text": value}, separators=(",", ":"),
                            ensure_ascii=False)
        head = masked[:256]
        assert changes(entries) == [[{"p": "/big", "o": "%s...[cut %d bytes]" % (head, len(masked.encode()) - 256),
                                      "n": None}]], json.dumps(entries)[:600]
        assert a.json("GET", "/api/big") == (200, None)
        # A path with "~" is cut alike.
        value = "w" * 300000
        for path in ["/t~2/v", "/plain/v", "/t~1/v"]:
            entries = r.new_entries(lambda: a.request("PATCH", "/api" + path, body=value))
            assert changes(entries) == [[{"p": path, "o": None, "n": '"' + "w" * 255 + "...[cut %d bytes]" %
                                          (300002 - 256)}]], (path, json.dumps(entries)[:600])


# Empty segments stay in the pointer: a write lands where the path says.
@case.test
def empty_segments_name_empty_members():
    with running() as r:
        a = r.admin
        cases = [("/api/e//f", 1, "/api/e", {"": {"f": 1}}),
                 ("/api/a//", 2, "/api/a", {"b": 5, "": 2}),
                 ("/api/io//x", 3, "/api/io//", {"x": 3})]
        for path, value, read, want in cases:
            assert a.request("PATCH", path, body=value)[0] == 204, path
            assert a.json("GET", read) == (200, want), (path, a.json("GET", read))
        assert a.json("GET", "/api/io/conf") == (200, DATA["io"]["conf"])
        # A removal takes the empty member only.
        assert a.request("PATCH", "/api/a//", headers={"Content-Type": "application/json"}, raw_body=b"null")[0] == 204
        assert a.json("GET", "/api/a") == (200, {"b": 5})


@case.test
def audit_log_reading():
    with running() as r:
        a = r.admin
        path = r.wd.file("audit.jsonl")
        r.audit_barrier()
        assert mode_of(path) == 0o600
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        assert lines[-1] == b""
        for line in lines[:-1]:
            text = line.rstrip(b"0123456789")
            assert int(line[len(text):]) == len(text), line
            value = json.loads(text)
            assert text == json.dumps(value, separators=(",", ":"), sort_keys=True).encode(), line
        # Query refusals and limits.
        for query in ("n=201", "n=1000"):
            assert a.json("GET", "/tavik/audit-log?" + query) == (400, {"error": "n must be 200 or less"}), query
        for query in ("n=abc", "n=-1", "offset=1.5", "n=1&n=2", "offset=", "n=99999999999999999999999"):
            status, _, body = a.request("GET", "/tavik/audit-log?" + query)
            assert status == 400 and body.startswith(b"Failed to deserialize query string: "), (query, body)
        assert a.json("GET", "/tavik/audit-log?n=200")[0] == 200
        assert a.json("GET", "/tavik/audit-log?offset=100000") == (200, [])
        assert len(a.json("GET", "/tavik/audit-log?n=0")[1]) == 0
        # Lines from elsewhere: a plain JSON line is read, damaged ones are skipped
        # and not counted.
        r.audit_barrier()
        with open(path, "ab") as f:
            f.write(b'{"hand":1}\n')
            f.write(b"not json at all\n")
            f.write(b'{"half": \n')
            f.write(b'{"bad":"\xff\xfe"}14\n')
            f.write(b'{"torn":1,"x\n')
            f.write(b'{"suffix":2}12\n')
            f.write(b'garbage{"after":3}11\n')
            f.write(b'{"wrong":4}99\n')
        status, got = a.json("GET", "/tavik/audit-log?n=4")
        assert got == [{"wrong": 4}, {"after": 3}, {"suffix": 2}, {"hand": 1}], got
        assert a.json("GET", "/tavik/audit-log?n=1&offset=3")[1] == [{"hand": 1}]
        # The next entry goes after them and is read first.
        barrier = r.audit_barrier()
        assert a.json("GET", "/tavik/audit-log?n=1")[1][0]["n"] == barrier
        # Many entries from concurrent requests arrive in full.
        import threading
        names = ["burst-%d" % i for i in range(40)]
        threads = [threading.Thread(target=lambda n=n: r.anon.request(
            "POST", "/auth/login", {"username": n, "password": "x"})) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        r.audit_barrier()
        seen = [e.get("n") for e in a.json("GET", "/tavik/audit-log?n=60")[1]]
        assert set(names) <= set(seen), seen


@case.test
def audit_log_rotation_and_switched_off():
    with running(conf={"auditMaxSize": 100, "auditMaxFiles": 2}) as r:
        for i in range(8):
            r.anon.request("POST", "/auth/login", {"username": "rot-%d" % i, "password": "x"})
        r.audit_barrier()
        files = sorted(n for n in os.listdir(r.wd.path) if n.startswith("audit.jsonl"))
        assert files == ["audit.jsonl", "audit.jsonl.1", "audit.jsonl.2"], files
        for n in files:
            assert os.path.getsize(r.wd.file(n)) < 100 + 200, n
        # Two lines fill a file; the oldest copies are gone.
        got = [e.get("n") for e in r.audit(n=200)]
        assert got == ["barrier-1", "rot-7", "rot-6", "rot-5", "rot-4", "rot-3"], got
    with running(conf={"auditFile": ""}) as r:
        assert "[audit] no audit file configured, audit logging disabled\n" in r.app.out.text()
        assert r.anon.json("POST", "/auth/login", {"username": "admin", "password": "bad"})[0] == 401
        assert r.admin.request("PATCH", "/api/a/b", body=6)[0] == 204
        assert r.admin.json("GET", "/tavik/audit-log") == (200, [])
        assert not [n for n in os.listdir(r.wd.path) if n.startswith("audit")]
    # A log that cannot be written costs entries, never requests.
    with running(conf={"auditFile": "missing-dir/audit.jsonl"}) as r:
        assert r.anon.json("POST", "/auth/login", {"username": "admin", "password": "bad"})[0] == 401
        assert r.admin.request("PATCH", "/api/a/b", body=7)[0] == 204
        assert r.app.err.wait_for("[audit] failed to open missing-dir/audit.jsonl: "
                                  "No such file or directory (os error 2)\n"), r.app.err.text()
        assert r.admin.json("GET", "/tavik/audit-log") == (200, [])
        assert r.admin.json("GET", "/api/a/b") == (200, 7)


if __name__ == "__main__":
    case.run()
