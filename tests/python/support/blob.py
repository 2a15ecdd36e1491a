"""The encrypted blob container ("VAULT_MAGIC").

`blob_parts` does the cryptography (master key record, metadata and chunk encryption) and
returns every field of the container; `BlobParts.to_bytes` lays the fields out verbatim. Any
field can be replaced, either through the keyword overrides of `build_blob` / `blob_parts` or
with `dataclasses.replace` on the parts, so a test can build exactly the malformed blob it needs.
"""

from __future__ import annotations

import dataclasses
import hashlib
import hmac
import json
import os
from typing import Any, Callable, List, Optional, Sequence, Union

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESOCB3
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

from .encoding import byte_buffer_descriptor, encode_uvarint, u8, u32
from .masterkey import evpk_parts

VAULT_MAGIC = b"VAULT_MAGIC"
OCB_TAG_SIZE = 16
OCB_NONCE_SIZE = 12
METADATA_INFO = bytes([4, 0, 0, 0, 0, 0, 0, 0]) + b"METADATA"


def chunk_info(index: int) -> bytes:
    """Info string of chunk `index`; only its low 8 bits count, so chunk 256 reuses chunk 0's."""
    return bytes(8) + bytes([index % 256]) + bytes(7)


def hkdf_extract(master_secret: bytes) -> bytes:
    """HKDF-Extract with SHA-256 and no salt (a salt of 32 zero bytes, RFC 5869)."""
    return hmac.new(bytes(32), master_secret, hashlib.sha256).digest()


def derive_nonce_key(prk: bytes, info: bytes):
    """(12-byte OCB nonce, 32-byte AES-256 key) from 44 bytes of HKDF-Expand."""
    okm = HKDFExpand(algorithm=hashes.SHA256(), length=44, info=info).derive(prk)
    return okm[:OCB_NONCE_SIZE], okm[OCB_NONCE_SIZE:]


def ocb_encrypt(prk: bytes, info: bytes, plaintext: bytes) -> bytes:
    """AES-256-OCB ciphertext followed by its 16-byte tag, no associated data."""
    nonce, key = derive_nonce_key(prk, info)
    return AESOCB3(key).encrypt(nonce, plaintext, None)


def metadata_document(
    nrows: int = 0,
    ncols: int = 0,
    dtype: str = "bytebuffer",
    headers: Optional[Sequence[str]] = None,
) -> dict:
    """{"info": {...}}; "headers" is left out when None."""
    info = {"nrows": nrows, "ncols": ncols, "dtype": dtype}  # type: dict
    if headers is not None:
        info["headers"] = list(headers)
    return {"info": info}


def metadata_bytes(metadata: Union[bytes, str, dict, list]) -> bytes:
    """Raw bytes pass unchanged; a str is UTF-8 encoded; anything else is serialised as JSON
    without \\u escapes."""
    if isinstance(metadata, bytes):
        return metadata
    if isinstance(metadata, str):
        return metadata.encode("utf-8")
    return json.dumps(metadata, ensure_ascii=False).encode("utf-8")


@dataclasses.dataclass
class BlobParts:
    masterkeys: List[bytes]
    encrypted_metadata: bytes
    descriptor: bytes
    encrypted_chunks: List[bytes]
    magic: bytes = VAULT_MAGIC
    header_word0: int = 0
    header_word1: int = 0
    # None: the real count / lengths. Set to lie about them.
    masterkey_count: Optional[int] = None
    masterkey_lengths: Optional[List[int]] = None
    metadata_length: Optional[int] = None  # None: len(encrypted_metadata) - 16
    zero_byte: bytes = b"\x00"
    chunk_section_first: int = 0
    chunk_start: int = 0
    chunk_end: Optional[int] = None  # None: chunk_start + number of chunks
    chunk_lengths: Optional[List[int]] = None
    trailing: bytes = b""
    # What produced the fields; not written.
    master_secret: bytes = b""
    prk: bytes = b""

    def to_bytes(self) -> bytes:
        count = len(self.masterkeys) if self.masterkey_count is None else self.masterkey_count
        key_lengths = self.masterkey_lengths
        if key_lengths is None:
            key_lengths = [len(record) for record in self.masterkeys]
        metadata_length = self.metadata_length
        if metadata_length is None:
            metadata_length = len(self.encrypted_metadata) - OCB_TAG_SIZE
        chunk_end = self.chunk_end
        if chunk_end is None:
            chunk_end = self.chunk_start + len(self.encrypted_chunks)
        chunk_lengths = self.chunk_lengths
        if chunk_lengths is None:
            chunk_lengths = [len(chunk) for chunk in self.encrypted_chunks]

        out = bytearray(self.magic)
        out += u32(self.header_word0) + u32(self.header_word1)
        out += u8(count)
        for length, record in zip(key_lengths, self.masterkeys):
            out += encode_uvarint(length) + record
        out += encode_uvarint(metadata_length) + self.encrypted_metadata
        out += self.zero_byte
        out += self.descriptor
        out += encode_uvarint(self.chunk_section_first)
        out += encode_uvarint(self.chunk_start) + encode_uvarint(chunk_end)
        for length, chunk in zip(chunk_lengths, self.encrypted_chunks):
            out += encode_uvarint(length) + chunk
        out += self.trailing
        return bytes(out)


def blob_parts(
    recipients: Any = None,
    *,
    master_secret: Optional[bytes] = None,
    metadata: Union[None, bytes, str, dict, list] = None,
    nrows: int = 0,
    ncols: int = 0,
    dtype: str = "bytebuffer",
    headers: Optional[Sequence[str]] = None,
    data_type: Optional[bytes] = None,
    chunks: Sequence[bytes] = (),
    evpk: Optional[dict] = None,
    tamper_metadata: Optional[Callable[[bytes], bytes]] = None,
    tamper_chunk: Optional[Callable[[int, bytes], bytes]] = None,
    **overrides,
) -> BlobParts:
    """Encrypts a blob and returns its fields.

    recipients: RSA key(s) the master key record is wrapped for (default: the cached key 0).
    master_secret: default 32 random bytes.
    metadata: the plaintext document (dict/list as JSON, str, or raw bytes); default
        `metadata_document(nrows, ncols, dtype, headers)`.
    data_type: the 24-byte descriptor; default `ByteBuffer`.
    chunks: chunk plaintexts, encrypted with the info string of their list position.
    evpk: keyword arguments for `evpk_parts` and replacements of `EvpkParts` fields for the
        one generated record (ignored when `masterkeys` is overridden).
    tamper_metadata / tamper_chunk: applied to the encrypted fields (ciphertext plus tag).
    overrides: replacements of `BlobParts` fields (masterkeys, masterkey_count, encrypted_metadata,
        metadata_length, zero_byte, descriptor, chunk_start, chunk_end, encrypted_chunks,
        chunk_lengths, trailing, magic, header_word0, header_word1, ...).
    """
    if master_secret is None:
        master_secret = os.urandom(32)
    prk = hkdf_extract(master_secret)

    if "masterkeys" in overrides:
        masterkeys = overrides.pop("masterkeys")
    else:
        options = dict(evpk or {})
        make_args = {
            name: options.pop(name)
            for name in ("wrapping_key", "nonce", "wrapped_plaintext")
            if name in options
        }
        record = evpk_parts(master_secret, recipients, **make_args)
        masterkeys = [dataclasses.replace(record, **options).to_bytes()]

    if metadata is None:
        metadata = metadata_document(nrows, ncols, dtype, headers)
    encrypted_metadata = ocb_encrypt(prk, METADATA_INFO, metadata_bytes(metadata))
    if tamper_metadata is not None:
        encrypted_metadata = tamper_metadata(encrypted_metadata)

    encrypted_chunks = []
    for index, chunk in enumerate(chunks):
        sealed = ocb_encrypt(prk, chunk_info(index), bytes(chunk))
        if tamper_chunk is not None:
            sealed = tamper_chunk(index, sealed)
        encrypted_chunks.append(sealed)

    parts = BlobParts(
        masterkeys=list(masterkeys),
        encrypted_metadata=encrypted_metadata,
        descriptor=byte_buffer_descriptor() if data_type is None else data_type,
        encrypted_chunks=encrypted_chunks,
        master_secret=master_secret,
        prk=prk,
    )
    return dataclasses.replace(parts, **overrides)


def build_blob(recipients: Any = None, **kwargs) -> bytes:
    """The blob file's bytes; takes the arguments of `blob_parts`."""
    return blob_parts(recipients, **kwargs).to_bytes()


def flip_bit(data: bytes, index: int, bit: int = 0) -> bytes:
    """`data` with one bit inverted; a negative index counts from the end."""
    out = bytearray(data)
    out[index] ^= 1 << bit
    return bytes(out)
