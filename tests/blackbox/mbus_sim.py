"""A wired M-Bus line with meters, simulated on a pseudo-terminal.

Frames are parsed and built here, independently of the program. Each meter has
an identification number, an optional primary address and one or more pages of
data records (every page but the last announces more records with 1F); REQ_UD2
follows the frame count bit. Several meters answering at once garble the line.
Faults per meter: "silent" (never answers), "badcs" (data with a wrong
checksum), "garbage" (data replaced by noise). The terminal can go away and come
back under a symbolic link (close, reopen). With `baud` set, each frame
costs its transmission time at that line speed (11 bits per character): a
received frame before the answer, an answer byte by byte.

Whenever a program closes the terminal, its speed is set to 50 baud, which no
program here asks for, so a real port's reopening works here too. A
pseudo-terminal keeps what a program set after it closes it, but drops parity
(it has none): the program's next open asks for nothing but even parity, which
the terminal drops again, and glibc's tcsetattr, which reads the settings back,
reports EINVAL when none of the changes asked for took. A real port keeps the
parity, so its second open asks for nothing new; here the speed is the change
that takes. Only the speed moves, which a pseudo-terminal ignores for its data,
so a program that opened the terminal again before the close was seen keeps
its own settings. A pseudo-terminal also keeps TIOCEXCL past the last close,
where a real port's goes with it."""
import ctypes
import fcntl
import os
import select
import termios
import threading
import time
import tty

_libc = ctypes.CDLL(None, use_errno=True)
IN_CLOSE_WRITE = 0x8


def bcd_id(ident):
    d = [int(c) for c in ident]
    return bytes([d[6] << 4 | d[7], d[4] << 4 | d[5], d[2] << 4 | d[3], d[0] << 4 | d[1]])


def man_code(man):
    v = ((ord(man[0]) - 64) << 10) | ((ord(man[1]) - 64) << 5) | (ord(man[2]) - 64)
    return bytes([v & 0xFF, v >> 8])


def rsp_ud(address, user):
    body = bytes([0x08, address]) + user
    return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


class Meter:
    def __init__(self, ident, address=None, pages=None, man="PAD", medium=0x07, version=1, fault=None):
        self.ident = ident
        self.address = address
        self.pages = [bytes.fromhex(p) for p in (pages or ["04 13 2E 16 00 00"])]
        self.man = man
        self.medium = medium
        self.version = version
        self.fault = fault
        self.selected = False
        self.page = 0
        self.last_fcb = None
        self.commands = []

    def header(self):
        return bytes([0x72]) + bcd_id(self.ident) + man_code(self.man) + bytes(
            [self.version, self.medium, 0x01, 0x00, 0x00, 0x00])

    def reply(self, address):
        p = min(self.page, len(self.pages) - 1)
        user = self.header() + self.pages[p] + (b"\x1f" if p + 1 < len(self.pages) else b"")
        frame = bytearray(rsp_ud(address, user))
        if self.fault == "badcs":
            frame[-2] ^= 0x55
        if self.fault == "garbage":
            return b"\xff\x00\xff"
        return bytes(frame)


def mask_matches(data, meter):
    ident = bcd_id(meter.ident)
    for got, own in zip(data[1:5], ident):
        if got >> 4 != 0xF and got >> 4 != own >> 4:
            return False
        if got & 0xF != 0xF and got & 0xF != own & 0xF:
            return False
    man = data[5] | data[6] << 8
    return man == 0xFFFF or bytes([data[5], data[6]]) == man_code(meter.man)


class Line:
    def __init__(self, meters, baud=None, turnaround=0.005, collide_always=False):
        self.meters = list(meters)
        # A faulty line: every select draws answers on top of each other.
        self.collide_always = collide_always
        self.baud = baud
        self.turnaround = turnaround
        self.frames = []  # every frame the master sent, as hex text
        self.rx_bytes = 0  # bytes of the master's frames
        self.tx_bytes = 0  # bytes answered
        self.lock = threading.Lock()
        self.closed = True
        self._open()

    def _open(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        # Tells when a program closes the terminal (this simulator never does
        # until the end).
        self.closes = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.closes < 0 or _libc.inotify_add_watch(self.closes, self.path.encode(), IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + self.path)
        self.closed = False
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        """The terminal goes away: a program that still has it open finds it hung up."""
        if self.closed:
            return
        self.closed = True
        self.stop = True
        self.thread.join(5)
        os.close(self.master)
        os.close(self.slave)
        os.close(self.closes)

    def reopen(self, link):
        """The meters come back on a new terminal, which the symbolic link `link` names."""
        self.close()
        self._open()
        os.symlink(self.path, link + ".new")
        os.replace(link + ".new", link)

    def sent(self):
        with self.lock:
            return list(self.frames)

    def _write(self, data):
        time.sleep(self.turnaround)
        with self.lock:
            self.tx_bytes += len(data)
        if not self.baud:
            os.write(self.master, data)
            return
        per_byte = 11.0 / self.baud
        start = time.monotonic()
        for i, b in enumerate(data):
            delay = start + i * per_byte - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            os.write(self.master, bytes([b]))

    def _freshen(self):
        """The terminal at a speed no program asks for, and without TIOCEXCL."""
        try:
            os.read(self.closes, 4096)
        except BlockingIOError:
            pass
        try:
            attrs = termios.tcgetattr(self.slave)
            attrs[4] = attrs[5] = termios.B50
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
            fcntl.ioctl(self.slave, termios.TIOCNXCL)
        except OSError:
            pass  # the next open shows what is wrong

    def _run(self):
        buf = b""
        while not self.stop:
            try:
                ready, _, _ = select.select([self.master, self.closes], [], [], 0.05)
                if self.closes in ready:
                    self._freshen()
                if self.master not in ready:
                    continue
                buf += os.read(self.master, 512)
            except OSError:
                return
            while buf:
                if buf[0] == 0x10:
                    if len(buf) < 5:
                        break
                    frame, buf = buf[:5], buf[5:]
                elif buf[0] == 0x68:
                    if len(buf) < 2 or len(buf) < buf[1] + 6:
                        break
                    frame, buf = buf[:buf[1] + 6], buf[buf[1] + 6:]
                else:
                    buf = buf[1:]
                    continue
                with self.lock:
                    self.frames.append(frame.hex(" ").upper())
                    self.rx_bytes += len(frame)
                if self.baud:  # the frame's own time on a real line
                    time.sleep(len(frame) * 11.0 / self.baud)
                replies = self._handle(frame)
                if len(replies) == 1:
                    self._write(replies[0])
                elif len(replies) > 1:
                    self._write(b"\x65")  # answers on top of each other

    def _addressed(self, m, a):
        return m.selected if a == 0xFD else m.address == a

    def _handle(self, f):
        out = []
        if f[0] == 0x10:
            c, a = f[1], f[2]
            if f[3] != (c + a) & 0xFF or f[4] != 0x16:
                return out
            for m in self.meters:
                if not self._addressed(m, a) or m.fault == "silent":
                    continue
                if c == 0x40:
                    m.page, m.last_fcb = 0, None
                    if a == 0xFD:
                        m.selected = False
                    out.append(b"\xe5")
                elif c in (0x7B, 0x5B):
                    fcb = c == 0x7B
                    if m.last_fcb is not None and m.last_fcb != fcb:
                        m.page += 1
                    m.last_fcb = fcb
                    out.append(m.reply(a))
            return out
        c, a, data = f[4], f[5], f[6:-2]
        if f[-2] != sum(f[4:-2]) & 0xFF or f[-1] != 0x16:
            return out
        if c == 0x53 and a == 0xFD and len(data) == 9 and data[0] == 0x52 and self.collide_always:
            out = [b"\xe5", b"\xe5"]
        elif c == 0x53 and a == 0xFD and len(data) == 9 and data[0] == 0x52:
            for m in self.meters:
                m.selected = mask_matches(data, m)
                if m.selected:
                    m.page, m.last_fcb = 0, None
                    if m.fault != "silent":
                        out.append(b"\xe5")
        elif c == 0x53 and len(data) == 4 and data[:3] == b"\x51\x01\x7a":
            for m in self.meters:
                if self._addressed(m, a) and m.fault != "silent":
                    m.address = data[3]
                    out.append(b"\xe5")
        elif c == 0x73:
            for m in self.meters:
                if self._addressed(m, a) and m.fault != "silent":
                    m.commands.append(data.hex().upper())
                    out.append(b"\xe5")
        return out
