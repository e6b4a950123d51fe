"""tavik-app and its files across crashes: a persisted write on a full disk,
temporary and session files left by an earlier process, and files at start-up
that are not regular files.

Runs in a private mount namespace of its own (it mounts a small tmpfs), so it
needs root like the network namespace it runs in."""
import hashlib
import json
import os
import resource
import signal
import subprocess
import sys

from tavik import App, Case, Http, Workdir, wait_until

if os.environ.get("TAVIK_DURABLE_MOUNTNS") != "1":
    os.environ["TAVIK_DURABLE_MOUNTNS"] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv])

case = Case()
PASSWORD = "correct horse"
SESSIONS = "root/run/tavik-app-sessions"


def users_file():
    digest = hashlib.sha256(("admin:%s" % PASSWORD).encode()).hexdigest()
    return {"version": 2, "users": [{"id": "u-0123456789abcdef", "username": "admin", "role": "admin",
                                     "legacySha256": digest}]}


def workdir(data=None):
    return Workdir(data=data if data is not None else {}, users=users_file())


def admin():
    return Http(basic=("admin", PASSWORD))


def fill(directory):
    """Fills the file system of directory; the filler's path."""
    filler = os.path.join(directory, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for _ in range(4096):  # far more than the tmpfs holds
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)
    return filler


@case.test
def persisted_write_survives_a_full_disk():
    wd = workdir()
    persist = wd.file("persist")
    os.makedirs(persist)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", persist], check=True)
    app = None
    try:
        app = App(wd)
        app.wait_listening()
        http = admin()
        filler = fill(persist)
        assert http.request("PATCH", "/api/persist/t1", body={"k": 2})[0] == 204
        error = "cannot write table 't1': No space left on device (os error 28)"
        wait_until(lambda: http.json("GET", "/api/persist/status/lastError") == (200, error), timeout=30,
                   what="the flush failure in the status")
        os.remove(filler)
        # Space is back before the next try: SIGTERM writes the table still dirty.
        assert app.terminate() == 0
        with open(os.path.join(persist, "t1.json")) as f:
            assert json.load(f) == {"k": 2}
        app = App(wd)
        app.wait_listening()
        assert admin().json("GET", "/api/persist/t1") == (200, {"k": 2})
    finally:
        if app:
            app.kill()
        subprocess.run(["umount", persist])
        wd.cleanup()


@case.test
def start_up_removes_what_crashes_left_and_nothing_else():
    token = "T" * 43
    wd = workdir(data={"big": "x" * 200000})
    os.makedirs(wd.file(SESSIONS), mode=0o700)
    # A process killed in the middle of a save: the file size limit ends it
    # with SIGXFSZ once its temporary copy of the data file reaches the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100000, hard))
    try:
        app = App(wd)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    try:
        app.wait_listening()
        try:
            admin().request("GET", "/tavik/save")
        except OSError:
            pass
        assert app.wait() == -signal.SIGXFSZ
    finally:
        app.kill()
    crashed = [n for n in os.listdir(wd.path) if n.startswith(".data.json.%d." % app.proc.pid)]
    assert len(crashed) == 1 and os.path.getsize(wd.file(crashed[0])) == 100000, os.listdir(wd.path)

    def name_of(t):
        return hashlib.sha256(t.encode()).hexdigest()

    # Leftovers of the files the program writes, and nothing else: names in
    # another program's form (".1.0.tmp") or of files it never writes stay.
    stale = [".data.json.1.0.tmp", "persist/.t1.json.1.7.tmp", SESSIONS + "/.%s.1.3.tmp" % name_of("H" * 43),
             SESSIONS + "/" + name_of("E" * 43),  # emptied by a write cut short
             SESSIONS + "/" + name_of("X" * 43)]  # expired
    kept = [".1.0.tmp", ".1.2.tmp", "1.0.tmp", ".data.json.1.0.tmp.bak", ".data.json.01.0.tmp", "data.json.tmp",
            ".notes.txt.1.0.tmp", "persist/x.tmp", "persist/.1.7.tmp", "persist/.t1.json.1.0.tmp~",
            "persist/.notes.1.0.tmp", SESSIONS + "/notes", SESSIONS + "/.1.3.tmp", SESSIONS + "/.notes.1.3.tmp",
            SESSIONS + "/" + name_of(token)]
    for name in stale + kept:
        wd.write(name, "")
    wd.write(SESSIONS + "/" + name_of("X" * 43), '{"u":"admin","tp":false,"ex":1000}')
    wd.write(SESSIONS + "/" + name_of(token), '{"u":"admin","tp":false,"ex":99999999999}')
    app = App(wd)
    try:
        app.wait_listening()
        out = app.out.text()
        for line in ("[app] removed 2 leftover temporary file(s) from %s\n" % os.path.realpath(wd.path),
                     "[app] removed 1 leftover temporary file(s) from persist\n",
                     "[app] removed 1 leftover temporary file(s) from %s\n" % wd.file(SESSIONS),
                     "[auth] removed 2 expired or unreadable session file(s)\n"):
            assert line in out, (line, out)
        for name in stale + crashed:
            assert not os.path.exists(wd.file(name)), name
        for name in kept:
            assert os.path.exists(wd.file(name)), name
        assert wd.read_json("data.json") == {"big": "x" * 200000}
        assert Http(token=token).request("GET", "/api/big")[0] == 200
    finally:
        app.kill()
        wd.cleanup()


@case.test
def files_that_are_not_regular_files_are_refused_at_start():
    def fifo(path):
        os.mkfifo(path)

    def endless(path):
        os.symlink("/dev/zero", path)

    fatal = [("data.json", "Failed to read conf file data.json: not a regular file"),
             ("users.json", "Failed to read users file users.json: not a regular file")]
    for make in (fifo, endless):
        for name, want in fatal:
            wd = workdir()
            app = None
            try:
                os.remove(wd.file(name))
                make(wd.file(name))
                app = App(wd)
                assert app.wait() == 1, (make.__name__, name)
                assert app.err.text().endswith("Failed to initialize app: err %s\n" % want), app.err.text()
            finally:
                if app:
                    app.kill()
                wd.cleanup()
        # A table that is no file starts empty; the program runs on.
        wd = workdir()
        app = None
        try:
            os.makedirs(wd.file("persist"))
            make(wd.file("persist/t1.json"))
            wd.write("persist/t2.json", '{"k":2}')
            app = App(wd)
            app.wait_listening()
            assert ("[persist] cannot read table file 'persist/t1.json': not a regular file; table starts empty "
                    "this boot, file kept\n") in app.out.text(), app.out.text()
            status, value = admin().json("GET", "/api/persist")
            assert status == 200 and "t1" not in value and value["t2"] == {"k": 2}, value
        finally:
            if app:
                app.kill()
            wd.cleanup()



@case.test
def start_up_through_a_linked_data_file_touches_only_its_leftovers():
    # The data file is a link into a user's folder, where other programs may
    # name their temporary files the way this one once did.
    wd = workdir(data={"k": 1})
    folder = wd.file("home")
    os.makedirs(folder)
    os.rename(wd.file("data.json"), os.path.join(folder, "mydata.json"))
    os.symlink(os.path.join(folder, "mydata.json"), wd.file("data.json"))
    foreign = [".31337.2.tmp", ".1.2.tmp", ".data.json.31337.2.tmp", ".report.odt.31337.2.tmp"]
    for name in foreign + [".mydata.json.31337.2.tmp"]:
        wd.write(os.path.join("home", name), "someone's")
    wd.write(".data.json.31337.2.tmp", "ours")
    app = App(wd)
    try:
        app.wait_listening()
        out = app.out.text()
        for line in ("[app] removed 1 leftover temporary file(s) from %s\n" % os.path.realpath(folder),
                     "[app] removed 1 leftover temporary file(s) from %s\n" % os.path.realpath(wd.path)):
            assert line in out, (line, out)
        assert sorted(os.listdir(folder)) == sorted(foreign + ["mydata.json"]), os.listdir(folder)
        assert not os.path.exists(wd.file(".data.json.31337.2.tmp"))
        assert admin().json("GET", "/api/k") == (200, 1)
    finally:
        app.kill()
        wd.cleanup()


case.run()
