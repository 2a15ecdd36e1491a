"""Pulls large enough to be decrypted and decoded on worker threads: the same result, bit for bit,
as on one processor, the same failures, no thread left behind, and a forked child that pulls too.
(Stops while workers decode: test_interrupt_soak.py.)"""

import os

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import flip_bit, vault_contents, write_plaintext_dataset, write_secret_shared_dataset

PROCESSORS = sorted(os.sched_getaffinity(0))

pytestmark = pytest.mark.skipif(len(PROCESSORS) < 2, reason="needs two processors")


class processors:
    """Runs the pull (on this thread) with only the first `n` processors the test may use."""

    def __init__(self, n):
        self.cpus = set(PROCESSORS[:n])

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.cpus)

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.saved)


def threads_now():
    return len(os.listdir("/proc/self/task"))


def plaintext_stream(rows):
    rng = np.random.default_rng(rows)
    batch = pa.RecordBatch.from_arrays(
        [pa.array(rng.integers(0, 1 << 40, rows)), pa.array(rng.random(rows)),
         pa.array(rng.integers(0, 2, rows).astype(bool))],
        names=["a", "b", "c"])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


# Each case writes one dataset (a few MiB a blob, above the size from which pieces go to workers;
# Boolean sums go to them only from 32 MiB, which the C++ tests cover, so here the Boolean case
# holds the other path to the same standard).
CASES = {
    "modreal eta 64": dict(kind="modreal", shape=(150_000, 8), eta=64),
    "modreal eta 48": dict(kind="modreal", shape=(150_001, 8), eta=48),
    "modreal eta 13": dict(kind="modreal", shape=(400_003, 5), eta=13),
    "boolean": dict(kind="boolean", shape=(300_001, 64)),
    "plaintext": dict(kind="plaintext", rows=400_000),
}


def write_case(root, name, tamper=None):
    case = CASES[name]
    if case["kind"] == "plaintext":
        options = {"tamper_chunk": tamper} if tamper else None
        return write_plaintext_dataset(root, "r", "d", "p1", plaintext_stream(case["rows"]),
                                       blob_options=options)
    rng = np.random.default_rng(7)
    nrows, ncols = case["shape"]
    if case["kind"] == "boolean":
        matrix = rng.integers(0, 2, size=(nrows, ncols)).astype(bool)
        extra = {}
    else:
        bound = 1 << (min(case["eta"], 50) - 2)
        matrix = np.ldexp(rng.integers(-bound, bound, size=(nrows, ncols)).astype(np.float64), -16)
        extra = {"eta": case["eta"], "plsb": -16}

    def options(index, player):
        return {"tamper_chunk": tamper} if tamper and player == "p2" else {}

    return write_secret_shared_dataset(root, "r", "d", ["p1", "p2", "p3"], matrix,
                                       kind=case["kind"], seed=11, blob_options=options, **extra)


def pull(root, key_file, cpus):
    with processors(cpus):
        return quenrith.pull("file://" + str(root), "r", "d", key_file)


@pytest.mark.parametrize("name", list(CASES))
def test_one_processor_and_every_processor_give_the_same_dataset(tmp_path, key_file, name):
    results = []
    for cpus in (1, len(PROCESSORS)):
        root = tmp_path / ("cpus%d" % cpus)
        written = write_case(root, name)
        results.append(pull(root, key_file, cpus))
        assert vault_contents(root) == {}
    alone, parallel = results
    assert parallel.equals(alone, check_metadata=True)
    if CASES[name]["kind"] == "plaintext":
        assert alone.equals(pa.ipc.open_stream(written.expected).read_next_batch())
    else:
        for column, values in zip(alone.columns, written.expected.T):
            np.testing.assert_array_equal(column.to_numpy(zero_copy_only=False), values)


@pytest.mark.parametrize("name", ["modreal eta 48", "boolean", "plaintext"])
@pytest.mark.parametrize("where", [0.5, 0.999])
def test_a_corrupt_chunk_inside_a_large_blob_fails_alike_and_keeps_the_vault(
        tmp_path, key_file, name, where):
    def tamper(index, sealed):
        return flip_bit(sealed, int(len(sealed) * where), 3) if len(sealed) > 1000 else sealed

    messages = []
    for cpus in (1, len(PROCESSORS)):
        root = tmp_path / ("cpus%d" % cpus)
        write_case(root, name, tamper)
        before = vault_contents(root)
        with pytest.raises(Exception) as info:
            pull(root, key_file, cpus)
        assert vault_contents(root) == before
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert "Failed to decrypt chunk: authenticated decryption failed" in messages[0]


def test_no_thread_outlives_a_pull(tmp_path, key_file):
    before = threads_now()
    write_case(tmp_path / "ok", "modreal eta 64")
    pull(tmp_path / "ok", key_file, len(PROCESSORS))
    assert threads_now() == before
    write_case(tmp_path / "bad", "boolean", lambda index, sealed: flip_bit(sealed, 100))
    with pytest.raises(Exception):
        pull(tmp_path / "bad", key_file, len(PROCESSORS))
    assert threads_now() == before


def test_a_forked_child_pulls_on_workers_after_its_parent_did(tmp_path, key_file):
    write_case(tmp_path / "parent", "boolean")
    expected = pull(tmp_path / "parent", key_file, len(PROCESSORS))
    write_case(tmp_path / "child", "boolean")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if pull(tmp_path / "child", key_file, len(PROCESSORS)).equals(expected) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert vault_contents(tmp_path / "child") == {}
