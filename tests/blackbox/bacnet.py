"""tavik-app's BACnet/IP client against a real BACnet device from the npm
registry. The device runs in a second network namespace joined to this test's
own by a veth pair with test addresses; both namespaces are made here."""
import json
import os
import signal
import subprocess
import threading
import time
import types

import socket

import bacnet_peer
from access_fixtures import account, login, make_workdir
from tavik import App, Case, Http, wait_until, wait_value

case = Case()
HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN = ("admin", "admin-password")
HOST_IP, DEVICE_IP, BROADCAST = "10.203.0.1", "10.203.0.2", "10.203.0.255"
DEVICE = {"id": "dev1", "deviceId": 1234, "sourceNetworkNumber": 0, "sourcePort": 47808, "udpIp": DEVICE_IP}


class DeviceHost:
    """A network namespace holding the npm device, linked to ours by veth."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        pid = str(self.holder.pid)
        # The holder must have entered its namespace before the link goes in;
        # a loaded machine may take a while to get it there.
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%s/ns/net" % pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() >= deadline:
                self.holder.kill()
                self.holder.wait()
                raise AssertionError("the namespace holder never entered its namespace")
            time.sleep(0.01)
        run = lambda *a: subprocess.run(a, check=True)
        run("ip", "link", "add", "bn0", "type", "veth", "peer", "name", "bn1", "netns", pid)
        run("ip", "addr", "add", HOST_IP + "/24", "dev", "bn0")
        run("ip", "link", "set", "bn0", "up")
        inside = ["nsenter", "-t", pid, "-n"]
        run(*inside, "ip", "addr", "add", DEVICE_IP + "/24", "dev", "bn1")
        run(*inside, "ip", "link", "set", "bn1", "up")
        run(*inside, "ip", "link", "set", "lo", "up")
        self.inside = inside
        self.device = None
        self.events = []
        self.cond = threading.Condition()

    def start_device(self):
        self.device = subprocess.Popen(
            [*self.inside, "node", os.path.join(HERE, "bacnet_device.js"), DEVICE_IP, BROADCAST, "1234"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._pump, args=(self.device.stdout,), daemon=True).start()
        # node loads the BACnet stack slowly on a busy machine
        assert self.wait_event(lambda e: e["event"] == "listening", 60), ("device did not start", self.events)

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            try:
                e = json.loads(raw)
            except ValueError:
                e = {"event": "text", "text": raw.decode("utf-8", "replace")}
            with self.cond:
                self.events.append(e)
                self.cond.notify_all()

    def wait_event(self, pred, timeout=15.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.events if pred(e)]
                if found:
                    return found[-1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def tally(self, timeout=15.0):
        """(ReadPropertyMultiple requests answered, Who-Is seen) of the device, both
        at one moment: it prints its events in the order they happen."""
        with self.cond:
            asked = sum(1 for e in self.events if e["event"] == "count")
        self.device.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                counts = [i for i, e in enumerate(self.events) if e["event"] == "count"]
                if len(counts) > asked:
                    at = counts[asked]
                    return self.events[at]["rpm"], sum(1 for e in self.events[:at] if e["event"] == "whoIs")
                left = deadline - time.monotonic()
                assert left > 0, ("the device did not report its count", self.events[-5:])
                self.cond.wait(left)

    def stop_device(self):
        if self.device and self.device.poll() is None:
            self.device.kill()
            self.device.wait()

    def close(self):
        self.stop_device()
        # The link goes with its namespace only when the kernel gets round to
        # it; the next host makes one of the same name at once.
        subprocess.run(["ip", "link", "del", "bn0"], stderr=subprocess.DEVNULL)
        self.holder.kill()
        self.holder.wait()


def host_tmp():
    import tempfile
    return tempfile.mkdtemp(prefix="tavik-bacnet-")


def wait_capturing(proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    seen = b""
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        seen += line
        if b"Capturing on" in line:
            threading.Thread(target=proc.stderr.read, daemon=True).start()
            return
        if not line and proc.poll() is not None:
            break
    raise AssertionError("tshark did not start: %r" % seen)


def check_capture(pcap):
    """Every BACnet frame of ours decodes cleanly in tshark: Who-Is, ReadProperty,
    ReadPropertyMultiple and WriteProperty with priority 16."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src == %s" % HOST_IP, "-T", "fields",
                          "-e", "bacapp.unconfirmed_service", "-e", "bacapp.confirmed_service",
                          "-e", "_ws.malformed"],
                         capture_output=True, text=True, check=True).stdout
    rows = [(line + "\t\t").split("\t") for line in out.splitlines() if line.strip()]
    assert rows, "nothing captured"
    assert not any(r[2] for r in rows), "malformed frames: %r" % rows
    assert "8" in {r[0] for r in rows}, rows
    assert {"12", "14", "15"} <= {r[1] for r in rows}, rows
    writes = subprocess.run(["tshark", "-r", pcap, "-Y", "ip.src == %s && bacapp.confirmed_service == 15" % HOST_IP,
                             "-V"], capture_output=True, text=True, check=True).stdout
    assert "Priority: (Unsigned) 16" in writes, writes


def writes_to(host, since, object_type):
    """The values the device was written for one object type, in the order it took them."""
    with host.cond:
        events = host.events[since:]
    return [e["value"] for e in events if e["event"] == "write" and e["type"] == object_type]


def wait_write(host, since, object_type, value=None, timeout=15.0):
    """The first write of an object type (and value) the device took after
    event `since`; None when none came in time."""
    deadline = time.monotonic() + timeout
    with host.cond:
        while True:
            for e in host.events[since:]:
                if e["event"] == "write" and e["type"] == object_type and (value is None or e["value"] == value):
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            host.cond.wait(left)


def two_more_turns(host):
    """Waits until the device has answered two turns' polls (five objects each)
    more than now: every write that waited for its turns has been sent."""
    polls, _ = host.tally()
    wait_until(lambda: host.tally()[0] >= polls + 2 * 5, 20, "two more turns of the device")


def start_app(devices, host=None, env=None):
    wd = make_workdir([account("u-00000000000000a1", *ADMIN)], data={"bacnet": {"devices": devices}} if devices is not None else {})
    app = App(wd, env=env or {"TAVIK_BACNET_BROADCAST": BROADCAST})
    app.wait_listening()
    return wd, app, Http(token=login(*ADMIN))


@case.test
def start_failures_keep_the_program_running():
    wd, app, http = start_app(None)
    try:
        assert app.out.wait_for("[app] Failed to init Bacnet due to: [bacnet] Failed to read devices from the store: "
                                "The path '/bacnet/devices' is not accessible.")
        assert http.request("GET", "/api/system")[0] == 200
    finally:
        app.kill()
        wd.cleanup()
    wd, app, http = start_app([{"id": "x", "deviceId": 1}])
    try:
        assert app.out.wait_for("[app] Failed to init Bacnet due to: [bacnet] Unable to deserialize the devices map "
                                "from the provided JSON data: missing field `sourceNetworkNumber`"), app.out.text()
    finally:
        app.kill()
        wd.cleanup()


# One device, one capture and one program for the steps below; each step is
# reported on its own, so a failure early on does not hide the rest.
def start_real_device():
    f = types.SimpleNamespace(host=DeviceHost(), wd=None, app=None, capture=None)
    f.pcap = os.path.join(host_tmp(), "bacnet.pcap")
    try:
        f.host.start_device()
        # tshark decodes what we send, independently of our encoder.
        f.capture = subprocess.Popen(["tshark", "-q", "-i", "bn0", "-f", "udp port 47808", "-w", f.pcap],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_capturing(f.capture)
        f.wd, f.app, f.http = start_app([DEVICE])
    except Exception:
        stop_real_device(f)
        raise
    return f


def stop_real_device(f):
    if f.capture and f.capture.poll() is None:
        f.capture.kill()
        f.capture.wait()
    if f.app:
        f.app.kill()
        f.wd.cleanup()
    f.host.close()


real = case.steps(start_real_device, stop_real_device)
BASE = "/bacnet/status/dev1"


@real.test
def every_object_of_the_device_is_read():
    http = real.fixture.http
    wait_value(http, BASE + "/AnalogValue1/PresentValue", 21.5, 20.0, typed=False)
    wait_value(http, BASE + "/AnalogValue1/Units", "DegreesCelsius", 20.0, typed=False)
    wait_value(http, BASE + "/AnalogValue1/ObjectName", "Supply", 20.0, typed=False)
    wait_value(http, BASE + "/AnalogInput0/PresentValue", 3.25, 20.0, typed=False)
    wait_value(http, BASE + "/BinaryValue1/PresentValue", False, 20.0, typed=False)
    wait_value(http, BASE + "/MultiStateValue1/PresentValue", 2, 20.0, typed=False)


@real.test
def writes_reach_the_device_with_priority_16():
    host, app, http = real.fixture.host, real.fixture.app, real.fixture.http
    # Writes through the API reach the device with priority 16 and come back in the next poll.
    assert http.request("PATCH", "/api" + BASE + "/AnalogValue1/PresentValue", body=30)[0] == 204
    w = host.wait_event(lambda e: e["event"] == "write" and e["type"] == 2)
    assert w and w["tag"] == 4 and w["value"] == 30 and w["priority"] == 16, w
    assert app.out.wait_for("[bacnet] Write successful")
    wait_value(http, BASE + "/AnalogValue1/PresentValue", 30, 20.0, typed=False)

    assert http.request("PATCH", "/api" + BASE + "/BinaryValue1/PresentValue", body=True)[0] == 204
    w = host.wait_event(lambda e: e["event"] == "write" and e["type"] == 5)
    assert w and w["tag"] == 9 and w["value"] == 1, w
    wait_value(http, BASE + "/BinaryValue1/PresentValue", True, 20.0, typed=False)


@real.test
def a_value_of_the_wrong_kind_is_refused_before_sending():
    host, app, http = real.fixture.host, real.fixture.app, real.fixture.http
    since = len(host.events)
    assert http.request("PATCH", "/api" + BASE + "/MultiStateValue1/PresentValue", body=2.5)[0] == 204
    assert app.out.wait_for("[bacnet] Error to send packet to device. Wrong Data Type, expected unsigned, got 2.5")
    assert http.request("PATCH", "/api" + BASE + "/MultiStateValue1/PresentValue", body=3)[0] == 204
    # The refused value never went out: the next write the device takes is 3.
    w = wait_write(host, since, 19)
    assert w and w["tag"] == 2 and w["value"] == 3, w


@real.test
def every_frame_sent_decodes_in_tshark():
    capture = real.fixture.capture
    capture.terminate()
    capture.wait(10)
    check_capture(real.fixture.pcap)


@real.test
def who_is_is_rate_limited_once_the_device_is_known():
    host = real.fixture.host
    # Each polling cycle (five objects read) would start with one otherwise.
    reads, before = host.tally()
    wait_until(lambda: host.tally()[0] >= reads + 10 * 5, 20, "ten polling cycles")
    after = host.tally()[1]
    assert after - before <= 1, (before, after)


@real.test
def a_silent_device_keeps_its_last_values():
    host, app, http = real.fixture.host, real.fixture.app, real.fixture.http
    # A device's turn sends its waiting writes, then polls; a write it does not
    # answer leaves the rest for its next turn.
    host.stop_device()
    mark = len(app.out.text())
    assert http.request("PATCH", "/api" + BASE + "/BinaryValue1/PresentValue", body=False)[0] == 204
    assert http.request("PATCH", "/api" + BASE + "/MultiStateValue1/PresentValue", body=1)[0] == 204
    wait_until(lambda: "object_type: ObjectMultiStateValue" in app.out.text()[mark:], 20, "the second write")
    status, value = http.json("GET", "/api" + BASE + "/AnalogValue1/PresentValue")
    assert (status, value) == (200, 30), (status, value)
    assert app.proc.poll() is None


# The npm device beside one that never answers: its turn waits out a time-out
# every cycle, so writes to the device queue up behind it. One program for the
# steps below, each reported on its own.
SILENT = {"id": "mute", "deviceId": 99, "sourceNetworkNumber": 0, "sourcePort": 47808, "udpIp": "10.203.0.9"}


def start_beside_silent():
    f = types.SimpleNamespace(host=DeviceHost(), wd=None, app=None)
    try:
        f.host.start_device()
        f.wd, f.app, f.http = start_app([DEVICE, SILENT])
        wait_value(f.http, BASE + "/AnalogValue1/PresentValue", 21.5, 20.0, typed=False)
    except Exception:
        stop_beside_silent(f)
        raise
    return f


def stop_beside_silent(f):
    if f.app:
        f.app.kill()
        f.wd.cleanup()
    f.host.close()


beside_silent = case.steps(start_beside_silent, stop_beside_silent)


@beside_silent.test
def a_pulse_reaches_the_device_as_both_values_in_order():
    host, app, http = beside_silent.fixture.host, beside_silent.fixture.app, beside_silent.fixture.http
    path = "/api" + BASE + "/BinaryValue1/PresentValue"
    # A poll that lands between the two writes shows the device's false again,
    # so the second write is no change of the model and nothing is queued for
    # it (the model's rule, not the queue's): that attempt is set back and
    # made again.
    for _ in range(5):
        wait_value(http, BASE + "/BinaryValue1/PresentValue", False, 20.0, typed=False)
        since = len(host.events)
        assert http.request("PATCH", path, body=True)[0] == 204
        assert http.request("PATCH", path, body=False)[0] == 204
        assert wait_write(host, since, 5), writes_to(host, since, 5)
        two_more_turns(host)
        written = writes_to(host, since, 5)
        if written != [1]:
            break
        wait_value(http, BASE + "/BinaryValue1/PresentValue", True, 20.0, typed=False)
        assert http.request("PATCH", path, body=False)[0] == 204
        assert wait_write(host, since, 5, 0), writes_to(host, since, 5)
    assert written == [1, 0], (written, app.out.text()[-3000:])
    wait_value(http, BASE + "/BinaryValue1/PresentValue", False, 20.0, typed=False)


@beside_silent.test
def a_refused_value_leaves_the_good_one_before_it():
    host, app, http = beside_silent.fixture.host, beside_silent.fixture.app, beside_silent.fixture.http
    path = "/api" + BASE + "/AnalogValue1/PresentValue"
    since, mark = len(host.events), len(app.out.text())
    assert http.request("PATCH", path, body=30.5)[0] == 204
    assert http.request("PATCH", path, body="warm")[0] == 204
    # Refused where it is written, before it waits for the device.
    assert app.out.wait_for('[bacnet] Error to send packet to device. Wrong Data Type, expected float, got "warm"')
    assert wait_write(host, since, 2, 30.5), (writes_to(host, since, 2), app.out.text()[mark:])
    two_more_turns(host)
    assert writes_to(host, since, 2) == [30.5]
    wait_value(http, BASE + "/AnalogValue1/PresentValue", 30.5, 20.0, typed=False)
    out = app.out.text()[mark:]
    # The refused value took no turn of the device's.
    assert "[bacnet] Error: ACK Timeout" not in out, out
    assert out.count("Wrong Data Type") == 1, out


@case.test
def a_value_written_faster_than_the_cycle_reaches_the_device_within_a_cycle():
    """300 writes of one present value in a burst, beside a device that never
    answers (its turn waits out a time-out every cycle): the device holds the
    last value within a cycle or so of the last write, not after a backlog of
    300 turns. The device prints its events in order, so its poll count at a
    moment and the write of the last value are ordered without any timing."""
    host, wd, app = DeviceHost(), None, None
    try:
        host.start_device()
        silent = {"id": "mute", "deviceId": 99, "sourceNetworkNumber": 0, "sourcePort": 47808, "udpIp": "10.203.0.9"}
        wd, app, http = start_app([DEVICE, silent])
        wait_value(http, BASE + "/AnalogValue1/PresentValue", 21.5, 20.0, typed=False)
        for value in range(1, 301):
            assert http.request("PATCH", "/api" + BASE + "/AnalogValue1/PresentValue", body=value)[0] == 204
        polls_at_last_write, _ = host.tally()
        last = lambda e: e["event"] == "write" and e["type"] == 2 and e["value"] == 300
        # Three turns of the device (five objects each) at most before it gets 300.
        deadline = time.monotonic() + 60
        while True:
            polls, _ = host.tally()
            with host.cond:
                events = list(host.events)
            counts = [i for i, e in enumerate(events) if e["event"] == "count" and e["rpm"] == polls]
            written = [i for i, e in enumerate(events) if last(e)]
            if written and written[0] < counts[-1]:
                break
            writes = [e["value"] for e in events if e["event"] == "write"]
            assert polls - polls_at_last_write < 15, (polls_at_last_write, polls, writes)
            assert time.monotonic() < deadline, (polls_at_last_write, polls, writes)
            time.sleep(0.05)
        writes = [e["value"] for e in events if e["event"] == "write"]
        # Every value in the order written, but those that a device's full
        # list of waiting writes replaced, which the model counts.
        assert writes == sorted(set(writes)) and writes[-1] == 300, writes
        wait_value(http, "/bacnet/status/writesMerged", 300 - len(writes), 20.0, typed=False)
        wait_value(http, BASE + "/AnalogValue1/PresentValue", 300, 20.0, typed=False)
    finally:
        if app:
            app.kill()
            wd.cleanup()
        host.close()


# On loopback: a device whose object list names AnalogValue 1 250 times is
# polled and written once per object; 1,100 announced devices leave 1,000 in
# "found"; a flood of stray datagrams prints at most 10 a second. One program
# for the steps below, each reported on its own.
def start_hostile():
    f = types.SimpleNamespace(app=None, stranger=None)
    f.repeated = bacnet_peer.Device("127.0.0.2", 77, [(2, 1)] * 250 + [(0, 3)])
    devices = [
        {"id": "dup", "deviceId": 77, "sourceNetworkNumber": 0, "sourcePort": 47808, "udpIp": "127.0.0.2"},
        # Never answers: the client keeps waiting for its list, reading what comes.
        {"id": "mute", "deviceId": 78, "sourceNetworkNumber": 0, "sourcePort": 47808, "udpIp": "127.0.0.5"},
    ]
    try:
        f.wd, f.app, f.http = start_app(devices, env={"TAVIK_BACNET_BIND": "127.0.0.1",
                                                      "TAVIK_BACNET_BROADCAST": "127.0.0.3"})
        f.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        f.stranger.bind(("127.0.0.4", 0))
    except Exception:
        stop_hostile(f)
        raise
    return f


def stop_hostile(f):
    if f.stranger:
        f.stranger.close()
    f.repeated.close()
    if f.app:
        f.app.kill()
        f.wd.cleanup()


hostile = case.steps(start_hostile, stop_hostile)
FOUND_NOTE = "[bacnet] 1000 devices found: more new ones are counted, not recorded\n"


@hostile.test
def a_repeating_object_list_is_polled_and_written_once_per_object():
    repeated, app, http = hostile.fixture.repeated, hostile.fixture.app, hostile.fixture.http
    wait_value(http, "/bacnet/status/dup/AnalogValue1/PresentValue", 21.5, 20.0, typed=False)
    reads, _ = repeated.counts()
    av1, ai3 = bacnet_peer.object_id(2, 1), bacnet_peer.object_id(0, 3)
    # A few more polling cycles, told by the object listed once.
    reads_later = wait_until(lambda: (lambda c: c if c[ai3] - reads[ai3] >= 3 else None)(repeated.counts()[0]),
                             20, "three more polls of AnalogInput 3")
    polled_av1, polled_ai3 = reads_later[av1] - reads[av1], reads_later[ai3] - reads[ai3]
    # Once per cycle each, as often as the one listed once.
    assert polled_av1 > 0 and abs(polled_av1 - polled_ai3) <= 1, (polled_av1, polled_ai3)
    assert http.request("PATCH", "/api/bacnet/status/dup/AnalogValue1/PresentValue", body=30)[0] == 204
    assert app.out.wait_for("[bacnet] Write successful")
    # A device's turn sends one queued write before its polls: two more polls
    # of the last object mean a later turn had no second write to send.
    polled = repeated.counts()[0][ai3]
    wait_until(lambda: repeated.counts()[0][ai3] >= polled + 2, 20, "a later turn of the device")
    _, writes = repeated.counts()
    assert writes == {av1: 1}, writes
    assert app.out.text().count("[bacnet] Write successful") == 1
    assert app.out.text().count("[bacnet] callback:/bacnet/status/dup/AnalogValue1/PresentValue") == 1


@hostile.test
def the_first_1000_announced_devices_are_recorded():
    stranger, app, http = hostile.fixture.stranger, hostile.fixture.app, hostile.fixture.http
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and FOUND_NOTE not in app.out.text():
        for device in range(1100):
            stranger.sendto(bacnet_peer.i_am(500000 + device, 9), ("127.0.0.1", 47808))
            if device % 20 == 0:
                time.sleep(0.005)
    assert FOUND_NOTE in app.out.text(), app.out.text()[-2000:]
    status, found = http.json("GET", "/api/bacnet/status/found")
    assert status == 200 and len(found) == 1000, (status, len(found))
    assert found["500000"] == {"deviceId": 500000, "vendorId": 5, "sourceNetworkNumber": 9,
                               "sourceAddress": "10.9.8.7", "sourcePort": 47808, "udpIp": "127.0.0.4",
                               "udpPort": stranger.getsockname()[1]}, found["500000"]


@hostile.test
def stray_datagrams_print_at_most_10_a_second():
    stranger, app = hostile.fixture.stranger, hostile.fixture.app
    # 6,000 in about 3 s.
    before = app.out.text().count("Decoded:")
    started = time.monotonic()
    for n in range(6000):
        stranger.sendto(bytes([0x81, 0x0A, 0x00, 0x05, n % 256]), ("127.0.0.1", 47808))
        if n % 20 == 0:
            time.sleep(0.01)
    assert app.out.wait_for("more unexpected datagrams not printed\n", 5), app.out.text()[-2000:]
    elapsed = time.monotonic() - started
    printed = app.out.text().count("Decoded:") - before
    assert 0 < printed <= 10 * (int(elapsed) + 2), (printed, elapsed)
    assert app.out.text().count(FOUND_NOTE) == 1
    assert app.proc.poll() is None


if __name__ == "__main__":
    case.run()
