"""Builds wireless M-Bus telegrams and radio-module frames for the tests,
independently of the controller's codec: EN 13757-4 link layer, EN 13757-7
security modes 5 and 7 (OMS Vol. 2), link-layer AES-CTR, the module's frame.
Uses the Python 'cryptography' package for AES and CMAC."""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.cmac import CMAC


def crc16_en13757(data: bytes) -> int:
    reg = 0
    for byte in data:
        reg ^= byte << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x3D65) if reg & 0x8000 else (reg << 1)
            reg &= 0xFFFF
    return reg ^ 0xFFFF


def m_field(letters: str) -> bytes:
    v = 0
    for c in letters:
        v = (v << 5) | (ord(c) - 0x40)
    return bytes([v & 0xFF, v >> 8])


def address(manufacturer: str, ident: int, version: int, device_type: int) -> bytes:
    return m_field(manufacturer) + ident.to_bytes(4, "little") + bytes([version, device_type])


def with_length(body: bytes) -> bytes:
    return bytes([len(body)]) + body


def pad16(plain: bytes) -> bytes:
    while len(plain) % 16:
        plain += b"\x2f"
    return plain


def cbc_encrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def ctr_crypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return e.update(data) + e.finalize()


def cmac(key: bytes, data: bytes) -> bytes:
    c = CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def plain_short(addr: bytes, acc: int, records: bytes, c_field: int = 0x44) -> bytes:
    """CI 0x7A, no encryption."""
    return with_length(bytes([c_field]) + addr + bytes([0x7A, acc, 0x00, 0x00, 0x00]) + records)




def mode5(key: bytes, addr: bytes, acc: int, records: bytes, c_field: int = 0x44) -> bytes:
    plain = pad16(b"\x2f\x2f" + records)
    blocks = len(plain) // 16
    iv = addr + bytes([acc]) * 8
    body = bytes([c_field]) + addr + bytes([0x7A, acc, 0x00, (blocks << 4) & 0xF0, 0x05]) + cbc_encrypt(key, iv, plain)
    return with_length(body)


def derive(key: bytes, constant: int, mcr: bytes, ident: bytes) -> bytes:
    return cmac(key, bytes([constant]) + mcr + ident + b"\x07" * 7)


def mode7(key: bytes, addr: bytes, acc: int, counter: int, records: bytes, c_field: int = 0x44) -> bytes:
    plain = pad16(b"\x2f\x2f" + records)
    blocks = len(plain) // 16
    mcr = counter.to_bytes(4, "little")
    ident = addr[2:6]
    kenc = derive(key, 0x00, mcr, ident)
    kmac = derive(key, 0x01, mcr, ident)
    tpl = bytes([0x7A, acc, 0x00, (blocks << 4) & 0xF0, 0x07, 0x10]) + cbc_encrypt(kenc, bytes(16), plain)
    mcl = 0x25
    mac = cmac(kmac, bytes([mcl]) + mcr + tpl)[:8]
    afl = bytes([0x90, 0x0F, 0x00, 0x2C, mcl]) + mcr + mac
    return with_length(bytes([c_field]) + addr + afl + tpl)


def ell_ctr(key: bytes, inner: bytes, cc: int = 0x20, acc: int = 0x11, session: int = 0x01234567) -> bytes:
    """Wraps a telegram's application part (from its CI on) in an extended link
    layer with session number, encrypted in counter mode."""
    head = inner[1:10]  # C, M, A
    app = inner[10:]
    sn = (session & 0x1FFFFFFF) | (1 << 29)  # ENC = 1
    sn_bytes = sn.to_bytes(4, "little")
    plain = crc16_en13757(app).to_bytes(2, "little") + app
    iv = inner[2:10] + bytes([cc & 0xED]) + sn_bytes + bytes(3)
    body = head + bytes([0x8D, cc, acc]) + sn_bytes + ctr_crypt(key, iv, plain)
    return with_length(body)


def radio_frame(telegram: bytes, rssi: int = 0x5B, corrupt: bool = False) -> bytes:
    """The module's frame: 68 L C..., RSSI, CRC (most significant first), 16."""
    body = telegram[1:]
    length = len(body) + 3
    crc = crc16_en13757(bytes([length - 2]) + body + bytes([rssi]))
    if corrupt:
        crc ^= 0x0101
    return bytes([0x68, length]) + body + bytes([rssi, crc >> 8, crc & 0xFF, 0x16])


if __name__ == "__main__":
    # Prints the vectors the unit tests carry.
    key = bytes.fromhex("000102030405060708090A0B0C0D0E0F")
    addr = address("KAM", 0x12345678, 0x1B, 0x07)
    records = bytes.fromhex("0C1378563412 0259D007")
    print("mode7", mode7(key, addr, 0x42, 0x00000123, records).hex().upper())
    inner = plain_short(addr, 0x42, records)
    print("ell plain inner", ell_ctr(key, inner).hex().upper())
    print("ell mode5 inner", ell_ctr(key, mode5(key, addr, 0x42, records)).hex().upper())
