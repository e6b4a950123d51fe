"""Black-box tests of the Modbus TCP server over model values: mbpoll and a
pymodbus client against the running program, raw frames for the malformed
cases. Runs in its own network namespace (fixed port 1502)."""
import resource
import socket
import struct
import subprocess
import time

from pymodbus.client import ModbusTcpClient

from modbus_fixtures import LinePair, Raw, RtuSlave, admin_http, mbap, start_app, stop_app, wait_port
from tavik import Case, get, patch

PORT = 1502
DATA = {
    "modbusTCPServer": {"port": PORT, "registersConf": [
        {"path": "/v/u16", "registerAddress": 100, "registerType": "holdingRegister", "dataType": "uint16"},
        {"path": "/v/u32", "registerAddress": 10, "registerType": "holdingRegister", "dataType": "uint32"},
        {"path": "/v/f", "registerAddress": 30, "registerType": "inputRegister", "dataType": "float"},
        ["/v/b", 20, "holdingRegister", "bool", True],
        {"path": "/v/i16", "registerAddress": 21, "registerType": "holdingRegister", "dataType": "int16"},
        {"path": "/v/hex", "registerAddress": 40, "registerType": "holdingRegister", "dataType": "hex"},
        {"path": "/v/n", "registerAddress": 0, "registerType": "holdingRegister", "dataType": "uint16"},
    ]},
    "v": {"u16": 1, "u32": 2, "f": 0.5, "b": False, "i16": 0, "hex": "0001", "n": 0},
}

case = Case()
state = {}


def setup():
    wd, app = start_app(DATA)
    assert app.out.wait_for("[modbus-tcp-server] 0.0.0.0:%d" % PORT), app.out.text()
    wait_port(PORT)
    state.update(wd=wd, app=app, http=admin_http())


def client():
    c = ModbusTcpClient("127.0.0.1", port=PORT, timeout=5)
    assert c.connect()
    return c


@case.test
def registers_known_only_after_a_change():
    c = client()
    # The model holds 1, but no change event has come since the start.
    r = c.read_holding_registers(100, 1, slave=1)
    assert r.isError() and r.exception_code == 6, r
    patch(state["http"], "/v/u16", 1234)
    r = c.read_holding_registers(100, 1, slave=9)
    assert not r.isError() and r.registers == [1234], r
    patch(state["http"], "/v/u32", 70000)
    assert c.read_holding_registers(10, 2, slave=1).registers == [1, 4464]
    patch(state["http"], "/v/f", 1.5)
    assert c.read_input_registers(30, 2, slave=1).registers == [0x3FC0, 0]
    # An unmapped neighbour spoils the whole read.
    r = c.read_holding_registers(100, 2, slave=1)
    assert r.isError() and r.exception_code == 2, r
    c.close()


@case.test
def mbpoll_reads_what_the_model_holds():
    patch(state["http"], "/v/u16", 4321)
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(PORT), "-a", "1", "-0", "-r", "100", "-c", "1", "-t", "4",
                          "-1", "127.0.0.1"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "[100]: \t4321" in out.stdout, out.stdout


@case.test
def client_writes_reach_the_model():
    c = client()
    r = c.write_registers(10, [0, 77], slave=1)
    assert not r.isError(), r
    assert get(state["http"], "/v/u32") == 77
    assert c.read_holding_registers(10, 2, slave=1).registers == [0, 77]
    # Any non-zero register is true for a bool mapping, and comes back as 1.
    assert not c.write_register(20, 5, slave=1).isError()
    assert get(state["http"], "/v/b") is True
    assert c.read_holding_registers(20, 1, slave=1).registers == [1]
    # A write over an unmapped register changes nothing.
    patch(state["http"], "/v/i16", -2)
    r = c.write_registers(21, [7, 8], slave=1)
    assert r.isError() and r.exception_code == 2, r
    assert get(state["http"], "/v/i16") == -2
    assert c.read_holding_registers(21, 1, slave=1).registers == [0xFFFE]
    # A "hex" mapping cannot be written back into the model.
    r = c.write_register(40, 0x1234, slave=1)
    assert r.isError() and r.exception_code == 2, r
    assert get(state["http"], "/v/hex") == "0001"
    c.close()


@case.test
def refused_model_values_keep_the_registers():
    c = client()
    patch(state["http"], "/v/u16", 5)
    patch(state["http"], "/v/u16", 70000)
    assert c.read_holding_registers(100, 1, slave=1).registers == [5]
    assert state["app"].out.wait_for("Value out of range (expected uint16)")
    assert state["app"].out.wait_for("range=0..65535")
    patch(state["http"], "/v/u16", "7")
    assert state["app"].out.wait_for("Invalid value type (expected uint16)")
    assert c.read_holding_registers(100, 1, slave=1).registers == [5]
    c.close()


@case.test
def exceptions_and_closed_connections_never_a_crash():
    rows = [
        # (PDU, answer PDU or None when the connection must close)
        (struct.pack(">BHH", 1, 0, 1), b"\x81\x01"),                   # read coils
        (struct.pack(">BHH", 5, 0, 0xFF00), b"\x85\x01"),              # write single coil
        (bytes.fromhex("16 0004 00F2 0025"), b"\x96\x01"),             # mask write register
        (bytes.fromhex("2B 0E 01 00"), b"\xAB\x01"),                   # device identification
        (bytes.fromhex("41"), b"\xC1\x01"),                            # user-defined function
        (struct.pack(">BHH", 3, 0, 126), b"\x83\x03"),                 # over 125 registers
        (struct.pack(">BHH", 3, 100, 0), b"\x03\x00"),                 # quantity 0: empty list
        (struct.pack(">BH", 3, 0), None),                              # truncated read
        (bytes.fromhex("10 0064 0002 04 0001"), None),                 # byte count promises more
    ]
    for pdu, answer in rows:
        r = Raw(PORT)
        r.send(mbap(0x1234, 7, pdu))
        if answer is None:
            assert r.closed_by_peer(), pdu.hex()
        else:
            frame = r.frame()
            assert frame[:4] == b"\x12\x34\x00\x00" and frame[6] == 7, frame.hex()
            assert frame[7:] == answer, (pdu.hex(), frame.hex())
        r.close()
    for broken in [bytes.fromhex("0001 0001 0006 01 03 0000 0001"),  # protocol identifier 1
                   bytes.fromhex("0001 0000 0001 01"),               # no function code
                   bytes.fromhex("0001 0000 FFFF 01 03 0000 0001"),  # length beyond any frame
                   bytes.fromhex("0001 0000")]:                      # closed half-way
        r = Raw(PORT)
        r.send(broken)
        if len(broken) > 4:
            assert r.closed_by_peer(), broken.hex()
        r.close()
    assert state["app"].out.wait_for("Client request processing failed")
    assert state["app"].out.wait_for("Unsupported Modbus function code from client")
    # Still serving, and still the same process.
    patch(state["http"], "/v/n", 3)
    assert Raw(PORT).ask(1, 1, struct.pack(">BHH", 3, 0, 1))[7:] == b"\x03\x02\x00\x03"
    assert state["app"].proc.poll() is None


@case.test
def console_lines_of_requests():
    c = client()
    c.read_holding_registers(100, 1, slave=1)
    c.write_registers(10, [0, 1, 2][:2], slave=1)
    c.close()
    assert state["app"].out.wait_for("[modbus-tcp-server] req ho 100:1")
    assert state["app"].out.wait_for("[modbus-tcp-server] wr hos 10:[0, 1]")


def start_failures():
    """Settings that keep the server off, each in a program of its own (after
    the shared one has ended: they all bind the HTTP port)."""
    stop_app(state["wd"], state["app"])
    rows = [
        ({"modbusTCPServer": {"port": 1502, "registersConf": [{"path": "/a", "registerType": "coil",
                                                                "registerAddress": 1, "dataType": "uint16"}]}},
         "[app] Failed to init Modbus TCP Server due to: [modbus-tcp-server] Unable to deserialize the configuration "
         "map from the provided JSON data: unknown variant `coil`, expected `inputRegister` or `holdingRegister`"),
        ({"modbusTCPServer": {"port": 1502}},
         "[app] Failed to init Modbus TCP Server due to: [modbus-tcp-server] Failed to read Modbus TCP Server "
         "configuration from the store: The path '/modbusTCPServer/registersConf' is not accessible."),
        ({"modbusTCPServer": {"port": 65536, "registersConf": []}}, None),
        ({"modbusTCPServer": {"port": "1502", "registersConf": []}}, None),
    ]
    for data, line in rows:
        wd, app = start_app(data)
        try:
            if line:
                assert app.out.wait_for(line, 5), app.out.text()
            assert "[modbus-tcp-server] 0.0.0.0" not in app.out.text(), app.out.text()
        finally:
            stop_app(wd, app)
    # 65537 listens on port 1.
    wd, app = start_app({"modbusTCPServer": {"port": 65537, "registersConf": []}})
    try:
        assert app.out.wait_for("[modbus-tcp-server] 0.0.0.0:1"), app.out.text()
        wait_port(1)
    finally:
        stop_app(wd, app)


case.test(start_failures)


def peer_closed(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


@case.test
def connection_flood_leaves_descriptors_for_the_rest():
    """One peer opens more idle connections to the server than the program may
    hold descriptors (limit lowered to 256); the server keeps its 16 places,
    each newcomer taking the seat its peer left idle longest, and the HTTP API
    and a gateway go on serving beside it."""
    gateway_port, places, flood_size = 1503, 16, 300
    line = LinePair()
    slave = RtuSlave(line.b, 38400)
    data = dict(DATA, modbusTCPGateway={"conf": [
        {"rtu": {"baudRate": 38400, "port": line.a, "pollingDelay": 0}, "tcp": {"port": gateway_port}}]})
    wd, app = start_app(data)
    flood = []
    try:
        wait_port(PORT)
        wait_port(gateway_port)
        _, hard = resource.prlimit(app.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(app.proc.pid, resource.RLIMIT_NOFILE, (256, hard))
        for _ in range(flood_size):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.setblocking(False)
            flood.append(s)
        # Every connection beyond the places is closed by the server, the
        # oldest first.
        open_ = list(flood)
        deadline = time.monotonic() + 30
        while len(open_) > places and time.monotonic() < deadline:
            open_ = [s for s in open_ if not peer_closed(s)]
            time.sleep(0.05)
        assert app.proc.poll() is None, app.err.text()[-3000:]
        assert len(open_) == places, len(open_)
        assert flood[-1] in open_
        http = admin_http()
        assert get(http, "/v/u16") == 1
        answer = Raw(gateway_port).ask(1, 1, struct.pack(">BHH", 3, 0, 1))
        assert answer[7:] == b"\x03\x02" + struct.pack(">H", 1000), answer.hex()
        assert "Too many open files" not in app.out.text() + app.err.text()
    finally:
        for s in flood:
            s.close()
        stop_app(wd, app)
        slave.stop()
        line.close()


if __name__ == "__main__":
    setup()
    try:
        case.run()
    finally:
        stop_app(state["wd"], state["app"])
