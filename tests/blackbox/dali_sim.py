"""The DALI bus-interface microcontroller on a pseudo-terminal, with a line of
control gear behind it. Frames (AA LEN SEQ CMD DATA CRC16/MODBUS low first)
are parsed and built here, independently of the program. Gear answer queries
by short address and take part in the random-address search: COMPARE is
answered by every initialised gear whose random address is at or below the
search address (two or more garble the answer); INITIALISE, RANDOMISE and
configuration commands act on their second copy in a row only."""
import os
import select
import threading
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(seq, cmd, data=b""):
    body = bytes([seq, cmd]) + bytes(data)
    c = crc16(body)
    return bytes([0xAA, len(data) + 4]) + body + bytes([c & 0xFF, c >> 8])


class Gear:
    def __init__(self, random, short=None, dtype=None, level=254):
        self.random = random
        self.short = short
        self.dtype = dtype
        self.level = level
        self.init = False
        self.withdrawn = False


class Mcu:
    def __init__(self, gear, compare_always=False):
        self.gear = list(gear)
        # A faulty line: every COMPARE is answered, whatever the search address.
        self.compare_always = compare_always
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.search = 0xFFFFFF
        self.dtr0 = 0
        self.last = None
        self.frames = []  # (cmd, data) of every request
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.thread.join(2)
        os.close(self.master)
        os.close(self.slave)

    def _serve(self):
        buf = b""
        while not self.stop:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if not r:
                continue
            try:
                buf += os.read(self.master, 512)
            except OSError:
                continue
            while True:
                i = buf.find(b"\xaa")
                if i < 0:
                    buf = b""
                    break
                buf = buf[i:]
                if len(buf) < 2 or len(buf) < buf[1] + 2:
                    break
                n = buf[1]
                body, crc = buf[2:n], buf[n] | buf[n + 1] << 8
                buf = buf[n + 2:]
                if n < 4 or crc16(body) != crc:
                    continue
                seq, cmd, data = body[0], body[1], body[2:]
                with self.lock:
                    self.frames.append((cmd, bytes(data)))
                    answer = self._answer(cmd, data)
                os.write(self.master, frame(seq, *answer))

    def _answer(self, cmd, data):
        if cmd == 0x11:
            return 0x83, bytes([1, 0, 0, 3, 2, 7, 0, 0, 1, 0, 0, 12, 0, 0])
        if cmd == 0x10:
            return 0xFE, b""
        if cmd == 0x01 and len(data) == 4:
            ch, first, second = data[0], data[1], data[2]
            if ch != 1:
                return 0x81, bytes([ch, 1])
            byte = self._forward(first, second)
            if byte == "collision":
                return 0x81, bytes([ch, 3])
            return 0x81, bytes([ch, 1] if byte is None else [ch, 0, byte])
        if cmd == 0x02 and len(data) == 5:
            return 0x81, bytes([data[0], 1])
        return 0xFF, bytes([1])

    def _twice(self, key):
        second = self.last == key
        self.last = None if second else key
        return second

    def _forward(self, first, second):
        key = (first, second)
        if first == 0xA3:
            self.dtr0 = second
        elif first == 0xA1:
            for g in self.gear:
                g.init = False
        elif first == 0xA5:
            if self._twice(key):
                for g in self.gear:
                    if second == 0 or (second == 0xFF and g.short is None):
                        g.init, g.withdrawn = True, False
        elif first == 0xA7:
            self._twice(key)
        elif first in (0xB1, 0xB3, 0xB5):
            shift = {0xB1: 16, 0xB3: 8, 0xB5: 0}[first]
            self.search = (self.search & ~(0xFF << shift)) | second << shift
        elif first == 0xA9:
            if self.compare_always:
                return 0xFF
            n = sum(1 for g in self.gear if g.init and not g.withdrawn and g.random <= self.search)
            return None if n == 0 else 0xFF if n == 1 else "collision"
        elif first == 0xAB:
            for g in self.gear:
                if g.init and g.random == self.search:
                    g.withdrawn = True
        elif first == 0xB7:
            for g in self.gear:
                if g.init and g.random == self.search:
                    g.short = None if second == 0xFF else second >> 1
        elif first == 0xB9:
            if any(g.init and g.short == second >> 1 for g in self.gear):
                return 0xFF
        elif first == 0xFF and second == 0x80:
            if self._twice(key) and self.dtr0 == 0xFF:
                for g in self.gear:
                    g.short = None
        elif first < 0x80 and first & 1 and second == 0x80:  # SET SHORT ADDRESS, twice
            if self._twice(key):
                for g in self.gear:
                    if g.short == first >> 1:
                        g.short = None if self.dtr0 == 0xFF else self.dtr0 >> 1
                        break
        elif first < 0x80:
            self.last = key
            for g in self.gear:
                if g.short != first >> 1:
                    continue
                if first & 1 == 0:
                    g.level = second
                elif second == 0xA0:
                    return g.level
                elif second == 0x90:
                    return 0x04
                elif second == 0x99 and g.dtype is not None:
                    return g.dtype
                elif second in (0xC0, 0xC1):
                    return 0
                elif 0xB0 <= second <= 0xBF:
                    return 0xFF
                elif second == 0x91:
                    return 0xFF
        return None

    def sent(self):
        with self.lock:
            return list(self.frames)
