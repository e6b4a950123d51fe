"""Shared pieces of the network administration black-box tests: a running app
with an administrator and a plain user, file modes, and audit entries."""
import json
import os

from access_fixtures import Running, account, login, make_workdir
from tavik import Http

ADMIN_PW = "admin-password"
USER_PW = "user-password"


def running(conf=None, stubs=()):
    wd = make_workdir([account("u-admin", "admin", ADMIN_PW), account("u-user", "ulla", USER_PW, role="user")],
                      conf=conf)
    for name, output, code in stubs:
        wd.stubs.add(name, output=output, code=code)
    return Running(wd, admin=("admin", ADMIN_PW))


def user_client():
    return Http(token=login("ulla", USER_PW))


def plain_mode():
    """0666 as the process umask leaves it."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def mode_of(path):
    return os.stat(path).st_mode & 0o777


def post_raw(client, path, text, content_type="application/json"):
    return client.request("POST", path, raw_body=text.encode(), headers={"Content-Type": content_type})


def leftovers(wd):
    """Temporary files a write left behind in the working directory."""
    return [n for n in os.listdir(wd.path) if n.endswith(".tmp")]


def entries_for(r, action, endpoint):
    return [e for e in r.new_entries(action) if e.get("e") == endpoint]


def pretty(value):
    """The settings document as the daemon's file holds it, built independently."""
    return json.dumps(value, indent=2, sort_keys=True)


IFCONFIG = """eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55
          inet addr:192.168.2.127  Bcast:192.168.2.255  Mask:255.255.255.0
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1
          RX bytes:1000 (1000.0 B)  TX bytes:2000 (1.9 KiB)

lo        Link encap:Local Loopback
          inet addr:127.0.0.1  Mask:255.0.0.0
          UP LOOPBACK RUNNING  MTU:65536  Metric:1
"""

ROUTE_HEADER = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"

PEER = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
PSK = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="
PSK2 = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0="

# Records its calls like the harness stubs; genkey counts the keys it made,
# pubkey answers "pub-" and the key it read (or fails when told to).
WG_STUB = """#!/bin/sh
printf '%s' "$(basename "$0")" >> "{log}"
for a in "$@"; do printf ' %s' "$a" >> "{log}"; done
printf '\\n' >> "{log}"
[ -f "{dir}/wg.fail" ] && exit 1
case "$1" in
genkey) n=$(cat "{dir}/wg.count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "{dir}/wg.count"
        echo "priv-$n" ;;
pubkey) k=$(cat); echo "pub-of-$k" ;;
esac
"""


def request(**changes):
    body = {"address": " 10.8.0.2/24 ", "endpoint": "vpn.example.com:51820", "peerPublicKey": PEER,
            "peerPresharedKey": PSK, "allowedIps": "10.8.0.0/24, 192.168.10.0/24", "persistentKeepalive": 25}
    body.update(changes)
    return body
