"""Failures a pull reports before any blob is decoded, and that they leave the vault unchanged."""
import json
import os

import pytest

import quenrith
from support import PKCS8, rsa_key, vault_contents, write_private_key

TRANSFER = {
    "origin": {"owners": ["p1", "p2"], "visibility": "secret-shares"},
    "dromlet-dest": {"owners": ["r"], "sname": "e", "visibility": "plaintext"},
}


@pytest.fixture
def vault(tmp_path):
    root = tmp_path / "vault"
    root.mkdir()
    return root


@pytest.fixture
def key_file(tmp_path):
    # A usable key: one that is not fails a pull before any blob is read.
    return str(write_private_key(tmp_path / "key.pem", rsa_key(), PKCS8))


def write_transfer(root, document, recipient="r", sname="d"):
    directory = root / recipient / sname
    directory.mkdir(parents=True, exist_ok=True)
    text = document if isinstance(document, (str, bytes)) else json.dumps(document)
    mode = "wb" if isinstance(text, bytes) else "w"
    with open(directory / "transfer.json", mode) as f:
        f.write(text)


def pull_error(vault, key_file, recipient="r", sname="d", uri=None):
    with pytest.raises(BaseException) as info:
        quenrith.pull(uri or vault.as_uri(), recipient, sname, key_file)
    return info.value


def test_missing_dataset(vault, key_file):
    error = pull_error(vault, key_file, "alice", "sales")
    assert type(error).__name__ == "DatasetNotFoundError"
    assert type(error).__module__ == "quenrith"
    assert type(error).__bases__ == (Exception,)
    assert isinstance(error, Exception)
    assert str(error) == (
        "dataset 'sales' was not found on vault for recipient 'alice': "
        "transfer file does not exists on vault"
    )
    assert error.args == (str(error),)
    assert type(pull_error(vault, key_file)) is type(error)  # one class for the process
    assert not hasattr(quenrith, "DatasetNotFoundError")


@pytest.mark.parametrize(
    "uri, message",
    [
        ("ftp://host/x", "bad vault uri: unsupported vault URI: ftp://host/x"),
        ("gcs://bucket/x", "bad vault uri: unsupported vault URI: gcs://bucket/x"),
        ("az://container", "bad vault uri: unsupported vault URI: az://container"),
        ("s3:x", "bad vault uri: failed to parse storage url 's3:x': missing bucket"),
        ("gs:x", "bad vault uri: failed to parse storage url 'gs:x': missing bucket"),
    ],
)
def test_bad_vault_uri(vault, key_file, uri, message):
    error = pull_error(vault, key_file, uri=uri)
    assert type(error) is ValueError
    assert str(error) == message


def test_uri_without_scheme(vault, key_file):
    error = pull_error(vault, key_file, uri=str(vault))
    assert type(error) is ValueError
    assert str(error).startswith("bad vault uri: failed to parse storage url '%s': " % vault)


def test_uri_scheme_is_case_insensitive(vault, key_file):
    write_transfer(vault, TRANSFER)
    os.remove(key_file)
    for uri in ("FILE://" + str(vault), "File://LOCALHOST" + str(vault)):
        error = pull_error(vault, key_file, uri=uri)
        assert str(error).startswith("failed to read private key file: "), uri


def test_uri_wins_over_root_setting(vault, key_file, monkeypatch, tmp_path):
    monkeypatch.setenv("QUENRITH_CREDS_root", str(tmp_path / "elsewhere"))
    write_transfer(vault, TRANSFER)
    os.remove(key_file)
    assert str(pull_error(vault, key_file)).startswith("failed to read private key file: ")


def test_file_vault_root_is_created(tmp_path, key_file):
    root = tmp_path / "a" / "b" / "vault"
    error = pull_error(root, key_file)
    assert type(error).__name__ == "DatasetNotFoundError"
    assert root.is_dir()


def test_missing_key_file(vault, tmp_path):
    write_transfer(vault, TRANSFER)
    error = pull_error(vault, str(tmp_path / "absent.pem"))
    assert type(error) is Exception
    assert str(error).startswith("failed to read private key file: ")
    assert "os error 2" in str(error)


def test_key_file_not_utf8(vault, tmp_path):
    write_transfer(vault, TRANSFER)
    key = tmp_path / "bad.pem"
    key.write_bytes(b"-----BEGIN\xff")
    error = pull_error(vault, str(key))
    assert type(error) is ValueError
    assert str(error).startswith("private key file is not valid UTF-8: ")
    assert "10" in str(error)  # the byte index of the bad sequence


@pytest.mark.parametrize(
    "document, expected",
    [
        ("{", "failed to parse transfer description: "),
        ('{"origin": 1}', "invalid type"),
        ("[]", "invalid length 0, expected struct TransferDesc with 2 elements"),
        (json.dumps(TRANSFER) + " {}", "trailing characters"),
        (
            {"origin": TRANSFER["origin"], "dromlet-dest": {"owners": ["r"], "visibility": "plaintext"}},
            "missing field `sname`",
        ),
    ],
)
def test_malformed_transfer_description(vault, key_file, document, expected):
    write_transfer(vault, document)
    before = vault_contents(vault)
    error = pull_error(vault, key_file)
    assert type(error) is Exception
    assert str(error).startswith("failed to parse transfer description: ")
    assert expected in str(error)
    assert " at line " in str(error)
    assert vault_contents(vault) == before


def test_destination_checks(vault, key_file):
    two_owners = {"owners": ["r", "s"], "sname": "e", "visibility": "plaintext"}
    write_transfer(vault, {"origin": TRANSFER["origin"], "dromlet-dest": two_owners})
    error = pull_error(vault, key_file)
    assert type(error) is ValueError
    assert str(error) == "expect dromlet destination to have exactly one owner, got 2"

    # Visibility is checked first.
    shares = dict(two_owners, visibility="secret-shares")
    write_transfer(vault, {"origin": TRANSFER["origin"], "dromlet-dest": shares})
    error = pull_error(vault, key_file)
    assert type(error) is ValueError
    assert str(error) == "expect dromlet destination visibility to be plaintext, got SecretShares"

    none = dict(two_owners, owners=[])
    write_transfer(vault, {"origin": TRANSFER["origin"], "dromlet-dest": none})
    assert str(pull_error(vault, key_file)).endswith("got 0")


def test_step_order_decides_which_error_wins(vault, tmp_path):
    missing_key = str(tmp_path / "absent.pem")
    assert type(pull_error(vault, missing_key)).__name__ == "DatasetNotFoundError"
    write_transfer(vault, "not json")
    assert str(pull_error(vault, missing_key)).startswith("failed to read private key file: ")


def test_transfer_file_unreadable(vault, key_file):
    (vault / "r" / "d" / "transfer.json").mkdir(parents=True)
    error = pull_error(vault, key_file)
    assert type(error) is Exception
    assert str(error).startswith("failed to read remote transfer file 'r/d/transfer.json': ")


def test_blob_missing_leaves_vault_unchanged(vault, key_file):
    write_transfer(vault, TRANSFER)
    before = vault_contents(vault)
    error = pull_error(vault, key_file)
    assert type(error) is Exception
    assert str(error).startswith("failed to read file r/plaintext/e/p1: ")
    assert vault_contents(vault) == before


def test_secret_shares_without_owners_keeps_the_transfer_file(vault, key_file):
    origin = {"owners": [], "visibility": "secret-shares"}
    write_transfer(vault, {"origin": origin, "dromlet-dest": TRANSFER["dromlet-dest"]})
    before = vault_contents(vault)
    error = pull_error(vault, key_file)
    assert type(error) is Exception
    assert str(error) == "no data has been pulled"
    assert vault_contents(vault) == before


@pytest.mark.parametrize("owners", [[], ["p1", "r"]])
def test_plaintext_with_empty_plan(vault, key_file, owners):
    origin = {"owners": owners, "visibility": "plaintext"}
    write_transfer(vault, {"origin": origin, "dromlet-dest": TRANSFER["dromlet-dest"]})
    before = vault_contents(vault)
    error = pull_error(vault, key_file)
    assert str(error) == "expect one blob to download, found none"
    assert vault_contents(vault) == before


def test_hostile_owner_cannot_leave_the_vault(tmp_path, key_file):
    vault = tmp_path / "vault"
    vault.mkdir()
    outside = tmp_path / "x"
    outside.write_bytes(b"precious")
    # r/plaintext/e/../../x would be tmp_path/vault/r/x; one more level reaches tmp_path/x.
    for owner in ("../../x", "../../../../x"):
        origin = {"owners": [owner], "visibility": "secret-shares"}
        write_transfer(vault, {"origin": origin, "dromlet-dest": TRANSFER["dromlet-dest"]})
        error = pull_error(vault, key_file)
        assert str(error).startswith("failed to read file r/plaintext/e/%s: " % owner)
        assert "not found" not in str(error).lower()
    assert outside.read_bytes() == b"precious"
    assert (vault / "r" / "d" / "transfer.json").exists()
