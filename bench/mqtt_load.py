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
  - pace, at QoS 0 and 1: 5,000 messages from mosquitto_pub, and 5,000
    mapped values that changed while the broker was away and go out when it
    comes (the client's own pace, as no model change holds it back), each
    timed at a mosquitto_sub from the first message to the last.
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


BURST = 5000  # mappings of the pace run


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


class Stamped:
    """A mosquitto_sub on `topic` that notes when each message reached it."""

    def __init__(self, topic, qos, port=PORT):
        import threading
        self.proc = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-q", str(qos), "-t", topic],
                                     stdout=subprocess.PIPE)
        self.stamps = []
        threading.Thread(target=lambda: [self.stamps.append(time.monotonic()) for _ in self.proc.stdout],
                         daemon=True).start()

    def rate(self, count, timeout=120):
        """Messages a second from the first to the last of `count` (or of what
        came within `timeout`), and how many came."""
        deadline = time.monotonic() + timeout
        while len(self.stamps) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        self.proc.kill()
        self.proc.wait(10)
        got = self.stamps[:count]
        span = got[-1] - got[0] if len(got) > 1 else 0
        return ((len(got) - 1) / span if span else 0.0), len(got)


def peer_pace(qos):
    sub = Stamped("pace/x", qos)
    time.sleep(0.3)
    lines = "".join("%d\n" % i for i in range(BURST)).encode()
    subprocess.run(["mosquitto_pub", "-p", str(PORT), "-q", str(qos), "-t", "pace/x", "-l"], input=lines,
                   check=True, timeout=120)
    return sub.rate(BURST)


def client_pace(users, admin, qos):
    """BURST mapped values change while the broker is away; when it comes, the
    client hands all of them over at once, at its own pace."""
    from access_fixtures import Running, make_workdir
    from mqtt_fixtures import Broker
    paths = {"p%d" % i: 0 for i in range(BURST)}
    conf = {"broker": {"enabled": True, "host": "127.0.0.1", "port": PORT + 1, "clientId": "pace-%d" % qos},
            "publish": [{"modelPath": "/bench/p/p%d" % i, "topic": "s/%d" % i, "format": "json", "qos": qos}
                        for i in range(BURST)]}
    with Running(make_workdir(users, data={"bench": {"p": paths}, "mqtt": {"config": conf}}), admin=admin) as r:
        status, _ = r.admin.json("PATCH", "/api/bench/p", {k: 1 for k in paths})
        assert status in (200, 204), status
        time.sleep(1)  # the changes reach the client's pending table
        with Broker(PORT + 1):
            # Subscribed well before the client's next attempt, 2 s after its last.
            return Stamped("s/#", qos, PORT + 1).rate(BURST)


def paces(users, admin):
    for qos in (0, 1):
        peer, peer_got = peer_pace(qos)
        ours, got = client_pace(users, admin, qos)
        print("pace, QoS %d, %d messages, first to last at a subscriber: mosquitto_pub %.0f msg/s (%d came); "
              "tavik-app after a reconnect %.0f msg/s (%d came), %.0f%% of the peer" %
              (qos, BURST, peer, peer_got, ours, got, 100 * ours / peer if peer else 0), flush=True)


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

        paces(users, admin)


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
