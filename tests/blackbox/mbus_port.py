"""tavik-app's wired M-Bus channel when its serial port goes away and comes
back at the same path: a pseudo-terminal (mbus_sim.py) behind a symbolic link
that hangs up and is replaced by a new one, through the model over the HTTP
API."""
import os
import shutil
import tempfile

from access_fixtures import Running, account, make_workdir
from mbus import ADMIN
from mbus_sim import Line, Meter
from tavik import Case, get, wait_until

case = Case()


@case.test
def a_port_that_hangs_up_is_opened_again_at_its_path():
    line = Line([Meter("12345678")])
    devices = tempfile.mkdtemp(prefix="tavik-mbus-")
    link = os.path.join(devices, "ttyMBUS")
    os.symlink(line.path, link)
    data = {"mbus": {"conf": {
        "c": {"port": link, "baudRate": 9600, "pollInterval": 1, "responseTimeout": 100,
              "meters": {"12345678": {}}},
    }}}
    bus = lambda: get(r.admin, "/mbus/status/c/bus")
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
            wait_until(lambda: bus()["rxCount"] >= 2, 20, "meter read twice")

            # The link goes first: once the terminal closes its number is free,
            # and a terminal another program opens next may take it.
            os.remove(link)
            line.close()
            # The hang-up is reported once; the port is closed and opened again
            # after a pause, which fails while the path leads nowhere.
            r.app.expect_line("[mbus] Serial port %s was lost - channel=c " % link, timeout=20.0)
            r.app.expect_line("[mbus] Could not open serial port %s - channel=c " % link, timeout=45.0)
            counters = bus()
            assert counters["lastError"] == "Could not open serial port %s" % link, counters
            out = r.app.out.text()
            assert out.count("[mbus] Serial port %s was lost" % link) == 1, out
            # No exchange is tried on the dead port, so it counts no line faults.
            assert "still noisy" not in out, out
            assert counters["checksumErrors"] == 0 and counters["selectFailures"] == 0, counters

            # A new terminal at the same path: the meter is read again, the error cleared.
            sent = len(line.sent())
            line.reopen(link)
            wait_until(lambda: len(line.sent()) > sent and bus()["rxCount"] > counters["rxCount"], 45,
                       "reads after the return")
            wait_until(lambda: bus().get("lastError") is None, 5, "error cleared")
            assert get(r.admin, "/mbus/status/c/meters/12345678/online") is True
    finally:
        line.close()
        shutil.rmtree(devices, ignore_errors=True)


if __name__ == "__main__":
    case.run()
