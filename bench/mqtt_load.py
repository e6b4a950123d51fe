#!/usr/bin/python3
"""MQTT figures of the running tavik-app against a local mosquitto broker.

Run by hand as root (not part of CI). Re-runs itself in a private network
namespace (only loopback up).

Measured in one run:
  - peer rate: mosquitto_pub (-l, N lines, QoS 0 and QoS 1) to mosquitto_sub
    through the broker, messages per second;
  - broker to model: N QoS 1 messages from mosquitto_pub on one subscribed topic
    (scalar i64), time until the model holds the last one;
  - model to broker: 1,000 mapped paths changed by one PATCH (1,000 model
    changes), time until a mosquitto_sub has received all 1,000 publishes,
    repeated for several rounds;
  - RSS of tavik-app without MQTT and with the 1,000 publish mappings, after the
    rounds;
  - sustained model to broker, beside the peer rate of the same QoS: a Lua
    rule changes the 1,000 mapped paths every 50 ms (20,000 changes a second,
    more than any broker here takes), and a mosquitto_sub counts the messages
    that reach it in a window of seconds: the client's own pace, with every
    topic's latest value replacing the older ones while it waits.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import bench_args

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

PORT = 18830
PATHS = 1000
ROUNDS = 5


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


WINDOW = 5.0  # seconds of the sustained count


def peer_rate(n, qos=1):
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(PORT), "-q", str(qos), "-t", "peer/x", "-C", str(n)],
                           stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    lines = "".join("%d\n" % i for i in range(n)).encode()
    t0 = time.monotonic()
    subprocess.run(["mosquitto_pub", "-p", str(PORT), "-q", str(qos), "-t", "peer/x", "-l"], input=lines,
                   check=True, timeout=120)
    sub.wait(120)
    return n / (time.monotonic() - t0)


def counted(topic, qos, seconds):
    """Messages a mosquitto_sub receives on `topic` in `seconds`, after it has
    received its first one."""
    import threading
    sub = subprocess.Popen(["mosquitto_sub", "-p", str(PORT), "-q", str(qos), "-t", topic],
                           stdout=subprocess.PIPE)
    stamps = []
    reader = threading.Thread(target=lambda: [stamps.append(time.monotonic()) for _ in sub.stdout], daemon=True)
    reader.start()
    deadline = time.monotonic() + 30
    while not stamps and time.monotonic() < deadline:
        time.sleep(0.05)
    if not stamps:
        sub.kill()
        raise SystemExit("no message on %s within 30 s" % topic)
    start = time.monotonic()
    time.sleep(seconds)
    end = time.monotonic()
    sub.kill()
    sub.wait(10)
    return len([t for t in stamps if start <= t < end]) / (end - start)


def sustained(users, admin, paths, qos, peer):
    from access_fixtures import Running, make_workdir
    from mqtt_fixtures import wait_until
    script = """
        local n = 0
        rule.setInterval(function()
            n = n + 1
            for i = 0, %d do sys.set('/bench/p/p' .. i, n) end
            sys.set('/bench/n', n)
        end, 50)
    """ % (PATHS - 1)
    conf = {"broker": {"enabled": True, "host": "127.0.0.1", "port": PORT, "clientId": "bench-%d" % qos},
            "publish": [{"modelPath": "/bench/p/p%d" % i, "topic": "s/%d" % i, "format": "json", "qos": qos}
                        for i in range(PATHS)]}
    data = {"bench": {"p": paths, "n": 0}, "mqtt": {"config": conf},
            "rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": script}}]}}
    with Running(make_workdir(users, data=data), admin=admin) as r:
        wait_until(lambda: r.admin.json("GET", "/api/mqtt/status/connected")[1] is True, 10, "connected")
        n0, t0 = r.admin.json("GET", "/api/bench/n")[1], time.monotonic()
        rate = counted("s/#", qos, WINDOW)
        offered = (r.admin.json("GET", "/api/bench/n")[1] - n0) * PATHS / (time.monotonic() - t0)
    print("sustained model -> broker -> subscriber, QoS %d, %d paths changed every 50 ms: %.0f msg/s of %.0f "
          "changes/s offered (%.0f%% of the peer's %.0f msg/s)" % (qos, PATHS, rate, offered, 100 * rate / peer, peer),
          flush=True)


def main(n):
    from access_fixtures import Running, account, make_workdir
    from mqtt_fixtures import Broker, Sub, subscribed, wait_until

    admin = ("admin", "admin-password")
    users = [account("u-00000000000000a1", *admin)]
    paths = {"p%d" % i: 0 for i in range(PATHS)}

    with Broker(PORT, extra="max_queued_messages 0\nmax_inflight_messages 100"):
        peer0 = peer_rate(n, 0)
        print("peer mosquitto_pub -> mosquitto_sub, QoS 0: %.0f msg/s" % peer0, flush=True)
        peer = peer_rate(n)
        print("peer mosquitto_pub -> mosquitto_sub, QoS 1: %.0f msg/s" % peer, flush=True)

        with Running(make_workdir(users, data={"bench": {"p": paths}}), admin=admin) as r:
            time.sleep(1)
            base_rss = rss_kib(r.app.proc.pid)

        conf = {"broker": {"enabled": True, "host": "127.0.0.1", "port": PORT, "clientId": "bench"},
                "publish": [{"modelPath": "/bench/p/p%d" % i, "topic": "b/%d" % i, "format": "json", "qos": 0}
                            for i in range(PATHS)],
                "subscribe": [{"topic": "in/x", "modelPath": "/bench/in", "mode": {"scalar": {"parse": "i64"}}}]}
        with Running(make_workdir(users, data={"bench": {"p": paths, "in": -1}, "mqtt": {"config": conf}}),
                     admin=admin) as r:
            wait_until(lambda: r.admin.json("GET", "/api/mqtt/status/connected")[1] is True, 10, "connected")
            rss_connected = rss_kib(r.app.proc.pid)

            # Broker to model.
            lines = "".join("%d\n" % i for i in range(n)).encode()
            t0 = time.monotonic()
            subprocess.run(["mosquitto_pub", "-p", str(PORT), "-q", "1", "-t", "in/x", "-l"], input=lines,
                           check=True, timeout=300)
            wait_until(lambda: r.admin.json("GET", "/api/bench/in")[1] == n - 1, 300, "last message in the model")
            inbound = n / (time.monotonic() - t0)
            print("broker -> model, QoS 1, %d messages: %.0f msg/s (%.0f%% of the peer)" %
                  (n, inbound, 100 * inbound / peer), flush=True)

            # Model to broker.
            rates = []
            for round_ in range(1, ROUNDS + 1):
                sub = Sub(PORT, ["b/#"])
                subscribed(PORT, sub)
                t0 = time.monotonic()
                status, _ = r.admin.json("PATCH", "/api/bench/p", {k: round_ for k in paths})
                assert status in (200, 204), status
                wait_until(lambda: len([m for m in sub.messages() if m[3] == str(round_)]) >= PATHS, 120,
                           "all publishes of round %d" % round_)
                rates.append(PATHS / (time.monotonic() - t0))
                sub.close()
            print("model -> broker -> subscriber, %d changes per PATCH: %s changes/s (median %.0f)" %
                  (PATHS, ", ".join("%.0f" % x for x in rates), sorted(rates)[len(rates) // 2]), flush=True)
            rss_after = rss_kib(r.app.proc.pid)
        print("RSS without MQTT: %d KiB; with %d publish mappings connected: %d KiB; after the rounds: %d KiB" %
              (base_rss, PATHS, rss_connected, rss_after), flush=True)

        for qos, peer_of_qos in ((0, peer0), (1, peer)):
            sustained(users, admin, paths, qos, peer_of_qos)


if __name__ == "__main__":
    ap = bench_args.parser(__doc__, "root (network namespace), tavik-app in BUILD_DIR, mosquitto and "
                           "mosquitto-clients.")
    ap.add_argument("--messages", metavar="N", type=int, default=20000,
                    help="messages from the broker to the model (default 20000)")
    args = ap.parse_args()
    if os.environ.get("TAVIK_BENCH_NETNS") != "1":
        env = dict(os.environ, TAVIK_BENCH_NETNS="1", TAVIK_BUILD_DIR=args.build)
        sys.exit(subprocess.call([os.path.join(ROOT, "tests", "harness", "netns-run"), sys.executable,
                                  os.path.abspath(__file__), *sys.argv[1:]], env=env))
    main(args.messages)
