"""tavik-app end to end: the WireGuard tunnel routes (key pair made by `wg`,
preshared key masked and kept, cache, invalid files, delete) and ping (exact
argv, refused targets, time limit, missing program) against recording stubs."""
import os
import stat

from net_admin_fixtures import (PEER, PSK, PSK2, WG_STUB, entries_for, leftovers, mode_of, request, running,
                                user_client)
from tavik import Case

case = Case()

EMPTY = {"address": "", "allowedIps": "", "endpoint": "", "peerPresharedKey": None, "peerPublicKey": "",
         "persistentKeepalive": None}


def with_wg(r):
    path = os.path.join(r.wd.stubs.dir, "wg")
    with open(path, "w") as f:
        f.write(WG_STUB.format(log=r.wd.stubs.log, dir=r.wd.stubs.dir))
    os.chmod(path, 0o755)
    return r


def wg_calls(r):
    return [c for c in r.wd.stubs.calls() if c.startswith("wg")]


@case.test
def tunnel_key_pair_and_masked_preshared_key():
    with running() as r:
        with_wg(r)
        assert r.admin.json("GET", "/tavik/wireguard") == (200, EMPTY)
        entries = entries_for(r, lambda: r.admin.json("POST", "/tavik/wireguard", request()), "/tavik/wireguard")
        assert [e["b"]["peerPresharedKey"] for e in entries] == ["***"], entries
        assert entries[0]["b"]["address"] == " 10.8.0.2/24 "
        assert wg_calls(r) == ["wg genkey", "wg pubkey"], wg_calls(r)
        conf = r.wd.read("wg1.conf")
        assert conf == ("[Interface]\nAddress = 10.8.0.2/24\nPrivateKey = priv-1\n\n[Peer]\nPublicKey = %s\n"
                        "PresharedKey = %s\nEndpoint = vpn.example.com:51820\n"
                        "AllowedIPs = 10.8.0.0/24, 192.168.10.0/24\nPersistentKeepalive = 25\n" % (PEER, PSK)), conf
        assert mode_of(r.wd.file("wg1.conf")) == 0o600

        shown = {"address": "10.8.0.2/24", "allowedIps": "10.8.0.0/24, 192.168.10.0/24",
                 "endpoint": "vpn.example.com:51820", "peerPresharedKey": "***", "peerPublicKey": PEER,
                 "persistentKeepalive": 25, "publicKey": "pub-of-priv-1"}
        status, _, body = r.admin.request("GET", "/tavik/wireguard")
        assert PSK.encode() not in body and b'"priv-1' not in body, body
        assert r.admin.json("GET", "/tavik/wireguard") == (200, shown)
        assert wg_calls(r) == ["wg genkey", "wg pubkey"], "the cache answers without wg"

        # "***" keeps the stored preshared key, and the key pair stays.
        assert r.admin.json("POST", "/tavik/wireguard", request(peerPresharedKey="***", endpoint="192.0.2.1:1")) == \
            (200, {"status": "ok"})
        conf = r.wd.read("wg1.conf")
        assert "PresharedKey = %s\n" % PSK in conf and "PrivateKey = priv-1\n" in conf, conf
        assert wg_calls(r) == ["wg genkey", "wg pubkey", "wg pubkey"], wg_calls(r)
        # A new key replaces it; none (absent, null or blank) drops the line.
        assert r.admin.json("POST", "/tavik/wireguard", request(peerPresharedKey=PSK2))[0] == 200
        assert "PresharedKey = %s\n" % PSK2 in r.wd.read("wg1.conf")
        for psk in [None, "  "]:
            assert r.admin.json("POST", "/tavik/wireguard", request(peerPresharedKey=psk))[0] == 200
            assert "PresharedKey" not in r.wd.read("wg1.conf")
            assert r.admin.json("GET", "/tavik/wireguard")[1]["peerPresharedKey"] is None
        body = request()
        del body["peerPresharedKey"], body["persistentKeepalive"]
        assert r.admin.json("POST", "/tavik/wireguard", body)[0] == 200
        assert "Persistent" not in r.wd.read("wg1.conf")
        # No stored key to keep: "***" is no key.
        assert r.admin.json("POST", "/tavik/wireguard", request(peerPresharedKey="***")) == \
            (400, {"error": "invalidPeerPresharedKey"})
        assert "priv-1" in r.wd.read("wg1.conf") and leftovers(r.wd) == []


@case.test
def tunnel_refusals_and_hand_edited_files():
    with running() as r:
        with_wg(r)
        for change, code in [({"address": "10.8.0.2"}, "invalidAddress"),
                             ({"peerPublicKey": PEER[1:]}, "invalidPeerPublicKey"),
                             ({"endpoint": "[::1]:51820"}, "invalidEndpoint"),
                             ({"endpoint": "vpn.example.com:0"}, "invalidEndpoint"),
                             ({"allowedIps": "10.8.0.0/24,\n10.9.0.0/24"}, "invalidAllowedIps"),
                             ({"persistentKeepalive": 0}, "invalidPersistentKeepalive"),
                             ({"peerPresharedKey": "abc"}, "invalidPeerPresharedKey")]:
            assert r.admin.json("POST", "/tavik/wireguard", request(**change)) == (400, {"error": code}), change
        assert not os.path.exists(r.wd.file("wg1.conf")) and wg_calls(r) == []

        assert r.admin.json("POST", "/tavik/wireguard", request())[0] == 200
        good = r.wd.read("wg1.conf")
        r.wd.write("wg1.conf", good.replace("Endpoint", "# Endpoint"))
        assert r.admin.json("GET", "/tavik/wireguard") == (200, dict(EMPTY, invalid=True))
        r.wd.write("wg1.conf", good)
        assert r.admin.json("GET", "/tavik/wireguard")[1]["publicKey"] == "pub-of-priv-1"

        # A file that cannot be read never makes a new key.
        os.remove(r.wd.file("wg1.conf"))
        os.mkdir(r.wd.file("wg1.conf"))
        status, body = r.admin.json("POST", "/tavik/wireguard", request())
        assert status == 500 and body["error"].startswith("read_conf: "), body
        assert r.app.err.wait_for("[wireguard] write failed: read_conf: ")
        status, body = r.admin.json("GET", "/tavik/wireguard")
        assert status == 500 and body["error"].startswith("read_conf: "), body
        status, body = r.admin.json("DELETE", "/tavik/wireguard")
        assert status == 500 and body["error"].startswith("delete_conf: "), body
        os.rmdir(r.wd.file("wg1.conf"))
        assert wg_calls(r).count("wg genkey") == 1

        # A file without a key line gets one.
        r.wd.write("wg1.conf", good.replace("PrivateKey = priv-1", ""))
        assert r.admin.json("POST", "/tavik/wireguard", request())[0] == 200
        assert "PrivateKey = priv-2\n" in r.wd.read("wg1.conf")

        with open(os.path.join(r.wd.stubs.dir, "wg.fail"), "w"):
            pass
        os.remove(r.wd.file("wg1.conf"))
        assert r.admin.json("POST", "/tavik/wireguard", request()) == (500, {"error": "genkey_failed"})
        assert r.app.err.wait_for("[wireguard] write failed: genkey_failed\n")
        os.remove(os.path.join(r.wd.stubs.dir, "wg"))
        status, body = r.admin.json("POST", "/tavik/wireguard", request())
        assert (status, body["error"]) in [(500, "genkey_failed: No such file or directory (os error 2)")] or \
            body["error"].startswith("genkey_failed"), body


@case.test
def tunnel_delete():
    with running() as r:
        with_wg(r)
        assert r.admin.json("POST", "/tavik/wireguard", request())[0] == 200
        assert user_client().json("DELETE", "/tavik/wireguard")[0] == 403
        entries = entries_for(r, lambda: r.admin.json("DELETE", "/tavik/wireguard"), "/tavik/wireguard")
        assert [(e["m"], e["b"], e["s"]) for e in entries] == [("D", None, 200)], entries
        assert not os.path.exists(r.wd.file("wg1.conf"))
        assert r.admin.json("GET", "/tavik/wireguard") == (200, EMPTY)
        assert r.admin.json("DELETE", "/tavik/wireguard") == (200, {"status": "ok"})
        # The next POST makes a new key pair.
        assert r.admin.json("POST", "/tavik/wireguard", request())[0] == 200
        assert "PrivateKey = priv-2\n" in r.wd.read("wg1.conf")


def ping_calls(r):
    return [c for c in r.wd.stubs.calls() if c.startswith("busybox ping")]


@case.test
def ping_targets():
    with running() as r:
        with open(os.path.join(r.wd.stubs.dir, "busybox.out"), "wb") as f:
            f.write(b"PING 10.0.0.1: 56 data bytes\n\xff")
        for target in ["10.0.0.1", "::1", "host-1.example.org", "1.2.3.999"]:
            status, body = r.admin.json("POST", "/tavik/ping", {"target": target})
            assert status == 200, (target, status, body)
            assert body == {"target": target, "success": True, "stdout": "PING 10.0.0.1: 56 data bytes\n\ufffd",
                            "stderr": ""}, body
        assert ping_calls(r) == ["busybox ping -c 4 -W 1 " + t
                                 for t in ["10.0.0.1", "::1", "host-1.example.org", "1.2.3.999"]], ping_calls(r)
        status, _, raw = r.admin.request("POST", "/tavik/ping", {"target": "10.0.0.1"})
        assert raw.startswith(b'{"stderr":"","stdout":'), raw

        for target in ["", "   ", " 10.0.0.1", "10.0.0.1 ", "a b", "a_b", "a/b", "-c", "--help", "a\nb"]:
            assert r.admin.json("POST", "/tavik/ping", {"target": target}) == (400, {"error": "invalid_target"}), target
        assert len(ping_calls(r)) == 5
        status, _, body = r.admin.request("POST", "/tavik/ping", raw_body=b'{"target": 1}',
                                          headers={"Content-Type": "application/json"})
        assert status == 422 and b"Failed to deserialize" in body, (status, body)

        r.wd.stubs.add("busybox", output="", code=1)
        assert r.admin.json("POST", "/tavik/ping", {"target": "10.9.9.9"})[1]["success"] is False
        assert user_client().json("POST", "/tavik/ping", {"target": "10.0.0.1"})[0] == 403


@case.test
def ping_failures():
    with running() as r:
        r.wd.write("stubs/busybox", "#!/bin/sh\n[ \"$1\" = ping ] && exec sleep 8\nexit 1\n", mode=0o755)
        assert r.admin.json("POST", "/tavik/ping", {"target": "10.0.0.1"}) == \
            (500, {"error": "ping_failed: ping timed out"})
        os.remove(r.wd.file("stubs/busybox"))
        if not any(os.access(os.path.join(d, "busybox"), os.X_OK) for d in os.environ["PATH"].split(":") if d):
            assert r.admin.json("POST", "/tavik/ping", {"target": "10.0.0.1"}) == \
                (500, {"error": "ping_failed: No such file or directory (os error 2)"})


case.run()
