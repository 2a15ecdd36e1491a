"""Fixtures of the cloud tests: the storage services of support/clouds.py, started once per test
module on 127.0.0.1 and stopped after it, and `cloud_vault`, a fresh vault on one of them.

A test module imports the fixtures it uses (from support.cloud_fixtures import moto_server). A
service whose client library or emulator is missing skips the tests that need it.
"""
import pytest

from support import clouds


@pytest.fixture(scope="module")
def moto_server(tmp_path_factory):
    pytest.importorskip("moto", reason="tests/requirements-cloud.txt")
    pytest.importorskip("boto3", reason="tests/requirements-cloud.txt")
    with clouds.start_moto(tmp_path_factory.mktemp("moto")) as server:
        yield server


@pytest.fixture(scope="module")
def azurite(tmp_path_factory):
    """Blob endpoint (path style, account in the path) of an in-memory emulator."""
    pytest.importorskip("azure.storage.blob", reason="tests/requirements-cloud.txt")
    if not clouds.azurite_installed():
        pytest.skip("the blob emulator is not installed: run scripts/install-emulators")
    with clouds.start_azurite(tmp_path_factory.mktemp("azurite")) as endpoint:
        yield endpoint


@pytest.fixture(scope="module")
def open_gcs(tmp_path_factory):
    """A Cloud Storage fake that serves anyone, as a local emulator does."""
    from support.gcs_fake import FakeGcs

    server = FakeGcs(tmp_path_factory.mktemp("open-gcs"), require_auth=False)
    yield server
    server.stop()


def cloud_vault(kind, request, monkeypatch, tmp_path):
    """A fresh vault on the service `kind` ("s3", "gcs" or "azure"), the environment of a pull
    pointed at it."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    if kind == "s3":
        return clouds.S3Vault(request.getfixturevalue("moto_server"), monkeypatch, home)
    if kind == "gcs":
        return clouds.GcsVault(request.getfixturevalue("open_gcs"), monkeypatch, home)
    return clouds.AzureVault(request.getfixturevalue("azurite"), monkeypatch)
