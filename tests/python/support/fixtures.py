"""pytest fixtures for vault tests; import them into a conftest.py or a test module."""

from __future__ import annotations

import pytest

from .keys import PKCS8, rsa_key, write_private_key
from .vault import vault_uri as _vault_uri


@pytest.fixture
def recipient_key():
    """The cached 2048-bit key 0, which the writer wraps blobs for by default."""
    return rsa_key()


@pytest.fixture
def key_file(tmp_path, recipient_key):
    """Path (str) of recipient_key as a PKCS #8 PEM file, outside the vault."""
    return str(write_private_key(tmp_path / "keys" / "recipient.pem", recipient_key, PKCS8))


@pytest.fixture
def vault_root(tmp_path):
    """An empty local vault directory."""
    root = tmp_path / "vault"
    root.mkdir()
    return root


@pytest.fixture
def vault_uri(vault_root):
    """file:// URI of vault_root."""
    return _vault_uri(vault_root)
