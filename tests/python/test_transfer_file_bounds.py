"""The transfer file is read within a limit far above any real transfer description (64 MiB), on
every backend: a file that claims a gigabyte, as a sparse file does while taking no disk, fails the
pull at once with the usual transfer-read message, and costs neither the memory nor the reading it
claims. Nothing is deleted."""
import os

import pytest

import quenrith
from support import write_transfer_bytes
from test_resource_bounds import MiB, assert_grew_less, pull_limited

GiB = 1 << 30
LIMIT = 64 * MiB
PREFIX = "failed to read remote transfer file 'r/d/transfer.json': "


def test_a_sparse_gigabyte_transfer_file_on_a_file_vault(vault_root, key_file):
    path = write_transfer_bytes(vault_root, "r", "d", b"")
    os.truncate(path, GiB)
    result = pull_limited(vault_root, key_file)
    assert not result["ok"], result
    assert result["type"] == "Exception", result
    assert result["message"] == (
        PREFIX + "Unexpected at read, context: { service: fs, path: r/d/transfer.json } => read "
        "from storage, source: object of %d bytes exceeds the limit of %d bytes" % (GiB, LIMIT)
    ), result
    # Reading it would have touched a gigabyte.
    assert_grew_less(result, 16 * MiB)
    assert path.stat().st_size == GiB


def test_a_store_announcing_a_gigabyte_transfer_file(tmp_path, key_file, monkeypatch):
    from support.s3_store import S3Store

    # The store serves the files of a directory: a sparse file is a gigabyte object on no disk.
    objects = tmp_path / "objects"
    path = write_transfer_bytes(objects, "r", "d", b"")
    os.truncate(path, GiB)
    for name in list(os.environ):
        if name.startswith("AWS_") or name.startswith("QUENRITH_CREDS_"):
            monkeypatch.delenv(name)
    with S3Store({"vault": str(objects)}, etag_style="counter") as store:
        for name, value in store.credentials_env().items():
            monkeypatch.setenv(name, value)
        with pytest.raises(Exception) as raised:
            quenrith.pull("s3://vault", "r", "d", key_file)
        message = str(raised.value)
        assert type(raised.value) is Exception
        assert message.startswith(PREFIX + "Unexpected at read, context: { service: s3, "), message
        assert message.endswith(
            "=> read from storage, source: response body of %d bytes exceeds the limit of %d "
            "bytes" % (GiB, LIMIT)
        ), message
        # One request, refused on its announced length: no retry, and the store got to send no
        # more than what sat in the connection's buffers when the client hung up.
        counters = store.counters()
        assert counters["requests_by_method"] == {"GET": 1}, counters
        assert counters["bytes_sent"] < LIMIT, counters
        assert store.keys("vault") == ["r/d/transfer.json"]
