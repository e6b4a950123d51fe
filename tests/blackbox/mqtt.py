"""tavik-app's MQTT client end to end against a real mosquitto broker on
loopback, with mosquitto_sub and mosquitto_pub as the other client."""
import json
import os
import signal
import tempfile
import threading
import time
import types

from access_fixtures import Running, account, make_workdir
from mqtt_fixtures import Broker, Cutter, FakeBroker, Pki, Sub, encode_remaining, pub, publish_packet, subscribed
from tavik import Case, get, patch, wait_until, wait_value

case = Case()
ADMIN = ("admin", "admin-password")
PORT = 18830


def mqtt_conf(broker=None, **parts):
    b = {"enabled": True, "host": "127.0.0.1", "port": PORT, "clientId": "tavik-test", "debug": True}
    b.update(broker or {})
    conf = {"broker": b}
    conf.update(parts)
    return conf


def start(conf, data=None):
    d = {"mqtt": {"config": conf}, "io": {"a": 0, "s": "", "obj": 0}}
    d.update(data or {})
    return Running(make_workdir([account("u-00000000000000a1", *ADMIN)], data=d), admin=ADMIN)


def count_in_console(r, text):
    return r.app.out.text().count(text)


# One broker, one subscriber and one program for the steps below; each step is
# reported on its own, so a failure early on does not hide the rest.
def start_plain():
    conf = mqtt_conf(
        publish=[
            {"modelPath": "/io/a", "topic": "tv/a", "format": "scalar", "qos": 0},
            {"modelPath": " /io/s ", "topic": "tv/s/scalar", "format": "scalar", "retain": True, "qos": 2},
            {"modelPath": "/io/s", "topic": "tv/s/json", "format": "json"},
            {"modelPath": "/io/obj", "topic": "tv/obj", "format": "scalar"},
            {"modelPath": "/io/obj", "topic": "tv/obj/json", "format": "json"},
        ],
        subscribe=[
            {"topic": "in/flag", "modelPath": "/io/flag", "mode": {"scalar": {"parse": "bool"}}},
            {"topic": "in/n", "modelPath": "/io/n", "mode": {"scalar": {"parse": "i64"}}, "qos": 2},
            {"topic": "in/hex", "modelPath": "/io/hex", "mode": "binary_hex"},
            {"topic": "in/json", "modelPath": "/io/doc", "mode": "json", "qos": 0},
        ],
        groups=[{"intervalSec": 1, "topic": "tv/group", "format": "json", "includeTs": True,
                 "paths": ["/io/s", {"path": "/io/a", "key": "alpha"}, "/io/none"]}])
    f = types.SimpleNamespace(sub=None, r=None)
    f.broker = Broker(PORT)
    try:
        f.sub = Sub(PORT, ["tv/#"])
        subscribed(PORT, f.sub)
        f.r = start(conf)
    except Exception:
        stop_plain(f)
        raise
    return f


def stop_plain(f):
    if f.r:
        f.r.__exit__(None, None, None)
    if f.sub:
        f.sub.close()
    f.broker.close()


plain = case.steps(start_plain, stop_plain)


@plain.test
def connects_and_subscribes():
    r = plain.fixture.r
    wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
    assert isinstance(get(r.admin, "/mqtt/status/lastConnectTs", None), int)
    r.app.expect_line("[mqtt] subscriptions complete ok=4 fail=0", timeout=10.0)


@plain.test
def changes_are_published_with_their_qos_and_format():
    r, sub = plain.fixture.r, plain.fixture.sub
    patch(r.admin, "/io/a", 5)
    assert sub.wait("tv/a", "5")[1] == "0"
    patch(r.admin, "/io/s", "on")
    row = sub.wait("tv/s/scalar", "on")
    assert row[1] == "2", row
    assert sub.wait("tv/s/json", '"on"')[1] == "1"
    patch(r.admin, "/io/obj", {"z": 2, "k": 1})
    sub.wait("tv/obj/json", '{"k":1,"z":2}')
    r.app.expect_line("MQTT payload encode failed - topic=tv/obj err=non-scalar value", timeout=10.0)
    patch(r.admin, "/io/obj", {"z": 3})  # a change of a member only: published under its own path
    # A later change of the object itself, on the same topic, comes after
    # anything the member's change could have published.
    patch(r.admin, "/io/obj", 7)
    sub.wait("tv/obj/json", "7")
    assert [m[3] for m in sub.messages("tv/obj/json")] == ['{"k":1,"z":2}', "7"], sub.messages("tv/obj/json")


@plain.test
def a_late_subscriber_gets_the_retained_value_only():
    late = Sub(PORT, ["tv/s/scalar", "tv/s/json", "probe/late"])
    try:
        row = late.wait("tv/s/scalar", "on")
        assert row[2] == "1", row
        # The broker hands retained messages over on subscribing, before
        # anything published after that.
        pub(PORT, "probe/late", "after")
        late.wait("probe/late", "after")
        assert late.messages("tv/s/json") == []
    finally:
        late.close()


@plain.test
def a_group_publishes_its_paths_as_one_object():
    r, sub = plain.fixture.r, plain.fixture.sub
    # Groups go out every second: the first ones may predate the earlier steps' changes.
    row = wait_until(lambda: [m for m in sub.messages("tv/group") if json.loads(m[3]).get("/io/s") == "on"],
                     10, "a group with the latest values; got %r" % sub.messages("tv/group"))[-1]
    group = json.loads(row[3])
    assert list(group) == sorted(group), row
    assert group["alpha"] == 5 and group["/io/s"] == "on" and group["/io/none"] is None, group
    assert abs(group["ts"] - time.time()) < 10, group
    r.app.expect_line("MQTT group read failed - path=/io/none", timeout=10.0)


@plain.test
def subscriptions_write_the_model():
    r = plain.fixture.r
    pub(PORT, "in/flag", " TRUE ")
    wait_value(r.admin, "/io/flag", True, 10.0)
    pub(PORT, "in/n", "+42", qos=2)
    wait_value(r.admin, "/io/n", 42, 10.0)
    with tempfile.NamedTemporaryFile() as f:
        f.write(b"\x01\xab\xff")
        f.flush()
        pub(PORT, "in/hex", file=f.name)
        wait_value(r.admin, "/io/hex", "01abff", 10.0)
    pub(PORT, "in/json", '{"x": [1, 2]}', qos=0)
    wait_value(r.admin, "/io/doc", {"x": [1, 2]}, 10.0)
    pub(PORT, "in/n", "1.5")
    wait_value(r.admin, "/mqtt/status/lastError", "invalid i64", 10.0)
    r.app.expect_line("MQTT subscribe mapping failed - topic=in/n path=/io/n err=invalid i64", timeout=10.0)
    pub(PORT, "in/flag", None)  # zero-length payload: nothing written
    r.app.expect_line("[mqtt] empty payload topic=in/flag", timeout=10.0)

    assert "MQTT connection error" not in r.app.out.text()


@plain.test
def a_packet_over_the_limit_ends_the_connection_before_its_body_is_read():
    r = plain.fixture.r
    # Over the packet size limit (600,000 bytes of payload).
    with tempfile.NamedTemporaryFile() as f:
        f.write(b"7" * 600000)
        f.flush()
        pub(PORT, "in/n", file=f.name, qos=0)
    error = "Mqtt state: PUBLISH packet of 600010 bytes over the limit of 524288 bytes"
    r.app.expect_line("MQTT connection error - err=" + error, timeout=10.0)
    wait_value(r.admin, "/mqtt/status/lastError", error, 10.0)
    r.app.expect_line("[mqtt] subscriptions complete ok=4 fail=0", timeout=10)
    # The reconnect waits 2 s; a loaded machine needs room for the new session's handshake.
    wait_until(lambda: count_in_console(r, "[mqtt] subscriptions complete") >= 2, 30, "a later session")
    pub(PORT, "in/n", "-7")
    wait_value(r.admin, "/io/n", -7, 10.0)
    assert get(r.admin, "/mqtt/status/connected", None) is True
    # The broker may hand the message that was on its way to the resumed
    # (persistent) session once more; each time it is refused the same way.
    errors = [l for l in r.app.out.text().splitlines() if "MQTT connection error" in l]
    assert errors and all(error in l for l in errors), errors


@case.test
def password_login_and_acl_denied_topic():
    acl = "user tavik\ntopic read in/ok\ntopic write tv/ok\nuser watcher\ntopic read tv/#\ntopic write in/ok\n"
    users = {"tavik": "secret-pw", "watcher": "watch-pw"}
    conf = mqtt_conf({"auth": {"type": "userpass", "username": "tavik", "password": "secret-pw"}},
                     publish=[{"modelPath": "/io/a", "topic": "tv/denied", "format": "json"},
                              {"modelPath": "/io/a", "topic": "tv/ok", "format": "json", "qos": 2}],
                     subscribe=[{"topic": "in/ok", "modelPath": "/io/ok", "mode": "json"}])
    with Broker(PORT, users=users, acl=acl):
        sub = Sub(PORT, ["tv/#"], args=["-u", "watcher", "-P", "watch-pw"])
        with start(conf) as r:
            wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
            patch(r.admin, "/io/a", 11)
            sub.wait("tv/ok", "11")
            pub(PORT, "in/ok", "12", args=["-u", "watcher", "-P", "watch-pw"])
            wait_value(r.admin, "/io/ok", 12, 10.0)
            assert sub.messages("tv/denied") == []
            # The password never reaches the console.
            assert "secret-pw" not in r.app.out.text()
        sub.close()

        bad = mqtt_conf({"auth": {"type": "userpass", "username": "tavik", "password": "wrong"}})
        with start(bad) as r:
            wait_until(lambda: (get(r.admin, "/mqtt/status/lastError", None) or "").startswith("Connection refused"), 10,
                       "refusal")
            err = get(r.admin, "/mqtt/status/lastError", None)
            assert err == "Connection refused, return code: `NotAuthorized`", err
            r.app.expect_line("MQTT connection error - err=Connection refused, return code: `NotAuthorized`", timeout=10.0)
            assert get(r.admin, "/mqtt/status/connected", None) is False

        anonymous = mqtt_conf({"auth": {"type": "userpass", "username": "tavik", "password": ""}})
        with start(anonymous) as r:
            r.app.expect_line("MQTT auth missing username or password", timeout=10.0)
            wait_value(r.admin, "/mqtt/status/lastError", "Connection refused, return code: `NotAuthorized`", 10.0)


@case.test
def refused_subscription_still_starts_publishing():
    # mosquitto grants every subscription; the refusal comes from a broker of our own.
    conf = mqtt_conf(publish=[{"modelPath": "/io/a", "topic": "tv/a", "format": "json"}],
                     subscribe=[{"topic": t, "modelPath": "/io/x", "mode": "json"}
                                for t in ("in/ok1", "in/denied", "in/ok2")])
    with FakeBroker(PORT, suback=lambda t: 0x80 if "denied" in t else 1) as broker:
        with start(conf) as r:
            r.app.expect_line("MQTT some subscriptions rejected by broker - ok=2 fail=1", timeout=10.0)
            r.app.expect_line("MQTT subscription rejected by broker - subscribe pkid=", timeout=10.0)
            assert "code=Failure" in r.app.out.text()
            patch(r.admin, "/io/a", 3)
            wait_until(lambda: "tv/a" in broker.published, 5, "publish after the refusal")


@case.test
def unacknowledged_subscription_holds_publishing_back():
    # The group reads a path that is not there, so each of its ticks prints a line
    # from the timer thread that also runs the 200 ms flushes, in deadline order.
    tick = "MQTT group read failed - path=/io/none"
    conf = mqtt_conf(publish=[{"modelPath": "/io/a", "topic": "tv/a", "format": "json"}],
                     subscribe=[{"topic": t, "modelPath": "/io/x", "mode": "json"} for t in ("in/ok", "in/never")],
                     groups=[{"intervalSec": 1, "topic": "tv/g", "format": "json", "paths": ["/io/none"]}])
    with FakeBroker(PORT, suback=lambda t: None if "never" in t else 0) as broker:
        with start(conf) as r:
            wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
            r.app.expect_line("[mqtt] subscribe confirmed", timeout=10.0)
            patch(r.admin, "/io/a", 4)
            # Two ticks later at least a second has passed: five flush steps.
            ticks = count_in_console(r, tick)
            wait_until(lambda: count_in_console(r, tick) >= ticks + 2, 10, "two group ticks")
            assert "[mqtt] flush topic=" not in r.app.out.text(), r.app.out.text()
            assert broker.published == [], broker.published


def vm_kib(r, field):
    with open("/proc/%d/status" % r.app.proc.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


@case.test
def packet_length_is_judged_before_the_body_is_read():
    """A broker that announces 268,435,455 bytes and streams them; then packets
    of exactly the limit (taken) and one byte more (refused)."""
    announced = 268435455
    limit = 524288
    topic = b"in/big"

    def exact_payload(total, qos):
        # total = 1 + 3 length bytes + 2 + topic + identifier + payload
        return total - 4 - 2 - len(topic) - (2 if qos else 0)

    go = [threading.Event() for _ in range(2)]
    streamed = []
    second = []  # the connection of the second session

    def after_connack(conn, index):
        if index >= len(go):
            return
        if not go[index].wait(30):
            return
        if index == 0:
            conn.sendall(bytes([0x30]) + encode_remaining(announced))
            sent, chunk, deadline = 0, b"x" * 65536, time.monotonic() + 30
            try:
                while sent < announced and time.monotonic() < deadline:
                    conn.sendall(chunk)
                    sent += len(chunk)
            finally:
                streamed.append(sent)
        else:
            body = b'"' + b"a" * (exact_payload(limit, 1) - 2) + b'"'
            packet = publish_packet(topic, body, qos=1, packet_id=9)
            assert len(packet) == limit, len(packet)
            conn.sendall(packet)
            second.append(conn)

    conf = mqtt_conf(subscribe=[{"topic": "in/big", "modelPath": "/io/big", "mode": "json"}])
    with FakeBroker(PORT, after_connack=after_connack) as broker:
        with start(conf) as r:
            wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
            before = vm_kib(r, "VmHWM")
            go[0].set()
            error = "Mqtt state: PUBLISH packet of %d bytes over the limit of %d bytes" % (announced + 5, limit)
            wait_value(r.admin, "/mqtt/status/lastError", error, 10.0)
            wait_until(lambda: streamed, 35, "the lying broker to stop")
            grown = vm_kib(r, "VmHWM") - before
            # The connection is closed on the fixed header: what the broker got
            # rid of is what the socket buffers took, not the 256 MiB announced.
            assert streamed[0] < 64 << 20, streamed
            assert grown < 4096, (before, grown)
            assert count_in_console(r, "MQTT connection error - err=" + error) == 1

            wait_until(lambda: len(broker.sessions) >= 2, 10, "a second session")
            with broker.lock:
                gap = broker.sessions[1][0] - broker.sessions[0][1]
            assert 1.5 < gap < 4.0, gap
            wait_value(r.admin, "/mqtt/status/connected", True, 10.0)

            go[1].set()
            wait_until(lambda: len(get(r.admin, "/io/big", None) or "") == exact_payload(limit, 1) - 2, 10, "the packet at the limit")
            wait_until(lambda: 4 in broker.received, 5, "its PUBACK")
            packet = publish_packet(topic, b"1" * exact_payload(limit + 1, 0))
            assert len(packet) == limit + 1, len(packet)
            second[0].sendall(packet)
            error = "Mqtt state: PUBLISH packet of %d bytes over the limit of %d bytes" % (limit + 1, limit)
            wait_value(r.admin, "/mqtt/status/lastError", error, 10.0)
            wait_until(lambda: len(broker.sessions) >= 3, 10, "a third session")
            assert count_in_console(r, "MQTT connection error") == 2


@case.test
def connack_refusal_codes():
    names = {1: "RefusedProtocolVersion", 2: "BadClientId", 3: "ServiceUnavailable", 4: "BadUserNamePassword",
             5: "NotAuthorized"}
    for code, name in names.items():
        with FakeBroker(PORT, connack=code):
            with start(mqtt_conf()) as r:
                wait_value(r.admin, "/mqtt/status/lastError", "Connection refused, return code: `%s`" % name, 10.0)
                assert get(r.admin, "/mqtt/status/connected", None) is False


@case.test
def broker_restart_reconnects_and_publishes_the_latest_value_once():
    conf = mqtt_conf(publish=[{"modelPath": "/io/a", "topic": "tv/a", "format": "scalar"},
                              {"modelPath": "/io/b", "topic": "tv/b", "format": "scalar"}],
                     broker={"keepaliveSec": 5})
    with Broker(PORT) as broker:
        with start(conf) as r:
            wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
            broker.stop()
            wait_value(r.admin, "/mqtt/status/connected", False, 10.0)
            err = get(r.admin, "/mqtt/status/lastError", None)
            assert err.startswith("I/O: "), err
            assert isinstance(get(r.admin, "/mqtt/status/lastDisconnectTs", None), int)
            for v in (1, 2, 3):
                patch(r.admin, "/io/a", v)
            r.app.expect_line("MQTT connection error - err=I/O: Connection refused", timeout=10.0)
            broker.start()
            sub = Sub(PORT, ["tv/#"])
            subscribed(PORT, sub)
            wait_value(r.admin, "/mqtt/status/connected", True, 10)
            sub.wait("tv/a", "3")
            # Published after it on the same connection, and on another topic so
            # that it replaces nothing still waiting for tv/a.
            patch(r.admin, "/io/b", "after")
            sub.wait("tv/b", "after")
            assert [m[3] for m in sub.messages("tv/a")] == ["3"], sub.messages()
            sub.close()


@case.test
def last_will_reaches_a_subscriber_when_the_app_is_killed():
    conf = mqtt_conf({"lwt": {"topic": "tv/lwt", "payload": "offline", "retain": True}},
                     publish=[{"modelPath": "/io/a", "topic": "tv/a", "format": "scalar"}])
    with Broker(PORT):
        sub = Sub(PORT, ["tv/lwt", "tv/a"])
        subscribed(PORT, sub)
        r = start(conf)
        try:
            wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
            # A will the broker sent for an ended session comes before what the
            # program publishes after that.
            patch(r.admin, "/io/a", 1)
            sub.wait("tv/a", "1")
            assert sub.messages("tv/lwt") == []
            r.app.proc.send_signal(signal.SIGKILL)
            row = sub.wait("tv/lwt", "offline", timeout=5)
            assert row[1] == "1", row
        finally:
            r.__exit__(None, None, None)
            sub.close()


@case.test
def tls_with_client_certificate():
    pki = Pki()
    try:
        with Broker(PORT, extra=pki.listener()):
            sub = Sub(PORT, ["tv/#"], args=pki.client_args())
            tls = {"enabled": True, "caPem": pki.text("ca.crt"), "certPem": pki.text("client.crt"),
                   "keyPem": pki.text("client.key")}
            conf = mqtt_conf({"tls": tls}, publish=[{"modelPath": "/io/a", "topic": "tv/a", "format": "json"}],
                             subscribe=[{"topic": "in/n", "modelPath": "/io/n", "mode": "json"}])
            with start(conf) as r:
                wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
                patch(r.admin, "/io/a", 21)
                sub.wait("tv/a", "21")
                pub(PORT, "in/n", "8", args=pki.client_args())
                wait_value(r.admin, "/io/n", 8, 10.0)
                assert "BEGIN RSA PRIVATE KEY" not in r.app.out.text()
            sub.close()

            cases = [
                (dict(tls, keyPem=pki.text("ec.key")), lambda e: e == "I/O: no private key found"),
                (dict(tls, caPem=pki.text("other.crt")), lambda e: e.startswith("TLS: ") and "verif" in e),
                (dict(tls, certPem="", keyPem=""), lambda e: e.startswith(("TLS: ", "I/O: "))),
                (dict(tls, caPem="-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"),
                 lambda e: e.startswith("I/O: ")),
            ]
            with Broker(PORT + 1, extra=pki.listener("named.crt")):
                cases.append((dict(tls, port=PORT + 1), lambda e: e.startswith("TLS: ") and "verif" in e))
                for t, check in cases:
                    port = t.pop("port", PORT)
                    with start(mqtt_conf({"tls": t, "port": port})) as r:
                        wait_until(lambda: get(r.admin, "/mqtt/status/lastError", None), 10, "an error")
                        err = get(r.admin, "/mqtt/status/lastError", None)
                        assert check(err), (t, err)
                        assert get(r.admin, "/mqtt/status/connected", None) is False
    finally:
        pki.close()


@case.test
def builtin_roots_are_read_through_the_root_prefix():
    pki = Pki()
    try:
        with Broker(PORT, extra=pki.listener()):
            tls = {"enabled": True, "caPem": " \n", "certPem": pki.text("client.crt"),
                   "keyPem": pki.text("client.key")}
            wd = make_workdir([account("u-00000000000000a1", *ADMIN)], data={"mqtt": {"config": mqtt_conf({"tls": tls})}})
            os.makedirs(os.path.join(wd.root, "etc", "ssl", "certs"))
            with open(os.path.join(wd.root, "etc", "ssl", "certs", "ca-certificates.crt"), "w") as f:
                f.write(pki.text("ca.crt"))
            with Running(wd, admin=ADMIN) as r:
                wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
    finally:
        pki.close()


@case.test
def absent_disabled_and_unusable_settings_leave_mqtt_off():
    # Settings the client cannot use leave it disconnected; absent, disabled or
    # unreadable settings leave MQTT off, with no status at all.
    with Broker(PORT) as broker:
        for conf, line, status in [
            (None, None, None),
            (mqtt_conf({"enabled": False}), None, None),
            (mqtt_conf({"clientId": " x"}), "MQTT init failed - clientId", {"connected": False}),
            (mqtt_conf({"keepaliveSec": 0}), "MQTT init failed - keepaliveSec 0", {"connected": False}),
            ({"broker": {"enabled": True, "host": "h"}}, "Failed to parse MQTT config: missing field `clientId`",
             None),
        ]:
            data = {"mqtt": {"config": conf}} if conf is not None else {"mqtt": {}}
            with start(conf, data=data) as r:
                if line:
                    r.app.expect_line(line, timeout=10.0)
                # A client that starts writes its status before the start returns,
                # and the program listens only after every start.
                assert get(r.admin, "/mqtt/status", None) == status, (conf, get(r.admin, "/mqtt", None))
        assert "tavik-test" not in broker.out.text()

@case.test
def every_topic_of_many_reaches_the_broker_with_a_recent_value():
    """200 mapped values, all changed every second by one Lua rule: every topic
    reaches the broker, the ones late in the table as well, and the last value
    of each trails the rule's by at most 3 changes, now and a few changes on."""
    n = 200
    script = """
        local n = 0
        rule.setInterval(function()
            n = n + 1
            for i = 0, %d do sys.set(string.format('/v/p%%03d', i), n) end
            sys.set('/v/n', n)
        end, 1000)
    """ % (n - 1)
    conf = mqtt_conf({"debug": False},
                     publish=[{"modelPath": "/v/p%03d" % i, "topic": "t/%03d" % i, "format": "scalar"}
                              for i in range(n)])
    data = {"v": {"p%03d" % i: 0 for i in range(n)},
            "rules": {"conf": [{"id": 1, "enabled": True, "conf": {"type": "lua", "script": script}}]}}
    with Broker(PORT):
        sub = Sub(PORT, ["t/#"])
        try:
            subscribed(PORT, sub)
            with start(conf, data=data) as r:
                wait_value(r.admin, "/mqtt/status/connected", True, 10.0)

                def report():
                    last = {}
                    for m in sub.messages():
                        last[m[0]] = int(m[3])
                    # The rule's count read after the values: it is at least
                    # what it was when they left.
                    return last, get(r.admin, "/v/n", None) or 0

                def fresh(since=0):
                    last, count = report()
                    return count >= since and len(last) == n and min(last.values()) >= count - 3

                def why():
                    last, count = report()
                    missing = sorted(set("t/%03d" % i for i in range(n)) - set(last))
                    stale = sorted(t for t, v in last.items() if v < count - 3)
                    return "count %d; %d topics never published (%s...); %d stale (%s...)" % (
                        count, len(missing), missing[:5], len(stale), stale[:5])

                try:
                    wait_until(fresh, 30, "every topic with a recent value")
                    later = report()[1] + 3
                    wait_until(lambda: fresh(later), 30, "every topic recent, 3 changes on")
                except AssertionError as e:
                    raise AssertionError("%s: %s" % (e, why()))
        finally:
            sub.close()


@case.test
def a_broken_connection_loses_no_value():
    """1,000 QoS 1 topics, each set once, and the connection to the broker cut
    while they go out: after the reconnect every topic reaches the broker with
    its value. A kept session sends again what the broker had not
    acknowledged; with a clean session it goes out again as new."""
    n = 1000
    for clean in (False, True):
        conf = mqtt_conf({"debug": False, "port": PORT + 2, "cleanSession": clean},
                         publish=[{"modelPath": "/v/p%04d" % i, "topic": "cut/%04d" % i, "format": "scalar"}
                                  for i in range(n)])
        data = {"v": {"p%04d" % i: 0 for i in range(n)}}
        with Broker(PORT):
            sub = Sub(PORT, ["cut/#"])
            cutter = Cutter(PORT + 2, PORT)
            try:
                subscribed(PORT, sub)
                with start(conf, data=data) as r:
                    wait_value(r.admin, "/mqtt/status/connected", True, 10.0)
                    # Cut once about a hundred publishes went through: many
                    # more are handed over then, and not acknowledged.
                    cutter.cut_after(1500)
                    patch(r.admin, "/v", {"p%04d" % i: i + 1 for i in range(n)})
                    wait_until(lambda: cutter.connections() >= 2, 20, "the client connecting again")

                    def missing():
                        last = {m[0]: m[3] for m in sub.messages()}
                        return [i for i in range(n) if last.get("cut/%04d" % i) != str(i + 1)]

                    try:
                        wait_until(lambda: not missing(), 30, "every topic with its value")
                    except AssertionError:
                        gone = missing()
                        raise AssertionError("clean=%s: %d topics never reached the broker with their value: %s..."
                                             % (clean, len(gone), gone[:10]))
            finally:
                cutter.close()
                sub.close()


if __name__ == "__main__":
    case.run()
