"""A transfer description that names one owner several times: each listed share counts as many
times as it is listed (words added that many times modulo 2^64, Boolean shares XORed in that many
times, so pairs cancel), while each distinct blob is fetched, decrypted and deleted once. A blob that
cancels out is still read and checked: its failures are reported as before."""
import collections
import os

import numpy as np
import pyarrow as pa
import pytest

import quenrith
from support import (
    flip_bit,
    signed_values,
    vault_files,
    write_secret_shared_dataset,
    write_transfer,
)
from support.fixtures import s3_store  # noqa: F401

PLAYERS = ["p1", "p2", "p3"]


def listed_sum(written, owners):
    """What the pull must give when `owners` lists the written players' shares: every listing
    adds its share once more (the plain, unoptimised meaning)."""
    shares = dict(zip(PLAYERS, written.shares.shares))
    if written.shares.__class__.__name__ == "BooleanShares":
        total = np.zeros_like(written.expected, dtype=bool)
        for owner in owners:
            total ^= shares[owner]
        return total
    s = written.shares
    total = np.zeros(s.nrows * s.ncols, dtype=np.uint64)
    for owner in owners:
        total += shares[owner]  # wraps modulo 2^64, which 2^eta divides
    if s.eta < 64:
        total &= np.uint64((1 << s.eta) - 1)
    values = np.ldexp(signed_values(total, s.eta).astype(np.float64), s.plsb)
    return values.reshape(s.ncols, s.nrows).T


def as_batch(matrix, boolean):
    kind = pa.bool_() if boolean else pa.float64()
    fields = [pa.field("col%d" % c, kind, nullable=False) for c in range(matrix.shape[1])]
    arrays = [pa.array(matrix[:, c], type=kind) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


def write_listed(root, owners, kind, eta=64, plsb=-16, seed=0, shape=(6, 3), blob_options=None):
    rng = np.random.default_rng(seed)
    if kind == "boolean":
        matrix = rng.integers(0, 2, size=shape).astype(bool)
    else:
        bound = 1 << max(eta - 2, 0)
        matrix = np.ldexp(rng.integers(-bound, bound, size=shape).astype(np.float64), plsb)
    written = write_secret_shared_dataset(root, "r", "d", PLAYERS, matrix, kind=kind, eta=eta,
                                          plsb=plsb, seed=rng, blob_options=blob_options)
    write_transfer(root, "r", "d", owners, "secret-shares", ["r"], "d", "plaintext")
    return written


@pytest.mark.parametrize(
    "kind, eta, plsb, owners",
    [
        ("modreal", 64, -16, ["p1", "p2", "p1", "p1"]),
        ("modreal", 20, -4, ["p2", "p1", "p3", "p3", "p1", "p1", "p1"]),
        ("modreal", 1, 0, ["p1", "p1", "p2", "p3", "p3", "p3"]),
        ("modreal", 53, -52, ["p3"] * 7 + ["p1"]),
        ("boolean", None, None, ["p1", "p2", "p1", "p1"]),  # odd counts: each XORed in once
        ("boolean", None, None, ["p1", "p2", "p2", "p3"]),  # p2 cancels
        ("boolean", None, None, ["p2", "p2", "p1", "p1"]),  # everything cancels: all false
        ("boolean", None, None, ["p3", "p1", "p3", "p3", "p3", "p2"]),
    ],
)
def test_each_listing_counts(vault_root, vault_uri, key_file, capfd, kind, eta, plsb, owners):
    boolean = kind == "boolean"
    options = {} if boolean else {"eta": eta, "plsb": plsb}
    written = write_listed(vault_root, owners, kind, seed=len(owners), **options)
    expected = listed_sum(written, owners)
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.equals(as_batch(expected, boolean)), (batch.to_pydict(), expected)
    # The counts change the sum (except for Boolean shares listed an odd number of times each),
    # so the comparison above shows they were applied.
    counts = collections.Counter(owners).values()
    if not boolean or any(count % 2 == 0 for count in counts):
        assert not np.array_equal(expected, listed_sum(written, sorted(set(owners))))
    # Every file the pull used deleted, each once: no clean-up failure was reported.
    assert vault_files(vault_root) == ["r/plaintext/d/" + p for p in PLAYERS if p not in owners]
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("kind", ["modreal", "boolean"])
def test_a_blob_that_fails_is_reported_as_its_first_listing_is(vault_root, vault_uri, key_file,
                                                              kind):
    # p2 is listed twice, so as a Boolean share it cancels; its broken tag still fails the pull,
    # with the message that listing it once gives, and nothing is deleted.
    def options(index, player):
        return {"tamper_chunk": lambda i, sealed: flip_bit(sealed, 0)} if player == "p2" else {}

    messages = []
    for owners in (["p1", "p2"], ["p1", "p2", "p3", "p2"]):
        write_listed(vault_root, owners, kind, blob_options=options)
        before = vault_files(vault_root)
        with pytest.raises(Exception) as info:
            quenrith.pull(vault_uri, "r", "d", key_file)
        assert vault_files(vault_root) == before
        messages.append(str(info.value))
    assert messages[0].startswith("failed to decrypt blob: Failed to decrypt chunk: ")
    assert messages[1] == messages[0]


def test_a_cancelled_share_must_still_agree_with_the_others(vault_root, vault_uri, key_file):
    write_listed(vault_root, ["p1"], "boolean", shape=(16, 2))
    write_secret_shared_dataset(vault_root, "r", "d", ["p2"], np.ones((8, 2), dtype=bool),
                                kind="boolean", with_transfer=False)
    write_transfer(vault_root, "r", "d", ["p1", "p2", "p2"], "secret-shares", ["r"], "d",
                   "plaintext")
    with pytest.raises(Exception, match="^cannot add a share of 2 bytes into a matrix of 4 bytes$"):
        quenrith.pull(vault_uri, "r", "d", key_file)


def test_thousands_of_listings_fetch_and_delete_each_blob_once(s3_store, tmp_path, key_file):
    owners = ["p1"] * 4000 + ["p2", "p1", "p2"]
    local = tmp_path / "local"
    written = write_listed(local, owners, "modreal", eta=40, plsb=-10, shape=(200, 4))
    for directory, _, names in os.walk(local):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                s3_store.put("vault", os.path.relpath(path, local), f.read())
    s3_store.reset_counters()
    batch = quenrith.pull("s3://vault", "r", "d", key_file)
    assert batch.equals(as_batch(listed_sum(written, owners), False))
    requests = collections.Counter((e["method"], e["key"]) for e in s3_store.request_log())
    assert requests == {
        ("GET", "r/d/transfer.json"): 1,
        ("GET", "r/plaintext/d/p1"): 1,
        ("GET", "r/plaintext/d/p2"): 1,
        ("HEAD", "r/plaintext/d/p1"): 1,
        ("HEAD", "r/plaintext/d/p2"): 1,
        ("DELETE", "r/d/transfer.json"): 1,
        ("DELETE", "r/plaintext/d/p1"): 1,
        ("DELETE", "r/plaintext/d/p2"): 1,
    }
    assert s3_store.keys("vault") == ["r/plaintext/d/p3"]
