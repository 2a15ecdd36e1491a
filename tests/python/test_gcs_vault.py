"""Pulls from Google Cloud Storage vaults, against the fake of the JSON API in
support/gcs_fake.py (service-account and user credentials, tokens, emulator mode).
"""
import base64
import json

import numpy as np
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import quenrith
from support import clouds, write_secret_shared_dataset
from support.cloud_fixtures import open_gcs  # noqa: F401
from support.clouds import expected_batch
from support.gcs_fake import FakeGcs, GcsBucket

MATRIX = np.array([[0.5, -1.25], [2.0, 4.75], [-3.0, 0.0]])


def new_account_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return private, public.decode()


def key_document(email, private_pem, token_uri):
    return {
        "type": "service_account",
        "project_id": "proj",
        "private_key_id": "0123abcd",
        "private_key": private_pem,
        "client_email": email,
        "client_id": "1234",
        "token_uri": token_uri,
    }


ACCOUNT = "vault-reader@proj.iam.example"
STRANGER = "stranger@proj.iam.example"
USER = ("client-1.apps.example", "client-secret-value", "refresh-token-value")


@pytest.fixture(scope="module")
def keys():
    return {ACCOUNT: new_account_key(), STRANGER: new_account_key()}


@pytest.fixture(scope="module")
def fake(tmp_path_factory, keys):
    server = FakeGcs(tmp_path_factory.mktemp("fake-gcs"),
                     service_accounts={ACCOUNT: keys[ACCOUNT][1]}, users=[list(USER)])
    yield server
    server.stop()


@pytest.fixture
def gcs_env(monkeypatch, tmp_path):
    """No credential from the surroundings: no key file, an empty home, no emulator."""
    home = tmp_path / "home"
    home.mkdir()
    clouds.clean_gcs_environment(monkeypatch, home)
    return monkeypatch


def account_json(fake, keys, email=ACCOUNT):
    return json.dumps(key_document(email, keys[email][0], fake.url + "/token"))


def put_dataset(store, tmp_path, recipient="r", sname="d", players=("p1", "p2"), prefix=""):
    return clouds.put_dataset(store, tmp_path, MATRIX, recipient, sname, players, prefix, seed=11)


@pytest.mark.parametrize("delivery", ["setting-base64", "setting-json", "key-file"])
def test_service_account_pull(fake, keys, gcs_env, tmp_path, key_file, delivery):
    bucket = GcsBucket(fake)
    assert put_dataset(bucket, tmp_path) == [
        "r/d/transfer.json", "r/plaintext/d/p1", "r/plaintext/d/p2"]
    document = account_json(fake, keys)
    if delivery == "setting-base64":
        gcs_env.setenv("QUENRITH_CREDS_credential", base64.b64encode(document.encode()).decode())
    elif delivery == "setting-json":
        gcs_env.setenv("QUENRITH_CREDS_credential", document)
    else:
        key_path = tmp_path / "sa.json"
        key_path.write_text(document)
        gcs_env.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_path))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)

    before = fake.stats()["token_requests"]
    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []
    # Three reads and three deletes on one token.
    assert fake.stats()["token_requests"] == before + 1

    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"


def test_application_default_user_credentials(fake, gcs_env, tmp_path, key_file):
    bucket = GcsBucket(fake)
    put_dataset(bucket, tmp_path)
    adc = tmp_path / "home" / ".config" / "gcloud" / "application_default_credentials.json"
    adc.parent.mkdir(parents=True)
    client_id, secret, refresh = USER
    adc.write_text(json.dumps({"type": "authorized_user", "client_id": client_id,
                               "client_secret": secret, "refresh_token": refresh,
                               "token_uri": fake.url + "/token"}))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url + "/")
    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []


def test_bucket_path_and_root_prefix_the_object_names(fake, keys, gcs_env, tmp_path, key_file):
    bucket = GcsBucket(fake)
    put_dataset(bucket, tmp_path, players=["p1"], prefix="x/y/inner/")
    gcs_env.setenv("QUENRITH_CREDS_credential", account_json(fake, keys))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    gcs_env.setenv("QUENRITH_CREDS_root", "/inner/")
    batch = quenrith.pull("gs://%s/x//y/" % bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []


def test_scope_setting_reaches_the_assertion(fake, keys, gcs_env, tmp_path, key_file):
    bucket = GcsBucket(fake)
    put_dataset(bucket, tmp_path)
    gcs_env.setenv("QUENRITH_CREDS_credential", account_json(fake, keys))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    gcs_env.setenv("QUENRITH_CREDS_scope", "https://www.googleapis.com/auth/devstorage.read_only")
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert "wrong scope" in str(info.value)


def test_unknown_service_account_is_refused(fake, keys, gcs_env, tmp_path, key_file):
    bucket = GcsBucket(fake)
    uploaded = put_dataset(bucket, tmp_path)
    document = account_json(fake, keys, STRANGER)
    gcs_env.setenv("QUENRITH_CREDS_credential", document)
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "PermissionDenied at read, context: { service: gcs, "), message
    assert ("failed to fetch access token: token endpoint returned status 400: invalid_grant: "
            "unknown service account") in message
    assert "token_uri: %s/token" % fake.url in message
    private_body = keys[STRANGER][0].splitlines()[1]
    assert private_body not in message and "eyJ" not in message
    assert bucket.names() == uploaded


def test_tampered_key_signature_is_refused(fake, keys, gcs_env, tmp_path, key_file):
    # The registered account's name with another account's key: the signature does not verify.
    bucket = GcsBucket(fake)
    put_dataset(bucket, tmp_path)
    document = key_document(ACCOUNT, keys[STRANGER][0], fake.url + "/token")
    gcs_env.setenv("QUENRITH_CREDS_credential", json.dumps(document))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert "invalid_grant: Invalid JWT Signature." in str(info.value)


NO_CREDENTIALS = "; no credentials were found, so the request was sent unsigned: "


@pytest.mark.parametrize("emulator", [False, True])
def test_anonymous_request_is_refused_by_a_guarded_bucket(fake, gcs_env, tmp_path, key_file,
                                                          emulator):
    bucket = GcsBucket(fake)
    uploaded = put_dataset(bucket, tmp_path)
    if emulator:
        gcs_env.setenv("STORAGE_EMULATOR_HOST", fake.url)
    else:
        gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert "PermissionDenied at read" in message
    assert "media download returned status 401, reason required: Anonymous caller" in message
    # The message says why the request was anonymous and where a credential would come from.
    if emulator:
        assert message.endswith(
            NO_CREDENTIALS + "with STORAGE_EMULATOR_HOST set, only QUENRITH_CREDS_credential is "
            "read (a service-account key, its JSON or base64 of it)"), message
    else:
        assert message.endswith(
            NO_CREDENTIALS + "set QUENRITH_CREDS_credential to a service-account key (its JSON or "
            "base64 of it), or GOOGLE_APPLICATION_CREDENTIALS to a key file, or keep credentials "
            "in ~/.config/gcloud/application_default_credentials.json"), message
    assert bucket.names() == uploaded


@pytest.mark.parametrize("form", ["127.0.0.1:{port}", "http://127.0.0.1:{port}/"])
def test_emulator_host_means_anonymous(open_gcs, fake, keys, gcs_env, tmp_path, key_file, form):
    bucket = GcsBucket(open_gcs)
    put_dataset(bucket, tmp_path)
    # A key file in the environment is not used with an emulator.
    key_path = tmp_path / "sa.json"
    key_path.write_text(account_json(fake, keys))
    gcs_env.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_path))
    gcs_env.setenv("STORAGE_EMULATOR_HOST", form.format(port=open_gcs.port))
    seen = len(open_gcs.stats()["authorization"])
    tokens = fake.stats()["token_requests"]

    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []
    # Unsigned, all of them: 3 downloads, the 2 blobs' generations, 3 deletes.
    assert open_gcs.stats()["authorization"][seen:] == [None] * 8
    assert fake.stats()["token_requests"] == tokens


def test_short_body_is_an_error(open_gcs, gcs_env, key_file):
    bucket = GcsBucket(open_gcs)
    open_gcs.put(bucket.name, "r/d/transfer.json", b'{"origin": "announced, not all sent"}',
                  mode="put-short")
    gcs_env.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % open_gcs.port)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "Unexpected at read"), message
    assert "range: 0-" in message and "=> read from storage" in message
    assert bucket.names() == ["r/d/transfer.json"]


def test_deleting_an_object_already_gone_succeeds(open_gcs, gcs_env, tmp_path, key_file, capfd):
    bucket = GcsBucket(open_gcs)
    put_dataset(bucket, tmp_path, players=["p1"])
    # The blob disappears once it has been read: its delete then meets a 404.
    local = tmp_path / "again"
    written = write_secret_shared_dataset(local, "r", "d", ["p1"], MATRIX, seed=11,
                                          with_transfer=False)
    open_gcs.put(bucket.name, "r/plaintext/d/p1", written.blobs[0].read_bytes(),
                  mode="put-vanishing")
    gcs_env.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % open_gcs.port)
    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []
    assert capfd.readouterr().err == ""
