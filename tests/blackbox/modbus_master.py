"""tavik-app's Modbus master end to end against real peers on loopback: pymodbus
slaves on TCP and on a socat pseudo-terminal pair, and a slave of this file on
an openpty pair that injects faults (silence, bad CRC, a vanished line).
Frames of the fault slave are built here, independently of the program."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import select

from access_fixtures import Running, account, make_workdir
from modbus_fixtures import Peer
from tavik import Case, get, wait_port, wait_until, wait_value

case = Case()
HERE = os.path.dirname(os.path.abspath(__file__))
ADMIN = ("admin", "admin-password")
TCP_PORT = 15020


def reg(name, table, address, data, **extra):
    r = {"enabled": True, "name": name, "registerType": table, "registerAddress": address, "dataType": data,
         "pollFrequency": 200}
    r.update(extra)
    return r


DEFS = {"Meter": {"device": "meter", "registers": [
    reg("v", "holdingRegister", 10, "uint16"),
    reg("sp", "holdingRegister", 20, "uint16", multiplier=0.1, writable=True),
    reg("relay", "coil", 3, "bool", writable=True),
    reg("in32", "inputRegister", 0, "uint32", byteOrder="wordSwap"),
    reg("bad", "holdingRegister", 500, "uint16"),
]}, "Faulty": {"device": "faulty", "registers": [
    reg("good", "holdingRegister", 10, "uint16"),
    reg("silent", "holdingRegister", 900, "uint16"),
    reg("crc", "holdingRegister", 903, "uint16"),
]}}


def model_is(r, path, want, timeout=15.0):
    """wait_value, with floats equal to within 1e-9."""
    if isinstance(want, float):
        return wait_value(r.admin, path, lambda v: isinstance(v, float) and abs(v - want) < 1e-9, timeout)
    return wait_value(r.admin, path, want, timeout)


class SocatPair:
    def __init__(self, tmp):
        self.a = os.path.join(tmp, "ttyA")
        self.b = os.path.join(tmp, "ttyB")
        self.proc = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + self.a, "pty,raw,echo=0,link=" + self.b],
                                     stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.a) and os.path.exists(self.b), 10, "socat ptys")

    def close(self):
        self.proc.kill()
        self.proc.wait(10)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


class FaultSlave:
    """Answers function 3 on one pty: address 900 never answers, 903 answers with a
    broken CRC, any other address holds `values.get(address, 3000 + address)`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.values = {}
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        buf = b""
        while not self.stop:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if not ready:
                    continue
                buf += os.read(self.master, 256)
            except OSError:
                return
            while len(buf) >= 8:
                frame, buf = buf[:8], buf[8:]
                if crc16(frame[:6]) != frame[6:] or frame[1] != 3:
                    buf = b""
                    break
                unit, address, count = frame[0], int.from_bytes(frame[2:4], "big"), int.from_bytes(frame[4:6], "big")
                if address == 900:
                    continue
                body = bytes([unit, 3, 2 * count]) + b"".join(
                    self.values.get(address + i, 3000 + address + i).to_bytes(2, "big") for i in range(count))
                tail = crc16(body)
                if address == 903:
                    tail = bytes([tail[0] ^ 0xFF, tail[1]])
                os.write(self.master, body + tail)

    def vanish(self):
        self.stop = True
        self.thread.join(5)
        os.close(self.master)
        os.close(self.slave)


def data_file(rtu, tcp):
    return {"modbus": {"definitions": DEFS, "rtu": rtu, "tcp": tcp, "status": None}}


@case.test
def tcp_and_rtu_values_writes_and_a_vanishing_tcp_device():
    tmp = tempfile.mkdtemp(prefix="tavik-mb-")
    pair = SocatPair(tmp)
    rtu_peer = Peer("rtu", pair.b)
    tcp_peer = Peer("tcp", str(TCP_PORT))
    wait_port(TCP_PORT)
    data = data_file(
        rtu=[{"baudRate": 38400, "port": pair.a, "devices": [{"id": 2, "type": "Meter", "address": 1}]},
             {"baudRate": 9600, "port": pair.a, "devices": []}],
        tcp=[{"ipAddress": "127.0.0.1", "port": TCP_PORT, "devices": [{"id": 1, "type": "Meter", "address": 1},
                                                                     {"id": 9, "type": "meter", "address": 1}]},
             {"ipAddress": "::1", "devices": []}])
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
            out = r.app.out
            for dev in (1, 2):
                model_is(r, "/modbus/status/%d/v" % dev, 1010)
                model_is(r, "/modbus/status/%d/sp" % dev, 102.0)
                model_is(r, "/modbus/status/%d/relay" % dev, False)
                model_is(r, "/modbus/status/%d/in32" % dev, 2001 * 65536 + 2000)
                assert "bad" not in get(r.admin, "/modbus/status/%d" % dev)
            text = out.text()
            for line in ["[modbus-rtu] Starting..\n", "[modbus] Starting..\n",
                         "[modbus-rtu] RTU port already in use - port=%s\n" % pair.a,
                         "[modbus-tcp] Modbus device definition not found - type=meter id=9 unit=1\n",
                         "[modbus-tcp] Invalid Modbus TCP IP address - ip=::1 err=invalid IPv4 address syntax\n",
                         "[modbus-tcp] Failed to initialize Modbus TCP - err=invalid_ip\n"]:
                assert line in text, (line, text)
            assert text.count("[modbus-rtu] Starting..\n") == 2
            assert text.index("[modbus-rtu] Starting..\n") < text.index("RTU port already in use")
            r.app.expect_line("[modbus-tcp] Modbus exception from device - "
                              "id=1 path=bad unit=1 fc=fc03 reg=500 err=IllegalDataAddress\n", timeout=15.0)
            r.app.expect_line("[modbus-rtu] Modbus exception from device - "
                              "id=2 path=bad unit=1 fc=fc03 reg=500 err=IllegalDataAddress\n", timeout=15.0)

            # Writes through the API reach the devices; the next poll shows what they hold.
            assert r.admin.request("PATCH", "/api/modbus/status/1/sp", body=25.37)[0] == 204
            assert r.admin.request("PATCH", "/api/modbus/status/2/relay", body=True)[0] == 204
            r.app.expect_line("[modbus-tcp] Write unit=1 reg=20 value=[254]\n", timeout=15.0)
            r.app.expect_line("[modbus-rtu] Write unit=1 reg=3 value=true\n", timeout=15.0)
            model_is(r, "/modbus/status/1/sp", 254 * 0.1)
            model_is(r, "/modbus/status/2/relay", True)
            from pymodbus.client import ModbusTcpClient
            c = ModbusTcpClient("127.0.0.1", port=TCP_PORT)
            assert c.connect()
            assert c.read_holding_registers(20, 1, slave=1).registers == [254]
            c.close()

            # A refused conversion writes nothing, and the next poll restores the device's value.
            assert r.admin.request("PATCH", "/api/modbus/status/1/sp", body=7000)[0] == 204
            r.app.expect_line("[modbus-tcp] Event from model has out-of-range value for Modbus write - "
                              "id=1 path=sp unit=1 reg=20 value=70000 range=0..65535\n", timeout=15.0)
            model_is(r, "/modbus/status/1/sp", 254 * 0.1)
            # Wrong type: the text "1" for a coil.
            assert r.admin.request("PATCH", "/api/modbus/status/1/relay", body="1")[0] == 204
            r.app.expect_line("[modbus-tcp] Event from model has wrong type for Modbus write (expected boolean) - "
                              "id=1 path=relay unit=1 reg=3 value=\"1\"\n", timeout=15.0)
            assert "Modbus write failed" not in out.text()

            # The TCP device vanishes: its values are cleared, the RTU bus goes on, it comes back.
            tcp_peer.kill()
            r.app.expect_line("[modbus-tcp] Failed to connect to Modbus TCP device - "
                              "target=127.0.0.1:%d err=Connection refused (os error 111)\n" % TCP_PORT, timeout=20)
            wait_until(lambda: "v" not in (get(r.admin, "/modbus/status/1") or {}), 5, "device 1 cleared")
            model_is(r, "/modbus/status/2/v", 1010)
            tcp_peer = Peer("tcp", str(TCP_PORT))
            model_is(r, "/modbus/status/1/v", 1010, 20)
            model_is(r, "/modbus/status/1/sp", 102.0)
    finally:
        tcp_peer.kill()
        rtu_peer.kill()
        pair.close()


@case.test
def rtu_faults_silence_bad_crc_and_a_vanishing_line():
    slave = FaultSlave()
    data = data_file(rtu=[{"baudRate": 115200, "port": slave.path, "responseTimeout": 100,
                           "devices": [{"id": 5, "type": "Faulty", "address": 4}]}], tcp=[])
    with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
        model_is(r, "/modbus/status/5/good", 3010)
        r.app.expect_line("[modbus-rtu] Timeout: no response from device - "
                          "id=5 path=silent unit=4 fc=fc03 reg=900 err=Operation timed out\n", timeout=15.0)
        r.app.expect_line("[modbus-rtu] Protocol error from device - id=5 path=crc unit=4 fc=fc03 reg=903 err=", timeout=15.0)
        # The bus goes on after every fault: a new value is published.
        slave.values[10] = 4242
        model_is(r, "/modbus/status/5/good", 4242)
        status = get(r.admin, "/modbus/status/5")
        assert "silent" not in status and "crc" not in status, status
        # The line goes away: the reopen fails and the bus's values are cleared.
        slave.vanish()
        r.app.expect_line("[modbus-rtu] Failed to open Modbus RTU port - port=%s err=" % slave.path, timeout=15.0)
        wait_until(lambda: "good" not in (get(r.admin, "/modbus/status/5") or {}), 10, "bus cleared")
        assert "Panic" not in r.app.err.text()


case.run()
