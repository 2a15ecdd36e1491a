"""What every cloud vault does alike, run against each service of support/clouds.py: S3 (moto),
Cloud Storage (the fake, as an emulator) and Azure Blob Storage (the emulator). What one service
does its own way is tested in its own module (test_s3_vault.py, test_gcs_vault.py,
test_azure_vault.py)."""
import numpy as np
import pytest

import quenrith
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
