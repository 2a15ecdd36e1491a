"""Checks of the test vault writer against facts of the format that do not come from the writer
itself: known encodings, the layout's worked examples, and a walk over a written blob with fixed
offsets, decrypted through cryptography's own HKDF rather than the writer's derivation."""

from __future__ import annotations

import dataclasses
import json
import random
import struct

import numpy as np
import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESOCB3
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import support
from support import (
    blob_parts,
    boolean_descriptor,
    boolean_shares,
    build_blob,
    build_evpk,
    derive_nonce_key,
    encode_svarint,
    encode_uvarint,
    fixed_point,
    hkdf_extract,
    modreal_descriptor,
    modreal_shares,
    modreal_shares_of_values,
    mr64_block_count,
    pack_boolean,
    pack_mr64,
    private_key_pem,
    rsa_key,
    write_plaintext_dataset,
    write_secret_shared_dataset,
    write_transfer,
)

METADATA_INFO = bytes([4, 0, 0, 0, 0, 0, 0, 0]) + b"METADATA"


def chunk_info(i):
    return bytes(8) + bytes([i % 256]) + bytes(7)


def open_field(master_secret, info, sealed):
    okm = HKDF(algorithm=hashes.SHA256(), length=44, salt=None, info=info).derive(master_secret)
    return AESOCB3(okm[12:]).decrypt(okm[:12], sealed, None)


def le_words(*words):
    return struct.pack("<%dQ" % len(words), *words)


# --- integers and descriptors ---------------------------------------------------------------


@pytest.mark.parametrize(
    "value, encoded",
    [
        (0, "00"),
        (127, "7f"),
        (128, "8001"),
        (300, "ac02"),
        ((1 << 32) + 5, "8580808010"),
        (1 << 63, "80808080808080808001"),
        ((1 << 64) - 1, "ffffffffffffffffff01"),
    ],
)
def test_uvarint(value, encoded):
    assert encode_uvarint(value).hex() == encoded


def test_uvarint_padding_and_range():
    assert encode_uvarint(0, min_bytes=2) == b"\x80\x00"
    assert encode_uvarint(300, min_bytes=3) == b"\xac\x82\x00"
    with pytest.raises(ValueError):
        encode_uvarint(1 << 64)
    with pytest.raises(ValueError):
        encode_uvarint(-1)


@pytest.mark.parametrize(
    "value, encoded",
    [(0, "00"), (-1, "7f"), (-128, "807f"), (63, "3f"), (64, "c000"), (-64, "40"), (-65, "bf7f"),
     (-20, "6c"), (2**31 - 1, "ffffffff07"), (-(2**31), "8080808078")],
)
def test_svarint(value, encoded):
    assert encode_svarint(value).hex() == encoded


def test_descriptors():
    assert modreal_descriptor(4, 5, -20, 3) == bytes([1, 4, 5, 0x6C, 3]) + bytes(19)
    assert boolean_descriptor(300, 2) == bytes([2, 0xAC, 0x02, 2]) + bytes(20)
    for tag, make in [(0, support.byte_buffer_descriptor), (3, support.double_plaintext_descriptor),
                      (4, support.modpow2_descriptor)]:
        assert make() == bytes([tag]) + bytes(23)
        assert make(fill=0xEE) == bytes([tag]) + b"\xee" * 23
    # Four parameters filling the whole 23-byte window.
    full = modreal_descriptor(1 << 63, 1 << 42, -1, 1 << 28)  # 10 + 7 + 1 + 5 bytes
    assert len(full) == 24 and full[-1] == 0x01 and full[-2] & 0x80
    with pytest.raises(ValueError):
        modreal_descriptor(1 << 63, 1 << 42, -1, 1 << 35)


# --- mr64 packing ---------------------------------------------------------------------------


def pack_mr64_bitwise(values, eta, filler=0):
    """Straight from the layout: value g of lane j is element 4g + j, stored at stream bits
    g*eta .. g*eta + eta - 1, stream bit b being bit b % 64 of the lane's word b // 64."""
    groups = -(-len(values) // 4)
    padded = list(values) + [filler] * (4 * groups - len(values))
    nwords = -(-(groups * eta) // 64)
    lanes = [[0] * nwords for _ in range(4)]
    for k, value in enumerate(padded):
        g, j = divmod(k, 4)
        for i in range(eta):
            if value >> i & 1:
                b = g * eta + i
                lanes[j][b // 64] |= 1 << (b % 64)
    return b"".join(le_words(*(lanes[j][m] for j in range(4))) for m in range(nwords))


def test_mr64_eta64_is_little_endian_words():
    words = [1, 2, (1 << 64) - 1, 1 << 63, 5, 6, 7]
    assert pack_mr64(words, 64) == le_words(*words, 0)
    assert pack_mr64(words, 64, filler=9)[-8:] == le_words(9)


def test_mr64_worked_examples():
    # eta 4, N 4: one block holding 5, 10, 15, 1.
    assert pack_mr64([5, 10, 15, 1], 4) == le_words(5, 10, 15, 1)
    # eta 32, N 8: lane j's word is 7 * 2^32 + j.
    assert pack_mr64([0, 1, 2, 3, 7, 7, 7, 7], 32) == le_words(*(7 * 2**32 + j for j in range(4)))
    # eta 48, N 5: element 4 has its low 16 bits in bits 48..63 of lane 0's first word and its
    # high 32 bits in bits 0..31 of lane 0's word of block 1.
    a = [0x123456789ABC, 0xFFFFFFFFFFFF, 1, 0x800000000000]
    e4 = 3 + 5 * 2**16
    block0 = le_words(a[0] | 3 << 48, a[1], a[2], a[3])
    block1 = le_words(5, 0, 0, 0)
    assert pack_mr64(a + [e4], 48) == block0 + block1


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 7, 8, 16, 37])
def test_mr64_size_is_exactly_w_blocks(n):
    for eta in range(1, 65):
        expected = 32 * (-(-(-(-n // 4)) * eta // 64))
        assert mr64_block_count(n, eta) * 32 == expected
        assert len(pack_mr64([0] * n, eta)) == expected
    assert len(pack_mr64([0] * 16, 48)) == 96


def test_mr64_matches_bitwise_layout_for_every_eta():
    rnd = random.Random(5)
    for eta in range(1, 65):
        for n in (1, 5, 13, 38):
            values = [rnd.getrandbits(eta) for _ in range(n)]
            filler = rnd.getrandbits(eta)
            expected = pack_mr64_bitwise(values, eta, filler)
            assert pack_mr64(values, eta, filler) == expected, (eta, n)


def test_mr64_large_input_matches_bitwise_layout():
    # The vectorised path over many groups. With eta 37 every 64th group starts on a word
    # boundary, so the bitwise packing of a slice starting there is a slice of the whole.
    n, eta = 100_003, 37
    values = np.random.default_rng(3).integers(0, 1 << eta, size=n, dtype=np.uint64)
    packed = pack_mr64(values, eta)
    assert len(packed) == 32 * mr64_block_count(n, eta)
    for first_group in (0, 64 * 100, 64 * 390):
        piece = [int(v) for v in values[4 * first_group:4 * first_group + 400]]
        expected = pack_mr64_bitwise(piece, eta)
        if 4 * first_group + 400 < n:
            expected = expected[:32 * (100 * eta // 64)]  # the last word continues past the piece
        start = 32 * (first_group * eta // 64)
        assert packed[start:start + len(expected)] == expected, first_group


def test_mr64_rejects_values_wider_than_eta():
    with pytest.raises(ValueError):
        pack_mr64([16], 4)
    with pytest.raises(ValueError):
        pack_mr64([1], 4, filler=16)


# --- Boolean packing ------------------------------------------------------------------------


def test_pack_boolean_layout():
    m = np.zeros((10, 2), dtype=bool)
    m[[0, 2, 9], 0] = True
    m[8, 1] = True
    assert pack_boolean(m) == bytes([0b101, 0b10, 0, 0b1])
    m = np.zeros((17, 2), dtype=bool)
    m[16, 0] = m[0, 1] = m[7, 1] = True
    assert pack_boolean(m) == bytes([0, 0, 1, 0x81, 0, 0])
    assert pack_boolean(np.zeros((0, 3), dtype=bool)) == b""


# --- shares ---------------------------------------------------------------------------------


def test_fixed_point_encoding():
    # eta 16, plsb -8: 1.5 is 0x0180 and -0.5 is 0xFF80.
    assert fixed_point([[1.5], [-0.5]], -8, 16).tolist() == [0x0180, 0xFF80]
    assert fixed_point([[0.3, -2.0**63]], 0, 64).tolist() == [0, 1 << 63]
    # Column-major order.
    assert fixed_point([[1, 2], [3, 4]], 0, 8).tolist() == [1, 3, 2, 4]
    for bad in ([[128.0]], [[-129.0]], [[float("nan")]]):
        with pytest.raises(ValueError):
            fixed_point(bad, 0, 8)
    with pytest.raises(ValueError):
        fixed_point([[2.0**63]], 0, 64)


@pytest.mark.parametrize("eta, plsb", [(64, -20), (64, 0), (48, -16), (16, -8), (13, 3), (1, 0)])
def test_modreal_shares_recombine(eta, plsb):
    rng = np.random.default_rng(eta)
    lo, hi = -(2 ** (eta - 1)), 2 ** (eta - 1)
    ints = rng.integers(lo, hi, size=(7, 3), dtype=np.int64) if eta < 64 else \
        rng.integers(-(2**62), 2**62, size=(7, 3), dtype=np.int64)
    matrix = np.ldexp(ints.astype(np.float64), plsb)
    s = modreal_shares(matrix, plsb, eta, players=3, seed=1)
    words = [sum(int(share[k]) << (64 - eta) for share in s.shares) % 2**64 for k in range(21)]
    assert words == [int(v) << (64 - eta) for v in s.values]
    assert all(int(v) < 2**eta for share in s.shares for v in share)
    exact = np.abs(ints) < 2**53
    assert np.array_equal(s.expected[exact], matrix[exact])
    assert s.expected.shape == (7, 3)


def test_modreal_expected_is_the_encoded_value():
    s = modreal_shares([[0.3, 1.0 / 3.0]], -2, 8, players=2, seed=0)
    assert s.expected.tolist() == [[0.25, 0.25]]
    s = modreal_shares_of_values([0xFF, 0x80, 0x7F], 3, 1, -1, 8, players=2, seed=0)
    assert s.expected[:, 0].tolist() == [-0.5, -64.0, 63.5]


def test_boolean_shares_recombine():
    matrix = np.random.default_rng(2).integers(0, 2, size=(17, 4)).astype(bool)
    s = boolean_shares(matrix, players=3, seed=4)
    assert np.array_equal(s.shares[0] ^ s.shares[1] ^ s.shares[2], matrix)
    chunks = [np.frombuffer(c, dtype=np.uint8) for c in s.chunks()]
    assert (chunks[0] ^ chunks[1] ^ chunks[2]).tobytes() == pack_boolean(matrix)


# --- blobs ----------------------------------------------------------------------------------


def test_hkdf_against_rfc5869_case3():
    prk = hkdf_extract(bytes([0x0B]) * 22)
    assert prk.hex() == "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"
    nonce, key = derive_nonce_key(prk, b"")
    assert (nonce + key)[:42].hex() == (
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")


def test_minimal_blob():
    # Magic, two zero header words, no master key, L = 0, a 16-byte tag, the zero byte, a
    # ByteBuffer descriptor and an empty chunk section.
    expected = b"VAULT_MAGIC" + bytes(8) + b"\x00\x00" + bytes(16) + b"\x00" + bytes(24) + bytes(3)
    assert len(expected) == 65
    minimal = dict(master_secret=b"", masterkeys=[], metadata=b"")
    assert build_blob(**minimal, encrypted_metadata=bytes(16)) == expected
    real = build_blob(**minimal)
    assert real[:21] == expected[:21] and real[37:] == expected[37:]
    assert open_field(b"", METADATA_INFO, real[21:37]) == b""


def test_blob_layout_walk():
    key = rsa_key(0)
    secret = bytes(range(32))
    metadata = {"info": {"nrows": 2, "ncols": 1, "dtype": "modreal", "headers": ["x"]}}
    data = build_blob(key, master_secret=secret, metadata=metadata,
                      data_type=modreal_descriptor(2, 1, -4, 8), chunks=[b"abc", b""],
                      header_word0=0x01020304, header_word1=7, trailing=b"tail")

    assert data[:11] == b"VAULT_MAGIC"
    assert data[11:19] == bytes([4, 3, 2, 1, 7, 0, 0, 0])
    assert data[19] == 1
    # A 2048-bit recipient: 4 + 1 + 1 + 12 + 32 + 16 + 2 + 256 = 324 bytes.
    assert data[20:22] == b"\xc4\x02"
    record, pos = data[22:346], 346
    assert record[:4] == b"EVPK" and record[4] == 32 and record[5] == 1
    nonce, sealed = record[6:18], record[18:66]
    assert record[66:68] == b"\x00\x01"
    wrapping_key = key.decrypt(record[68:], padding.PKCS1v15())
    assert len(wrapping_key) == 16
    assert AESGCM(wrapping_key).decrypt(nonce, sealed, None) == secret

    plain = json.dumps(metadata).encode()
    assert data[pos] == len(plain) < 128
    pos += 1
    opened = open_field(secret, METADATA_INFO, data[pos:pos + len(plain) + 16])
    assert json.loads(opened) == metadata
    pos += len(plain) + 16
    assert data[pos] == 0 and data[pos + 1:pos + 25] == modreal_descriptor(2, 1, -4, 8)
    pos += 25
    assert data[pos:pos + 3] == b"\x00\x00\x02"
    pos += 3
    assert data[pos] == 19 and open_field(secret, chunk_info(0), data[pos + 1:pos + 20]) == b"abc"
    pos += 20
    assert data[pos] == 16 and open_field(secret, chunk_info(1), data[pos + 1:pos + 17]) == b""
    assert data[pos + 17:] == b"tail"


def test_blob_overrides_touch_only_their_field():
    parts = blob_parts(master_secret=b"s", masterkeys=[b"k1"], metadata=b"{}", chunks=[b"a", b"b"])
    base = parts.to_bytes()
    zero_at = 11 + 8 + 1 + 3 + 1 + 2 + 16
    assert base[zero_at] == 0
    changed = dataclasses.replace(parts, zero_byte=b"\x01").to_bytes()
    assert [i for i in range(len(base)) if base[i] != changed[i]] == [zero_at]

    tail = zero_at + 25
    assert base[tail:tail + 3] == b"\x00\x00\x02"
    assert build_blob(master_secret=b"s", masterkeys=[b"k1"], metadata=b"{}", chunks=[b"a", b"b"],
                      chunk_section_first=9, chunk_start=3)[tail:tail + 3] == b"\x09\x03\x05"
    lied = build_blob(master_secret=b"s", masterkeys=[b"k1"], masterkey_count=2, metadata=b"{}",
                      chunk_start=7, chunk_end=7, chunk_lengths=[])
    assert lied[19] == 2 and lied[20:23] == b"\x02k1" and lied[-3:] == b"\x00\x07\x07"
    tampered = build_blob(master_secret=b"s", metadata=b"{}", chunks=[b"a", b"b"],
                         tamper_chunk=lambda i, c: c[::-1] if i == 1 else c)
    assert tampered[-17:] == base[-17:][::-1] and tampered[-34:-17] == base[-34:-17]


def test_evpk_several_recipients_and_overrides():
    keys = [rsa_key(0), rsa_key(1)]
    parts = support.evpk_parts(b"secret", keys, wrapping_key=bytes(range(16)))
    for key, entry in zip(keys, parts.recipient_keys):
        assert key.decrypt(entry, padding.PKCS1v15()) == bytes(range(16))
    record = build_evpk(b"", keys[0], recipient_keys=[], trailing=b"zz")
    assert record[:6] == b"EVPK\x00\x00" and len(record) == 6 + 12 + 16 + 2
    odd = support.evpk_parts(b"x", keys[0], wrapped_plaintext=b"17 bytes of key!!")
    assert keys[0].decrypt(odd.recipient_keys[0], padding.PKCS1v15()) == b"17 bytes of key!!"


# --- keys and vault layout ------------------------------------------------------------------


def test_key_files_and_cache(tmp_path):
    key = rsa_key(0)
    assert rsa_key(0) is key and rsa_key(1) is not key and key.key_size == 2048
    pkcs8 = private_key_pem(key, support.PKCS8)
    pkcs1 = private_key_pem(key, support.PKCS1)
    assert pkcs8.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert pkcs1.startswith(b"-----BEGIN RSA PRIVATE KEY-----\n")
    path = support.write_private_key(tmp_path / "k" / "key.pem", key, support.PKCS1)
    assert path.read_bytes() == pkcs1
    for pem in (pkcs8, pkcs1):
        loaded = serialization.load_pem_private_key(pem, None)
        assert loaded.private_numbers() == key.private_numbers()
    assert private_key_pem(key, password=b"pw").startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY")


def read_uvarint(data, pos):
    value, shift = 0, 0
    while True:
        value |= (data[pos] & 0x7F) << shift
        shift += 7
        pos += 1
        if not data[pos - 1] & 0x80:
            return value, pos


def open_dataset_blob(path, key):
    """(metadata, chunk plaintexts) of a blob with one record for one 2048-bit recipient."""
    data = path.read_bytes()
    record = data[22:346]
    wrapping_key = key.decrypt(record[68:], padding.PKCS1v15())
    secret = AESGCM(wrapping_key).decrypt(record[6:18], record[18:66], None)
    length, pos = read_uvarint(data, 346)
    metadata = json.loads(open_field(secret, METADATA_INFO, data[pos:pos + length + 16]))
    pos += length + 16 + 25
    _, pos = read_uvarint(data, pos)
    start, pos = read_uvarint(data, pos)
    end, pos = read_uvarint(data, pos)
    chunks = []
    for i in range(end - start):
        length, pos = read_uvarint(data, pos)
        chunks.append(open_field(secret, chunk_info(i), data[pos:pos + length]))
        pos += length
    return metadata, chunks


def test_secret_shared_dataset_layout(tmp_path):
    matrix = np.array([[1.5, -2.0], [0.25, 1024.0], [-0.5, 3.0]])
    out = write_secret_shared_dataset(tmp_path, "r", "d", ["p2", "p1"], matrix, plsb=-8, eta=24,
                                      headers=["a", "b"], dest_sname="dst", seed=1)
    assert json.loads((tmp_path / "r/d/transfer.json").read_bytes()) == {
        "origin": {"owners": ["p2", "p1"], "visibility": "secret-shares"},
        "dromlet-dest": {"owners": ["r"], "sname": "dst", "visibility": "plaintext"},
    }
    assert out.blobs == [tmp_path / "r/plaintext/dst/p2", tmp_path / "r/plaintext/dst/p1"]
    assert np.array_equal(out.expected, matrix)
    key = rsa_key(0)
    opened = [open_dataset_blob(p, key) for p in out.blobs]
    info = {"nrows": 3, "ncols": 2, "dtype": "modreal", "headers": ["a", "b"]}
    assert [metadata for metadata, _ in opened] == [{"info": info}] * 2
    assert [chunks for _, chunks in opened] == [[c] for c in out.shares.chunks()]
    assert all(p.read_bytes().count(modreal_descriptor(3, 2, -8, 24)) == 1 for p in out.blobs)

    flags = np.array([[True], [False], [True]])
    out = write_secret_shared_dataset(tmp_path, "r", "f", ["p1", "p2"], flags, kind="boolean")
    (_, [a]), (_, [b]) = (open_dataset_blob(p, key) for p in out.blobs)
    assert bytes([a[0] ^ b[0]]) == bytes([0b101]) and len(a) == len(b) == 1

    other = write_secret_shared_dataset(
        tmp_path, "r", "g", ["p1", "p2"], flags, kind="boolean",
        blob_options=lambda i, player: {"recipients": rsa_key(1)} if player == "p2" else {})
    assert len(open_dataset_blob(other.blobs[0], key)[1]) == 1
    with pytest.raises((ValueError, InvalidTag)):
        open_dataset_blob(other.blobs[1], key)  # wrapped for key 1 only


def test_plaintext_dataset_layout(tmp_path):
    out = write_plaintext_dataset(tmp_path, "r", "d", ["p2", "p10", "p1"], b"ipc-stream",
                                  dest_owners=["s", "t"], dest_sname="x")
    assert out.blobs == [tmp_path / "s__t/plaintext/x/p1"]
    metadata, chunks = open_dataset_blob(out.blobs[0], rsa_key(0))
    assert metadata["info"]["dtype"] == "arrowdataset" and chunks == [b"", b"ipc-stream"]
    doc = json.loads((tmp_path / "r/d/transfer.json").read_bytes())
    assert doc["origin"] == {"owners": ["p2", "p10", "p1"], "visibility": "plaintext"}
    assert doc["dromlet-dest"] == {"owners": ["s", "t"], "sname": "x", "visibility": "plaintext"}


def test_transfer_names_are_written_verbatim(tmp_path):
    path = write_transfer(tmp_path, "r", "d", ["p\u00e9"], "secret-shares", origin_sname=None)
    raw = path.read_bytes()
    assert "p\u00e9".encode() in raw and b"\\u" not in raw and b'"sname": "d"' in raw
    assert b'"origin": {"owners": ["p\xc3\xa9"], "visibility": "secret-shares"}' in raw
