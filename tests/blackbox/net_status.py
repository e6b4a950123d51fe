"""tavik-app end to end: the network and system status task on a fake tree
(ifconfig from a stub, /proc files under the root prefix) written into the
model, passes that keep vanished entries, and failed passes."""
import os

from access_fixtures import account, login, make_workdir
from net_admin_fixtures import IFCONFIG, ROUTE_HEADER
from tavik import App, Case, Http, get, wait_value, write_whole

case = Case()

WWAN_ONLY = """wwan0     Link encap:Ethernet  HWaddr 02:00:00:00:00:01
          BROADCAST MULTICAST  MTU:1500  Metric:1
"""



class Status:
    def __init__(self, period_ms=150, path=None):
        self.wd = make_workdir([account("u-admin", "admin", "pw")])
        env = {"TAVIK_NET_STATUS_PERIOD_MS": str(period_ms)}
        if path is not None:
            env["PATH"] = path(self.wd)
        self.env = env

    def proc(self, name, text):
        # Replaced whole: the status task reads these files while the test changes them.
        path = self.wd.file(os.path.join("root", "proc", name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_whole(path, text)

    def start(self):
        self.app = App(self.wd, env=self.env)
        self.app.wait_listening()
        self.admin = Http(token=login("admin", "pw"))
        return self

    def close(self):
        self.app.kill()
        self.wd.cleanup()


@case.test
def status_from_the_fake_tree():
    s = Status()
    s.wd.stubs.add("busybox", output=IFCONFIG)
    s.proc("meminfo", "MemTotal:          61440 kB\nMemFree:   1000 kB\nMemAvailable:      30720 kB\n")
    s.proc("loadavg", "0.15 0.10 0.05 1/80 1234\n")
    s.proc("net/route", ROUTE_HEADER + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n")
    try:
        s.start()
        interfaces = wait_value(s.admin, "/net/status/interfaces", lambda v: v is not None and "eth0" in v, 10.0)
        assert interfaces == {"eth0": {
            "name": "eth0", "up": True, "mtu": 1500, "mac": "00:11:22:33:44:55",
            "ipv4": {"addr": "192.168.2.127", "mask": "255.255.255.0", "broadcast": "192.168.2.255"},
            "rxBytes": 1000, "txBytes": 2000}}, interfaces
        assert get(s.admin, "/system/status/mem", None) == {"totalKb": 61440, "availableKb": 30720}
        assert get(s.admin, "/system/status/load", None) == {"one": 0.15000000596046448, "five": 0.10000000149011612,
                                                "fifteen": 0.05000000074505806}, get(s.admin, "/system/status/load", None)
        assert get(s.admin, "/net/status/defaultRoute", None) == {"iface": "eth0", "gateway": "192.168.2.1"}
        assert "busybox ifconfig" in s.wd.stubs.calls()

        # eth0 leaves the list and the default route goes: both keep their last values.
        s.wd.stubs.add("busybox", output=WWAN_ONLY)
        s.proc("net/route", ROUTE_HEADER)
        s.proc("loadavg", "1.5 1.0 0.5 1/80 1234\n")
        wait_value(s.admin, "/net/status/interfaces", lambda v: v is not None and "wwan0" in v, 10.0)
        wait_value(s.admin, "/system/status/load", lambda v: v is not None and v["one"] == 1.5, 10.0)
        interfaces = get(s.admin, "/net/status/interfaces", None)
        assert interfaces["eth0"]["up"] is True and interfaces["wwan0"]["up"] is False, interfaces
        assert interfaces["wwan0"]["ipv4"] == {}, interfaces  # null members are no members in the model
        assert get(s.admin, "/net/status/defaultRoute", None) == {"iface": "eth0", "gateway": "192.168.2.1"}
        assert "[net] failed" not in s.app.err.text()
    finally:
        s.close()


@case.test
def failed_passes_are_printed_and_skip_the_rest():
    s = Status()
    s.wd.stubs.add("busybox", output=IFCONFIG, code=1)
    s.proc("meminfo", "MemTotal: 1 kB\n")
    try:
        s.start()
        assert s.app.err.wait_for("[net] failed to collect status: ifconfig_failed\n")
        assert get(s.admin, "/system/status/mem", None) is None
    finally:
        s.close()

    s = Status(path=lambda wd: wd.stubs.dir)
    os.remove(os.path.join(s.wd.stubs.dir, "busybox"))
    try:
        s.start()
        assert s.app.err.wait_for(
            "[net] failed to collect status: ifconfig_failed: No such file or directory (os error 2)\n"), \
            s.app.err.text()
        assert get(s.admin, "/system/status/mem", None) is None
    finally:
        s.close()


case.run()
