"""tavik-app's wired M-Bus channels end to end against simulated meters on
pseudo-terminals (mbus_sim.py): polling by secondary and primary address with
multi-page answers, rekeying of a meter known by its address, silent and
corrupt meters, settings errors, an unavailable port, a channel without thread,
raw commands and address changes, all through the model over the HTTP API.
The scans are in mbus_scan.py."""
import json
import time

from access_fixtures import Running, account, make_workdir
from mbus_sim import Line, Meter
from tavik import Case

case = Case()
ADMIN = ("admin", "admin-password")


def wait_until(fn, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def get(r, path):
    status, value = r.admin.json("GET", "/api" + path)
    assert status == 200, (path, status)
    return value


def patch(r, path, value):
    status, _, body = r.admin.request("PATCH", "/api" + path, body=value)
    assert status in (200, 204), (path, status, body)


def console_has(r, line, timeout=20.0):
    wait_until(lambda: line in r.app.out.text(), timeout, repr(line))


@case.test
def channels_poll_scan_and_run_jobs():
    m1 = Meter("12345678", pages=["04 06 D2 04 00 00", "04 13 2E 16 00 00"])
    m2 = Meter("44440007", address=7, medium=0x04)
    silent = Meter("00000042", fault="silent")
    corrupt = Meter("33333333", fault="badcs")
    bus = Line([m1, m2, silent, corrupt])
    data = {"mbus": {"conf": {
        "bus": {"port": bus.path, "baudRate": 9600, "pollInterval": 1, "responseTimeout": 200,
                "meters": {"12345678": {}, "byAddr7": {"name": "Hall"}, "00000042": {}, "33333333": {},
                           "1234567": {}}},
        "off": {"enabled": False, "port": "/dev/null", "baudRate": 2400},
        "broken": {"port": "x"},
        "blank": {"port": "  ", "baudRate": 2400, "pollInterval": 3600},
    }}}
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
            console_has(r, "[mbus] 4 channel(s) configured\n")
            console_has(r, "[mbus] Failed to parse M-Bus channel configuration - "
                           "channel=broken err=missing field `baudRate`\n")
            # Every channel got its skeleton, the broken one too.
            assert get(r, "/mbus/status/broken/scan") == {"state": "idle", "foundCount": 0, "found": {}}, \
                get(r, "/mbus/status/broken/scan")

            # Secondary read over two pages.
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/online") is True, what="m1 online")
            values = get(r, "/mbus/status/bus/meters/12345678/values")
            assert values["energy"] == {"value": 1234.0, "unit": "kWh"}, values
            assert abs(values["volume"]["value"] - 5.678) < 1e-12 and values["volume"]["unit"] == "m3", values
            assert isinstance(get(r, "/mbus/status/bus/meters/12345678/lastRead"), str)
            console_has(r, "[mbus] channel bus: meter 12345678 is back online\n")
            sent = bus.sent()
            assert "10 7B FD 78 16" in sent and "10 5B FD 58 16" in sent, sent

            # The meter known by its address is rekeyed to its identification number.
            console_has(r, "[mbus] channel bus: meter byAddr7 identified as 44440007, rekeyed\n")
            assert get(r, "/mbus/conf/bus/meters/44440007") == {
                "manufacturer": "PAD", "medium": "Heat", "mediumCode": 4, "version": 1, "primaryAddress": 7,
                "name": "Hall"}, get(r, "/mbus/conf/bus/meters/44440007")
            assert get(r, "/mbus/conf/bus/meters/byAddr7") is None
            wait_until(lambda: get(r, "/mbus/status/bus/meters/44440007/online") is True, what="rekeyed meter read")
            wait_until(lambda: "busybox sync" in r.wd.stubs.calls(), what="data file sync")
            saved = json.loads(r.wd.read("data.json"))
            assert "44440007" in saved["mbus"]["conf"]["bus"]["meters"], saved

            # Faulty meters go offline; the counters say why; the invalid key is reported once.
            wait_until(lambda: get(r, "/mbus/status/bus/meters/00000042/online") is False, what="silent offline")
            wait_until(lambda: get(r, "/mbus/status/bus/meters/33333333/online") is False, what="corrupt offline")
            counters = wait_until(lambda: (lambda b: b if b.get("selectFailures", 0) >= 2 else None)(
                get(r, "/mbus/status/bus/bus")), what="two cycles")
            assert counters["txCount"] > counters["rxCount"] >= 3 and counters["checksumErrors"] >= 1, counters
            invalid = "[mbus] M-Bus meter has an invalid key and is never read - channel=bus meter=1234567\n"
            assert r.app.out.text().count(invalid) == 1

            # Raw command by selection; answered with E5.
            patch(r, "/mbus/status/bus/meters/12345678/command", "51 0a ff")
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/commandResult") ==
                       {"state": "done", "response": "E5"}, what="raw command result")
            assert m1.commands == ["510AFF"], m1.commands
            # The request is cleared just after the result is written.
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/command") is None, what="command cleared")
            console_has(r, "[mbus] raw command to 12345678: 510AFF\n")
            patch(r, "/mbus/status/bus/meters/12345678/command", "5G")
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/commandResult") ==
                       {"state": "error", "error": "'G' is not valid hex."}, what="bad hex")
            # A character beyond ASCII is named whole.
            for text, refused in (("\u00e91", "\u00e9"), ("\uff21\uff22", "\uff21"), ("1\u20ac", "\u20ac")):
                patch(r, "/mbus/status/bus/meters/12345678/command", text)
                wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/commandResult") ==
                           {"state": "error", "error": "'%s' is not valid hex." % refused}, what="bad hex " + text)

            # Address change, then reads by that primary address.
            patch(r, "/mbus/status/bus/meters/12345678/setAddress", 17)
            wait_until(lambda: get(r, "/mbus/conf/bus/meters/12345678/primaryAddress") == 17, what="new address")
            assert m1.address == 17
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/commandResult") == {"state": "done"},
                       what="address change result")
            wait_until(lambda: bus.sent().count("10 7B 11 8C 16") >= 2, what="reads at address 17")
            patch(r, "/mbus/status/bus/meters/12345678/setAddress", 251)
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/commandResult/error") ==
                       "Primary address must be between 1 and 250.", what="address refused")

            # A value the meter stops sending disappears.
            m1.pages = [bytes.fromhex("04 06 D3 04 00 00")]
            wait_until(lambda: "volume" not in get(r, "/mbus/status/bus/meters/12345678/values"),
                       what="volume gone")

            # A meter that answered goes offline after two failed attempts, once.
            m1.fault = "silent"
            wait_until(lambda: get(r, "/mbus/status/bus/meters/12345678/online") is False, what="m1 offline")
            console_has(r, "[mbus] M-Bus meter went offline - channel=bus meter=12345678\n")
            m1.fault = None
            wait_until(lambda: r.app.out.text().count("[mbus] channel bus: meter 12345678 is back online\n") == 2,
                       what="m1 back online")
            assert r.app.out.text().count("M-Bus meter went offline - channel=bus meter=12345678") == 1

            # Settings that cannot be read pause polling until they are fixed.
            patch(r, "/mbus/conf/bus/wireLog", "yes")
            wait_until(lambda: get(r, "/mbus/status/bus/bus/lastError") ==
                       "Configuration is invalid \u2014 polling is paused until it is fixed", what="paused")
            console_has(r, "[mbus] Configuration is invalid \u2014 polling is paused until it is fixed - "
                           "channel=bus invalid type: string \"yes\", expected a boolean\n")
            patch(r, "/mbus/conf/bus/wireLog", True)
            wait_until(lambda: get(r, "/mbus/status/bus/bus/lastError") is None, what="resumed")
            console_has(r, "[mbus] line tx: 10 40 11 51 16\n")
            patch(r, "/mbus/conf/bus/wireLog", False)

            # No port, no thread.
            wait_until(lambda: get(r, "/mbus/status/blank/bus/lastError") == "No serial port configured",
                       what="blank port")
            patch(r, "/mbus/status/blank/scan/command", "scan")
            console_has(r, "[mbus] channel blank: Scan ignored \u2014 serial port not available\n")
            wait_until(lambda: get(r, "/mbus/status/blank/scan") == {
                "state": "error", "foundCount": 0, "found": {}, "error": "Serial port is not available"},
                what="blank scan refused")
            patch(r, "/mbus/status/off/scan/command", "scan")
            console_has(r, "[mbus] M-Bus command sent to unknown channel - channel=off cmd=Scan\n")
    finally:
        bus.close()


if __name__ == "__main__":
    case.run()
