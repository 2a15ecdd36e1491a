"""pytest fixtures for vault tests; import them into a conftest.py or a test module."""

from __future__ import annotations

import os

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


@pytest.fixture
def s3_store(monkeypatch):
    """A running S3Store (child process) with an empty in-memory bucket "vault", and the
    QUENRITH_CREDS_* variables set so that an s3://vault pull reads from it. Stopped afterwards."""
    from .s3_store import S3Store

    for name in list(os.environ):
        if name.startswith("AWS_") or name.startswith("QUENRITH_CREDS_"):
            monkeypatch.delenv(name)
    with S3Store({"vault": {}}) as store:
        for name, value in store.credentials_env().items():
            monkeypatch.setenv(name, value)
        yield store
