"""pindset against a fake GPIO daemon on a Unix datagram socket, and wgiface
against the kernel inside this test's own network namespace."""
import json
import os
import re
import socket
import stat
import subprocess
import tempfile
import threading

from tavik import BUILD_DIR, Case

PINDSET = os.path.join(BUILD_DIR, "tools", "pindset", "pindset")
WGIFACE = os.path.join(BUILD_DIR, "tools", "wgiface", "wgiface")

case = Case()


class Daemon:
    """A stand-in for the GPIO daemon: records each request and its sender."""

    def __init__(self, directory, answer=True):
        self.path = os.path.join(directory, "pind-socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(10)
        self.answer = answer
        self.requests = []
        self.senders = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            data, sender = self.sock.recvfrom(65536)
        except OSError:
            return
        mode = os.stat(sender).st_mode if sender and os.path.exists(sender) else None
        self.requests.append(data)
        self.senders.append((sender, mode))
        if self.answer:
            self.sock.sendto(b'{"status":"ok"}', sender)

    def close(self):
        self.thread.join(timeout=10)
        self.sock.close()


def setup(aliases=None):
    root = tempfile.mkdtemp(prefix="pindset-")
    alias_dir = os.path.join(root, "pind.d")
    os.mkdir(alias_dir)
    files = aliases or {"power.json": {"pcie_power": {"gpio": 7}}}
    for name, content in files.items():
        with open(os.path.join(alias_dir, name), "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content, separators=(",", ":")))
    return root, alias_dir


def pindset(root, alias_dir, *args):
    return subprocess.run([PINDSET, "-s", root, "-e", alias_dir, *args], capture_output=True, text=True, timeout=20)


def leftovers(root):
    return [n for n in os.listdir(root) if n.startswith("pind-") and n != "pind-socket"]


@case.test
def pindset_sends_the_set_request_and_cleans_up():
    root, alias_dir = setup()
    daemon = Daemon(root)
    r = pindset(root, alias_dir, "pcie_power", "on")
    daemon.close()
    assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), r
    assert daemon.requests == [b'{"command":"set","data":{"set":[{"gpios":[7],"value":true}]}}']
    sender, mode = daemon.senders[0]
    assert re.fullmatch(re.escape(root) + r"/pind-[0-9A-Za-z_-]{6}", sender), sender
    assert stat.S_IMODE(mode) == 0o600, oct(mode)
    assert leftovers(root) == []


# Every socket directory that the daemon's own name fits in (107 bytes of a
# socket path) serves pindset too.
@case.test
def pindset_works_in_every_directory_the_daemon_fits():
    for length in [80, 86, 92, 95]:
        root, alias_dir = setup()
        directory = root + "/" + "d" * (length - len(root) - 1)
        assert len(directory) == length and len(directory + "/pind-socket") <= 107
        os.mkdir(directory)
        daemon = Daemon(directory)
        r = pindset(directory, alias_dir, "pcie_power", "on")
        daemon.close()
        assert (r.returncode, r.stderr) == (0, ""), (length, r)
        assert daemon.requests == [b'{"command":"set","data":{"set":[{"gpios":[7],"value":true}]}}'], length
        assert leftovers(directory) == []


@case.test
def pindset_arguments_and_words():
    aliases = {
        "a.json": {"relay": {"mode": "out"}},  # no gpio: the search goes on
        "b.json": {"relay": {"gpio": [3, 4], "mode": "out", "values": {"on": 1, "Pulse": "p"}}},
    }
    cases = [
        (["relay", "ON"], 0, '{"command":"set","data":{"set":[{"gpios":[[3,4]],"mode":"out","value":true}]}}'),
        (["relay", "on"], 0, '{"command":"set","data":{"set":[{"gpios":[[3,4]],"mode":"out","value":1}]}}'),
        (["-a", "relay", "down"], 0, '{"command":"set","data":{"set":[{"gpios":[[3,4]],"mode":"out","value":false}]}}'),
        (["-a", "other", "relay", "High", "extra"], 0,
         '{"command":"set","data":{"set":[{"gpios":[[3,4]],"mode":"out","value":true}]}}'),
        (["relay", "pulse"], 1, None),  # values keys match case-sensitively, and the table lacks it
        (["relay", "blink"], 1, None),
        (["nosuch", "on"], 1, None),
        (["on"], 1, None),  # one argument without -a
        ([], 1, None),
    ]
    for args, code, request in cases:
        root, alias_dir = setup(aliases)
        if request is None:
            # Nothing may be sent: a silent socket shows it without waiting.
            silent = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            silent.bind(os.path.join(root, "pind-socket"))
            r = pindset(root, alias_dir, *args)
            assert r.returncode == code, (args, r)
            assert r.stderr in ("error\n", "missing value\n"), (args, r.stderr)
            silent.setblocking(False)
            try:
                got = silent.recv(65536)
            except BlockingIOError:
                got = None
            silent.close()
            assert got is None, (args, got)
            continue
        daemon = Daemon(root)
        r = pindset(root, alias_dir, *args)
        daemon.close()
        assert r.returncode == code, (args, r)
        assert daemon.requests == [request.encode()], (args, daemon.requests)


@case.test
def pindset_help_and_unknown_options_go_on():
    root, alias_dir = setup()
    r = pindset(root, alias_dir, "-h")
    assert (r.returncode, r.stdout, r.stderr) == (1, "HELP\n", "missing value\n"), r
    daemon = Daemon(root)
    r = pindset(root, alias_dir, "-x", "pcie_power", "-t", "5", "off")
    daemon.close()
    assert (r.returncode, r.stdout) == (0, "ERROR\n"), r
    assert daemon.requests == [b'{"command":"set","data":{"set":[{"gpios":[7],"value":false}]}}']


@case.test
def pindset_failures_to_deliver_exit_non_zero():
    root, alias_dir = setup()
    r = pindset(root, alias_dir, "pcie_power", "on")  # no daemon socket
    assert (r.returncode, r.stderr) == (1, "send\n"), r
    assert leftovers(root) == []
    daemon = Daemon(root, answer=False)
    r = pindset(root, alias_dir, "pcie_power", "on")
    daemon.close()
    assert (r.returncode, r.stderr) == (1, "no answer\n"), r
    assert len(daemon.requests) == 1
    assert leftovers(root) == []
    r = pindset(os.path.join(root, "x" * 120), alias_dir, "pcie_power", "on")
    assert r.returncode == 1 and r.stderr.count("\n") == 1, r


def wgiface(*args):
    return subprocess.run([WGIFACE, *args], capture_output=True, text=True, timeout=20)


@case.test
def wgiface_command_line():
    usage = "Usage: %s <command> <interface>\n" % WGIFACE
    for args in ([], ["add"]):
        r = wgiface(*args)
        assert (r.returncode, r.stdout) == (1, usage + "\t add: add interface\n\t del: delete interface\n"), r
    for cmd in ("ADD", "list"):
        r = wgiface(cmd, "wg0")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", usage), r


@case.test
def wgiface_kernel_answers():
    subprocess.run(["ip", "link", "add", "br-test", "type", "bridge"], check=True)
    r = wgiface("add", "br-test")
    assert (r.returncode, r.stderr) == (1, "Unable to add device: File exists\n"), r
    r = wgiface("del", "br-test")
    assert (r.returncode, r.stderr) == (0, ""), r
    assert subprocess.run(["ip", "link", "show", "br-test"], capture_output=True).returncode != 0
    r = wgiface("del", "br-test")
    assert (r.returncode, r.stderr) == (1, "Unable to delete device: No such device\n"), r
    # No WireGuard module on this machine: the kernel's refusal comes back as it is.
    r = wgiface("add", "wg0")
    assert r.returncode in (0, 1), r
    if r.returncode == 0:
        wgiface("del", "wg0")
    else:
        assert r.stderr.startswith("Unable to add device: "), r
    r = wgiface("add", "abcdefghijklmnop")
    assert (r.returncode, r.stderr) == (1, "Unable to add device: interface name longer than 15 characters\n"), r


case.run()
