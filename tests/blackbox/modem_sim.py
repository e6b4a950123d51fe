"""A scripted cellular modem on a pseudo-terminal: answers AT commands from a
table (anything else gets OK), records every command and message body, takes a
message body after the "> " prompt up to Ctrl-Z, and can send unsolicited lines
or vanish."""
import os
import select
import threading
import time
import tty


def ok(*lines):
    return "".join("\r\n%s\r\n" % l for l in lines) + "\r\nOK\r\n"


HEALTHY = {
    "AT+CGMI": ok("Quectel"),
    "AT+GMM": ok("EC25"),
    "AT+CGMR": ok("EC25EFAR06A06M4G"),
    "AT+GSN": ok("867698040000000"),
    "AT+CPIN?": ok("+CPIN: READY"),
    "AT+QCCID": ok("+QCCID: 8937204016201234567F"),
    "AT+CIMI": ok("248011234567890"),
    "AT+QCSQ": ok('+QCSQ: "LTE",-52,-81,195,-10'),
    "AT+CREG?": ok("+CREG: 0,1"),
    "AT+COPS?": ok('+COPS: 0,0,"Telia",7'),
    "AT+QNWINFO": ok('+QNWINFO: "FDD LTE","24801","LTE BAND 3",1300'),
    "BODY": ok("+CMGS: 17"),
}


class Modem:
    def __init__(self, link, answers=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.link = link
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.ttyname(self.slave), link)
        self.answers = dict(HEALTHY)
        self.answers.update(answers or {})
        self.commands = []  # (monotonic time, command)
        self.bodies = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, text):
        with self.lock:
            if self.master is not None:
                os.write(self.master, text.encode())

    def seen(self, command):
        with self.lock:
            return [t for t, c in self.commands if c == command]

    def names(self):
        with self.lock:
            return [c for _, c in self.commands]

    def wait_command(self, command, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.seen(command)) >= count:
                return True
            time.sleep(0.01)
        return False

    def vanish(self):
        # The link goes first: once the terminal closes its number is free, and
        # a terminal another program opens next may take it.
        if os.path.lexists(self.link):
            os.remove(self.link)
        with self.lock:
            self.running = False
            if self.master is not None:
                os.close(self.master)
                os.close(self.slave)
                self.master = self.slave = None

    def _reply(self, command, body=None):
        with self.lock:
            if body is not None:
                self.bodies.append(body)
                out = self.answers["BODY"]
            else:
                self.commands.append((time.monotonic(), command))
                out = "\r\n> " if command.startswith("AT+CMGS=") else self.answers.get(command, ok())
            if out and self.master is not None:
                os.write(self.master, out.encode())
            return out

    def _run(self):
        pending = b""
        body = False
        while True:
            with self.lock:
                fd = self.master if self.running else None
            if fd is None:
                return
            r, _, _ = select.select([fd], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(fd, 4096)
            except OSError:
                time.sleep(0.01)
                continue
            pending += data
            while True:
                if body:
                    z = pending.find(b"\x1a")
                    if z < 0:
                        break
                    text, pending = pending[:z], pending[z + 1:]
                    body = False
                    self._reply(None, text.lstrip(b"\n").decode(errors="replace"))
                    continue
                ends = [i for i in (pending.find(b"\r"), pending.find(b"\x1a")) if i >= 0]
                if not ends:
                    break
                cut = min(ends)
                command, pending = pending[:cut].strip(b"\n ").decode(errors="replace"), pending[cut + 1:]
                if command and self._reply(command).endswith("> "):
                    body = True
