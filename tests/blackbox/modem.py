"""tavik-app end to end with a scripted cellular modem on a pseudo-terminal at
"/dev/modemUser" under the root prefix: the published status document, the AT
dialogue, calls and incoming messages announced at awkward moments, outgoing
messages written through the model API, and a modem that stops answering or
disappears."""
import json
import os
import time

from access_fixtures import Running, account, make_workdir
from modem_sim import Modem, ok
from tavik import Case, wait_until, wait_value

case = Case()

ADMIN = ("admin", "admin-password")

SETUP = ["AT", "ATE0", "AT+CLIP=1", "AT+CMGF=1", 'AT+CSCS="IRA"', "AT+CNMI=2,1,0,0,0", "AT+CSDH=1",
         'AT+CMGL="ALL"']


def cmgr(sender, body):
    header = '+CMGR: "REC UNREAD","%s",,"24/01/31,10:00:00+08",145,4,0,0,"+3725099000",145,%d' % (sender, len(body))
    return "\r\n%s\r\n%s\r\n\r\nOK\r\n" % (header, body.replace("\n", "\r\n"))


def modem_link(wd):
    return os.path.join(wd.root, "dev", "modemUser")


@case.test
def session_with_calls_and_messages():
    wd = make_workdir([account("u-1", *ADMIN)])
    modem = Modem(modem_link(wd), {
        # A message stored while the program was away is read before the store is cleared.
        'AT+CMGL="ALL"': '\r\n+CMGL: 5,"REC UNREAD","+3725550005",,"24/01/31,10:00:00+08",145,5\r\nearly\r\n\r\nOK\r\n',
        "AT+CMGR=5": cmgr("+3725550005", "early"),
        # A ring arrives in the middle of the signal query's answer.
        "AT+QCSQ": '\r\n+QCSQ: "LTE",-52,-81,195,-10\r\n\r\nRING\r\n\r\n+CLIP: "+372 555 1234",145\r\n\r\nOK\r\n',
        "AT+CMGR=7": cmgr("+3725550007", "Hello\nOK\nERROR"),
        "AT+CMGR=8": cmgr("+3725550008", "second"),
    })
    try:
        with Running(wd, admin=ADMIN) as r:
            assert r.app.out.wait_for("[modem] connected\n", 10), r.app.out.text()
            doc = wait_value(r.admin, "/net/status/modem", lambda d: isinstance(d, dict) and "imei" in d, 5.0)
            assert abs(doc.pop("lastSeen") - time.time()) < 60, doc
            call = doc.pop("call")
            assert call["lastNumber"] == "3725551234" and abs(call["lastAt"] - time.time()) < 60, call
            early = doc.pop("smsIncoming")
            assert (early["number"], early["text"]) == ("3725550005", "early"), early
            assert doc == {
                # Requests that found no room: none, and it says so from the start.
                "smsDropped": 0,
                "port": "/dev/modemUser", "brand": "Quectel", "model": "EC25", "firmware": "EC25EFAR06A06M4G",
                "imei": "867698040000000",
                "sim": {"ready": True, "status": "READY", "iccid": "8937204016201234567", "imsi": "248011234567890"},
                "network": {"stat": 1, "status": "registered", "operator": "Telia", "rat": "FDD LTE",
                            "band": "LTE BAND 3", "channel": 1300},
                # The model's merge drops the null members of the parsed fields.
                "signal": {"qcsq": {"mode": "LTE", "values": [-52, -81, 195, -10], "parsed": {
                    "rssi": -52, "rsrp": -81, "sinrRaw": 195, "sinrDb": 19.0, "rsrq": -10}}},
            }, doc
            names = modem.names()
            assert names[:len(SETUP)] == SETUP, names
            assert names.index("AT+CMGR=5") < names.index("AT+CMGD=5") < names.index("AT+CMGD=1,3"), names
            assert modem.wait_command("ATH"), modem.names()

            # Two announcements in a row: both messages are read, body lines
            # "OK" and "ERROR" included; the time to the model is measured.
            sent_at = time.monotonic()
            modem.send('\r\n+CMTI: "SM",7\r\n\r\n+CMTI: "SM",8\r\n')
            wait_value(r.admin, "/net/status/modem/smsIncoming/number", "3725550008", 5.0)
            elapsed = time.monotonic() - sent_at
            print("incoming SMS indication to model (two messages): %.1f ms" % (elapsed * 1000))
            assert modem.seen("AT+CMGR=7") and modem.seen("AT+CMGD=7"), modem.names()
            out = r.app.out.text()
            assert "failed to read sms" not in out, out

            # An outgoing message through the model API; the session clears the path.
            status, _, body = r.admin.request("PATCH", "/api/net/status/modem/smsOutgoing",
                                              body={"number": "+372 555 1234", "text": "T\u00f5\u0161 " + "x" * 160})
            assert status == 204, (status, body)
            assert r.app.out.wait_for("[modem] sms sent\n", 5), r.app.out.text()
            assert modem.seen('AT+CMGS="+3725551234"'), modem.names()
            assert modem.bodies == ["Tos " + "x" * 156], modem.bodies
            assert ("[modem] sms text sanitized: to=+3725551234 len=164 sent_len=160 replaced=true "
                    "truncated=true\n") in r.app.out.text()
            wait_value(r.admin, "/net/status/modem/smsOutgoing", None, 5.0)
            # A JSON text is accepted too; a bad number is dropped silently.
            r.admin.request("PATCH", "/api/net/status/modem/smsOutgoing", body="{\"number\":\"12#\",\"text\":\"x\"}")
            r.admin.request("PATCH", "/api/net/status/modem/smsOutgoing",
                            body=json.dumps({"number": "5551234", "text": "json text"}))
            assert r.app.out.wait_for("[modem] sms sent\n[modem] sms sent\n", 5) or \
                r.app.out.text().count("[modem] sms sent\n") == 2, r.app.out.text()
            assert modem.bodies[1:] == ["json text"], modem.bodies

            # The device goes away: one outage line, and the status leaves the model.
            modem.vanish()
            assert r.app.out.wait_for("[modem] disconnected: ", 5), r.app.out.text()
            wait_value(r.admin, "/net/status/modem", None, 5.0)
            assert r.app.out.text().count("[modem] disconnected: ") == 1
    finally:
        modem.vanish()


@case.test
def lines_too_long_to_keep():
    """A line longer than the 8,192-byte read buffer is dropped whole, however it
    arrives: idle, as a caller line, or inside a stored message (whose read then
    fails and deletes nothing)."""
    wd = make_workdir([account("u-1", *ADMIN)])
    across = "x" * 8191 + "\u00e9" + "y" * 100  # the two-byte character straddles byte 8,192
    modem = Modem(modem_link(wd), {
        "AT+CMGR=4": cmgr("+3725550004", "z" * 9000),
        "AT+CMGR=5": cmgr("+3725550005", "five"),
    })
    try:
        with Running(wd, admin=ADMIN) as r:
            assert r.app.out.wait_for("[modem] connected\n", 10), r.app.out.text()
            modem.send("\r\n%s\r\n\r\n+CLIP: \"%s\",129\r\n\r\n+CLIP: \"5551234\",129\r\n" % (across, "7" * 10000))
            wait_value(r.admin, "/net/status/modem/call/lastNumber", "5551234", 5.0)
            modem.send('\r\n+CMTI: "SM",4\r\n')
            assert r.app.out.wait_for("[modem] failed to read sms 4: read_failed: line longer than 8192 bytes\n", 5), \
                r.app.out.text()
            modem.send('\r\n+CMTI: "SM",5\r\n')
            wait_value(r.admin, "/net/status/modem/smsIncoming/text", "five", 5.0)
            # Message 5 is deleted after its text is published; once that delete
            # is seen, message 4's would have come before it.
            wait_until(lambda: "AT+CMGD=5" in modem.names(), 5.0, "message 5 deleted")
            names = modem.names()
            assert "AT+CMGD=4" not in names, names
            out = r.app.out.text()
            assert "[modem] dropped a line longer than 8192 bytes (3 dropped so far)\n" in out, out
            assert "disconnected" not in out and out.count("[modem] connected\n") == 1, out
            status, calls = r.admin.json("GET", "/api/net/status/modem/call")
            assert status == 200 and calls["lastNumber"] == "5551234", calls
    finally:
        modem.vanish()


@case.test
def messages_beyond_the_waiting_bytes():
    """With no modem, messages wait by the memory they hold (128 KiB, each its
    number, its text and 128 bytes): the rest are dropped, counted under the
    modem's status and reported on the console once for the whole overflow."""
    wd = make_workdir([account("u-1", *ADMIN)])
    number = lambda i: "+37255%05d" % i
    fit = (128 * 1024) // (128 + len(number(0)) + 160)
    with Running(wd, admin=ADMIN) as r:
        assert r.app.out.wait_for("[modem] disconnected: open_failed: ", 10), r.app.out.text()
        for i in range(fit + 100):
            status, _, body = r.admin.request("PATCH", "/api/net/status/modem/smsOutgoing",
                                              body={"number": number(i), "text": "A" * 160})
            assert status == 204, (status, body)
        wait_value(r.admin, "/net/status/modem/smsDropped", 100, 5.0)
        assert r.app.out.text().count("[modem] sms dropped") == 1, r.app.out.text()


@case.test
def modems_that_fail_the_session():
    cases = [
        ({"ATE0": "\r\nERROR\r\n"}, "[modem] disconnected: error\n"),
        ({"AT+CGMI": ok()}, "[modem] disconnected: missing_brand\n"),
        ({"ATE0": ""}, "[modem] disconnected: timeout\n"),  # stops answering
        (None, "[modem] disconnected: open_failed: "),      # no device at all
    ]
    for answers, line in cases:
        wd = make_workdir([account("u-1", *ADMIN)])
        modem = Modem(modem_link(wd), answers) if answers is not None else None
        try:
            with Running(wd, admin=ADMIN) as r:
                assert r.app.out.wait_for(line, 5), (line, r.app.out.text())
                assert "[modem] connected" not in r.app.out.text()
                status, body = r.admin.json("GET", "/api/net/status/modem")
                assert (status, body) == (200, None), (status, body)
        finally:
            if modem:
                modem.vanish()


if __name__ == "__main__":
    case.run()
