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
