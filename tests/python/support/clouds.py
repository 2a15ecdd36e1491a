"""The storage services the cloud tests pull from, and one vault interface over all three.

- S3: moto's emulator in server mode (Moto, start_moto). It starts with authentication off; an IAM
  user with an access key and an allow-all S3 policy is created, then checking is switched on
  through the emulator's reset-auth endpoint.
- Azure Blob Storage: the storage emulator from tests/js-emulators (start_azurite; installed by
  scripts/install-emulators). Fixtures are put onto it with plain HTTP requests authorised by a
  container SAS, so that names with "..", "%" and spaces reach it literally.
- Cloud Storage: the fake of support/gcs_fake.py.

S3Vault, GcsVault and AzureVault are a fresh bucket or container on one of them, with the
environment of a pull pointed at it: `uri` to pull from, `put(name, data)`, `names()` and
`objects()` (name -> bytes).
The cloud client libraries (tests/requirements-cloud.txt) are imported when first needed, so that
the rest of the support package works without them.
"""
import contextlib
import datetime
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import uuid

import pyarrow as pa

from support.gcs_fake import GcsBucket
from support.servers import free_port, stop, wait_for_port
from support.vault import (
    PLAINTEXT,
    SECRET_SHARES,
    dataset_path,
    transfer_document,
    transfer_path,
    write_secret_shared_dataset,
)

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---------------------------------------------------------------------------------------------
# S3 (moto)

REGION = "us-east-1"
# Credentials of no account: anything goes while authentication is off.
SEED_KEY = ("AKIASEEDSEEDSEED0000", "seed-secret")


class Moto:
    """The running emulator: its endpoint, the IAM user's key and the authentication switch."""

    def __init__(self, endpoint):
        self.endpoint = endpoint
        self.key_id = None
        self.secret = None

    def set_auth(self, on):
        # "0": check every request from now on; "inf": never check.
        request = urllib.request.Request(
            self.endpoint + "/moto-api/reset-auth",
            data=b"0" if on else b"inf",
            headers={"Content-Type": "text/plain"},  # a form type would hide the body
            method="POST",
        )
        with urllib.request.urlopen(request, timeout=10) as response:
            assert response.status == 200

    @contextlib.contextmanager
    def auth(self, on):
        self.set_auth(on)
        try:
            yield
        finally:
            self.set_auth(True)

    def client(self, service, key=SEED_KEY, virtual=False):
        import boto3
        from botocore.config import Config

        return boto3.client(
            service,
            endpoint_url=self.endpoint,
            region_name=REGION,
            aws_access_key_id=key[0],
            aws_secret_access_key=key[1],
            config=Config(s3={"addressing_style": "virtual" if virtual else "path"}),
        )

    def seed_user(self):
        iam = self.client("iam")
        iam.create_user(UserName="vault-reader")
        iam.put_user_policy(
            UserName="vault-reader",
            PolicyName="s3-all",
            PolicyDocument=json.dumps(
                {
                    "Version": "2012-10-17",
                    "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
                }
            ),
        )
        key = iam.create_access_key(UserName="vault-reader")["AccessKey"]
        self.key_id, self.secret = key["AccessKeyId"], key["SecretAccessKey"]


@contextlib.contextmanager
def start_moto(log_dir):
    """Runs the emulator (its output in log_dir/server.log) with the IAM user seeded and
    authentication on; yields its Moto."""
    port = free_port()
    env = dict(os.environ)
    env.pop("INITIAL_NO_AUTH_ACTION_COUNT", None)  # unset: no checks until switched on
    log = open(os.path.join(str(log_dir), "server.log"), "wb")
    process = subprocess.Popen(
        [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
        stdout=log, stderr=subprocess.STDOUT, env=env,
    )
    endpoint = "http://127.0.0.1:%d" % port
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                raise RuntimeError("moto exited with status %s" % process.returncode)
            try:
                urllib.request.urlopen(endpoint + "/moto-api/data.json", timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        server = Moto(endpoint)
        server.seed_user()
        server.set_auth(True)
        yield server
    finally:
        stop(process)
        log.close()


class S3Bucket:
    """A fresh bucket on the emulator, written with the IAM user's key."""

    def __init__(self, server):
        self.server = server
        self.name = "vault-" + uuid.uuid4().hex[:12]
        self.s3 = server.client("s3", (server.key_id, server.secret))
        self.s3.create_bucket(Bucket=self.name)

    def put_all(self, objects, prefix=""):
        for key, data in objects.items():
            self.put(prefix + key, data)

    def put(self, key, data):
        self.s3.put_object(Bucket=self.name, Key=key, Body=data)

    def keys(self):
        listing = self.s3.list_objects_v2(Bucket=self.name)
        return sorted(item["Key"] for item in listing.get("Contents", []))


def clean_s3_environment(monkeypatch, home):
    """No AWS variables, no settings, and a home directory without shared files."""
    for name in list(os.environ):
        if name.startswith("AWS_") or name.startswith("QUENRITH_CREDS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(home))


def use_s3_settings(monkeypatch, server, endpoint=None, key_id=None, secret=None, **settings):
    """The emulator as endpoint, the IAM user's key (unless others are given), and `settings`."""
    monkeypatch.setenv("QUENRITH_CREDS_endpoint", endpoint or server.endpoint)
    monkeypatch.setenv("QUENRITH_CREDS_region", REGION)
    monkeypatch.setenv("QUENRITH_CREDS_access_key_id", key_id or server.key_id)
    monkeypatch.setenv("QUENRITH_CREDS_secret_access_key", secret or server.secret)
    for name, value in settings.items():
        monkeypatch.setenv("QUENRITH_CREDS_" + name, value)


# ---------------------------------------------------------------------------------------------
# Azure Blob Storage (the emulator)

AZURITE = os.path.join(TESTS, "..", "js-emulators", "node_modules", ".bin", "azurite-blob")
AZURE_ACCOUNT = "devstoreaccount1"
# The emulator's published development key.
AZURE_ACCOUNT_KEY = (
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
)


def azurite_installed():
    return os.path.exists(AZURITE)


@contextlib.contextmanager
def start_azurite(workdir):
    """Runs an in-memory emulator; yields its blob endpoint (path style, account in the path)."""
    port = free_port()
    process = subprocess.Popen(
        [AZURITE, "--blobHost", "127.0.0.1", "--blobPort", str(port), "--inMemoryPersistence",
         "--skipApiVersionCheck", "--disableTelemetry", "--silent"],
        cwd=str(workdir), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        wait_for_port(port, process)
        yield "http://127.0.0.1:%d/%s" % (port, AZURE_ACCOUNT)
    finally:
        stop(process)


def connection_string(endpoint, key=AZURE_ACCOUNT_KEY, sas=None):
    parts = ["DefaultEndpointsProtocol=http", "BlobEndpoint=" + endpoint]
    if key is not None:
        parts += ["AccountName=" + AZURE_ACCOUNT, "AccountKey=" + key]
    if sas is not None:
        parts.append("SharedAccessSignature=" + sas)
    return ";".join(parts) + ";"


def container_sas(name, **permissions):
    from azure.storage import blob as azure_blob

    return azure_blob.generate_container_sas(
        AZURE_ACCOUNT, name, account_key=AZURE_ACCOUNT_KEY,
        permission=azure_blob.ContainerSasPermissions(**permissions),
        expiry=datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1),
    )


class Container:
    """A fresh container on the emulator, with a full-rights SAS for putting fixtures on it."""

    def __init__(self, endpoint):
        from azure.storage import blob as azure_blob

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


# ---------------------------------------------------------------------------------------------
# One interface over the three


class S3Vault:
    env = {}  # the environment is set when the vault is made

    def __init__(self, server, monkeypatch, home):
        self.bucket = S3Bucket(server)
        self.uri = "s3://" + self.bucket.name
        clean_s3_environment(monkeypatch, home)
        use_s3_settings(monkeypatch, server)

    def put(self, name, data):
        self.bucket.put(name, data)

    def names(self):
        return self.bucket.keys()

    def objects(self):
        s3 = self.bucket.s3
        return {key: s3.get_object(Bucket=self.bucket.name, Key=key)["Body"].read()
                for key in self.names()}


def clean_gcs_environment(monkeypatch, home):
    """No credential from the surroundings: no settings, no key file, a home directory without
    application default credentials, no emulator."""
    for name in list(os.environ):
        if name.startswith("QUENRITH_CREDS_"):
            monkeypatch.delenv(name)
    monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS", raising=False)
    monkeypatch.delenv("STORAGE_EMULATOR_HOST", raising=False)
    monkeypatch.setenv("HOME", str(home))


class GcsVault:
    """A bucket of a fake that serves anyone, reached as an emulator."""
    env = {}  # the environment is set when the vault is made


    def __init__(self, fake, monkeypatch, home):
        self.bucket = GcsBucket(fake)
        self.uri = "gs://" + self.bucket.name
        clean_gcs_environment(monkeypatch, home)
        monkeypatch.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % fake.port)

    def put(self, name, data):
        self.bucket.put(name, data)

    def names(self):
        return self.bucket.names()

    def objects(self):
        return {name: self.bucket.get(name) for name in self.names()}


class AzureVault:
    """A container on the emulator, reached with the account key."""
    env = {}  # the environment is set when the vault is made

    def __init__(self, endpoint, monkeypatch):
        self.container = Container(endpoint)
        self.uri = "azure://ignored.example/" + self.container.name
        monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(endpoint))

    def put(self, name, data):
        self.container.put(name, data)

    def names(self):
        return self.container.names()

    def objects(self):
        client = self.container.client
        return {name: client.download_blob(name).readall() for name in self.names()}


# ---------------------------------------------------------------------------------------------
# Datasets on them


def expected_batch(matrix):
    """The record batch a pull of `matrix` gives: float64 columns col0, col1, ..., not nullable."""
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(matrix.shape[1])]
    arrays = [pa.array(matrix[:, c], type=pa.float64()) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


def put_dataset(store, tmp_path, matrix, recipient="r", sname="d", players=("p1", "p2"),
                prefix="", seed=7):
    """Puts a secret-shared dataset of `matrix` onto `store` (anything with put and names) under
    the names a pull looks for, and returns store.names(). The blobs are written locally under
    neutral names (a local filesystem would resolve ".." and cannot hold a file named ".."), then
    stored under the literal vault names."""
    local = tmp_path / ("local-" + uuid.uuid4().hex[:8])
    neutral = ["p%d" % i for i in range(len(players))]
    written = write_secret_shared_dataset(local, "r", "d", neutral, matrix, seed=seed,
                                          with_transfer=False)
    document = transfer_document(list(players), SECRET_SHARES, [recipient], sname)
    store.put(prefix + transfer_path(recipient, sname),
              json.dumps(document, ensure_ascii=False).encode("utf-8"))
    for player, blob in zip(players, written.blobs):
        store.put(prefix + dataset_path([recipient], PLAINTEXT, sname, player), blob.read_bytes())
    return store.names()
