"""tavik-app's secondary and primary scans of a wired M-Bus line against
simulated meters on a pseudo-terminal (mbus_sim.py), through the model over the
HTTP API."""
from access_fixtures import Running, account, make_workdir
from mbus import ADMIN
from mbus_sim import Line, Meter
from tavik import Case, get, patch, wait_until

case = Case()


@case.test
def secondary_and_primary_scans():
    scan_line = Line([Meter("11111111", address=3), Meter("22222222", address=9, medium=0x02)])
    data = {"mbus": {"conf": {
        "scanline": {"port": scan_line.path, "baudRate": 9600, "pollInterval": 3600, "responseTimeout": 60},
    }}}
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
            r.app.expect_line("[mbus] 1 channel(s) configured\n", timeout=20.0)
            patch(r.admin, "/mbus/status/scanline/scan/command", "SCAN")

            # Secondary scan finds both meters and learns them.
            patch(r.admin, "/mbus/status/scanline/scan/command", "scan")
            # The state is written before the request is reset: wait for both.
            wait_until(lambda: get(r.admin, "/mbus/status/scanline/scan/state") == "done", timeout=40, what="scan done")
            wait_until(lambda: "command" not in get(r.admin, "/mbus/status/scanline/scan"), what="request reset")
            scan = get(r.admin, "/mbus/status/scanline/scan")
            assert scan["state"] == "done" and scan["foundCount"] == 2, scan
            assert scan["found"]["22222222"] == {"manufacturer": "PAD", "medium": "Electricity", "mediumCode": 2,
                                                 "new": True}, scan
            assert get(r.admin, "/mbus/conf/scanline/meters/11111111/name") == "Water 11111111"
            r.app.expect_line("[mbus] channel scanline: scan complete, 2 meter(s) found\n", timeout=20.0)
            r.app.expect_line("[mbus] scan: found meter 11111111 (PAD, Water)\n", timeout=20.0)
            # The scan starts a poll cycle at once: the learned meters are read.
            wait_until(lambda: get(r.admin, "/mbus/status/scanline/meters/22222222/online") is True, what="learned read")

            # Primary scan: both addresses answer; the entries gain their addresses.
            patch(r.admin, "/mbus/status/scanline/scan/command", "scanPrimary")
            r.app.expect_line("[mbus] channel scanline: primary scan complete, 2 meter(s) found\n", timeout=40)
            wait_until(lambda: get(r.admin, "/mbus/status/scanline/scan/command") is None, what="request reset")
            scan = get(r.admin, "/mbus/status/scanline/scan")
            assert scan["state"] == "done" and scan["foundCount"] == 2 and "error" not in scan, scan
            assert scan["found"]["11111111"] == {
                "manufacturer": "PAD", "medium": "Water", "mediumCode": 7, "primaryAddress": 3, "new": False}, scan
            assert get(r.admin, "/mbus/conf/scanline/meters/22222222/primaryAddress") == 9
    finally:
        scan_line.close()


@case.test
def scans_stop_on_request():
    line = Line([Meter("11111111", address=3)], collide_always=True)
    data = {"mbus": {"conf": {
        "stopline": {"port": line.path, "baudRate": 9600, "pollInterval": 3600, "responseTimeout": 60},
    }}}
    selects = lambda: sum(1 for f in line.sent() if f.startswith("68 0B 0B 68 53 FD 52"))
    requests = lambda: sum(1 for f in line.sent() if f.startswith("10 7B"))
    ended = lambda scan: scan["state"] == "error" and scan.get("command") is None
    try:
        with Running(make_workdir([account("u-1", *ADMIN)], data=data), admin=ADMIN) as r:
            # Every select collides: the search would go on for years.
            patch(r.admin, "/mbus/status/stopline/scan/command", "scan")
            wait_until(lambda: selects() >= 3, timeout=20, what="search under way")
            patch(r.admin, "/mbus/status/stopline/scan/command", "stop")
            # The end is written member by member: the command goes last.
            wait_until(lambda: ended(get(r.admin, "/mbus/status/stopline/scan")), timeout=10, what="scan ended")
            scan = get(r.admin, "/mbus/status/stopline/scan")
            assert scan["error"] == "scan stopped" and "command" not in scan, scan
            ended_at = selects()

            # The primary scan stops the same way, long before address 250.
            before = requests()
            patch(r.admin, "/mbus/status/stopline/scan/command", "scanPrimary")
            wait_until(lambda: requests() - before >= 3, timeout=20, what="primary scan under way")
            # The channel runs one job at a time: a search that went on after
            # its stop would have selected again before this scan began.
            assert selects() == ended_at, (ended_at, selects())
            patch(r.admin, "/mbus/status/stopline/scan/command", "stop")
            wait_until(lambda: ended(get(r.admin, "/mbus/status/stopline/scan")), timeout=10, what="primary ended")
            scan = get(r.admin, "/mbus/status/stopline/scan")
            assert scan["error"] == "scan stopped" and "command" not in scan, scan
            assert requests() - before < 250, requests() - before

            # A request written at once after a stop is served after the scan
            # the stop ends, and does not cancel that stop.
            patch(r.admin, "/mbus/status/stopline/scan/command", "scan")
            wait_until(lambda: selects() - ended_at >= 3, timeout=20, what="search under way again")
            patch(r.admin, "/mbus/status/stopline/scan/command", "stop")
            patch(r.admin, "/mbus/status/stopline/scan/command", "scanPrimary")
            before = requests()
            wait_until(lambda: requests() - before >= 3, timeout=20, what="primary scan after the stop")
            searched = selects()
            wait_until(lambda: requests() - before >= 6, timeout=20, what="primary scan going on")
            assert selects() == searched, (searched, selects())
            r.app.expect_line("[mbus] channel stopline: starting primary address scan\n", timeout=20.0)
            patch(r.admin, "/mbus/status/stopline/scan/command", "stop")
            wait_until(lambda: ended(get(r.admin, "/mbus/status/stopline/scan")), timeout=10, what="primary ended")
            assert requests() - before < 250, requests() - before
    finally:
        line.close()


@case.test
def a_job_the_full_queue_drops_ends_with_its_reason():
    """While a primary scan holds the channel, a writer floods meter A with
    commands: past the 256 jobs a channel holds, meter B's command is turned
    away with its reason, its request reset (so writing it again is a change,
    tried again) and the drop counted in the channel's bus record."""
    line = Line([Meter("11111111", address=3), Meter("22222222", address=9)])
    data = {"mbus": {"conf": {"full": {
        "port": line.path, "baudRate": 9600, "pollInterval": 3600, "responseTimeout": 200,
        "meters": {"11111111": {"primaryAddress": 3}, "22222222": {"primaryAddress": 9}}}}}}
    requests = lambda: sum(1 for f in line.sent() if f.startswith("10 7B"))
    b = "/mbus/status/full/meters/22222222"
    try:
        with Running(make_workdir([account("u-1", *ADMIN)], data=data), admin=ADMIN) as r:
            r.app.expect_line("[mbus] 1 channel(s) configured\n", timeout=20.0)
            assert get(r.admin, "/mbus/status/full/bus/jobsDropped") == 0
            before = requests()
            patch(r.admin, "/mbus/status/full/scan/command", "scanPrimary")
            wait_until(lambda: requests() - before >= 3, timeout=20, what="primary scan under way")
            for i in range(260):
                patch(r.admin, "/mbus/status/full/meters/11111111/command", "01%04X" % i)
            patch(r.admin, b + "/command", "0102")
            assert get(r.admin, b).get("command") is None, get(r.admin, b)
            assert get(r.admin, b + "/commandResult") == {
                "state": "error", "error": "The channel has too many jobs waiting; try again later."}
            dropped = get(r.admin, "/mbus/status/full/bus/jobsDropped")
            assert dropped >= 5, dropped
            # The same request again is a change: tried, and turned away again.
            patch(r.admin, b + "/command", "0102")
            assert get(r.admin, "/mbus/status/full/bus/jobsDropped") == dropped + 1
            assert get(r.admin, "/mbus/status/full/scan/state") == "running"
            assert r.app.out.text().count("M-Bus job dropped") == 1, r.app.out.text()[-3000:]
            patch(r.admin, "/mbus/status/full/scan/command", "stop")
    finally:
        line.close()


if __name__ == "__main__":
    case.run()
