"""Blob decoding failures as a caller sees them: the message of the failing layer, prefixed by each
layer outwards, and a vault left as it was."""

import numpy as np
import pytest
from cryptography.hazmat.primitives.asymmetric import ec

import quenrith
from support import (
    vault_files,
    PKCS1,
    PKCS8,
    build_blob,
    flip_bit,
    modreal_descriptor,
    pack_mr64,
    private_key_pem,
    rsa_key,
    write_blob,
    write_private_key,
    write_secret_shared_dataset,
    write_transfer,
)

def ec_private_key_pem():
    return private_key_pem(ec.generate_private_key(ec.SECP256R1()), PKCS8).decode()


WORDS = pack_mr64(np.arange(4, dtype=np.uint64), 64)
DESCRIPTOR = modreal_descriptor(4, 1, 0, 64)


def pull_failure(vault_root, vault_uri, key_file, blob):
    write_blob(vault_root, "r/plaintext/d/p1", blob)
    write_transfer(vault_root, "r", "d", ["p1"], "secret-shares", ["r"], "d", "plaintext")
    before = vault_files(vault_root)
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert type(info.value) is Exception
    assert vault_files(vault_root) == before
    return str(info.value)


@pytest.mark.parametrize(
    "blob, expected",
    [
        (b"VAULT_MAGI", "failed to parse encrypted blob: failed to parse data: "),
        (b"vAULT_MAGIC" + bytes(60), "failed to parse encrypted blob: failed to parse data: "),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS], masterkeys=[]),
         "failed to decrypt blob: no master key found in position 0 of the blob"),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS], masterkeys=[b"EVPk"]),
         "failed to decrypt blob: error while parsing the encrypted master key: "),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS], evpk={"recipient_keys": []}),
         "failed to decrypt blob: fail to decrypt the master key: Cannot get encrypted key for "
         "recipient with id 0 as the encrypted masterkey has only 0 recipients"),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS], tamper_metadata=lambda m: flip_bit(m, len(m) - 1)),
         "failed to decrypt blob: failed to decrypt metadata: "),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS], metadata=b""),
         "failed to decrypt blob: failed to parse metadata: "),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS], metadata={"info": {"nrows": -1}}),
         "failed to decrypt blob: failed to parse metadata: "),
        (build_blob(data_type=DESCRIPTOR, chunks=[WORDS, WORDS], tamper_chunk=lambda i, c: flip_bit(c, 3) if i == 1 else c),
         "failed to decrypt blob: Failed to decrypt chunk: "),
        (build_blob(chunks=[WORDS]), "failed to convert blob to matrix: cannot convert ByteBuffer to XOR backend"),
    ],
)
def test_decoding_failures(vault_root, vault_uri, key_file, blob, expected):
    message = pull_failure(vault_root, vault_uri, key_file, blob)
    assert message.startswith(expected), message


def test_blob_for_another_recipient(vault_root, vault_uri, key_file):
    blob = build_blob(rsa_key(1), data_type=DESCRIPTOR, chunks=[WORDS])
    assert pull_failure(vault_root, vault_uri, key_file, blob) == (
        "failed to decrypt blob: fail to decrypt the master key: "
        "failed to decrypt encrypted masterkey: decryption error"
    )


@pytest.mark.parametrize("fmt", [PKCS8, PKCS1])
def test_both_key_file_forms_work(vault_root, vault_uri, tmp_path, fmt):
    key_file = str(write_private_key(tmp_path / "k.pem", rsa_key(), fmt))
    write_secret_shared_dataset(vault_root, "r", "d", ["p1", "p2"], np.eye(3))
    assert quenrith.pull(vault_uri, "r", "d", key_file).column(1).to_pylist() == [0.0, 1.0, 0.0]


KEY_FORMS = "PKCS #8 (BEGIN PRIVATE KEY) or PKCS #1 (BEGIN RSA PRIVATE KEY)"


@pytest.mark.parametrize(
    "text, expected, hint",
    [
        (ec_private_key_pem(), "failed to parse private key as pkcs8: ",
         "; expected an RSA private key in PEM form: " + KEY_FORMS),
        ("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "failed to parse private key as pkcs1: ",
         "; the key is encrypted with a passphrase: store it unencrypted, as " + KEY_FORMS),
        ("not a key at all", "failed to parse private key as pkcs8: ",
         "; expected an RSA private key in PEM form: " + KEY_FORMS),
    ],
)
def test_unusable_key_files(vault_root, vault_uri, tmp_path, text, expected, hint):
    key_file = tmp_path / "k.pem"
    key_file.write_text(text)
    blob = build_blob(data_type=DESCRIPTOR, chunks=[WORDS])
    message = pull_failure(vault_root, vault_uri, str(key_file), blob)
    assert message.startswith("failed to decrypt blob: fail to decrypt the master key: " + expected), message
    assert message.endswith(hint), message
