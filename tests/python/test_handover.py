"""The hand-over to pyarrow and what happens to the vault around it."""
import gc
import os
import sys

import numpy as np
import pyarrow as pa
import pytest

import quenrith
from support.blocked_deletion import block_deletion_during_handover
from support import vault_contents, vault_files, write_secret_shared_dataset
from support.fixtures import s3_store  # noqa: F401
from support.s3_store import DELETE_FAIL, OnKey


@pytest.fixture
def three_players(vault_root):
    write_secret_shared_dataset(vault_root, "r", "d", ["p1", "p2", "p3"], np.arange(6.0).reshape(3, 2))
    return vault_root


def test_failed_removal_still_returns_the_batch(three_players, vault_uri, key_file, monkeypatch, capfd):
    transfer = os.path.join(three_players, "r", "d", "transfer.json")
    block_deletion_during_handover(monkeypatch, transfer)
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.column(1).to_pylist() == [1.0, 3.0, 5.0]
    err = capfd.readouterr().err
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(
        "failed to clean vault after result reconstruction: "
        "failed to delete file r/d/transfer.json from vault: "
    )
    assert err.endswith("\n")
    # The transfer file goes first: nothing after it was attempted.
    assert vault_files(three_players) == [
        "r/d/transfer.json/blocker",
        "r/plaintext/d/p1",
        "r/plaintext/d/p2",
        "r/plaintext/d/p3",
    ]


def test_a_refused_blob_delete_is_named_and_the_others_still_go(three_players, s3_store, key_file,
                                                                capfd):
    # On a store that refuses one blob's delete (the blobs' deletes go side by side there): a blob
    # on a file vault cannot be made undeletable without becoming another version, which fails the
    # pull before anything is deleted.
    s3_store.put_all("vault", {name.replace(os.sep, "/"): data
                               for name, data in vault_contents(three_players).items()})
    s3_store.set_fault_plan(OnKey("r/plaintext/d/p2", DELETE_FAIL, method="DELETE"))
    quenrith.pull("s3://vault", "r", "d", key_file)
    assert "failed to delete file r/plaintext/d/p2 from vault: " in capfd.readouterr().err
    assert s3_store.keys("vault") == ["r/plaintext/d/p2"]


def test_successful_pull_writes_nothing_to_stderr(three_players, vault_uri, key_file, capfd):
    quenrith.pull(vault_uri, "r", "d", key_file)
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def test_missing_pyarrow_keeps_the_dataset(three_players, vault_uri, key_file, fresh_python):
    before = vault_files(three_players)
    result = fresh_python(
        """
        import sys
        sys.modules["pyarrow"] = None  # makes `import pyarrow` raise ImportError
        import quenrith
        try:
            quenrith.pull(%r, "r", "d", %r)
        except ImportError as error:
            print("ImportError")
        """
        % (vault_uri, key_file)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError"
    assert vault_files(three_players) == before
    # ...so the dataset can still be pulled once pyarrow is there.
    assert quenrith.pull(vault_uri, "r", "d", key_file).num_rows == 3


def test_batch_outlives_everything_else(vault_root, vault_uri, key_file):
    matrix = np.arange(20.0).reshape(10, 2)
    write_secret_shared_dataset(vault_root, "r", "d", ["p1", "p2"], matrix)
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    gc.collect()
    column = batch.column(1)
    del batch
    gc.collect()
    assert column.to_pylist() == list(matrix[:, 1])
    assert column.buffers()[1].size == 10 * 8


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_pulls_do_not_leak(tmp_path, key_file):
    # 64 MiB of result per pull: a leaked result would show plainly.
    rows, cols = 1 << 20, 8
    matrix = np.zeros((rows, cols))
    vaults = []
    for i in range(6):
        root = tmp_path / ("v%d" % i)
        write_secret_shared_dataset(root, "r", "d", ["p1"], matrix, eta=8, plsb=0, seed=i)
        vaults.append(root)
    arguments = ["r", "d", key_file]
    counts = [sys.getrefcount(a) for a in arguments]
    growth = []
    for i, root in enumerate(vaults):
        before = rss_bytes()
        batch = quenrith.pull(root.as_uri(), *arguments)
        assert batch.num_rows == rows
        del batch
        gc.collect()
        growth.append(rss_bytes() - before)
    assert [sys.getrefcount(a) for a in arguments] == counts
    # After warming up, a pull gives back what it took.
    assert max(growth[2:]) < 16 << 20, growth
