"""Shared pieces of the access-control black-box tests: accounts built the way the
program stores them (hashes computed here, independently of the program), TOTP
codes from oathtool, a running app, and a reader of the audit log that waits for
the asynchronous writer."""
import base64
import functools
import hashlib
import json
import os
import subprocess
import time

from tavik import App, Http, Workdir, login, wait_until

SALT = b"0123456789abcdef"


def b64(raw):
    return base64.b64encode(raw).decode()


def pbkdf2_hash(password, iterations=8, salt=SALT):
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return {"algo": "pbkdf2-hmac-sha256", "iterations": iterations, "salt": b64(salt), "hash": b64(key)}


def legacy_digest(username, password):
    return hashlib.sha256(("%s:%s" % (username, password)).encode()).hexdigest()


def account(uid, username, password=None, role="admin", **extra):
    """One stored account; `password` becomes a PBKDF2 hash with 8 iterations."""
    u = {"id": uid, "username": username}
    if role is not None:
        u["role"] = role
    if password is not None:
        u["passwordHash"] = pbkdf2_hash(password)
    u.update(extra)
    return u


@functools.lru_cache(maxsize=None)
def totp_code(secret, step):
    """The RFC 6238 code of a 30-second step, computed by oathtool (once per step)."""
    out = subprocess.run(["oathtool", "--totp", "-b", secret, "-N", "@%d" % (step * 30)],
                         capture_output=True, text=True, timeout=10, check=True)
    return out.stdout.strip()


def step_with_room(room=6.0, secrets=()):
    """The current TOTP step, waiting for the next one when fewer than `room`
    seconds of this one are left, so that a short burst of requests sees one step.
    The codes of `secrets` around that step are computed first (a loaded machine
    starts oathtool slowly), and the room counts from then."""
    for _ in range(3):
        left = 30 - (time.time() % 30)
        if left < room:
            time.sleep(left + 0.05)
        step = int(time.time() // 30)
        for secret in secrets:
            for k in range(-2, 3):
                totp_code(secret, step + k)
        if int(time.time() // 30) == step and 30 - (time.time() % 30) >= room:
            return step
    raise AssertionError("no TOTP step with %.1f s left" % room)


def session_dir(wd):
    return os.path.join(wd.root, "run", "tavik-app-sessions")


def session_file(wd, token):
    return os.path.join(session_dir(wd), hashlib.sha256(token.encode()).hexdigest())


def mode_of(path):
    return os.stat(path).st_mode & 0o777


class Running:
    """tavik-app started in a Workdir; killed and cleaned up on exit."""

    def __init__(self, wd, admin=None, env=None, start_timeout=15.0):
        self.wd = wd
        self.app = App(wd, env=env)
        self.app.wait_listening(start_timeout)
        self.anon = Http()
        # A session, not Basic credentials: reading the log then writes nothing to it.
        self.admin = Http(token=login(*admin)) if admin else None
        self.marks = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.app.kill()
        self.wd.cleanup()

    def audit(self, n=200, offset=0):
        status, body = self.admin.json("GET", "/tavik/audit-log?n=%d&offset=%d" % (n, offset))
        assert status == 200, (status, body)
        return body

    def audit_barrier(self):
        """Returns once every entry queued before the call is in the file: a failed
        login with a fresh name is queued after them and waited for. Returns that
        name."""
        self.marks += 1
        name = "barrier-%d" % self.marks
        status, _ = self.anon.json("POST", "/auth/login", {"username": name, "password": "x"})
        assert status == 401
        # The writer syncs each batch: slow on a busy disk.
        wait_until(lambda: any(e.get("n") == name for e in self.audit()), 30, "audit entry %s" % name, interval=0.02)
        return name

    def new_entries(self, action):
        """Runs `action` and returns the audit entries it wrote, oldest first."""
        first = self.audit_barrier()
        action()
        last = self.audit_barrier()
        entries = self.audit()
        names = [e.get("n") for e in entries]
        return list(reversed(entries[names.index(last) + 1:names.index(first)]))


def read_json_file(path):
    with open(path) as f:
        return json.load(f)


def make_workdir(users, data=None, conf=None):
    return Workdir(conf=conf, data=data if data is not None else {}, users={"version": 2, "users": users})
