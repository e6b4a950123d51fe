"""The controller's build (cross-built, run under qemu-arm) with its clock in
2040, past the end of 32-bit time: it starts on files dated after 2038, logs in
with a password and with that time's TOTP code, keeps session expiry and audit
times in that time, lets Lua read that time, reaches a TLS peer whose
certificate is valid then, and runs its timers on the kernel's timers, as on
the controller.

The wall clock is moved as a clock set on the controller moves it, and nothing
else: our own preload (tests/wall_shift, cross-built beside the programs) is
loaded into the emulated program and shifts its wall-clock reads; the monotonic
clock, and with it every timer deadline, stays the kernel's. The offset is
fixed, so this test knows the program's time to the second."""
import json
import os
import subprocess
import time

from access_fixtures import Running, account, make_workdir, session_dir, session_file
from mqtt_fixtures import Broker, Pki, openssl
from tavik import BUILD_DIR, Case, Http, LAUNCHER, get, login, wait_until, wait_value

case = Case()

ADMIN = ("admin", "admin-password")
TINA = ("tina", "tina-password")
SECRET = "JBSWY3DPEHPK3PXP"
PORT = 18840

# 2040-03-01 10:00:00 UTC, and the offset that brings the real clock there.
TARGET = 2214208800
OFFSET = TARGET - int(time.time())
# File dates: one before the program's time and one after it, both past 2038.
FILE_DATES = (2208988800, 2240611200)  # 2040-01-01, 2041-01-01
WALL_SHIFT = os.path.join(BUILD_DIR, "tests", "wall_shift", "libtavik_wall_shift.so")
FAKE_ENV = {
    # For the emulated program only, not for the host's qemu-arm.
    "QEMU_SET_ENV": "LD_PRELOAD=%s,TAVIK_WALL_SHIFT=%d" % (WALL_SHIFT, OFFSET),
}
# What the timers print when the kernel refuses a deadline and they fall back
# to waiting by time-out: never on the controller's path.
TIMER_FALLBACK = "Timer error"
# A loaded machine emulating ARM: starts and answers take longer.
START = 120.0


def fake_now():
    return time.time() + OFFSET


def fake_totp(step=None):
    """oathtool's code of a 30-second step, by default the program's current one."""
    if step is None:
        step = int(fake_now() // 30)
    cmd = ["oathtool", "--totp", "-b", SECRET, "-N", "@%d" % (step * 30)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20, check=True).stdout.strip()


def no_timer_fallback(app):
    text = app.out.text() + app.err.text()
    assert TIMER_FALLBACK not in text, text[-3000:]


def fake_step_with_room(room=10.0):
    """The program's current TOTP step, with at least `room` seconds of it left."""
    left = 30 - (fake_now() % 30)
    if left < room:
        time.sleep(left + 0.05)
    return int(fake_now() // 30)


def date_files(top):
    for d, _, names in os.walk(top):
        for i, n in enumerate(names):
            stamp = FILE_DATES[i % 2]
            os.utime(os.path.join(d, n), (stamp, stamp))


def start(data=None):
    users = [account("u-00000000000000a1", *ADMIN),
             account("u-00000000000000b2", *TINA, totp={"enabled": True, "secretBase32": SECRET, "skew": 1})]
    wd = make_workdir(users, data=data)
    date_files(wd.path)
    return Running(wd, admin=ADMIN, env=FAKE_ENV, start_timeout=START)


@case.test
def the_emulated_clock_is_past_2038():
    # The harness itself: the launcher is qemu-arm, and the preload is built.
    assert LAUNCHER and os.path.basename(LAUNCHER[0]).startswith("qemu-"), LAUNCHER
    assert os.path.isfile(WALL_SHIFT), WALL_SHIFT
    assert fake_totp() != fake_totp(int(time.time() // 30))


def start_steps():
    # A Lua rule reads the clock through the interpreter's own library, and
    # 300 ms later from a timer; a pulse emitter writes the time each second.
    rule = {"id": 1, "enabled": True, "conf": {"type": "lua", "script":
            "sys.set('/late/lua', {t = os.time(), y = os.date('!%Y')})\n"
            "rule.setTimeout(function() sys.set('/late/timer', os.time()) end, 300)"}}
    pulse = {"id": 2, "enabled": True, "conf": {"type": "pulseEmitter", "pulseInterval": 1000}}
    return start({"rules": {"conf": [rule, pulse]}})


steps = case.steps(start_steps, lambda r: r.__exit__())


@steps.test
def starts_on_files_dated_after_2038():
    r = steps.fixture
    assert "Value too large" not in r.app.err.text() + r.app.out.text()
    # The users file dated 2040 was read: its accounts log in.
    status, body = r.anon.json("POST", "/auth/login", {"username": "admin", "password": ADMIN[1]})
    assert status == 200 and body["expires_in_seconds"] == 28800, (status, body)


@steps.test
def login_session_expires_in_the_programs_time():
    r = steps.fixture
    token = login(*ADMIN)
    with open(session_file(r.wd, token)) as f:
        text = f.read()
    ex = json.loads(text)["ex"]
    assert ex > 2 ** 31 and abs(ex - (fake_now() + 28800)) < 120, (text, fake_now())
    assert Http(token=token).request("GET", "/tavik/users")[0] == 200
    # Session files of an earlier run: one 100 s before its end (kept), one
    # ended 5 s ago (refused and deleted), both in the program's time.
    kept, ended = "late-clock-session-kept-0123456789abcdefgh", "late-clock-session-ended-0123456789abcdefg"
    for tok, ex in ((kept, fake_now() + 100), (ended, fake_now() - 5)):
        with open(session_file(r.wd, tok), "w") as f:
            f.write('{"u":"admin","tp":false,"ex":%d}' % ex)
    assert Http(token=kept).request("GET", "/tavik/users")[0] == 200
    status, _, body = Http(token=ended).request("GET", "/tavik/users")
    assert (status, body) == (401, b""), (status, body)
    assert not os.path.exists(session_file(r.wd, ended))
    assert os.path.exists(session_file(r.wd, kept))


@steps.test
def totp_takes_that_times_code_only():
    r = steps.fixture
    creds = {"username": TINA[0], "password": TINA[1]}
    assert r.anon.json("POST", "/auth/login", creds) == (401, {"totp_required": True})
    step = fake_step_with_room()
    now_code = fake_totp()
    # The codes of 1970 (what a clock read as zero gives) and of the real clock
    # are not this time's.
    for code in {fake_totp(0), fake_totp(1), fake_totp(int(time.time() // 30))} - {
            fake_totp(step - 1), now_code, fake_totp(step + 1)}:
        assert r.anon.json("POST", "/auth/totp", dict(creds, code=code)) == (401, {"error": "invalid_totp"}), code
    status, body = r.anon.json("POST", "/auth/totp", dict(creds, code=now_code))
    assert status == 200, (status, body, now_code)
    with open(session_file(r.wd, body["token"])) as f:
        session = json.load(f)
    assert session["tp"] is True and abs(session["ex"] - (fake_now() + 28800)) < 120, session


@steps.test
def lua_reads_the_programs_time():
    r = steps.fixture
    value = wait_value(r.admin, "/late/lua", lambda v: isinstance(v, dict), 60.0, out=r.app.out)
    assert value["y"] == "2040" and abs(value["t"] - fake_now()) < 300, (value, fake_now())


@steps.test
def timers_run_on_the_kernels_timers():
    r = steps.fixture
    fired = wait_value(r.admin, "/late/timer", lambda v: isinstance(v, int), 60.0, out=r.app.out)
    assert abs(fired - fake_now()) < 300, (fired, fake_now())
    first = wait_value(r.admin, "/rules/status/2/lastEmit", lambda v: isinstance(v, int), 60.0, out=r.app.out)
    assert abs(first / 1000 - fake_now()) < 300, (first, fake_now())
    wait_value(r.admin, "/rules/status/2/lastEmit", lambda v: isinstance(v, int) and v > first, 60.0, out=r.app.out)
    no_timer_fallback(r.app)


@steps.test
def audit_times_are_the_programs_time():
    r = steps.fixture
    r.audit_barrier()
    entries = [e for e in r.audit() if e.get("e") == "auth"]
    assert entries, r.audit()
    for e in entries:
        assert abs(e["t"] - fake_now()) < 300, (e, fake_now())
    assert os.listdir(session_dir(r.wd))


def late_pki():
    """A CA and a broker certificate for 127.0.0.1 valid from now to 2051 or
    later (so in the program's 2040), and one from the same CA that ended
    long before 2040."""
    pki = Pki()
    d = pki.dir
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "late.key", "-out", "late.crt",
            "-days", "9200", "-subj", "/CN=Tavik Test late CA", cwd=d)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "late.crt", "-CAkey", "late.key", "-CAcreateserial",
            "-out", "late-server.crt", "-days", "9200", "-extfile", "server.ext", cwd=d)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "late.crt", "-CAkey", "late.key", "-CAcreateserial",
            "-out", "short-server.crt", "-days", "30", "-extfile", "server.ext", cwd=d)
    return pki


def broker_lines(pki, cert):
    return "\n".join(["certfile " + pki.path(cert), "keyfile " + pki.path("server.key")])


@case.test
def mqtt_over_tls_to_a_peer_whose_certificate_is_valid_then():
    pki = late_pki()
    try:
        with Broker(PORT, extra=broker_lines(pki, "late-server.crt")), \
                Broker(PORT + 1, extra=broker_lines(pki, "short-server.crt")):
            tls = {"enabled": True, "caPem": pki.text("late.crt")}
            for port, want in ((PORT, True), (PORT + 1, False)):
                conf = {"broker": {"enabled": True, "host": "127.0.0.1", "port": port, "clientId": "tavik-late",
                                   "tls": tls}}
                with start({"mqtt": {"config": conf}}) as r:
                    no_timer_fallback(r.app)
                    if want:
                        wait_value(r.admin, "/mqtt/status/connected", True, 60.0)
                    else:
                        # The same key, name and CA, only ended before 2040:
                        # OpenSSL checks the dates in the program's time too.
                        err = wait_until(lambda: get(r.admin, "/mqtt/status/lastError", None), 60, "an error")
                        assert err.startswith("TLS: ") and "verif" in err, err
                        assert get(r.admin, "/mqtt/status/connected", None) is False
    finally:
        pki.close()


if __name__ == "__main__":
    case.run()
