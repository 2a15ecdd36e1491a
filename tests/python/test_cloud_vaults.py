"""What every cloud vault does alike, run against each service of support/clouds.py: S3 (moto),
Cloud Storage (the fake, as an emulator) and Azure Blob Storage (the emulator). What one service
does its own way is tested in its own module (test_s3_vault.py, test_gcs_vault.py,
test_azure_vault.py)."""
import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import write_plaintext_dataset
from support.cloud_fixtures import azurite, cloud_vault, moto_server, open_gcs  # noqa: F401
from support.clouds import expected_batch, put_dataset

MATRIX = np.array([[1.5, -2.25, 0.0], [3.0, 0.125, -7.5]])


@pytest.fixture
def cloud(request, monkeypatch, tmp_path):
    return cloud_vault(request.param, request, monkeypatch, tmp_path)


@pytest.mark.parametrize("cloud", ["s3", "gcs", "azure"], indirect=True)
def test_missing_transfer_file_is_dataset_not_found(cloud, key_file):
    cloud.put("r/other/transfer.json", b"{}")
    with pytest.raises(BaseException) as info:
        quenrith.pull(cloud.uri, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value) == (
        "dataset 'd' was not found on vault for recipient 'r': "
        "transfer file does not exists on vault"
    )
    assert cloud.names() == ["r/other/transfer.json"]


# S3 has its own case (test_keys_with_spaces_unicode_percent_and_dots): the emulator checks no
# signature of such keys.
@pytest.mark.parametrize("cloud", ["gcs", "azure"], indirect=True)
@pytest.mark.parametrize(
    "recipient, sname, players",
    [
        ("r ecipient", "data set", ["p 1", "p2"]),
        ("réception", "ü/ñ", ["玩家", "p"]),
        ("r%20", "100%", ["%2F", "%"]),
        ("r", "x/../y", ["..", "p"]),
    ],
    ids=["spaces", "unicode", "percent", "dot-dot"],
)
def test_names_reach_the_service_literally(cloud, tmp_path, key_file, recipient, sname, players):
    uploaded = put_dataset(cloud, tmp_path, MATRIX, recipient, sname, players)
    assert "%s/%s/transfer.json" % (recipient, sname) in uploaded
    # A decoy where the names would land if "%" or ".." were interpreted on the way.
    decoy = ["r/y/transfer.json", "r/plaintext/y/p"] if ".." in sname else []
    for name in decoy:
        cloud.put(name, b"decoy")
    batch = quenrith.pull(cloud.uri, recipient, sname, key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert cloud.names() == sorted(decoy)


@pytest.mark.parametrize("cloud", ["s3", "gcs", "azure"], indirect=True)
def test_plaintext_blob_read_in_many_ranges_comes_back_whole(cloud, tmp_path, key_file,
                                                             monkeypatch):
    # A 2 MiB Arrow stream in 64 KiB ranges over 8 connections: the ranges that arrive ahead of
    # the stream's decryption land at their place in its buffer, pinned to the blob's version.
    rng = np.random.default_rng(11)
    batch = pa.RecordBatch.from_pydict({"x": pa.array(rng.standard_normal(200_000)),
                                        "i": pa.array(np.arange(200_000, dtype=np.int64))})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    written = write_plaintext_dataset(tmp_path / "local", "r", "d", "p1",
                                      sink.getvalue().to_pybytes())
    cloud.put("r/d/transfer.json", written.transfer.read_bytes())
    cloud.put("r/plaintext/d/p1", written.blobs[0].read_bytes())
    monkeypatch.setenv("QUENRITH_CREDS_part_size", "65536")
    monkeypatch.setenv("QUENRITH_CREDS_max_connections", "8")
    assert quenrith.pull(cloud.uri, "r", "d", key_file).equals(batch)
    assert cloud.names() == []
