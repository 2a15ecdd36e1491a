"""What can be found wrong without the blobs is found before a byte of them is fetched: a private
key that cannot work, a missing or partial pyarrow. Messages are the ones a pull always gave, and
when several things are wrong the same one wins as before."""
import os
import sys
import types

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import quenrith
from support import (public_key_of, rsa_key, write_plaintext_dataset, write_secret_shared_dataset,
                     write_transfer)
from support.fixtures import s3_store  # noqa: F401

BUCKET = "vault"
KEY_FAILURE = "failed to decrypt blob: fail to decrypt the master key: "


def public_key_pem():
    return public_key_of(rsa_key()).public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def ec_key_pem():
    return ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()).decode()


UNUSABLE_KEYS = {
    "garbage": ("not a key at all", "failed to parse private key as pkcs8: "),
    "public key": (None, "failed to parse private key as pkcs1: "),
    "EC key": (None, "failed to parse private key as pkcs8: "),
}


def unusable_key(tmp_path, kind):
    text, expected = UNUSABLE_KEYS[kind]
    if kind == "public key":
        text = public_key_pem()
    elif kind == "EC key":
        text = ec_key_pem()
    path = tmp_path / "unusable.pem"
    path.write_text(text)
    return str(path), expected


def secret_shared(root):
    write_secret_shared_dataset(root, "r", "d", ["p1", "p2"], np.arange(6.0).reshape(3, 2))


def plaintext(root):
    batch = pa.RecordBatch.from_pydict({"x": pa.array(np.arange(1000))})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    write_plaintext_dataset(root, "r", "d", "owner", sink.getvalue().to_pybytes())


def stored_dataset(store, tmp_path, make):
    root = tmp_path / "written"
    make(root)
    objects = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                objects[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    store.put_all(BUCKET, objects)
    store.reset_counters()
    return objects


def fetched_keys(store):
    return [(entry["method"], entry["key"]) for entry in store.request_log()]


@pytest.mark.parametrize("make, prefix", [(secret_shared, ""), (plaintext, "failed to parse blob: ")])
@pytest.mark.parametrize("kind", sorted(UNUSABLE_KEYS))
def test_an_unusable_key_fails_before_any_blob_is_fetched(s3_store, tmp_path, make, prefix, kind):
    objects = stored_dataset(s3_store, tmp_path, make)
    key_file, expected = unusable_key(tmp_path, kind)
    with pytest.raises(Exception) as info:
        quenrith.pull("s3://" + BUCKET, "r", "d", key_file)
    assert type(info.value) is Exception
    assert str(info.value).startswith(prefix + KEY_FAILURE + expected), str(info.value)
    assert fetched_keys(s3_store) == [("GET", "r/d/transfer.json")]
    assert s3_store.objects(BUCKET) == objects


def test_missing_pyarrow_fails_before_any_blob_is_fetched(s3_store, tmp_path, key_file, fresh_python):
    objects = stored_dataset(s3_store, tmp_path, secret_shared)
    result = fresh_python(
        """
        import sys
        sys.modules["pyarrow"] = None  # makes `import pyarrow` raise ImportError
        import quenrith
        try:
            quenrith.pull("s3://%s", "r", "d", %r)
        except ImportError:
            print("ImportError")
        """ % (BUCKET, key_file))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"
    assert fetched_keys(s3_store) == [("GET", "r/d/transfer.json")]
    assert s3_store.objects(BUCKET) == objects


@pytest.fixture
def dataset(vault_root):
    secret_shared(vault_root)
    return vault_root


def vault_files(root):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names)


@pytest.mark.parametrize("absent", ["Array", "Schema", "RecordBatch"])
def test_a_partial_pyarrow_raises_its_own_error(dataset, vault_uri, key_file, monkeypatch, absent):
    partial = types.ModuleType("pyarrow")
    for name in ("Array", "Schema", "RecordBatch"):
        if name != absent:
            setattr(partial, name, getattr(pa, name))
    monkeypatch.setitem(sys.modules, "pyarrow", partial)
    before = vault_files(dataset)
    with pytest.raises(AttributeError) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert absent in str(info.value)
    assert vault_files(dataset) == before


def test_a_pyarrow_whose_import_fails_raises_that_error(dataset, vault_uri, key_file, monkeypatch):
    class Broken(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError("pyarrow is broken: " + name)

    monkeypatch.setitem(sys.modules, "pyarrow", Broken("pyarrow"))
    with pytest.raises(RuntimeError, match="^pyarrow is broken: Array$"):
        quenrith.pull(vault_uri, "r", "d", key_file)


def test_failures_found_earlier_still_win(dataset, vault_uri, key_file, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    unusable, expected = unusable_key(tmp_path, "garbage")
    # No transfer file for this recipient: not found, whatever else is wrong.
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "nobody", "d", unusable)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    # A key that cannot work comes before a pyarrow that is missing.
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", unusable)
    assert str(info.value).startswith(KEY_FAILURE + expected)
    # A transfer description that names no blob comes before the key.
    write_transfer(dataset, "r", "e", [])
    with pytest.raises(Exception, match="^no data has been pulled$"):
        quenrith.pull(vault_uri, "r", "e", unusable)
    # With nothing else wrong, the missing pyarrow shows, and the dataset is kept.
    before = vault_files(dataset)
    with pytest.raises(ImportError):
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert vault_files(dataset) == before
