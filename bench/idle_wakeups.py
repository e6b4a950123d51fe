#!/usr/bin/python3
"""Wake-ups of an idle tavik-app: the voluntary and involuntary context switches
of every thread over an idle window, read from /proc/<pid>/task/*/status, and
the CPU time of the whole process over that window (/proc/<pid>/stat).

Three cases, each in a fresh process:
  empty    no settings beyond the core (no device subsystem configured);
  localio  an 868 MHz receiver on a pseudo-terminal (no sender), a Lua rule on
           each engine that subscribes and keeps a 60 s timer, and the audit log
           (the I/O cards need GPIO chips, which a test machine does not have:
           their threads are measured by their unit tests' wake counts);
  devices  Modbus RTU and TCP, wired M-Bus, DALI and MQTT configured against the
           simulated peers of tests/blackbox (modbus_peer.py on a socat pair and
           on loopback TCP, mbus_sim.py, dali_sim.py, a local mosquitto), with
           long poll intervals so that the polls themselves do not dominate;
  mqtt_bacnet  MQTT connected to a local mosquitto and BACnet started with an
           empty device list (nothing to poll: only the Who-Is every 10 s).

Run by hand as root (not part of CI). It re-runs itself in a private network namespace (port 5080 stays private).
Nothing talks to the program during the window: no HTTP request, no broker
traffic, so every switch counted is the program's own.

Printed per case: one row per thread (name, id, voluntary, involuntary, per
second), then the total per second. The polls the devices case asks for:
two Modbus registers every 10 s (one per bus), one M-Bus meter every 30 s,
DALI gear level every 30 s and the MCU status every 15 s; that is about
0.5 requests a second, each a few switches.
"""
import os
import subprocess
import sys
import tempfile
import time

import bench_args

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

ADMIN = ("admin", "admin-password")
MODBUS_TCP_PORT = 15020
MQTT_PORT = 18830


def threads(pid):
    """{tid: (name, voluntary, involuntary)} of every thread of pid."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open(os.path.join(base, tid, "status")) as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue  # ended meanwhile
        out[int(tid)] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]),
                         int(fields["nonvoluntary_ctxt_switches"]))
    return out


def cpu_seconds(pid):
    """User and system CPU time of the whole process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


last_cpu_ms_per_s = 0.0


def measure(pid, seconds):
    before = threads(pid)
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = threads(pid)
    span = time.monotonic() - t0
    global last_cpu_ms_per_s
    last_cpu_ms_per_s = (cpu_seconds(pid) - cpu0) * 1000 / span
    rows = []
    for tid, (name, vol, invol) in after.items():
        _, vol0, invol0 = before.get(tid, (name, 0, 0))
        rows.append((name, tid, vol - vol0, invol - invol0, tid not in before))
    rows.sort(key=lambda r: (-(r[2] + r[3]), r[0], r[1]))
    return rows, span, len(before), len(after)


def report(case, rows, span, n_before, n_after):
    print("\n## %s: %.1f s idle, %d threads (%d at the start)\n" % (case, span, n_after, n_before))
    print("| thread | id | voluntary | involuntary | per second |")
    print("|---|---:|---:|---:|---:|")
    total_v = total_i = 0
    for name, tid, vol, invol, new in rows:
        total_v += vol
        total_i += invol
        print("| %s%s | %d | %d | %d | %.2f |" % (name, " (new)" if new else "", tid, vol, invol, (vol + invol) / span))
    print("| **total** | | %d | %d | **%.2f** |" % (total_v, total_i, (total_v + total_i) / span))
    print("\nCPU of the whole process: %.2f ms per second" % last_cpu_ms_per_s)
    return (total_v + total_i) / span


def run_empty(seconds, settle):
    from access_fixtures import Running, account, make_workdir
    with Running(make_workdir([account("u-00000000000000a1", *ADMIN)]), admin=None) as r:
        time.sleep(settle)
        return report("empty configuration", *measure(r.app.proc.pid, seconds))


def run_localio(seconds, settle):
    from access_fixtures import Running, account, make_workdir
    from mqtt_fixtures import wait_until

    master, slave = os.openpty()
    wd = make_workdir([account("u-00000000000000a1", *ADMIN)])
    link = os.path.join(wd.path, "ttyNRV")
    os.symlink(os.ttyname(slave), link)
    script = "rule.subscribe('/idle/in', function(_, v) sys.set('/idle/out', v) end) rule.setInterval(function() end, 60000)"
    rules = [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": script}},
             {"id": 2, "enabled": True, "conf": {"type": "lua", "slow": True, "script": script}}]
    wd.write_json("data.json", {"nrv868": {"conf": [{"port": link}]}, "rules": {"conf": rules},
                                "idle": {"in": 0, "out": 0}})
    try:
        with Running(wd, admin=ADMIN) as r:
            def value(path):
                status, body = r.admin.json("GET", "/api" + path)
                return body if status == 200 else None
            wait_until(lambda: "[nrv868] Opening Serial Port" in r.app.out.text(), 10, "868 receiver")
            # A change through the API reaches a Lua callback (and the audit log).
            r.admin.json("PATCH", "/api/idle/in", 1)
            wait_until(lambda: value("/idle/out") == 1, 10, "Lua callback")
            time.sleep(settle)
            return report("868 receiver, Lua engines and the audit log", *measure(r.app.proc.pid, seconds))
    finally:
        os.close(master)
        os.close(slave)


def run_devices(seconds, settle):
    from access_fixtures import Running, account, make_workdir
    from dali_sim import Gear, Mcu
    from mbus_sim import Line, Meter
    from modbus_fixtures import LinePair, Peer
    from mqtt_fixtures import Broker, wait_until
    from tavik import wait_port

    tmp = tempfile.mkdtemp(prefix="tavik-idle-")
    pair = LinePair()
    peers = [Peer("rtu", pair.b), Peer("tcp", str(MODBUS_TCP_PORT))]
    wait_port(MODBUS_TCP_PORT)
    line = Line([Meter("12345678", pages=["04 06 D2 04 00 00"])], baud=2400)
    mcu = Mcu([Gear(0xF00000, short=7, dtype=6, level=200)])
    broker = Broker(MQTT_PORT)
    reg = {"enabled": True, "name": "v", "registerType": "holdingRegister", "registerAddress": 10,
           "dataType": "uint16", "pollFrequency": 10000}
    wreg = dict(reg, name="w", registerAddress=20, writable=True, pollFrequency=0)
    data = {
        "modbus": {"definitions": {"Meter": {"device": "meter", "registers": [reg, wreg]}},
                   "rtu": [{"baudRate": 38400, "port": pair.a, "devices": [{"id": 2, "type": "Meter", "address": 1}]}],
                   "tcp": [{"ipAddress": "127.0.0.1", "port": MODBUS_TCP_PORT,
                            "devices": [{"id": 1, "type": "Meter", "address": 1}]}],
                   "status": None},
        "mbus": {"conf": {"bus": {"port": line.path, "baudRate": 2400, "pollInterval": 30,
                                  "meters": {"12345678": {}}}}},
        "dali": {"conf": {"ch1": {"enabled": True, "power": True, "gear": {"7": {"type": 6}}}}},
        "mqtt": {"config": {"broker": {"enabled": True, "host": "127.0.0.1", "port": MQTT_PORT,
                                       "clientId": "tavik-idle"},
                            "publish": [{"modelPath": "/io/a", "topic": "idle/a", "format": "scalar", "qos": 1}],
                            "subscribe": [{"topic": "idle/in", "modelPath": "/io/in", "mode": "json", "qos": 1}]}},
        "io": {"a": 0, "in": 0},
    }
    wd = make_workdir([account("u-00000000000000a1", *ADMIN)], data=data)
    os.makedirs(os.path.join(wd.root, "dev"), exist_ok=True)
    with open(os.path.join(wd.root, "dev", "i2c-0"), "wb") as f:
        f.write(bytes([1, 4, 1]) + bytes(253))  # the DALI card
    os.symlink(mcu.path, os.path.join(wd.root, "dev", "ttyS7"))
    try:
        with Running(wd, admin=ADMIN) as r:
            def value(path):
                status, body = r.admin.json("GET", "/api" + path)
                return body if status == 200 else None
            # Every subsystem is up and has done its first round before the window.
            wait_until(lambda: value("/modbus/status/1/v") == 1010, 20, "Modbus TCP value")
            wait_until(lambda: value("/modbus/status/2/v") == 1010, 20, "Modbus RTU value")
            wait_until(lambda: value("/mbus/status/bus/meters/12345678/online") is True, 30, "M-Bus meter")
            wait_until(lambda: value("/dali/status/ch1/gear/7/online") is True, 20, "DALI gear")
            wait_until(lambda: value("/mqtt/status/connected") is True, 20, "MQTT connection")
            time.sleep(settle)
            return report("Modbus RTU + TCP, M-Bus, DALI and MQTT configured", *measure(r.app.proc.pid, seconds))
    finally:
        broker.close()
        mcu.close()
        line.close()
        for p in peers:
            p.kill()
        pair.close()


def run_mqtt_bacnet(seconds, settle):
    from access_fixtures import Running, account, make_workdir
    from mqtt_fixtures import Broker, wait_until

    broker = Broker(MQTT_PORT)
    data = {
        "bacnet": {"devices": []},
        "mqtt": {"config": {"broker": {"enabled": True, "host": "127.0.0.1", "port": MQTT_PORT,
                                       "clientId": "tavik-idle"},
                            "publish": [{"modelPath": "/io/a", "topic": "idle/a", "format": "scalar", "qos": 1}],
                            "subscribe": [{"topic": "idle/in", "modelPath": "/io/in", "mode": "json", "qos": 1}]}},
        "io": {"a": 0, "in": 0},
    }
    # Loopback only: the Who-Is broadcast stays inside the namespace.
    os.environ["TAVIK_BACNET_BIND"] = "127.0.0.1"
    os.environ["TAVIK_BACNET_BROADCAST"] = "127.0.0.1"
    try:
        with Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=data), admin=ADMIN) as r:
            def value(path):
                status, body = r.admin.json("GET", "/api" + path)
                return body if status == 200 else None
            wait_until(lambda: value("/mqtt/status/connected") is True, 20, "MQTT connection")
            time.sleep(settle)
            return report("MQTT and BACnet (no device) configured", *measure(r.app.proc.pid, seconds))
    finally:
        broker.close()


def inner(build, seconds, settle, cases):
    os.environ["TAVIK_BUILD_DIR"] = build
    results = {}
    if "empty" in cases:
        results["empty"] = run_empty(seconds, settle)
    if "localio" in cases:
        results["localio"] = run_localio(seconds, settle)
    if "devices" in cases:
        results["devices"] = run_devices(seconds, settle)
    if "mqtt_bacnet" in cases:
        results["mqtt_bacnet"] = run_mqtt_bacnet(seconds, settle)
    print("\n| case | wake-ups per second |\n|---|---:|")
    for k, v in results.items():
        print("| %s | %.2f |" % (k, v))


def main():
    ap = bench_args.parser(__doc__, "root (network namespace), tavik-app in BUILD_DIR, the black-box "
                           "tests' peers (scripts/setup: socat, python3-pymodbus, mosquitto).")
    ap.add_argument("--seconds", metavar="N", default="60", help="length of the idle window (default 60)")
    ap.add_argument("--settle", metavar="N", default="5",
                    help="seconds between start-up and the window (default 5)")
    ap.add_argument("--case", metavar="CASES", default="empty,localio,devices",
                    help="comma-separated cases of empty, localio, devices, mqtt_bacnet "
                         "(default empty,localio,devices)")
    args = ap.parse_args()
    if args.inner:
        inner(args.build, float(args.seconds), float(args.settle), args.case.split(","))
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root: the network namespace needs it")
    # Debian's interpreter, which has the peers' modules (pymodbus).
    cmd = [os.path.join(ROOT, "tests", "harness", "netns-run"), "/usr/bin/python3", os.path.abspath(__file__),
           "--inner", args.build, "--seconds", args.seconds, "--settle", args.settle, "--case", args.case]
    sys.exit(subprocess.run(cmd).returncode)


if __name__ == "__main__":
    main()
