"""Black-box tests of the Modbus TCP-to-RTU gateways: a pymodbus RTU slave on a
socat pty pair behind the running program, pymodbus and mbpoll as TCP clients,
raw frames for the malformed cases. Own network namespace (fixed ports)."""
import struct
import subprocess
import time

from pymodbus.client import ModbusTcpClient

from modbus_fixtures import LinePair, Raw, RtuSlave, mbap, start_app, stop_app, wait_port
from tavik import Case

GW1, GW2 = 1503, 1504
case = Case()
state = {}


def setup():
    line = LinePair()
    slave = RtuSlave(line.b, 38400)
    data = {"modbusTCPGateway": {"conf": [
        {"rtu": {"baudRate": 38400, "port": line.a, "pollingDelay": 0, "timeout": 300}, "tcp": {"port": GW1}},
        {"rtu": [38400, line.a], "tcp": {"port": GW2}},
        {"rtu": {"baudRate": 9600, "port": "/dev/null"}, "tcp": {}},
        {"rtu": {"baudRate": 9600, "port": "/dev/null"}, "tcp": {"port": 0}},
    ]}}
    wd, app = start_app(data)
    wait_port(GW1)
    wait_port(GW2)
    state.update(line=line, slave=slave, wd=wd, app=app)
    # The two entries share one line: whichever claims it first serves.
    serving = []
    for port in (GW1, GW2):
        answer = Raw(port).ask(1, 1, struct.pack(">BHH", 3, 0, 1))
        if answer[7:] == b"\x83\x0a":
            continue
        assert answer[7:] == b"\x03\x02" + struct.pack(">H", 1000), answer.hex()
        serving.append(port)
    assert len(serving) == 1, serving
    state["port"] = serving[0]
    assert app.out.wait_for("RTU port already in use"), app.out.text()
    assert app.out.wait_for("port=" + line.a)


def client():
    c = ModbusTcpClient("127.0.0.1", port=state["port"], timeout=5)
    assert c.connect()
    return c


@case.test
def gap_printed_from_the_line_settings():
    out = state["app"].out
    assert out.wait_for("[modbus-tcp-gateway] Starting!")
    # 38400 baud: t3.5 is 1.75 ms; the second entry keeps the default pollingDelay of 5 ms.
    gap = "1.75ms" if state["port"] == GW1 else "5ms"
    assert out.wait_for("[modbus-tcp-gw] Calculated timeout between requests: " + gap), out.text()


@case.test
def requests_carried_out_on_the_line():
    c = client()
    assert c.read_holding_registers(0, 3, slave=1).registers == [1000, 1001, 1002]
    assert c.read_input_registers(1, 2, slave=17).registers == [2001, 2002]
    assert c.read_coils(0, 4, slave=1).bits[:4] == [True, False, True, False]
    assert not c.write_register(5, 42, slave=1).isError()
    assert c.read_holding_registers(5, 1, slave=1).registers == [42]
    r = c.write_registers(100 - 3, [1, 2, 3], slave=1)
    assert not r.isError() and r.address == 97 and r.count == 3, r
    # The slave's own exception passes through unchanged.
    r = c.read_holding_registers(200, 1, slave=1)
    assert r.isError() and r.exception_code == 2, r
    assert state["app"].out.wait_for("Modbus exception from device")
    assert state["app"].out.wait_for("unit=1 fc03 addr=200 cnt=1 err=IllegalDataAddress")
    c.close()


@case.test
def mbpoll_through_the_gateway():
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(state["port"]), "-a", "3", "-0", "-r", "10", "-c", "2",
                          "-t", "4", "-1", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "[10]: \t1010" in out.stdout and "[11]: \t1011" in out.stdout, out.stdout


@case.test
def unsupported_requests_never_reach_the_line():
    c = client()
    r = c.mask_write_register(4, 0xF2, 0x25, slave=1)
    assert r.isError() and r.exception_code == 1, r
    c.close()
    r = Raw(state["port"])
    assert r.ask(9, 4, bytes.fromhex("11"))[6:] == bytes.fromhex("04 91 01")
    assert r.ask(10, 4, struct.pack(">BHH", 3, 0, 126))[6:] == bytes.fromhex("04 83 03")
    assert state["app"].out.wait_for("Unsupported Modbus function code from client")


@case.test
def malformed_frames_close_only_their_connection():
    good = Raw(state["port"])
    for broken in [bytes.fromhex("0001 0001 0006 01 03 0000 0001"),
                   bytes.fromhex("0001 0000 0001 01"),
                   bytes.fromhex("0001 0000 0004 01 03 0000"),
                   bytes.fromhex("0001 0000 012C 01 03")]:
        r = Raw(state["port"])
        r.send(broken)
        assert r.closed_by_peer(), broken.hex()
        r.close()
    assert state["app"].out.wait_for("Client request processing failed")
    assert good.ask(2, 1, struct.pack(">BHH", 3, 1, 1))[7:] == b"\x03\x02" + struct.pack(">H", 1001)
    good.close()


READ = struct.pack(">BHH", 3, 0, 1)


@case.test
def five_clients_at_once_and_a_newcomer_takes_the_seat_idle_longest():
    five = []
    for i in range(5):
        r = Raw(state["port"])
        assert r.ask(i, 1, READ)[7:9] == b"\x03\x02"
        five.append(r)
    sixth = Raw(state["port"])
    assert sixth.ask(6, 1, READ)[7:9] == b"\x03\x02"
    assert five[0].closed_by_peer()
    for i, r in enumerate(five[1:]):
        assert r.ask(7 + i, 1, READ)[7:9] == b"\x03\x02"
    for r in five + [sixth]:
        r.close()


@case.test
def a_refused_connection_flood_is_logged_in_a_few_lines():
    """Five masters, each from its own address, have requests on a silent
    line (one on it, four waiting their turn): their seats stay theirs and
    newcomers are refused, a flood of them logged at most once per 10 s."""
    out = state["app"].out
    before = out.text().count("Gateway rejected connection: max connections reached")
    working = [Raw(state["port"], frm="127.0.0.%d" % (2 + i)) for i in range(5)]
    for i, r in enumerate(working):
        assert r.ask(10 + i, 1, READ)[7:9] == b"\x03\x02", i
    state["slave"].pause()
    for i, r in enumerate(working):
        r.send(mbap(20 + i, 1, READ))
    start = time.monotonic()
    for _ in range(300):
        try:
            Raw(state["port"]).close()
        except OSError:
            pass
    elapsed = time.monotonic() - start
    # The line is left as it was found: every request waiting on it is answered.
    for i, r in enumerate(working):
        assert r.frame()[7:] == b"\x83\x04", i
        r.close()
    lines = out.text().count("Gateway rejected connection: max connections reached") - before
    assert lines <= 2 + int(elapsed // 10), (lines, elapsed)


@case.test
def silent_slave_answers_server_device_failure():
    state["slave"].pause()
    c = client()
    t0 = time.monotonic()
    r = c.read_holding_registers(0, 1, slave=1)
    assert r.isError() and r.exception_code == 4, r
    assert time.monotonic() - t0 >= 0.28
    assert state["app"].out.wait_for("Timeout: no response from device")
    c.close()


def start_failure():
    stop_app(state["wd"], state["app"])
    wd, app = start_app({"modbusTCPGateway": {"conf": [
        {"rtu": {"baudRate": 9600, "port": "/dev/null"}, "tcp": {"port": GW1}},
        {"rtu": {"baudRate": 9600, "port": "/dev/null"}}]}})
    try:
        assert app.out.wait_for("[app] Failed to init Modbus TCP Gateway due to: [modbus-tcp-gw] Unable to deserialize "
                                "the configuration map from the provided JSON data: missing field `tcp`"), app.out.text()
        # A worker prints that line on the gateway's own thread, and the program
        # prints nothing ordered after it: a short wait is the only check there is.
        time.sleep(0.3)
        assert "Starting!" not in app.out.text()
    finally:
        stop_app(wd, app)


case.test(start_failure)

if __name__ == "__main__":
    setup()
    try:
        case.run()
    finally:
        stop_app(state["wd"], state["app"])
        state["slave"].stop()
        state["line"].close()
