"""The demo's wired M-Bus meter across restarts of tavik-app: the demo's own
devices (scripts/demo-devices) under the program's TAVIK_ROOT, the demo's
M-Bus channel on their pseudo-terminal, and the program started again after
each GET /tavik/restartapp, as scripts/demo does. After every start the meter
is read and online, and no attempt to open the port fails."""
import os
import subprocess
import sys

from access_fixtures import account, make_workdir
from tavik import SOURCE_DIR, App, Case, Http, Output, get, login, wait_until

case = Case()
ADMIN = ("admin", "admin-password")
MODBUS_PORT = 15502
RESTARTS = 2


@case.test
def the_meter_comes_back_after_each_restart():
    wd = make_workdir([account("u-00000000000000a1", *ADMIN)])
    tty = os.path.join(wd.root, "dev", "ttyMBUS")
    wd.write_json("data.json", {"mbus": {"conf": {"heat": {
        "port": tty, "baudRate": 2400, "pollInterval": 2, "meters": {"12345678": {"name": "Flat 1"}}}}}})
    devices = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "scripts", "demo-devices"), wd.root,
                                str(MODBUS_PORT)], stdout=subprocess.PIPE)
    app = None
    try:
        assert Output(devices.stdout).wait_for("ready", 30), "the demo's devices did not start"
        for start in range(RESTARTS + 1):
            app = App(wd)
            app.wait_listening()
            admin = Http(token=login(*ADMIN))
            meter = lambda: get(admin, "/mbus/status/heat/meters/12345678", None) or {}
            bus = lambda: get(admin, "/mbus/status/heat/bus")
            wait_until(lambda: bus().get("rxCount", 0) >= 1 and meter().get("online") is True, 30,
                       "the meter read after start %d" % start)
            out = app.out.text()
            assert "[mbus] Could not open serial port" not in out, out
            assert bus().get("lastError") is None, bus()
            if start < RESTARTS:
                assert admin.request("GET", "/tavik/restartapp")[0] == 204
                assert app.wait(15) == 0
    finally:
        if app:
            app.kill()
        devices.terminate()
        devices.wait(15)
        wd.cleanup()


if __name__ == "__main__":
    case.run()
