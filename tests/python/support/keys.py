"""RSA keys for test vaults: generation, a per-process cache and private key files."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Dict, Optional, Tuple, Union

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

PKCS8 = "pkcs8"  # PEM label "PRIVATE KEY"
PKCS1 = "pkcs1"  # PEM label "RSA PRIVATE KEY"

# 2048-bit generation costs tens of milliseconds; tests ask for the same few keys again and again.
_cache: Dict[Tuple[int, int, int], rsa.RSAPrivateKey] = {}


def generate_rsa_key(bits: int = 2048, public_exponent: int = 65537) -> rsa.RSAPrivateKey:
    """A fresh RSA private key, never cached."""
    return rsa.generate_private_key(public_exponent=public_exponent, key_size=bits)


def rsa_key(index: int = 0, bits: int = 2048, public_exponent: int = 65537) -> rsa.RSAPrivateKey:
    """Key number `index` of the given size, generated once per process.

    Different indices give different keys, so a test can encrypt for one recipient and decrypt
    with another.
    """
    slot = (index, bits, public_exponent)
    key = _cache.get(slot)
    if key is None:
        key = generate_rsa_key(bits, public_exponent)
        _cache[slot] = key
    return key


def public_key_of(key) -> rsa.RSAPublicKey:
    """Accepts a private or a public RSA key."""
    return key.public_key() if hasattr(key, "private_numbers") else key


def private_key_pem(key, fmt: str = PKCS8, password: Optional[bytes] = None) -> bytes:
    """PEM text of a private key: PKCS #8 ("PRIVATE KEY", or "ENCRYPTED PRIVATE KEY" when a
    password is given) or PKCS #1 ("RSA PRIVATE KEY"). PKCS #8 works for non-RSA keys too."""
    if fmt == PKCS8:
        private_format = serialization.PrivateFormat.PKCS8
    elif fmt == PKCS1:
        private_format = serialization.PrivateFormat.TraditionalOpenSSL
    else:
        raise ValueError("unknown private key format %r" % (fmt,))
    encryption = (
        serialization.BestAvailableEncryption(password)
        if password is not None
        else serialization.NoEncryption()
    )
    return key.private_bytes(serialization.Encoding.PEM, private_format, encryption)


def write_private_key(
    path: Union[str, os.PathLike],
    key=None,
    fmt: str = PKCS8,
    password: Optional[bytes] = None,
) -> Path:
    """Writes `key` (default: the cached key 0) as a PEM file and returns its path."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(private_key_pem(rsa_key() if key is None else key, fmt, password))
    return path
