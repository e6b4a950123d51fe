"""Black-box tests of POST /tavik/modbus/test: one read or write against the
program's own Modbus TCP server, against a pymodbus RTU slave on a socat pty
pair, and every refusal with its status. Own network namespace."""
import json

from modbus_fixtures import LinePair, RtuSlave, admin_http, start_app, stop_app, wait_port
from tavik import Case, Http

SERVER, GATEWAY = 1502, 1503
case = Case()
state = {}


def setup():
    free, held = LinePair(), LinePair()
    slaves = [RtuSlave(free.b, 19200), RtuSlave(held.b, 19200)]
    data = {
        "modbusTCPServer": {"port": SERVER, "registersConf": [
            {"path": "/v/f", "registerAddress": 30, "registerType": "holdingRegister", "dataType": "float"},
            {"path": "/v/u16", "registerAddress": 1, "registerType": "holdingRegister", "dataType": "uint16"}]},
        "modbusTCPGateway": {"conf": [{"rtu": {"baudRate": 19200, "port": held.a}, "tcp": {"port": GATEWAY}}]},
        "v": {"f": 0, "u16": 0},
    }
    wd, app = start_app(data)
    wait_port(SERVER)
    wait_port(GATEWAY)
    assert app.out.wait_for("[modbus-tcp-gateway] Starting!")
    state.update(lines=[free, held], slaves=slaves, wd=wd, app=app, http=admin_http())


def post(body, http=None, headers=None):
    status, hdrs, payload = (http or state["http"]).request("POST", "/tavik/modbus/test", body=body,
                                                            headers=headers)
    return status, hdrs, payload


def ask(body):
    status, hdrs, payload = post(body)
    if hdrs.get("Content-Type", hdrs.get("content-type", "")).startswith("application/json"):
        return status, json.loads(payload)
    return status, payload.decode()


def tcp(**kw):
    b = {"protocol": "tcp", "operation": "read", "registerType": "holdingRegister", "address": 30,
         "dataType": "float", "tcp": {"host": "localhost", "port": SERVER, "unitId": 1}}
    b.update(kw)
    return b


def rtu(port=None, **kw):
    # The Python slave may answer late on a loaded machine: room beyond the 3 s default.
    b = {"protocol": "rtu", "operation": "read", "registerType": "holdingRegister", "address": 3,
         "dataType": "uint16", "responseTimeout": 10000,
         "rtu": {"port": port or state["lines"][0].a, "baudRate": 19200, "unitId": 1}}
    b.update(kw)
    return b


@case.test
def reads_and_writes_over_tcp():
    status, _ = state["http"].json("PATCH", "/api/v/f", 1.5)
    assert status in (200, 204)
    assert ask(tcp()) == (200, {"status": "ok", "value": 1.5})
    assert ask(tcp(operation="write", address=1, dataType="uint16", value=300)) == (200, {"status": "ok"})
    assert state["http"].json("GET", "/api/v/u16") == (200, 300)
    # The program's own server refuses an unmapped register.
    assert ask(tcp(address=200, dataType="uint16")) == (500, {"error": "modbus_error: Illegal data address"})


@case.test
def reads_and_writes_over_a_serial_line():
    assert ask(rtu()) == (200, {"status": "ok", "value": 1003})
    assert ask(rtu(dataType="uint32", address=4)) == (200, {"status": "ok", "value": (1004 << 16) | 1005})
    assert ask(rtu(registerType="coil", address=2, dataType="bool")) == (200, {"status": "ok", "value": True})
    assert ask(rtu(operation="write", address=6, value=77)) == (200, {"status": "ok"})
    assert ask(rtu(address=6)) == (200, {"status": "ok", "value": 77})
    assert ask(rtu(operation="write", registerType="coil", address=1, dataType="bool", value=True)) == \
        (200, {"status": "ok"})
    assert ask(rtu(address=150)) == (500, {"error": "modbus_error: Illegal data address"})


@case.test
def refusals_with_their_codes():
    held = state["lines"][1].a
    rows = [
        (rtu(registerType="coil", dataType="uint16", protocol="tcp"), 400, "invalid_data_type"),
        (rtu(operation="write", registerType="inputRegister", value=1), 400, "invalid_register_type"),
        (rtu(operation="write", registerType="holdingRegister", value=None), 400, "invalid_value"),
        (rtu(operation="write", registerType="coil", dataType="bool", value="1"), 400, "invalid_value"),
        (rtu(operation="write", dataType="uint8", value=300), 400, "invalid_value"),
        (dict(rtu(), rtu=None), 400, "invalid_rtu"),
        (dict(tcp(), tcp=None), 400, "invalid_tcp"),
        (tcp(tcp={"host": "no-such-host.invalid", "port": 502, "unitId": 1}), 400, "invalid_host"),
        (rtu(port=held), 400, "rtu_busy"),
        (rtu(port=" %s  " % held), 400, "rtu_busy"),
        (tcp(tcp={"host": "127.0.0.1", "port": 1, "unitId": 1}), 500, "connect_failed: Connection refused (os error 111)"),
        (rtu(port="/nonexistent/tty"), 500, "connect_failed: No such file or directory (os error 2)"),
    ]
    for body, status, code in rows:
        assert ask(body) == (status, {"error": code}), (body, ask(body))


@case.test
def body_refusals_are_plain_text():
    status, _, payload = post(None, headers={"Content-Type": "text/plain"})
    assert status == 415 and payload == b"Expected request with `Content-Type: application/json`", payload
    status, _, payload = state["http"].request("POST", "/tavik/modbus/test", raw_body=b"{",
                                               headers={"Content-Type": "application/json"})
    assert status == 400 and payload.startswith(b"Failed to parse the request body as JSON: "), payload
    for body, part in [(rtu(registerType="Coil"), "unknown variant `Coil`"),
                       (tcp(tcp={"host": "h", "port": 1, "unitId": 256}), "")]:
        status, text = ask(body)
        assert status == 422 and text.startswith("Failed to deserialize the JSON body into the target type: " + part), \
            (status, text)


@case.test
def only_for_signed_in_callers():
    status, _, _ = post(rtu(), http=Http())
    assert status == 401


if __name__ == "__main__":
    setup()
    try:
        case.run()
    finally:
        stop_app(state["wd"], state["app"])
        for s in state["slaves"]:
            s.stop()
        for line in state["lines"]:
            line.close()
