"""Pulls from Azure Blob Storage vaults, against the storage emulator (Azurite) on 127.0.0.1.

The emulator comes from tests/js-emulators (scripts/install-emulators installs it). Fixtures are
put onto it with plain HTTP requests authorised by a container SAS, so that names with "..", "%"
and spaces reach it literally, byte for byte as the vault writer laid them out.
"""
import datetime
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import textwrap
import time
import urllib.parse
import uuid

import numpy as np
import pyarrow as pa
import pytest

import quenrith
from support import (
    PLAINTEXT,
    SECRET_SHARES,
    dataset_path,
    transfer_document,
    transfer_path,
    write_secret_shared_dataset,
)

azure_blob = pytest.importorskip("azure.storage.blob", reason="tests/requirements-cloud.txt")

HERE = os.path.dirname(os.path.abspath(__file__))
AZURITE = os.path.join(HERE, "..", "js-emulators", "node_modules", ".bin", "azurite-blob")
ACCOUNT = "devstoreaccount1"
# The emulator's published development key.
ACCOUNT_KEY = (
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
)
WRONG_KEY = "V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3JvbmdLZXlXcm9uZ0tleVdyb25nS2V5V3Jvbmc="
MATRIX = np.array([[1.5, -2.25, 0.0], [3.0, 0.125, -7.5]])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("emulator exited with status %s" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("emulator did not listen on port %d" % port)


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture(scope="module")
def azurite(tmp_path_factory):
    """Blob endpoint (path style, account in the path) of an in-memory emulator."""
    if not os.path.exists(AZURITE):
        pytest.skip("the blob emulator is not installed: run scripts/install-emulators")
    port = free_port()
    workdir = tmp_path_factory.mktemp("azurite")
    process = subprocess.Popen(
        [AZURITE, "--blobHost", "127.0.0.1", "--blobPort", str(port), "--inMemoryPersistence",
         "--skipApiVersionCheck", "--disableTelemetry", "--silent"],
        cwd=str(workdir), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        wait_for_port(port, process)
        yield "http://127.0.0.1:%d/%s" % (port, ACCOUNT)
    finally:
        stop(process)


def connection_string(endpoint, key=ACCOUNT_KEY, sas=None):
    parts = ["DefaultEndpointsProtocol=http", "BlobEndpoint=" + endpoint]
    if key is not None:
        parts += ["AccountName=" + ACCOUNT, "AccountKey=" + key]
    if sas is not None:
        parts.append("SharedAccessSignature=" + sas)
    return ";".join(parts) + ";"


def container_sas(name, **permissions):
    return azure_blob.generate_container_sas(
        ACCOUNT, name, account_key=ACCOUNT_KEY,
        permission=azure_blob.ContainerSasPermissions(**permissions),
        expiry=datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1),
    )


class Container:
    """A fresh container on the emulator, with a full-rights SAS for putting fixtures on it."""

    def __init__(self, endpoint):
        self.endpoint = endpoint
        self.name = "vault-" + uuid.uuid4().hex[:12]
        service = azure_blob.BlobServiceClient.from_connection_string(connection_string(endpoint))
        self.client = service.create_container(self.name)
        self.sas = container_sas(self.name, read=True, write=True, create=True, delete=True,
                                 list=True)
        parsed = urllib.parse.urlsplit(endpoint)
        self.host, self.port, self.base = parsed.hostname, parsed.port, parsed.path

    def put(self, name, data):
        path = "%s/%s/%s?%s" % (self.base, self.name, urllib.parse.quote(name, safe="/~"),
                                self.sas)
        conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        try:
            conn.request("PUT", path, body=data,
                         headers={"x-ms-blob-type": "BlockBlob", "x-ms-version": "2023-11-03"})
            response = conn.getresponse()
            response.read()
            assert response.status == 201, (name, response.status)
        finally:
            conn.close()

    def names(self):
        return sorted(blob.name for blob in self.client.list_blobs())


@pytest.fixture
def container(azurite):
    return Container(azurite)


def expected_batch(matrix):
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(matrix.shape[1])]
    arrays = [pa.array(matrix[:, c], type=pa.float64()) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


def put_dataset(store, tmp_path, recipient="r", sname="d", players=("p1", "p2"), prefix="",
                matrix=MATRIX):
    """Puts a secret-shared dataset onto `store` under the names a pull looks for. The blobs are
    written locally under neutral names (the local filesystem would resolve ".." and cannot hold
    a file named ".."), then stored under the literal vault names."""
    local = tmp_path / ("local-" + uuid.uuid4().hex[:8])
    neutral = ["p%d" % i for i in range(len(players))]
    written = write_secret_shared_dataset(local, "r", "d", neutral, matrix, seed=7,
                                          with_transfer=False)
    document = transfer_document(list(players), SECRET_SHARES, [recipient], sname)
    store.put(prefix + transfer_path(recipient, sname),
              json.dumps(document, ensure_ascii=False).encode("utf-8"))
    for player, blob in zip(players, written.blobs):
        store.put(prefix + dataset_path([recipient], PLAINTEXT, sname, player), blob.read_bytes())
    return store.names()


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


def test_missing_transfer_file_is_dataset_not_found(container, key_file, monkeypatch):
    container.put("r/other/transfer.json", b"{}")
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint))
    with pytest.raises(Exception) as info:
        quenrith.pull("azure://h/" + container.name, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert container.names() == ["r/other/transfer.json"]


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
def test_names_reach_the_service_literally(container, tmp_path, key_file, monkeypatch, recipient,
                                           sname, players):
    uploaded = put_dataset(container, tmp_path, recipient, sname, players)
    assert "%s/%s/transfer.json" % (recipient, sname) in uploaded
    # A decoy where the names would land if "%" or ".." were interpreted on the way.
    decoy = ["r/y/transfer.json", "r/plaintext/y/p"] if ".." in sname else []
    for name in decoy:
        container.put(name, b"decoy")
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint))
    batch = quenrith.pull("azure://h/" + container.name, recipient, sname, key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert container.names() == sorted(decoy)


SHORT_BODY_SERVER = textwrap.dedent(
    """
    import socket, sys
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        request = b""
        while b"\\r\\n\\r\\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        # Announces 100 bytes, sends 10 and hangs up.
        conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n0123456789")
        conn.close()
    """
)


def test_short_body_is_an_error(key_file, monkeypatch):
    server = subprocess.Popen([sys.executable, "-c", SHORT_BODY_SERVER], stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(server.stdout.readline())
        # No key and no signature: requests go out anonymously.
        monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                           "BlobEndpoint=http://127.0.0.1:%d/acct" % port)
        with pytest.raises(Exception) as info:
            quenrith.pull("azure://h/box", "r", "d", key_file)
    finally:
        stop(server)
    message = str(info.value)
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "Unexpected at read"), message
    assert "range: 0-" in message and "=> read from storage" in message
