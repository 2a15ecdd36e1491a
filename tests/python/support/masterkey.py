"""The "EVPK" encrypted master key record.

`evpk_parts` does the cryptography and returns every field of the record; `EvpkParts.to_bytes`
lays the fields out verbatim, so a test can replace any of them (`dataclasses.replace`) to build
a malformed record.
"""

from __future__ import annotations

import dataclasses
import os
from typing import List, Optional

from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from .encoding import encode_uvarint, u16
from .keys import public_key_of, rsa_key

EVPK_MAGIC = b"EVPK"
MASTER_SECRET_SIZE = 32
WRAPPING_KEY_SIZE = 16
GCM_NONCE_SIZE = 12
GCM_TAG_SIZE = 16


@dataclasses.dataclass
class EvpkParts:
    nonce: bytes
    ciphertext: bytes
    tag: bytes
    recipient_keys: List[bytes]
    magic: bytes = EVPK_MAGIC
    # None: the real length / count. Set to lie about them.
    ciphertext_length: Optional[int] = None
    recipient_count: Optional[int] = None
    # None: each entry's real length as the 16-bit prefix.
    recipient_key_lengths: Optional[List[int]] = None
    trailing: bytes = b""
    # What produced the fields; not written.
    master_secret: bytes = b""
    wrapping_key: bytes = b""

    def to_bytes(self) -> bytes:
        a = len(self.ciphertext) if self.ciphertext_length is None else self.ciphertext_length
        b = len(self.recipient_keys) if self.recipient_count is None else self.recipient_count
        lengths = self.recipient_key_lengths
        if lengths is None:
            lengths = [len(entry) for entry in self.recipient_keys]
        out = bytearray(self.magic)
        out += encode_uvarint(a)
        out += encode_uvarint(b)
        out += self.nonce + self.ciphertext + self.tag
        for length, entry in zip(lengths, self.recipient_keys):
            out += u16(length) + entry
        out += self.trailing
        return bytes(out)


def _as_key_list(recipients) -> list:
    if recipients is None:
        return [rsa_key()]
    if isinstance(recipients, (list, tuple)):
        return list(recipients)
    return [recipients]


def evpk_parts(
    master_secret: Optional[bytes] = None,
    recipients=None,
    *,
    wrapping_key: Optional[bytes] = None,
    nonce: Optional[bytes] = None,
    wrapped_plaintext: Optional[bytes] = None,
) -> EvpkParts:
    """Encrypts `master_secret` (default: 32 random bytes) with AES-128-GCM under `wrapping_key`
    (default: 16 random bytes) and wraps that key with RSAES-PKCS1-v1_5 for each recipient.

    `recipients` is one RSA key or a list (private or public; default: the cached key 0).
    `wrapped_plaintext` replaces what the RSA entries carry (default: the wrapping key), for
    records whose RSA block holds a message of the wrong length.
    """
    if master_secret is None:
        master_secret = os.urandom(MASTER_SECRET_SIZE)
    if wrapping_key is None:
        wrapping_key = os.urandom(WRAPPING_KEY_SIZE)
    if nonce is None:
        nonce = os.urandom(GCM_NONCE_SIZE)
    sealed = AESGCM(wrapping_key).encrypt(nonce, master_secret, None)
    message = wrapping_key if wrapped_plaintext is None else wrapped_plaintext
    entries = [
        public_key_of(key).encrypt(message, padding.PKCS1v15()) for key in _as_key_list(recipients)
    ]
    return EvpkParts(
        nonce=nonce,
        ciphertext=sealed[:-GCM_TAG_SIZE],
        tag=sealed[-GCM_TAG_SIZE:],
        recipient_keys=entries,
        master_secret=master_secret,
        wrapping_key=wrapping_key,
    )


def build_evpk(
    master_secret: Optional[bytes] = None,
    recipients=None,
    *,
    wrapping_key: Optional[bytes] = None,
    nonce: Optional[bytes] = None,
    wrapped_plaintext: Optional[bytes] = None,
    **overrides,
) -> bytes:
    """The encoded record; `overrides` replace `EvpkParts` fields after encryption."""
    parts = evpk_parts(
        master_secret,
        recipients,
        wrapping_key=wrapping_key,
        nonce=nonce,
        wrapped_plaintext=wrapped_plaintext,
    )
    return dataclasses.replace(parts, **overrides).to_bytes()

