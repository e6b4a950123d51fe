"""BACnet/IP frames built by hand on the test side, and a scripted device on a
loopback address that answers the client's object-list read, its
ReadPropertyMultiple polls and its writes, counting each request by object."""
import socket
import struct
import threading
from collections import Counter

PORT = 47808


def bvlc(function, npdu):
    return struct.pack(">BBH", 0x81, function, 4 + len(npdu)) + npdu


def object_id(object_type, instance):
    return struct.pack(">I", (object_type << 22) | instance)


def i_am(device, source_net, source_ip="10.9.8.7", vendor=5):
    """An I-Am that names its source network (as from behind a router)."""
    sadr = socket.inet_aton(source_ip) + struct.pack(">H", PORT)
    npdu = bytes([0x01, 0x08]) + struct.pack(">HB", source_net, len(sadr)) + sadr
    apdu = bytes([0x10, 0x00, 0xC4]) + object_id(8, device) + bytes([0x22, 0x04, 0x00, 0x91, 0x03, 0x21, vendor])
    return bvlc(0x0B, npdu + apdu)


def object_list_ack(invoke, device, objects):
    apdu = bytes([0x30, invoke, 0x0C, 0x0C]) + object_id(8, device) + bytes([0x19, 0x4C, 0x3E])
    for t, i in objects:
        apdu += bytes([0xC4]) + object_id(t, i)
    return bvlc(0x0A, bytes([0x01, 0x00]) + apdu + bytes([0x3F]))


def present_value_ack(invoke, oid, value):
    apdu = bytes([0x30, invoke, 0x0E, 0x0C]) + oid + bytes([0x1E, 0x29, 0x55, 0x4E, 0x44])
    apdu += struct.pack(">f", value) + bytes([0x4F, 0x1F])
    return bvlc(0x0A, bytes([0x01, 0x00]) + apdu)


def simple_ack(invoke, service):
    return bvlc(0x0A, bytes([0x01, 0x00, 0x20, invoke, service]))


def confirmed_request(data):
    """(invoke id, service, service bytes) of a confirmed request, or None."""
    if len(data) < 6 or data[0] != 0x81:
        return None
    control, i = data[5], 6
    if control & 0x20:
        i += 3 + data[i + 2]
    if control & 0x08:
        i += 3 + data[i + 2]
    if control & 0x20:
        i += 1
    if len(data) < i + 4 or data[i] >> 4 != 0:
        return None
    return data[i + 2], data[i + 3], data[i + 4:]


class Device:
    """Answers at `ip`:47808 with `objects` as its object list (repeats kept);
    every analog object reads `value`."""

    def __init__(self, ip, device_id, objects, value=21.5):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, PORT))
        self.sock.settimeout(0.1)
        self.device_id, self.objects, self.value = device_id, objects, value
        self.reads = Counter()   # object id bytes -> ReadPropertyMultiple requests
        self.writes = Counter()  # object id bytes -> WriteProperty requests
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def counts(self):
        with self.lock:
            return Counter(self.reads), Counter(self.writes)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()

    def _run(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            req = confirmed_request(data)
            if req is None:
                continue
            invoke, service, body = req
            if service == 12:
                answer = object_list_ack(invoke, self.device_id, self.objects)
            elif service == 14 and body[:1] == b"\x0C":
                with self.lock:
                    self.reads[body[1:5]] += 1
                answer = present_value_ack(invoke, body[1:5], self.value)
            elif service == 15 and body[:1] == b"\x0C":
                with self.lock:
                    self.writes[body[1:5]] += 1
                answer = simple_ack(invoke, 15)
            else:
                continue
            self.sock.sendto(answer, (sender[0], PORT))
