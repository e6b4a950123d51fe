"""tavik-app's wired M-Bus channels end to end against simulated meters on
pseudo-terminals (mbus_sim.py): polling by secondary and primary address with
multi-page answers, rekeying of a meter known by its address, silent and
corrupt meters, settings errors, an unavailable port, a channel without thread,
raw commands and address changes, all through the model over the HTTP API.
The scans are in mbus_scan.py."""
import json
import types

from access_fixtures import Running, account, make_workdir
from mbus_sim import Line, Meter
from tavik import Case, get, patch, wait_until

case = Case()
ADMIN = ("admin", "admin-password")


# One running program and one line of meters for all the steps below; each
# step is reported on its own, so a failure early on does not hide the rest.
s = types.SimpleNamespace()


def meters_and_data():
    s.m1 = Meter("12345678", pages=["04 06 D2 04 00 00", "04 13 2E 16 00 00"])
    m2 = Meter("44440007", address=7, medium=0x04)
    silent = Meter("00000042", fault="silent")
    corrupt = Meter("33333333", fault="badcs")
    s.bus = Line([s.m1, m2, silent, corrupt])
    return {"mbus": {"conf": {
        "bus": {"port": s.bus.path, "baudRate": 9600, "pollInterval": 1, "responseTimeout": 200,
                "meters": {"12345678": {}, "byAddr7": {"name": "Hall"}, "00000042": {}, "33333333": {},
                           "1234567": {}}},
        "off": {"enabled": False, "port": "/dev/null", "baudRate": 2400},
        "broken": {"port": "x"},
        "blank": {"port": "  ", "baudRate": 2400, "pollInterval": 3600},
    }}}


@case.test
def channels_start_and_unreadable_settings_are_reported():
    r = s.r
    r.app.expect_line("[mbus] 4 channel(s) configured\n", timeout=20.0)
    r.app.expect_line("[mbus] Failed to parse M-Bus channel configuration - "
                      "channel=broken err=missing field `baudRate`\n", timeout=20.0)
    # Every channel got its skeleton, the broken one too.
    assert get(r.admin, "/mbus/status/broken/scan") == {"state": "idle", "foundCount": 0, "found": {}}, \
        get(r.admin, "/mbus/status/broken/scan")


@case.test
def secondary_read_over_two_pages():
    r, bus = s.r, s.bus
    # Secondary read over two pages.
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/online") is True, what="m1 online")
    values = get(r.admin, "/mbus/status/bus/meters/12345678/values")
    assert values["energy"] == {"value": 1234.0, "unit": "kWh"}, values
    assert abs(values["volume"]["value"] - 5.678) < 1e-12 and values["volume"]["unit"] == "m3", values
    assert isinstance(get(r.admin, "/mbus/status/bus/meters/12345678/lastRead"), str)
    r.app.expect_line("[mbus] channel bus: meter 12345678 is back online\n", timeout=20.0)
    sent = bus.sent()
    assert "10 7B FD 78 16" in sent and "10 5B FD 58 16" in sent, sent


@case.test
def a_meter_known_by_its_address_is_rekeyed():
    r = s.r
    # The meter known by its address is rekeyed to its identification number.
    r.app.expect_line("[mbus] channel bus: meter byAddr7 identified as 44440007, rekeyed\n", timeout=20.0)
    assert get(r.admin, "/mbus/conf/bus/meters/44440007") == {
        "manufacturer": "PAD", "medium": "Heat", "mediumCode": 4, "version": 1, "primaryAddress": 7,
        "name": "Hall"}, get(r.admin, "/mbus/conf/bus/meters/44440007")
    assert get(r.admin, "/mbus/conf/bus/meters/byAddr7") is None
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/44440007/online") is True, what="rekeyed meter read")
    wait_until(lambda: "busybox sync" in r.wd.stubs.calls(), what="data file sync")
    saved = json.loads(r.wd.read("data.json"))
    assert "44440007" in saved["mbus"]["conf"]["bus"]["meters"], saved


@case.test
def faulty_meters_go_offline_with_counters():
    r = s.r
    # Faulty meters go offline; the counters say why; the invalid key is reported once.
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/00000042/online") is False, what="silent offline")
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/33333333/online") is False, what="corrupt offline")
    counters = wait_until(lambda: (lambda b: b if b.get("selectFailures", 0) >= 2 else None)(
        get(r.admin, "/mbus/status/bus/bus")), what="two cycles")
    assert counters["txCount"] > counters["rxCount"] >= 3 and counters["checksumErrors"] >= 1, counters
    invalid = "[mbus] M-Bus meter has an invalid key and is never read - channel=bus meter=1234567\n"
    assert r.app.out.text().count(invalid) == 1


@case.test
def raw_commands_by_selection():
    r, m1 = s.r, s.m1
    # Raw command by selection; answered with E5.
    patch(r.admin, "/mbus/status/bus/meters/12345678/command", "51 0a ff")
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/commandResult") ==
               {"state": "done", "response": "E5"}, what="raw command result")
    assert m1.commands == ["510AFF"], m1.commands
    # The request is cleared just after the result is written.
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/command") is None, what="command cleared")
    r.app.expect_line("[mbus] raw command to 12345678: 510AFF\n", timeout=20.0)
    patch(r.admin, "/mbus/status/bus/meters/12345678/command", "5G")
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/commandResult") ==
               {"state": "error", "error": "'G' is not valid hex."}, what="bad hex")
    # A character beyond ASCII is named whole.
    for text, refused in (("\u00e91", "\u00e9"), ("\uff21\uff22", "\uff21"), ("1\u20ac", "\u20ac")):
        patch(r.admin, "/mbus/status/bus/meters/12345678/command", text)
        wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/commandResult") ==
                   {"state": "error", "error": "'%s' is not valid hex." % refused}, what="bad hex " + text)


@case.test
def address_change_then_reads_by_that_address():
    r, bus, m1 = s.r, s.bus, s.m1
    # Address change, then reads by that primary address.
    patch(r.admin, "/mbus/status/bus/meters/12345678/setAddress", 17)
    wait_until(lambda: get(r.admin, "/mbus/conf/bus/meters/12345678/primaryAddress") == 17, what="new address")
    assert m1.address == 17
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/commandResult") == {"state": "done"},
               what="address change result")
    wait_until(lambda: bus.sent().count("10 7B 11 8C 16") >= 2, what="reads at address 17")
    patch(r.admin, "/mbus/status/bus/meters/12345678/setAddress", 251)
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/commandResult/error") ==
               "Primary address must be between 1 and 250.", what="address refused")


@case.test
def a_value_the_meter_stops_sending_disappears():
    r, m1 = s.r, s.m1
    # A value the meter stops sending disappears.
    m1.pages = [bytes.fromhex("04 06 D3 04 00 00")]
    wait_until(lambda: "volume" not in get(r.admin, "/mbus/status/bus/meters/12345678/values"),
               what="volume gone")


@case.test
def a_meter_goes_offline_once_and_comes_back():
    r, m1 = s.r, s.m1
    # A meter that answered goes offline after two failed attempts, once.
    m1.fault = "silent"
    wait_until(lambda: get(r.admin, "/mbus/status/bus/meters/12345678/online") is False, what="m1 offline")
    r.app.expect_line("[mbus] M-Bus meter went offline - channel=bus meter=12345678\n", timeout=20.0)
    m1.fault = None
    wait_until(lambda: r.app.out.text().count("[mbus] channel bus: meter 12345678 is back online\n") == 2,
               what="m1 back online")
    assert r.app.out.text().count("M-Bus meter went offline - channel=bus meter=12345678") == 1


@case.test
def unreadable_settings_pause_polling():
    r = s.r
    # Settings that cannot be read pause polling until they are fixed.
    patch(r.admin, "/mbus/conf/bus/wireLog", "yes")
    wait_until(lambda: get(r.admin, "/mbus/status/bus/bus/lastError") ==
               "Configuration is invalid \u2014 polling is paused until it is fixed", what="paused")
    r.app.expect_line("[mbus] Configuration is invalid \u2014 polling is paused until it is fixed - "
                      "channel=bus invalid type: string \"yes\", expected a boolean\n", timeout=20.0)
    patch(r.admin, "/mbus/conf/bus/wireLog", True)
    wait_until(lambda: get(r.admin, "/mbus/status/bus/bus/lastError") is None, what="resumed")
    r.app.expect_line("[mbus] line tx: 10 40 11 51 16\n", timeout=20.0)
    patch(r.admin, "/mbus/conf/bus/wireLog", False)


@case.test
def a_channel_without_port_runs_no_thread():
    r = s.r
    # No port, no thread.
    wait_until(lambda: get(r.admin, "/mbus/status/blank/bus/lastError") == "No serial port configured",
               what="blank port")
    patch(r.admin, "/mbus/status/blank/scan/command", "scan")
    r.app.expect_line("[mbus] channel blank: Scan ignored \u2014 serial port not available\n", timeout=20.0)
    wait_until(lambda: get(r.admin, "/mbus/status/blank/scan") == {
               "state": "error", "foundCount": 0, "found": {}, "error": "Serial port is not available"},
               what="blank scan refused")
    patch(r.admin, "/mbus/status/off/scan/command", "scan")
    r.app.expect_line("[mbus] M-Bus command sent to unknown channel - channel=off cmd=Scan\n", timeout=20.0)


if __name__ == "__main__":
    data = meters_and_data()
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as s.r:
            case.run()
    finally:
        s.bus.close()
