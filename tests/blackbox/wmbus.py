"""tavik-app's wireless M-Bus channels end to end against a simulated RC1180
module on a pseudo-terminal (wmbus_sim.py) and telegrams built by an
independent encoder (wmbus_telegrams.py): module set-up with the settings
written once, meters in security modes 5 and 7 and behind link-layer
encryption, a wrong key, a plain telegram under a keyed meter, compact frames,
heard meters, damaged frames, and the channels' settings errors, all through
the model over the HTTP API."""
import types

import wmbus_telegrams as wt
from access_fixtures import Running, account, make_workdir
from tavik import Case, get, wait_until
from wmbus_sim import Module

case = Case()
ADMIN = ("admin", "admin-password")
KEY = bytes(range(16))
KEY_TEXT = "00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F"
RECORDS = bytes.fromhex("0C1378563412 0259D007")


def addr(ident, man="KAM", version=0x1B, medium=0x07):
    return wt.address(man, ident, version, medium)


# One running program, two simulated modules and the meters' ids for all the
# steps below; each step is reported on its own, so a failure early on does not
# hide the rest.
s = types.SimpleNamespace()
m5, m7, ell, wrong, plain_keyed, compact, heard, off = (
    0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, 0x77777777, 0x88888888)


def modules_and_data():
    s.module = Module(text=b"RC1180 \xe9t\xe9")
    s.quiet = Module()
    meters = {
        "KAM-11111111": {"key": KEY_TEXT},
        "KAM-22222222": {"key": KEY_TEXT.replace("-", " ")},
        "KAM-33333333": {"key": KEY_TEXT.replace("-", "")},
        "KAM-44444444": {"key": "0F0E0D0C0B0A09080706050403020100"},
        "KAM-55555555": {"key": KEY_TEXT, "mediumCode": 7},
        "KAM-66666666": {},
        "KAM-88888888": {"enabled": False},
        "KAM-99999999": {},
    }
    return {"wmbus": {"conf": {
        "radio": {"port": s.module.path, "mode": " t1+c1 ", "meters": meters, "wireLog": True},
        "quiet": {"port": s.quiet.path, "configureModule": False, "mode": "S1"},
        "badmode": {"port": "/dev/null", "mode": "T3"},
        "noport": {"port": "  "},
        "missing": {"port": "/nonexistent/ttyX"},
        "twin": {"port": s.quiet.path, "configureModule": False},
        "off": {"enabled": False, "port": "/dev/null"},
        "broken": {"port": 5},
    }}}


def status(ident):
    return get(s.r.admin, "/wmbus/status/radio/meters/KAM-%08X" % ident, None) or {}


@case.test
def channels_start_and_settings_errors_are_reported():
    r = s.r
    r.app.expect_line("[wmbus] 6 channel(s) started\n", timeout=20.0)
    r.app.expect_line("[mbus] Failed to parse wireless M-Bus channel configuration - channel=broken err=", timeout=20.0)
    wait_until(lambda: (get(r.admin, "/wmbus/status/badmode/radio", None) or {}).get("lastError") ==
               'Unknown radio mode "T3"', what="bad mode")
    r.app.expect_line("[mbus] Wireless M-Bus: Unknown radio mode \"T3\" - channel=badmode "
                      "use one of S1, S2, T1, T2, C1, C2, T1+C1, T2+C1\n", timeout=20.0)
    wait_until(lambda: get(r.admin, "/wmbus/status/noport/radio", None) == {
               "state": "error", "lastError": "No serial port configured"}, what="no port")

    wait_until(lambda: get(r.admin, "/wmbus/status/missing/radio", None) == {
               "state": "error", "lastError": "Could not open serial port /nonexistent/ttyX"}, what="missing port")
    r.app.expect_line("[mbus] Wireless M-Bus: Could not open serial port /nonexistent/ttyX - "
                      "channel=missing serial port: No such file or directory (os error 2)\n", timeout=20.0)
    # Two channels on one port: whichever comes second finds it in use.
    in_use = {"state": "error", "lastError": "Serial port %s is in use" % s.quiet.path}
    wait_until(lambda: in_use in (get(r.admin, "/wmbus/status/twin/radio", None),
                                  get(r.admin, "/wmbus/status/quiet/radio", None)), what="port in use")


@case.test
def the_module_is_set_up_once_and_the_other_never_hears_a_byte():
    r = s.r
    # The module is set up: the settings that differ are written once, then read back.
    r.app.expect_line("[wmbus] channel radio: listening on %s, mode T1+C1\n" % s.module.path, timeout=20.0)
    # The status may follow the line by a moment.
    radio = wait_until(lambda: get(r.admin, "/wmbus/status/radio/radio", None), what="radio status")
    assert radio["module"] == "RC1180 \u00e9t\u00e9" and radio["mode"] == "T1+C1" and \
        radio["state"] == "listening" and "lastError" not in radio, radio
    r.app.expect_line("[wmbus] radio module setting MBUS_MODE saved: 0x01 -> 0x0A\n", timeout=20.0)
    r.app.expect_line("[wmbus] radio module setting DATA_INTERFACE saved: 0x00 -> 0x0C\n", timeout=20.0)
    log = s.module.log()
    writes = [c for c in log if c[0] == "M"]
    assert writes == [("M", [(0x03, 0x0A), (0x12, 0x01), (0x3D, 0x02), (0x05, 0x01), (0x36, 0x0C)])], writes
    assert ("G", 0x0A) in log and ("I", 0x02) in log and log[-1] == ("X",), log
    # The module that is not configured never hears a byte.
    in_use = {"state": "error", "lastError": "Serial port %s is in use" % s.quiet.path}
    if get(r.admin, "/wmbus/status/quiet/radio", None) != in_use:
        r.app.expect_line("[wmbus] channel quiet: listening on %s, mode S1\n" % s.quiet.path, timeout=20.0)
        assert "module" not in get(r.admin, "/wmbus/status/quiet/radio", None)  # null removes the key
    assert s.quiet.received == b"", s.quiet.received


@case.test
def a_configured_meter_never_heard_is_offline():
    r = s.r
    # A configured meter that was never heard is offline from the first housekeeping on.
    wait_until(lambda: get(r.admin, "/wmbus/status/radio/meters/KAM-99999999", None) == {"online": False},
               what="never heard")


@case.test
def the_telegrams_are_sent_in_pieces():
    ac = 0x42
    frames = [
        wt.mode5(KEY, addr(m5), ac, RECORDS),
        wt.mode7(KEY, addr(m7), ac, 0x123, RECORDS),
        wt.ell_ctr(KEY, wt.mode5(KEY, addr(ell), ac, RECORDS)),
        wt.mode5(KEY, addr(wrong), ac, RECORDS),
        wt.plain_short(addr(plain_keyed), ac, RECORDS),
        wt.plain_short(addr(compact), ac, RECORDS),
        wt.plain_short(addr(heard, man="APA"), ac, RECORDS),
        wt.plain_short(addr(off), ac, RECORDS),
    ]
    s.frames = frames
    stream = b"\x00\x68\x05" + b"".join(wt.radio_frame(f) for f in frames)
    stream += wt.radio_frame(frames[0], corrupt=True)
    # Compact frame of the learned format: signature and data CRC.
    sig = wt.crc16_en13757(bytes.fromhex("0C130259"))
    body = bytes.fromhex("78563412D007")
    data_crc = wt.crc16_en13757(RECORDS)
    compact_app = bytes([0x7B, ac + 1, 0, 0, 0, sig & 0xFF, sig >> 8, data_crc & 0xFF, data_crc >> 8]) + body
    stream += wt.radio_frame(wt.with_length(bytes([0x44]) + addr(compact) + compact_app))
    # The same compact frame from a meter that never sent its full telegram.
    stream += wt.radio_frame(wt.with_length(bytes([0x44]) + addr(0x99999999) + compact_app))
    for i in range(0, len(stream), 97):
        s.module.send(stream[i:i + 97])


@case.test
def meters_in_security_modes_5_and_7_and_behind_the_link_layer_are_read():
    r = s.r
    for ident in (m5, m7, ell):
        v = wait_until(lambda: status(ident).get("values"), what="values of %08X" % ident)
        assert abs(v["volume"]["value"] - 12345.678) < 1e-9 and v["volume"]["unit"] == "m3", v
        full = status(ident)
        assert full["online"] is True and full["encrypted"] is True and "lock" not in full \
            and "error" not in full and full["rssi"] == -45.5 and full["telegrams"] == 1, full
    r.app.expect_line("[wmbus] channel radio: meter KAM-11111111 is online\n", timeout=20.0)


@case.test
def a_wrong_key_and_a_plain_telegram_under_a_key_lock_the_meter():
    wait_until(lambda: status(wrong).get("lock") == "wrongKey", what="wrong key")
    assert status(wrong)["values"] == {} and status(wrong)["encrypted"] is True
    # A plain telegram under a keyed meter's id is not taken as its reading.
    wait_until(lambda: status(plain_keyed).get("lock") == "wrongKey", what="plain under key")
    assert status(plain_keyed)["values"] == {} and status(plain_keyed)["encrypted"] is False


@case.test
def compact_frames_and_short_messages():
    r = s.r
    # The full telegram's layout rebuilds the compact frame that follows.
    wait_until(lambda: status(compact).get("telegrams") == 2, what="compact frame")
    assert abs(status(compact)["values"]["volume"]["value"] - 12345.678) < 1e-9
    wait_until(lambda: status(0x99999999).get("error") ==
               "Cannot be read yet: it sent a short message. Its readings appear after its next full message",
               what="short message")
    r.app.expect_line("[mbus] Wireless meter KAM-99999999 cannot be read: it sent a short message. "
                      "Its readings appear after its next full message - channel=radio\n", timeout=20.0)


@case.test
def identity_learned_heard_and_disabled_meters_and_the_wire_log():
    r = s.r
    # The identity learned is written into an entry without a medium code.
    assert get(r.admin, "/wmbus/conf/radio/meters/KAM-11111111", None) == {
        "key": KEY_TEXT, "manufacturer": "KAM", "medium": "Water", "mediumCode": 7, "version": 0x1B}
    # A meter not in the settings is listed as heard, a disabled one is not.
    h = wait_until(lambda: get(r.admin, "/wmbus/status/radio/heard/APA-77777777", None), what="heard")
    assert h == {"serial": "77777777", "manufacturer": "APA", "medium": "Water", "mediumCode": 7,
                 "version": 0x1B, "rssi": -45.5, "lastSeen": h["lastSeen"], "telegrams": 1,
                 "encrypted": False}, h
    assert get(r.admin, "/wmbus/status/radio/meters/KAM-88888888", None) is None
    assert get(r.admin, "/wmbus/status/radio/heard/KAM-88888888", None) is None
    r.app.expect_line("[wmbus] rx %s (rssi -45.5 dBm, crc bad)\n" % s.frames[0].hex().upper(), timeout=20.0)


@case.test
def a_mended_key_reads_the_next_telegram_and_keys_stay_secret():
    r = s.r
    # Counters reach the model at the next housekeeping (once a minute), not checked here.
    # Meter entries are read live: the right key, patched in, reads the meter's next telegram.
    status_, _, body_ = r.admin.request("PATCH", "/api/wmbus/conf/radio/meters/KAM-44444444/key",
                                        body=KEY_TEXT)
    assert status_ in (200, 204), (status_, body_)
    r.app.expect_line('[rest] PATCH pointer: /wmbus/conf/radio/meters/KAM-44444444/key data: "***"\n', timeout=20.0)
    s.module.send(wt.radio_frame(s.frames[3]))
    wait_until(lambda: status(wrong).get("values"), what="values after the key was mended")
    assert "lock" not in status(wrong)
    r.audit_barrier()
    with open(r.wd.file("audit.jsonl")) as f:
        audit = f.read()
    assert "KAM-44444444/key" in audit and KEY_TEXT not in audit, audit[-2000:]
    # Meter keys are secrets: never on the console.
    assert KEY_TEXT not in r.app.out.text() and "0F0E0D0C0B0A0908" not in r.app.out.text()


if __name__ == "__main__":
    data = modules_and_data()
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as s.r:
            case.run()
    finally:
        s.module.close()
        s.quiet.close()
