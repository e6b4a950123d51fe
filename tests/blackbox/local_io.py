"""tavik-app end to end for local I/O: the I/O card starts on a controller whose
card EEPROM (a file under the root prefix) names it but whose GPIO chips are
missing, and the 868 MHz receiver against a simulated sender on a
pseudo-terminal. Packets are built here with zlib's CRC-32, independently of
the program."""
import os
import time
import zlib

from access_fixtures import Running, account, make_workdir
from tavik import Case, run_app_to_exit

case = Case()

ADMIN = ("admin", "admin-password")


def eeprom(card_type):
    return bytes([1, card_type, 1]) + bytes(253)


def write_eeprom(wd, card_type):
    os.makedirs(os.path.join(wd.root, "dev"), exist_ok=True)
    with open(os.path.join(wd.root, "dev", "i2c-0"), "wb") as f:
        f.write(eeprom(card_type))


def packet(rssi, address, packet_id, records=b""):
    body = bytes([0x02, rssi, 0, 0, 0x56, 0xFF, 0xFF, 0xFF]) + address.to_bytes(3, "big") + bytes([packet_id, 0, 0])
    body += records
    jamcrc = ~zlib.crc32(body) & 0xFFFFFFFF
    return body + jamcrc.to_bytes(4, "big")


@case.test
def card_start_failures_end_the_program():
    cases = [
        (1, "Failed to initialize app: err [gpio] Failed to find the chip: b0004040.nuc980-gpio\n"),
        (3, "Failed to initialize app: err Failed to find the chip: b0004100.nuc980-gpio\n"),
    ]
    for card_type, line in cases:
        wd = make_workdir([account("u-1", *ADMIN)])
        try:
            write_eeprom(wd, card_type)
            os.makedirs(os.path.join(wd.root, "dev", "gpiochip0"))  # not a character device
            code, out, err = run_app_to_exit(wd)
            assert code == 1, (card_type, code, out, err)
            assert line in err, (card_type, err)
            assert "Listening on" not in out
        finally:
            wd.cleanup()


@case.test
def receiver_settings_that_start_nothing():
    cases = [
        ({}, "[nrv868] Failed to read Norvane 868 Radio configuration from the store: "
             "The path '/nrv868/conf' is not accessible.\n"),
        ({"nrv868": {"conf": {"port": "/dev/ttyS1"}}},
         "[nrv868] Unable to deserialize the Norvane 868 Radio map from the provided JSON data: "
         "invalid type: map, expected a sequence\n"),
    ]
    for data, line in cases:
        with Running(make_workdir([account("u-1", *ADMIN)], data=data), admin=ADMIN) as r:
            assert r.app.out.wait_for(line, 5), r.app.out.text()
            assert "Opening Serial Port" not in r.app.out.text()


def hex_line(data):
    """The receiver's console dump of a frame."""
    return " ".join("%02X" % b for b in data) + " \n"


@case.test
def receiver_on_a_pseudo_terminal():
    master, slave = os.openpty()
    wd = make_workdir([account("u-1", *ADMIN)])
    link = os.path.join(wd.path, "ttyNRV")
    os.symlink(os.ttyname(slave), link)
    wd.write_json("data.json", {"nrv868": {"conf": [{"port": link}]}})
    try:
        with Running(wd, admin=ADMIN) as r:
            assert r.app.out.wait_for("[nrv868] Opening Serial Port: %s\n" % link, 5)

            def deliver(p, line):
                # Opening the port discards what was pending: repeat until heard.
                for _ in range(30):
                    os.write(master, p)
                    if r.app.out.wait_for(line, 0.3):
                        return
                raise AssertionError("never heard: %s\n%s" % (line, r.app.out.text()))

            good = packet(71, 0x012345, 7, bytes([0x20, 0x00, 0xFF, 0x38, 0x10, 0xFF, 0x02, 0x01, 0x17]))
            deliver(good, "[nrv868] rssi: -71, address: 74565\n")
            assert r.app.out.wait_for(hex_line(good), 2)
            status, body = r.admin.json("GET", "/api/nrv868/status/74565")
            assert status == 200, (status, body)
            updated = body.pop("updated")
            assert isinstance(updated, int) and abs(updated - time.time() * 1000) < 60000, updated
            assert body == {"packet_id": 7, "rssi": -71.0, "temperature": -2.0, "batteryVoltage": 7.5,
                            "version": 1.2300000190734863, "signal": "weak"}, body

            # Garbage, a bad CRC and a truncated packet are dropped. The first two
            # are printed once a pause longer than the 100 ms quiet gap ends them;
            # a fragment shorter than any packet goes without a word, and the
            # delivery after it repeats until heard whether or not the fragment
            # ran into its first copy.
            bad_crc = bytearray(packet(40, 9, 1))
            bad_crc[-1] ^= 1
            for junk in (b"\x55" * 30, bytes(bad_crc)):
                os.write(master, junk)
                assert r.app.out.wait_for(hex_line(junk), 10), (junk.hex(), r.app.out.text())
            os.write(master, packet(40, 9, 2)[:-2])
            deliver(packet(151, 10, 3), "[nrv868] rssi: -151, address: 10\n")
            status, body = r.admin.json("GET", "/api/nrv868/status/10")
            assert body["signal"] == "Invalid RSSI value", body
            status, body = r.admin.json("GET", "/api/nrv868/status/9")
            assert (status, body) == (200, None), (status, body)
            assert "rssi: -40" not in r.app.out.text()
    finally:
        os.close(master)
        os.close(slave)


if __name__ == "__main__":
    case.run()
