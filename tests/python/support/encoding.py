"""Integer encodings and the 24-byte data type descriptor of the blob format."""

from __future__ import annotations

import struct

BYTE_BUFFER = 0
MODREAL = 1
BOOLEAN = 2
DOUBLE_PLAINTEXT = 3
MODPOW2 = 4

DESCRIPTOR_SIZE = 24
DESCRIPTOR_WINDOW = DESCRIPTOR_SIZE - 1


def encode_uvarint(value: int, min_bytes: int = 1) -> bytes:
    """Unsigned LEB128 of a value below 2^64.

    `min_bytes` pads with continuation bytes to an overlong but valid encoding (at most 10 bytes
    in all keeps it readable).
    """
    if not 0 <= value < 1 << 64:
        raise ValueError("uvarint out of range: %d" % value)
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value == 0 and len(out) + 1 >= min_bytes:
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def encode_svarint(value: int) -> bytes:
    """Signed LEB128, shortest form (-1 is 7F, -128 is 80 7F)."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7  # arithmetic shift: negative values converge to -1
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def u8(value: int) -> bytes:
    return struct.pack("<B", value)


def u16(value: int) -> bytes:
    return struct.pack("<H", value)


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


def data_type_descriptor(tag: int, params: bytes = b"", fill: int = 0) -> bytes:
    """Tag byte plus a 23-byte parameter window holding `params`, the rest set to `fill`."""
    if len(params) > DESCRIPTOR_WINDOW:
        raise ValueError("descriptor parameters exceed the %d-byte window" % DESCRIPTOR_WINDOW)
    return u8(tag) + params + bytes([fill]) * (DESCRIPTOR_WINDOW - len(params))


def byte_buffer_descriptor(fill: int = 0) -> bytes:
    return data_type_descriptor(BYTE_BUFFER, fill=fill)


def modreal_descriptor(nrows: int, ncols: int, plsb: int, eta: int, fill: int = 0) -> bytes:
    params = encode_uvarint(nrows) + encode_uvarint(ncols) + encode_svarint(plsb)
    return data_type_descriptor(MODREAL, params + encode_uvarint(eta), fill)


def boolean_descriptor(nrows: int, ncols: int, fill: int = 0) -> bytes:
    return data_type_descriptor(BOOLEAN, encode_uvarint(nrows) + encode_uvarint(ncols), fill)


def double_plaintext_descriptor(fill: int = 0) -> bytes:
    return data_type_descriptor(DOUBLE_PLAINTEXT, fill=fill)


def modpow2_descriptor(fill: int = 0) -> bytes:
    return data_type_descriptor(MODPOW2, fill=fill)
