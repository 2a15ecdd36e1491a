"""Secret-shared datasets pulled end to end and compared with the plaintext the writer started from."""

import numpy as np
import pyarrow as pa
import pytest

import quenrith
from support import (
    vault_files,
    boolean_descriptor,
    build_blob,
    flip_bit,
    modreal_descriptor,
    pack_mr64,
    write_blob,
    write_secret_shared_dataset,
    write_transfer,
)


def random_matrix(rng, nrows, ncols, plsb, eta):
    # Integers well inside eta signed bits, so that the float input is exact.
    bound = 1 << max(eta - 2, 0)
    values = rng.integers(-bound, bound, size=(nrows, ncols), endpoint=False, dtype=np.int64)
    return np.ldexp(values.astype(np.float64), plsb)


def expected_batch(expected, headers=None, boolean=False):
    nrows, ncols = expected.shape
    headers = list(headers or [])
    names = [headers[c] if c < len(headers) else "col%d" % c for c in range(ncols)]
    kind = pa.bool_() if boolean else pa.float64()
    fields = [pa.field(name, kind, nullable=False) for name in names]
    arrays = [pa.array(expected[:, c], type=kind) for c in range(ncols)]
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


@pytest.mark.parametrize(
    "nrows, ncols, eta, plsb, players",
    [
        (1, 1, 64, 0, 1),
        (5, 3, 48, -20, 3),
        (7, 2, 13, -4, 2),
        (33, 4, 1, 0, 4),
        (10, 1, 63, -30, 5),
        (4, 4, 32, -16, 2),
        (3, 5, 53, -52, 3),
        (101, 3, 17, 3, 2),
        (2, 9, 7, -1, 1),
    ],
)
def test_modreal_values(vault_root, vault_uri, key_file, nrows, ncols, eta, plsb, players):
    rng = np.random.default_rng(nrows * 1000 + eta)
    matrix = random_matrix(rng, nrows, ncols, plsb, eta)
    names = ["p%d" % i for i in range(1, players + 1)]
    written = write_secret_shared_dataset(
        vault_root, "r", "d", names, matrix, plsb=plsb, eta=eta, seed=rng
    )
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert isinstance(batch, pa.RecordBatch)
    assert batch.equals(expected_batch(written.expected), check_metadata=True)
    np.testing.assert_array_equal(written.expected, matrix)


def test_negative_and_fractional_values(vault_root, vault_uri, key_file):
    matrix = np.array([[1.5, -0.5], [-100.25, 0.0], [3.0, -3.0]])
    write_secret_shared_dataset(vault_root, "r", "d", ["a", "b"], matrix, plsb=-8, eta=16)
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.column(0).to_pylist() == [1.5, -100.25, 3.0]
    assert batch.column(1).to_pylist() == [-0.5, 0.0, -3.0]


@pytest.mark.parametrize("nrows, ncols, players", [(10, 3, 2), (1, 1, 1), (17, 2, 5), (64, 4, 3), (0, 2, 2)])
def test_boolean_values(vault_root, vault_uri, key_file, nrows, ncols, players):
    rng = np.random.default_rng(nrows + players)
    matrix = rng.integers(0, 2, size=(nrows, ncols)).astype(bool)
    written = write_secret_shared_dataset(
        vault_root, "r", "d", ["p%d" % i for i in range(players)], matrix, kind="boolean", seed=rng
    )
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.equals(expected_batch(written.expected, boolean=True))


@pytest.mark.parametrize(
    "headers, names",
    [
        (None, ["col0", "col1", "col2"]),
        (["a"], ["a", "col1", "col2"]),
        (["x", "y", "z", "u", "v"], ["x", "y", "z"]),
        (["", "dup", "dup"], ["", "dup", "dup"]),
    ],
)
def test_column_names(vault_root, vault_uri, key_file, headers, names):
    write_secret_shared_dataset(vault_root, "r", "d", ["a"], np.zeros((2, 3)), headers=headers)
    assert quenrith.pull(vault_uri, "r", "d", key_file).schema.names == names


def test_a_column_name_with_a_nul_byte_is_refused(vault_root, vault_uri, key_file):
    # Names reach pyarrow as NUL-terminated strings: "a\0b" would come back as "a".
    write_secret_shared_dataset(vault_root, "r", "d", ["a"], np.zeros((2, 3)),
                                headers=["x", "a\x00b"])
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert str(info.value) == ("failed to create arrow record batch: the name of column 1 holds "
                               "a NUL byte (at offset 1)")
    assert (vault_root / "r" / "d" / "transfer.json").exists()


def test_zero_rows(vault_root, vault_uri, key_file):
    write_secret_shared_dataset(vault_root, "r", "d", ["a", "b"], np.zeros((0, 2)), eta=32)
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.num_rows == 0
    assert batch.num_columns == 2
    assert batch.schema.types == [pa.float64(), pa.float64()]


def test_success_removes_the_dataset_files(vault_root, vault_uri, key_file):
    rng = np.random.default_rng(1)
    written = write_secret_shared_dataset(
        vault_root, "r", "d", ["p3", "p1", "p2"], random_matrix(rng, 4, 2, -8, 32),
        dest_sname="e", plsb=-8, eta=32,
    )
    (vault_root / "r" / "other.txt").write_text("stays")
    assert [p.name for p in written.blobs] == ["p3", "p1", "p2"]
    quenrith.pull(vault_uri, "r", "d", key_file)
    assert vault_files(vault_root) == ["r/other.txt"]
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"


def test_failure_in_the_middle_leaves_the_vault_unchanged(vault_root, vault_uri, key_file):
    def options(index, player):
        return {"tamper_chunk": lambda i, sealed: flip_bit(sealed, 0)} if player == "p2" else {}

    write_secret_shared_dataset(
        vault_root, "r", "d", ["p1", "p2", "p3"], np.ones((3, 3)), blob_options=options
    )
    before = vault_files(vault_root)
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert str(info.value).startswith("failed to decrypt blob: Failed to decrypt chunk: ")
    assert vault_files(vault_root) == before


def test_shares_of_different_kinds_are_refused(vault_root, vault_uri, key_file):
    write_secret_shared_dataset(vault_root, "r", "d", ["p1"], np.ones((8, 1)))
    write_secret_shared_dataset(
        vault_root, "r", "d", ["p2"], np.ones((8, 1), dtype=bool), kind="boolean",
        with_transfer=False,
    )
    write_transfer(vault_root, "r", "d", ["p1", "p2"], "secret-shares", ["r"], "d", "plaintext")
    before = vault_files(vault_root)
    with pytest.raises(Exception, match="^cannot add matrices of different types$"):
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert vault_files(vault_root) == before


def test_shorter_share_is_refused(vault_root, vault_uri, key_file):
    write_secret_shared_dataset(vault_root, "r", "d", ["p1"], np.ones((8, 2)))
    write_secret_shared_dataset(vault_root, "r", "d", ["p2"], np.ones((8, 1)), with_transfer=False)
    write_transfer(vault_root, "r", "d", ["p1", "p2"], "secret-shares", ["r"], "d", "plaintext")
    before = vault_files(vault_root)
    with pytest.raises(Exception, match="cannot add a share of"):
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert vault_files(vault_root) == before


def test_longer_share_is_added_in_the_accumulators_shape(vault_root, vault_uri, key_file):
    write_secret_shared_dataset(vault_root, "r", "d", ["p1"], np.full((4, 1), 2.0))
    write_secret_shared_dataset(vault_root, "r", "d", ["p2"], np.full((4, 2), 1.0), with_transfer=False)
    write_transfer(vault_root, "r", "d", ["p1", "p2"], "secret-shares", ["r"], "d", "plaintext")
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.num_columns == 1
    assert batch.column(0).to_pylist() == [3.0] * 4


def test_no_columns_fails_and_keeps_the_files(vault_root, vault_uri, key_file):
    write_secret_shared_dataset(vault_root, "r", "d", ["p1"], np.zeros((3, 0)))
    before = vault_files(vault_root)
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert str(info.value).startswith("failed to create arrow record batch: ")
    assert vault_files(vault_root) == before


@pytest.mark.parametrize(
    "descriptor, chunk, expected",
    [
        (modreal_descriptor(1 << 40, 1, 0, 64), b"\0" * 64, "failed to parse compressed mr64 matrix: "),
        (modreal_descriptor(1 << 62, 8, 0, 64), b"", "failed to decompress mr64: "),
        (modreal_descriptor(0, 1 << 62, 0, 64), b"", "columns"),
        (boolean_descriptor(0, 1 << 62), b"", "columns"),
        (boolean_descriptor(1 << 40, 2), b"\0" * 16, "data length 16 is too short for a BMatrix"),
        (modreal_descriptor(4, 1, 0, 0), b"\0" * 64, "failed to decompress mr64: "),
        (modreal_descriptor(4, 1, 0, 65), b"\0" * 64, "failed to decompress mr64: "),
    ],
)
def test_absurd_shapes_are_refused(vault_root, vault_uri, key_file, descriptor, chunk, expected):
    write_blob(vault_root, "r/plaintext/d/p1", build_blob(data_type=descriptor, chunks=[chunk]))
    write_transfer(vault_root, "r", "d", ["p1"], "secret-shares", ["r"], "d", "plaintext")
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert str(info.value).startswith("failed to convert blob to matrix: ")
    assert expected in str(info.value)


def test_blob_without_chunks_is_refused(vault_root, vault_uri, key_file):
    descriptor = modreal_descriptor(0, 0, 0, 64)
    write_blob(vault_root, "r/plaintext/d/p1", build_blob(data_type=descriptor, chunks=[]))
    write_transfer(vault_root, "r", "d", ["p1"], "secret-shares", ["r"], "d", "plaintext")
    with pytest.raises(Exception, match="^failed to convert blob to matrix: "):
        quenrith.pull(vault_uri, "r", "d", key_file)


def test_further_chunks_are_ignored(vault_root, vault_uri, key_file):
    chunk = pack_mr64(np.array([5, 6, 7, 8], dtype=np.uint64), 64)
    blob = build_blob(data_type=modreal_descriptor(4, 1, 0, 64), chunks=[chunk, b"junk" * 3])
    write_blob(vault_root, "r/plaintext/d/p1", blob)
    write_transfer(vault_root, "r", "d", ["p1"], "secret-shares", ["r"], "d", "plaintext")
    assert quenrith.pull(vault_uri, "r", "d", key_file).column(0).to_pylist() == [5, 6, 7, 8]


def test_a_shares_own_fault_is_reported_before_a_kind_mismatch(vault_root, vault_uri, key_file):
    write_secret_shared_dataset(vault_root, "r", "d", ["p1"], np.ones((8, 1)))
    broken = build_blob(data_type=boolean_descriptor(16, 2), chunks=[b"\0"])
    write_blob(vault_root, "r/plaintext/d/p2", broken)
    write_transfer(vault_root, "r", "d", ["p1", "p2"], "secret-shares", ["r"], "d", "plaintext")
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri, "r", "d", key_file)
    assert str(info.value) == (
        "failed to convert blob to matrix: "
        "data length 1 is too short for a BMatrix of 16 rows and 2 columns"
    )
