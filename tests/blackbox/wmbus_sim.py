"""An RC1180 radio module simulated on a pseudo-terminal: the configuration
dialogue (0x00 and the '>' prompt, 'Y' reads, 'M' writes ended by 0xFF, 'G',
'I', '@RR' and 'X') over a configuration memory, and radio frames delivered as
the module frames them once it listens. Faults: "nokeep" (an 'M' write is
answered but not stored), "mute" (never answers)."""
import os
import select
import threading
import time
import tty

DEFAULTS = {0x03: 0x01, 0x05: 0x00, 0x12: 0x00, 0x35: 0x00, 0x36: 0x00, 0x37: 0x01, 0x3D: 0x00, 0x3F: 0x00}


class Module:
    def __init__(self, text=b"RC1180-MBUS3", memory=None, fault=None):
        self.memory = dict(DEFAULTS)
        for i, b in enumerate(text[:31]):
            self.memory[0x61 + i] = b
        self.memory.setdefault(0x61 + len(text), 0x00)
        self.memory.update(memory or {})
        self.fault = fault
        self.received = bytearray()
        self.commands = []  # what the module understood, in order
        self.lock = threading.Lock()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.running = True
        self.config = False
        self.pending = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.running = False
        self.thread.join(timeout=2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def send(self, data):
        os.write(self.master, data)

    def log(self):
        with self.lock:
            return list(self.commands)

    def _byte(self, deadline=1.0):
        end = time.monotonic() + deadline
        while self.running and time.monotonic() < end:
            if self.pending:
                b = self.pending[0]
                del self.pending[0]
                return b
            self._fill(0.05)
        return None

    def _fill(self, wait):
        r, _, _ = select.select([self.master], [], [], wait)
        if r:
            try:
                data = os.read(self.master, 256)
            except OSError:
                return
            with self.lock:
                self.received += data
            self.pending += data

    def _note(self, *entry):
        with self.lock:
            self.commands.append(entry)

    def _prompt(self):
        os.write(self.master, b">")

    def _run(self):
        while self.running:
            b = self._byte(0.2)
            if b is None or self.fault == "mute":
                continue
            if not self.config:
                if b == 0x00:
                    self.config = True
                    self._note("enter")
                    self._prompt()
                continue
            if b == ord("Y"):
                self._prompt()
                a = self._byte()
                self._note("Y", a)
                os.write(self.master, bytes([self.memory.get(a, 0xFF)]) + b">")
            elif b == ord("M"):
                self._prompt()
                pairs = []
                while True:
                    a = self._byte()
                    if a is None or a == 0xFF:
                        break
                    pairs.append((a, self._byte()))
                self._note("M", pairs)
                if self.fault != "nokeep":
                    for a, v in pairs:
                        self.memory[a] = v
                self._prompt()
            elif b in (ord("G"), ord("I")):
                self._prompt()
                arg = self._byte()
                self._note(chr(b), arg)
                self._prompt()
            elif b == ord("X"):
                self._note("X")
                self.config = False
            elif b == ord("@"):
                rest = bytes([self._byte() or 0, self._byte() or 0])
                self._note("@" + rest.decode("latin-1"))
                self.config = False
                os.write(self.master, b"\x00boot")  # noise after a reset
            elif b == 0x00:
                self._note("enter")
                self._prompt()
