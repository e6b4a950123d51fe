"""tavik-app end to end with the DALI card: the card EEPROM (a file under the
root prefix) names card type 4, "/dev/ttyS7" under the root prefix is a
pseudo-terminal with a simulated microcontroller and gear behind it.
Commissioning and commands are driven over the HTTP API."""
import os

from access_fixtures import Running, account, make_workdir
from dali_sim import Gear, Mcu
from tavik import Case, wait_until, wait_value

case = Case()

ADMIN = ("admin", "admin-password")


def dali_workdir(mcu, data):
    wd = make_workdir([account("u-1", *ADMIN)], data=data)
    os.makedirs(os.path.join(wd.root, "dev"), exist_ok=True)
    with open(os.path.join(wd.root, "dev", "i2c-0"), "wb") as f:
        f.write(bytes([1, 4, 1]) + bytes(253))
    os.symlink(mcu.path, os.path.join(wd.root, "dev", "ttyS7"))
    return wd


def wait_sent(mcu, request, timeout=5):
    wait_until(lambda: request in mcu.sent(), timeout, "sent %r" % (request,))


@case.test
def commissioning_and_commands_over_the_api():
    mcu = Mcu([Gear(0xF00000, short=7, dtype=6, level=200), Gear(0x300000, dtype=6), Gear(0x000100),
               Gear(0xA00000, dtype=0)])
    data = {"dali": {"conf": {"ch1": {"enabled": True, "power": True, "gear": {"7": {"type": 6}}}}}}
    try:
        with Running(dali_workdir(mcu, data), admin=ADMIN) as r:
            assert r.app.out.wait_for("[dali] Runtime driver started\n", 5), r.app.out.text()
            assert r.app.out.wait_for("[dali] UART driver started on /dev/ttyS7\n", 1)
            wait_value(r.admin, "/dali/status/connected", True, 20, out=r.app.out)
            wait_sent(mcu, (0x10, bytes([1, 1])))  # bus power of the enabled line
            # Gear 7, configured at start, is polled and has its callbacks.
            wait_value(r.admin, "/dali/status/ch1/gear/7/level", 200, 20, out=r.app.out)
            wait_value(r.admin, "/dali/status/ch1/gear/7/online", True, 20, out=r.app.out)
            status, _ = r.admin.json("PATCH", "/api/dali/status/ch1/gear/7/level", 300)
            assert status == 204, status
            dapc = (0x01, bytes([1, 14, 44, 0]))  # low 8 bits of 300
            wait_sent(mcu, dapc)
            assert mcu.gear[0].level == 44

            # A new short address moves the gear and its settings entry.
            status, _ = r.admin.json("PATCH", "/api/dali/status/ch1/gear/7/setAddress", 9)
            assert status == 204, status
            wait_value(r.admin, "/dali/conf/ch1/gear", {"9": {"type": 6}}, 20, out=r.app.out)
            wait_value(r.admin, "/dali/status/ch1/gear/9", {"online": False}, 20, out=r.app.out)
            assert mcu.gear[0].short == 9
            status, body = r.admin.json("GET", "/api/dali/status/ch1/gear/7")
            assert body is None, (status, body)

            # A list with an address out of range is refused with a line.
            r.admin.json("PATCH", "/api/dali/status/ch1/commissioning/identify", [3, 70])
            assert r.app.out.wait_for("[dali] ch1 identify: not a list of addresses 0-63, ignored\n", 5)

            # Commissioning every gear anew, in the order of their random addresses.
            status, _ = r.admin.json("PATCH", "/api/dali/status/ch1/commissioning/command", "gearScanAll")
            assert status == 204, status
            wait_value(r.admin, "/dali/status/ch1/commissioning/state", "done", 60, out=r.app.out)
            wait_value(r.admin, "/dali/status/ch1/commissioning/devicesFound", 4, 20, out=r.app.out)
            status, conf = r.admin.json("GET", "/api/dali/conf/ch1/gear")
            assert conf == {"0": {"name": "Unknown 0", "typeName": "Unknown"},
                            "1": {"name": "LED 1", "type": 6, "typeName": "LED"},
                            "2": {"name": "Fluorescent 2", "type": 0, "typeName": "Fluorescent"},
                            "3": {"name": "LED 3", "type": 6, "typeName": "LED"}}, conf
            assert [g.short for g in mcu.gear] == [3, 1, 0, 2]
            # The command leaf is reset; the data file holds the new gear.
            wait_value(r.admin, "/dali/status/ch1/commissioning/command", None, 20, out=r.app.out)
            saved = r.wd.read_json("data.json")
            assert sorted(saved["dali"]["conf"]["ch1"]["gear"]) == ["0", "1", "2", "3"], saved
            assert r.app.out.wait_for("[dali] Commissioning complete: 4 devices found\n", 1)

            # A new gear on the line: scanning new ones leaves 0..3 alone (also
            # 0, recorded without a type) and gives it 4.
            mcu.gear.append(Gear(0x000001, dtype=8))
            r.admin.json("PATCH", "/api/dali/status/ch1/commissioning/command", "gearScanNew")
            wait_value(r.admin, "/dali/status/ch1/commissioning/devicesFound", 1, 20, out=r.app.out)
            wait_value(r.admin, "/dali/status/ch1/commissioning/command", None, 20, out=r.app.out)
            wait_value(r.admin, "/dali/conf/ch1/gear/4", {"name": "Colour 4", "type": 8, "typeName": "Colour"}, 20,
                       out=r.app.out)
            assert [g.short for g in mcu.gear] == [3, 1, 0, 2, 4]
    finally:
        mcu.close()


@case.test
def a_scan_on_a_line_answering_every_compare_stops_on_request():
    mcu = Mcu([Gear(0xF00000, short=7, dtype=6, level=200)], compare_always=True)
    data = {"dali": {"conf": {"ch1": {"enabled": True, "power": True, "gear": {"7": {"type": 6}}}}}}
    try:
        with Running(dali_workdir(mcu, data), admin=ADMIN) as r:
            wait_value(r.admin, "/dali/status/ch1/gear/7/online", True, 20, out=r.app.out)
            status, _ = r.admin.json("PATCH", "/api/dali/status/ch1/commissioning/command", "gearScanNew")
            assert status == 204, status
            assert r.app.out.wait_for("[dali] Device found at random addr 0x000000\n", 10), r.app.out.text()[-2000:]
            # A stop and at once a new request: the stop ends the running scan,
            # the request is served after it.
            # (The leaf holds "stop" in between, so the same request counts as a change.)
            for command in ("stop", "gearScanNew"):
                status, _ = r.admin.json("PATCH", "/api/dali/status/ch1/commissioning/command", command)
                assert status == 204, status
            assert r.app.out.wait_for("[dali] Commissioning error: scan stopped\n", 10), r.app.out.text()[-2000:]
            started = "[dali] Starting commissioning scan ch1, mode=0xFF\n"
            wait_until(lambda: r.app.out.text().count(started) == 2, 10, "the second scan started")
            stopped = "[dali] Commissioning error: scan stopped\n"
            assert r.app.out.text().count(stopped) == 1
            status, _ = r.admin.json("PATCH", "/api/dali/status/ch1/commissioning/command", "stop")
            assert status == 204, status
            wait_until(lambda: r.app.out.text().count(stopped) == 2, 10, "the second scan stopped")
            wait_value(r.admin, "/dali/status/ch1/commissioning/state", "error", 10, out=r.app.out)
            wait_value(r.admin, "/dali/status/ch1/commissioning/error", "scan stopped", 20, out=r.app.out)
            wait_value(r.admin, "/dali/status/ch1/commissioning/command", None, 20, out=r.app.out)
            # The line serves commands again.
            r.admin.json("PATCH", "/api/dali/status/ch1/gear/7/level", 40)
            wait_sent(mcu, (0x01, bytes([1, 14, 40, 0])))
            assert mcu.gear[0].short == 7
    finally:
        mcu.close()


@case.test
def other_cards_start_no_dali():
    mcu = Mcu([])
    try:
        wd = dali_workdir(mcu, {})
        with open(os.path.join(wd.root, "dev", "i2c-0"), "wb") as f:
            f.write(bytes([1, 2, 1]) + bytes(253))
        with Running(wd, admin=ADMIN) as r:
            status, body = r.admin.json("GET", "/api/dali")
            assert "[dali]" not in r.app.out.text()
            assert mcu.sent() == []
    finally:
        mcu.close()


if __name__ == "__main__":
    case.run()
