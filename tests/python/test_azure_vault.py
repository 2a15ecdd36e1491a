"""Pulls from Azure Blob Storage vaults, against the storage emulator (Azurite) on 127.0.0.1.

The emulator comes from tests/js-emulators (scripts/install-emulators installs it) and is started
by support/cloud_fixtures.py. Fixtures are put onto it with plain HTTP requests authorised by a
container SAS, so that names with "..", "%" and spaces reach it literally, byte for byte as the
vault writer laid them out (support/clouds.py).
"""
import re
import urllib.parse

import numpy as np
import pytest

import quenrith
from support import clouds
from support.cloud_fixtures import azurite  # noqa: F401
from support.clouds import Container, connection_string, container_sas, expected_batch
from support.servers import short_body_server

pytest.importorskip("azure.storage.blob", reason="tests/requirements-cloud.txt")

WRONG_KEY = "V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3Jvbmc="
MATRIX = np.array([[1.5, -2.25, 0.0], [3.0, 0.125, -7.5]])


@pytest.fixture
def container(azurite):
    return Container(azurite)


def put_dataset(store, tmp_path, recipient="r", sname="d", players=("p1", "p2"), prefix="",
                matrix=MATRIX):
    return clouds.put_dataset(store, tmp_path, matrix, recipient, sname, players, prefix, seed=7)


def test_shared_key_pull_reads_and_deletes_everything(container, tmp_path, key_file,
                                                      monkeypatch):
    uploaded = put_dataset(container, tmp_path)
    assert uploaded == ["r/d/transfer.json", "r/plaintext/d/p1", "r/plaintext/d/p2"]
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint))
    # The connection string gives the endpoint: the URI's host does not matter.
    batch = quenrith.pull("azure://ignored.example/" + container.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert container.names() == []

    with pytest.raises(Exception) as info:
        quenrith.pull("azure://ignored.example/" + container.name, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"


@pytest.mark.parametrize("credentials", ["key", "sas"])
def test_large_blobs_are_read_in_ranges(container, tmp_path, key_file, monkeypatch, credentials):
    # Blobs of several parts: every range after the first carries If-Match, and with Shared Key
    # both it and Range are part of what is signed.
    rng = np.random.default_rng(5)
    matrix = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=(20_000, 3)).astype(float), -16)
    put_dataset(container, tmp_path, matrix=matrix)
    if credentials == "key":
        text = connection_string(container.endpoint)
    else:
        sas = container_sas(container.name, read=True, delete=True)
        text = connection_string(container.endpoint, key=None, sas=sas)
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", text)
    monkeypatch.setenv("QUENRITH_CREDS_part_size", "65536")
    monkeypatch.setenv("QUENRITH_CREDS_max_connections", "5")
    batch = quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    assert batch.equals(expected_batch(matrix))
    assert container.names() == []


def test_bad_transfer_settings_are_refused(container, key_file, monkeypatch):
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint))
    monkeypatch.setenv("QUENRITH_CREDS_max_connections", "0")
    with pytest.raises(Exception) as info:
        quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    assert "max_connections must be a number from 1 to 256, got '0'" in str(info.value)


def test_container_path_is_a_name_prefix(container, tmp_path, key_file, monkeypatch):
    put_dataset(container, tmp_path, players=["p1"], prefix="team/a/")
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint))
    batch = quenrith.pull("azure://h/%s/team//a/" % container.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert container.names() == []


def test_sas_pull(container, tmp_path, key_file, monkeypatch):
    put_dataset(container, tmp_path)
    sas = container_sas(container.name, read=True, delete=True)
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                       connection_string(container.endpoint, key=None, sas=sas))
    batch = quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert container.names() == []


def test_read_only_sas_pulls_but_cannot_clean_up(container, tmp_path, key_file, monkeypatch,
                                                 capfd):
    uploaded = put_dataset(container, tmp_path)
    sas = container_sas(container.name, read=True)
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                       connection_string(container.endpoint, key=None, sas="?" + sas))
    batch = quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert container.names() == uploaded
    err = capfd.readouterr().err
    assert err.startswith("failed to clean vault after result reconstruction: ")
    assert "status 403" in err
    assert "r/d/transfer.json" in err
    signature = urllib.parse.parse_qs(sas)["sig"][0]
    assert signature not in err and urllib.parse.quote(signature, safe="") not in err


@pytest.mark.parametrize(
    "credentials",
    [
        {"key": WRONG_KEY},
        {"key": None, "sas": "sv=2023-11-03&sr=c&sp=rd&se=2099-01-01T00%3A00%3A00Z&sig=AAAA"},
    ],
    ids=["wrong-key", "forged-sas"],
)
def test_wrong_credentials_are_refused(container, tmp_path, key_file, monkeypatch, credentials):
    uploaded = put_dataset(container, tmp_path)
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                       connection_string(container.endpoint, **credentials))
    with pytest.raises(Exception) as info:
        quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "PermissionDenied at read")
    # The service says AuthenticationFailed, the emulator AuthorizationFailure.
    assert re.search(r"status 403, code Auth\w+Fail", message), message
    assert "service: azblob" in message and "container: " + container.name in message
    assert WRONG_KEY not in message and "sig=AAAA" not in message
    assert "no credentials" not in message  # they were found, and wrong
    assert container.names() == uploaded


def test_unsigned_request_refused_says_where_credentials_come_from(container, tmp_path, key_file,
                                                                   monkeypatch):
    uploaded = put_dataset(container, tmp_path)
    # An endpoint and nothing to sign with: the container is not public.
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint,
                                                                            key=None))
    with pytest.raises(Exception) as info:
        quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "PermissionDenied at read"), message
    assert message.endswith(
        "; no credentials were found, so the request was sent unsigned: set "
        "AZURE_STORAGE_CONNECTION_STRING with AccountKey or SharedAccessSignature, or, without it, "
        "QUENRITH_CREDS_account_key (with QUENRITH_CREDS_account_name unless the endpoint names "
        "the account) or QUENRITH_CREDS_sas_token"), message
    assert container.names() == uploaded


def test_short_body_is_an_error(key_file, monkeypatch):
    with short_body_server() as port:
        # No key and no signature: requests go out anonymously.
        monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                           "BlobEndpoint=http://127.0.0.1:%d/acct" % port)
        with pytest.raises(Exception) as info:
            quenrith.pull("azure://h/box", "r", "d", key_file)
    message = str(info.value)
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "Unexpected at read"), message
    assert "range: 0-" in message and "=> read from storage" in message
