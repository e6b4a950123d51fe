"""tavik-app end to end: the network daemon settings, extra routes, firewall
ports, SSH keys and NTP servers routes on a fake tree: answers, the files
written (text and mode), audit entries, refusals and concurrent writers."""
import json
import os
import threading

from net_admin_fixtures import (WG_STUB, entries_for, leftovers, mode_of, plain_mode, post_raw, pretty, request,
                                running, user_client)
from tavik import Case

case = Case()

DEFAULTS = {
    "lan": {"static": False, "address": "192.168.2.127", "netmask": "255.255.255.0", "gateway": "192.168.2.1",
            "dns": "1.1.1.1", "dns2": "8.8.8.8",
            "services": {"share": False, "dhcp": False, "rangeStart": "", "rangeEnd": ""}, "ping": None},
    "wwan": {"enabled": False, "apn": "internet", "ping": {"ip": "1.1.1.1", "ip2": None, "interval": 300, "error": 3}},
    "primaryLink": "lan",
}

DEFAULT_DOCUMENT = {
    "actions": {"down": {"type": "down"}, "up": {"type": "up"}},
    "interfaces": {"lan": {"configurations": {"dynamic": {"mode": "dynamic"}, "static": None},
                           "device": {"name": "eth0"}, "type": "lan"}, "wwan": None},
    "priorities": {"lan": {"configuration": "dynamic", "interface": "eth0", "priority": 0}, "wwan": None},
}


def copy(value):
    return json.loads(json.dumps(value))


@case.test
def netd_settings_round_trip():
    with running() as r:
        status, headers, body = r.admin.request("GET", "/tavik/netd")
        assert status == 200 and headers["content-type"] == "application/json", (status, headers)
        # Keys in the record's order, absent pings as null.
        assert body.decode() == json.dumps(DEFAULTS, separators=(",", ":")), body

        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/netd", DEFAULTS), "/tavik/netd")
        assert r.wd.read("netd.json") == pretty(DEFAULT_DOCUMENT), r.wd.read("netd.json")
        assert mode_of(r.wd.file("netd.json")) == plain_mode()
        assert [(e["m"], e["s"], e["u"], e["b"]) for e in entries] == [("PO", 200, "u-admin", DEFAULTS)], entries
        assert r.admin.json("GET", "/tavik/netd") == (200, DEFAULTS)

        # A disabled cellular link keeps nothing of its own; the audit shows what came.
        sent = copy(DEFAULTS)
        sent["wwan"]["apn"] = "abc"
        sent["primaryLink"] = "modem"
        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/netd", sent), "/tavik/netd")
        assert entries[0]["b"]["wwan"]["apn"] == "abc"
        assert r.admin.json("GET", "/tavik/netd") == (200, DEFAULTS)

        # Static LAN with DHCP, cellular preferred.
        sent = copy(DEFAULTS)
        sent["lan"].update({"static": True, "address": " 10.0.0.1 ", "netmask": "255.255.255.0", "gateway": ""})
        sent["lan"]["services"] = {"share": True, "dhcp": True, "rangeStart": "10.0.0.100", "rangeEnd": "10.0.0.200"}
        sent["wwan"] = {"enabled": True, "apn": "m2m", "ping": {"ip": "8.8.8.8", "ip2": " 9.9.9.9 ", "interval": 60,
                                                              "error": 2}}
        sent["primaryLink"] = "modem"
        assert r.admin.json("POST", "/tavik/netd", sent) == (200, {"status": "ok"})
        doc = json.loads(r.wd.read("netd.json"))
        assert doc["priorities"] == {"lan": {"configuration": "static", "interface": "eth0", "priority": 1},
                                     "wwan": {"configuration": "lte", "priority": 0}}, doc
        assert doc["interfaces"]["lan"]["configurations"]["static"]["netconf"]["address"] == " 10.0.0.1 "
        assert doc["interfaces"]["wwan"]["configurations"]["lte"]["ping"]["ip2"] == "9.9.9.9"
        status, got = r.admin.json("GET", "/tavik/netd")
        assert status == 200 and got["primaryLink"] == "modem" and got["lan"]["gateway"] == "192.168.2.1", got
        assert got["wwan"]["ping"] == {"ip": "8.8.8.8", "ip2": "9.9.9.9", "interval": 60, "error": 2}, got


@case.test
def netd_refusals_and_bad_files():
    with running() as r:
        r.wd.write("netd.json", "{}")
        before = r.wd.read("netd.json")
        cases = [
            ({"lan": {"static": True, "address": ""}}, "invalid_address"),
            ({"lan": {"static": True, "netmask": "255.0.255.0"}}, "invalid_netmask"),
            ({"wwan": {"enabled": True, "ping": {"ip": "1.1.1.1", "interval": 0, "error": 3}}}, "invalid_wwan_ping"),
            ({"lan": {"services": {"share": True, "dhcp": False, "rangeStart": "", "rangeEnd": ""}}},
             "invalid_share_requires_static"),
            ({"lan": {"static": True, "services": {"share": False, "dhcp": True, "rangeStart": "192.168.3.10",
                                                   "rangeEnd": "192.168.3.20"}}}, "invalid_share_range_subnet"),
        ]
        for change, code in cases:
            sent = copy(DEFAULTS)
            for part, values in change.items():
                sent[part].update(values)
            assert r.admin.json("POST", "/tavik/netd", sent) == (400, {"error": code}), (change, code)
        assert r.wd.read("netd.json") == before
        assert r.admin.json("GET", "/tavik/netd") == (200, DEFAULTS)

        status, headers, body = post_raw(r.admin, "/tavik/netd", json.dumps(DEFAULTS), "text/plain")
        assert status == 415 and headers["content-type"].startswith("text/plain"), (status, headers)
        missing = copy(DEFAULTS)
        del missing["primaryLink"]
        status, _, body = post_raw(r.admin, "/tavik/netd", json.dumps(missing))
        assert status == 422 and b"missing field `primaryLink`" in body, (status, body)
        wrong = copy(DEFAULTS)
        wrong["primaryLink"] = "wifi"
        status, _, body = post_raw(r.admin, "/tavik/netd", json.dumps(wrong))
        assert status == 422 and b"unknown variant `wifi`" in body, (status, body)
        status, _, body = post_raw(r.admin, "/tavik/netd", "{")
        assert status == 400 and body.startswith(b"Failed to parse the request body as JSON"), (status, body)

        r.wd.write("netd.json", "")
        status, body = r.admin.json("GET", "/tavik/netd")
        assert status == 500 and body["error"].startswith("parseFailed: EOF while parsing"), body
        with open(r.wd.file("netd.json"), "wb") as f:
            f.write(b'{"a": "\xff"}')
        status, body = r.admin.json("GET", "/tavik/netd")
        assert status == 500 and body["error"].startswith("readFailed: "), body


@case.test
def extra_routes():
    with running() as r:
        assert r.admin.json("GET", "/tavik/routing") == (200, [])
        routes = [{"network": "10.20.0.0/16", "gateway": "192.168.2.1", "iface": " eth0 ", "note": "ignored"},
                  {"network": "0.0.0.0/0", "gateway": "192.168.2.254", "iface": "wg_1"}]
        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/routing", routes), "/tavik/routing")
        assert r.wd.read("extra_routing.conf") == "10.20.0.0/16 192.168.2.1  eth0 \n0.0.0.0/0 192.168.2.254 wg_1\n"
        assert mode_of(r.wd.file("extra_routing.conf")) == plain_mode()
        assert entries[0]["b"] == [{"gateway": "192.168.2.1", "iface": " eth0 ", "network": "10.20.0.0/16"},
                                   {"gateway": "192.168.2.254", "iface": "wg_1", "network": "0.0.0.0/0"}], entries
        status, _, body = r.admin.request("GET", "/tavik/routing")
        assert body == (b'[{"gateway":"192.168.2.1","iface":"eth0","network":"10.20.0.0/16"},'
                        b'{"gateway":"192.168.2.254","iface":"wg_1","network":"0.0.0.0/0"}]'), body

        refusals = [
            ({"network": "10.1.2.3/24", "gateway": "10.0.0.1", "iface": "eth0"},
             "invalidNetwork: '10.1.2.3/24' has host bits set, did you mean 10.1.2.0/24?"),
            ({"network": "10.0.0.0/8", "gateway": " 10.0.0.1", "iface": "eth0"},
             "invalidGateway: ' 10.0.0.1' is not a valid IPv4 address"),
            ({"network": "10.0.0.0/8", "gateway": "10.0.0.1", "iface": "eth0\n10.9.0.0/16 10.0.0.1 eth1"},
             "invalidIface: 'eth0\n10.9.0.0/16 10.0.0.1 eth1'"),
        ]
        for route, text in refusals:
            assert r.admin.json("POST", "/tavik/routing", [route]) == (400, {"error": text}), route
        status, _, body = post_raw(r.admin, "/tavik/routing", '[{"network": 1, "gateway": "", "iface": ""}]')
        assert status == 422 and b"Failed to deserialize the JSON body" in body, (status, body)
        assert r.wd.read("extra_routing.conf").startswith("10.20.0.0/16")

        assert r.admin.json("POST", "/tavik/routing", []) == (200, {"status": "ok"})
        assert r.wd.read("extra_routing.conf") == ""
        r.wd.write("extra_routing.conf", "10.0.0.0/8 10.0.0.1\n")
        assert r.admin.json("GET", "/tavik/routing") == (500, {"error": "parseFailed"})
        r.wd.write("extra_routing.conf", "10.1.2.3/24 10.0.0.1 eth0\n")
        assert r.admin.json("GET", "/tavik/routing") == (
            400, {"error": "invalidNetwork: '10.1.2.3/24' has host bits set, did you mean 10.1.2.0/24?"})


@case.test
def firewall_ports():
    with running() as r:
        assert r.admin.json("GET", "/tavik/firewall") == (200, {"ports": []})
        rules = [{"port": 443, "action": "accept"}, {"port": 22, "action": "DROP"}, {"port": 443, "action": "DROP"}]
        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/firewall", {"ports": rules}), "/tavik/firewall")
        assert entries[0]["b"] == rules, entries
        assert r.wd.read("firewall_tcp.conf") == "22 DROP\n443 DROP\n"
        status, _, body = r.admin.request("GET", "/tavik/firewall")
        assert body == b'{"ports":[{"action":"DROP","port":22},{"action":"DROP","port":443}]}', body

        for rule, code in [({"port": 0, "action": "ACCEPT"}, "invalidPort"),
                           ({"port": 80, "action": "REJECT"}, "invalidAction"),
                           ({"port": 0, "action": "REJECT"}, "invalidPort")]:
            assert r.admin.json("POST", "/tavik/firewall", {"ports": [rule]}) == (400, {"error": code}), rule
        status, _, body = post_raw(r.admin, "/tavik/firewall", '{"ports": [{"port": 70000, "action": "DROP"}]}')
        assert status == 422 and b"expected u16" in body, (status, body)
        assert r.wd.read("firewall_tcp.conf") == "22 DROP\n443 DROP\n"

        r.wd.write("firewall_tcp.conf", "22\n")
        assert r.admin.json("GET", "/tavik/firewall") == (500, {"error": "invalidLine"})
        r.wd.write("firewall_tcp.conf", "0 REJECT\n")
        assert r.admin.json("GET", "/tavik/firewall") == (500, {"error": "invalidAction"})
        assert r.admin.json("POST", "/tavik/firewall", {"ports": []}) == (200, {"status": "ok"})
        assert r.wd.read("firewall_tcp.conf") == ""


@case.test
def ssh_keys():
    with running() as r:
        assert r.admin.json("GET", "/tavik/ssh-keys") == (200, [])
        keys = [{"key_type": "ssh-ed25519", "key_data": "AAAAC3NzaC1lZDI1NTE5AAAAI+/=", "comment": "my laptop"},
                {"key_type": "ssh-rsa", "key_data": "AAAAB3Nza", "comment": ""}]
        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/ssh-keys", keys), "/tavik/ssh-keys")
        assert r.wd.read("authorized_keys") == \
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI+/= my laptop\nssh-rsa AAAAB3Nza \n"
        assert mode_of(r.wd.file("authorized_keys")) == 0o600
        assert entries[0]["b"] == keys, entries
        status, _, body = r.admin.request("GET", "/tavik/ssh-keys")
        assert json.loads(body) == keys and body.startswith(b'[{"comment":"my laptop","key_data"'), body

        for key, text in [({"key_type": "ed25519", "key_data": "AAAA", "comment": ""}, "invalid key type: ed25519"),
                          ({"key_type": "ssh-rsa\nssh-rsa", "key_data": "AAAA", "comment": ""},
                           "invalid key type: ssh-rsa\nssh-rsa"),
                          ({"key_type": "ssh-rsa", "key_data": "", "comment": ""}, "invalid key data: empty"),
                          ({"key_type": "ssh-rsa", "key_data": "AA-A", "comment": ""}, "invalid key data: not base64"),
                          ({"key_type": "ssh-rsa", "key_data": "AAAA", "comment": "x\nssh-rsa BBBB evil"},
                           "comment contains newline")] + [
                          ({"key_type": "ssh-rsa", "key_data": "AAAA", "comment": "x%sy" % c}, text)
                          for c, text in [("\u0085", "comment contains newline"),
                                          ("\u2028", "comment contains newline"),
                                          ("\u2029", "comment contains newline"),
                                          ("\u0000", "comment contains control character"),
                                          ("\t", "comment contains control character"),
                                          ("\u000b", "comment contains control character"),
                                          ("\u000c", "comment contains control character"),
                                          ("\u007f", "comment contains control character"),
                                          ("\u009b", "comment contains control character")]]:
            assert r.admin.json("POST", "/tavik/ssh-keys", [keys[0], key]) == (400, {"error": text}), key
        assert r.wd.read("authorized_keys").count("\n") == 2

        r.wd.write("authorized_keys", "# by hand\nssh-rsa\n")
        assert r.admin.json("GET", "/tavik/ssh-keys") == (500, {"error": "invalid line: missing key data"})
        assert r.admin.json("POST", "/tavik/ssh-keys", []) == (200, {"status": "ok"})
        assert r.wd.read("authorized_keys") == ""
        assert mode_of(r.wd.file("authorized_keys")) == 0o600


@case.test
def ntp_servers():
    with running(conf={"chronyFile": "etc/chrony.conf"}) as r:
        os.makedirs(r.wd.file("etc"))
        assert r.admin.json("GET", "/tavik/chrony") == (200, {"servers": ["pool.ntp.org"], "custom": False})
        sent = {"servers": [" ntp1.example ", "", "10.0.0.1", "::1", "fe80::1"]}
        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/chrony", sent), "/tavik/chrony")
        assert entries[0]["b"] == sent, entries
        assert r.wd.read("etc/chrony.conf") == (
            "# Generated by tavik-app - do not edit\npool ntp1.example iburst\npool 10.0.0.1 iburst\n"
            "pool ::1 iburst\npool fe80::1 iburst\ndriftfile /var/lib/chrony/drift\nmakestep 1.0 3\nrtcsync\n")
        status, _, body = r.admin.request("GET", "/tavik/chrony")
        assert body == b'{"servers":["ntp1.example","10.0.0.1","::1","fe80::1"],"custom":true}', body

        assert r.admin.json("POST", "/tavik/chrony", {"servers": ["a", "b", "c", "d", "-e"]}) == \
            (400, {"error": "too_many_servers"})
        for bad in ["-a", "a b", "a_b", "a\nserver evil.example"]:
            assert r.admin.json("POST", "/tavik/chrony", {"servers": [bad]}) == (400, {"error": "invalid_server"}), bad
        assert "ntp1.example" in r.wd.read("etc/chrony.conf")

        assert r.admin.json("POST", "/tavik/chrony", {"servers": [" "]}) == (200, {"status": "ok"})
        assert not os.path.exists(r.wd.file("etc/chrony.conf"))
        assert r.admin.json("POST", "/tavik/chrony", {"servers": []}) == (200, {"status": "ok"})
        assert r.admin.json("GET", "/tavik/chrony")[1]["custom"] is False

        r.wd.write("etc/chrony.conf", "server\nserver 10.0.0.1 iburst prefer\n")
        assert r.admin.json("GET", "/tavik/chrony") == (200, {"servers": ["10.0.0.1"], "custom": True})
        with open(r.wd.file("etc/chrony.conf"), "wb") as f:
            f.write(b"pool \xff\n")
        status, body = r.admin.json("GET", "/tavik/chrony")
        assert status == 500 and body["error"].startswith("readFailed: "), body


@case.test
def settings_files_behind_links():
    """Each settings file is a link into another directory (as /etc entries into
    a writable partition): every write replaces the file the link names, keeps
    its owner and mode, and leaves the link and both directories clean."""
    with running(conf={"chronyFile": "etc/chrony.conf"}) as r:
        stub = os.path.join(r.wd.stubs.dir, "wg")
        with open(stub, "w") as f:
            f.write(WG_STUB.format(log=r.wd.stubs.log, dir=r.wd.stubs.dir))
        os.chmod(stub, 0o755)
        data = r.wd.file("data")
        os.makedirs(data)
        os.makedirs(r.wd.file("etc"))
        names = ["netd.json", "extra_routing.conf", "firewall_tcp.conf", "authorized_keys", "etc/chrony.conf",
                 "wg1.conf"]
        for name in names:
            real = os.path.join(data, os.path.basename(name))
            with open(real, "w") as f:
                f.write("")
            os.chmod(real, 0o640)
            os.chown(real, 1234, 5678)
            os.symlink(os.path.relpath(real, os.path.dirname(r.wd.file(name))), r.wd.file(name))

        assert r.admin.json("POST", "/tavik/netd", DEFAULTS) == (200, {"status": "ok"})
        assert r.admin.json("POST", "/tavik/routing", [{"network": "10.1.0.0/16", "gateway": "10.0.0.1",
                                                          "iface": "eth0"}]) == (200, {"status": "ok"})
        assert r.admin.json("POST", "/tavik/firewall", {"ports": [{"port": 22, "action": "DROP"}]}) == \
            (200, {"status": "ok"})
        assert r.admin.json("POST", "/tavik/ssh-keys", [{"key_type": "ssh-rsa", "key_data": "AAAA", "comment": ""}]) \
            == (200, {"status": "ok"})
        assert r.admin.json("POST", "/tavik/chrony", {"servers": ["ntp1.example"]}) == (200, {"status": "ok"})
        assert r.admin.json("POST", "/tavik/wireguard", request()) == (200, {"status": "ok"})

        for name in names:
            real = os.path.join(data, os.path.basename(name))
            assert os.path.islink(r.wd.file(name)), name
            st = os.stat(real)
            assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, 1234, 5678), (name, oct(st.st_mode))
            assert os.path.getsize(real) > 0, name
        assert "22 DROP" in r.wd.read("data/firewall_tcp.conf")
        assert "PrivateKey" in r.wd.read("data/wg1.conf")
        assert sorted(os.listdir(data)) == sorted(os.path.basename(n) for n in names)
        assert leftovers(r.wd) == [] and os.listdir(r.wd.file("etc")) == ["chrony.conf"]

        # Deleting takes the file the link names; a later write makes it again there.
        assert r.admin.json("POST", "/tavik/chrony", {"servers": []}) == (200, {"status": "ok"})
        assert os.path.islink(r.wd.file("etc/chrony.conf")) and not os.path.exists(os.path.join(data, "chrony.conf"))
        assert r.admin.json("POST", "/tavik/chrony", {"servers": ["ntp2.example"]}) == (200, {"status": "ok"})
        assert "ntp2.example" in r.wd.read("data/chrony.conf")
        assert r.admin.json("DELETE", "/tavik/wireguard") == (200, {"status": "ok"})
        assert os.path.islink(r.wd.file("wg1.conf")) and not os.path.exists(os.path.join(data, "wg1.conf"))


@case.test
def concurrent_writers_leave_one_whole_file():
    with running() as r:
        lists = [[{"network": "10.%d.0.0/16" % i, "gateway": "10.0.0.1", "iface": "eth%d" % k} for k in range(40)]
                 for i in range(12)]
        texts = ["".join("%s %s %s\n" % (x["network"], x["gateway"], x["iface"]) for x in routes) for routes in lists]
        results = []

        def post(routes):
            results.append(r.admin.json("POST", "/tavik/routing", routes))

        threads = [threading.Thread(target=post, args=(routes,)) for routes in lists]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert results == [(200, {"status": "ok"})] * len(lists), results
        assert r.wd.read("extra_routing.conf") in texts
        assert leftovers(r.wd) == []


@case.test
def only_administrators():
    with running() as r:
        user = user_client()
        for method, path in [("GET", "/tavik/netd"), ("POST", "/tavik/netd"), ("GET", "/tavik/routing"),
                             ("POST", "/tavik/routing"), ("GET", "/tavik/firewall"), ("POST", "/tavik/firewall"),
                             ("GET", "/tavik/ssh-keys"), ("POST", "/tavik/ssh-keys"), ("GET", "/tavik/chrony"),
                             ("POST", "/tavik/chrony")]:
            status, _ = user.json(method, path, [] if method == "POST" else None)
            assert status == 403, (method, path, status)
            status, _ = r.anon.json(method, path, [] if method == "POST" else None)
            assert status == 401, (method, path, status)
        assert not os.path.exists(r.wd.file("extra_routing.conf"))


case.run()
