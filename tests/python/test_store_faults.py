"""Pulls from an S3-style store that misbehaves: connections reset mid-body, 500 and 503 answers,
bodies cut short, flipped bytes, DELETEs that keep failing, objects replaced while they are read.

Whatever happens, a pull returns exactly the dataset that was written or raises; when it raises,
every vault object is still there, byte for byte. Faults that a retry cures do not make a pull
fail. A cleanup failure after a good pull costs one standard-error line, never the batch.
"""
import http.client
import json
import os
import uuid

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import write_plaintext_dataset, write_secret_shared_dataset
from support.fixtures import s3_store  # noqa: F401
from support.s3_store import (
    DELETE_FAIL,
    FLIP,
    RESET,
    SHORT,
    STATUS_500,
    STATUS_503,
    Fault,
    OnKey,
    RandomFaults,
    S3Store,
)

BUCKET = "vault"
URI = "s3://" + BUCKET
PLAYERS = ["p1", "p2", "p3"]
CLEANUP_PREFIX = "failed to clean vault after result reconstruction: "
BYSTANDER = {"r/other.txt": b"not part of the dataset", "r/plaintext/e/p1": b"another dataset"}


def local_objects(root):
    """The files the writer laid out under `root`, as store objects (key -> bytes)."""
    objects = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                objects[key] = f.read()
    return objects


def shares_batch(matrix):
    columns = [pa.array(matrix[:, c], type=pa.float64()) for c in range(matrix.shape[1])]
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(fields))


def secret_shared(root, rng, rows):
    cols = int(rng.integers(1, 5))
    # Multiples of 2^-16 well inside the ring: encoded exactly, decoded exactly.
    matrix = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=(rows, cols)).astype(float), -16)
    written = write_secret_shared_dataset(root, "r", "d", PLAYERS, matrix, seed=rng)
    return shares_batch(written.expected)


def plaintext(root, rng, rows):
    batch = pa.RecordBatch.from_pydict({
        "id": pa.array(np.arange(rows, dtype=np.int64)),
        "x": pa.array(rng.standard_normal(rows)),
        "name": pa.array(["n%d" % v for v in rng.integers(0, 1000, size=rows)]),
    })
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    write_plaintext_dataset(root, "r", "d", "owner", sink.getvalue().to_pybytes())
    return batch


def write_dataset(tmp_path, seed):
    """A dataset for pull number `seed`: two in three secret-shared among three players, the
    rest plaintext; now and then large enough that a body takes many writes to send."""
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 300)) if seed % 5 else int(rng.integers(20_000, 40_000))
    root = tmp_path / ("dataset-%d" % seed)
    make = plaintext if seed % 3 == 2 else secret_shared
    expected = make(root, rng, rows)
    return local_objects(root), expected


def fill(store, objects):
    store.clear(BUCKET)
    store.put_all(BUCKET, dict(BYSTANDER, **objects))
    return store.objects(BUCKET)


def pull(key_file):
    return quenrith.pull(URI, "r", "d", key_file)


# Per request. A secret-shared pull makes 4 GETs and 4 DELETEs, so about one pull in four meets a
# fault that no retry can cure (a short or flipped body) and about one in seven a failing DELETE.
RATES = {RESET: 0.07, STATUS_500: 0.05, STATUS_503: 0.05, SHORT: 0.03, FLIP: 0.04,
         DELETE_FAIL: 0.04}
PULLS = 80


def check_cleanup(log, before, after, err):
    """After a good pull: everything the pull used is deleted, unless a DELETE failed; then the
    collector stopped at that key, left it and everything after it, and said so once."""
    deleted = {e["key"] for e in log if e["method"] == "DELETE" and e["status"] == 204}
    failing = [e["key"] for e in log if e["fault"] == DELETE_FAIL]
    assert set(after) == set(before) - deleted
    for key, data in after.items():
        assert before[key] == data
    if not failing:
        assert err == ""
        assert set(after) == set(BYSTANDER)
        return
    lines = err.splitlines()
    assert len(lines) == 1 and err.endswith("\n"), err
    assert lines[0].startswith(CLEANUP_PREFIX), err
    # Nothing was tried after the first key whose deletion failed.
    first = next(i for i, e in enumerate(log) if e["fault"] == DELETE_FAIL)
    assert {e["key"] for e in log[first:] if e["method"] == "DELETE"} == {log[first]["key"]}
    assert log[first]["key"] in after


def test_random_faults_never_yield_a_wrong_dataset_or_lose_files(s3_store, key_file, tmp_path,
                                                                  capfd):
    outcomes = {"ok": 0, "raised": 0}
    faults_seen = set()
    for seed in range(PULLS):
        objects, expected = write_dataset(tmp_path, seed)
        before = fill(s3_store, objects)
        s3_store.reset_counters()
        s3_store.set_fault_plan(RandomFaults(seed, RATES))
        capfd.readouterr()
        try:
            batch = pull(key_file)
        except Exception as error:  # the module's own errors derive from Exception
            batch, failure = None, error
        s3_store.set_fault_plan(None)
        err = capfd.readouterr().err
        log = s3_store.request_log()
        after = s3_store.objects(BUCKET)
        kinds = {e["fault"] for e in log} - {None}
        faults_seen |= kinds
        context = "pull %d, faults %s" % (seed, [(e["method"], e["key"], e["fault"])
                                                 for e in log if e["fault"]])
        if batch is None:
            outcomes["raised"] += 1
            # Only a damaged body may make a pull fail: resets, 500 and 503 are retried.
            assert kinds & {SHORT, FLIP}, "%s: %s" % (context, failure)
            assert after == before, context
            assert CLEANUP_PREFIX not in err, context
        else:
            outcomes["ok"] += 1
            assert batch.equals(expected), context
            check_cleanup(log, before, after, err)
    assert outcomes["ok"] >= PULLS * 0.6, outcomes
    assert outcomes["raised"] >= 1, outcomes
    assert faults_seen == {RESET, STATUS_500, STATUS_503, SHORT, FLIP, DELETE_FAIL}


@pytest.mark.parametrize("kind", [RESET, STATUS_500, STATUS_503])
def test_two_transient_faults_on_every_request_are_cured(s3_store, key_file, tmp_path, kind):
    objects, expected = write_dataset(tmp_path, 0)
    before = fill(s3_store, objects)
    # The first two attempts of every request fail; the third (the last one allowed) gets through.
    s3_store.set_fault_plan(RandomFaults(0, {kind: 1.0}, max_attempts=3))
    batch = pull(key_file)
    assert batch.equals(expected)
    assert set(s3_store.objects(BUCKET)) == set(BYSTANDER)
    counters = s3_store.counters()
    assert counters["faults"] == {kind: 2 * counters["requests"] // 3}
    assert before.keys() >= set(objects)


@pytest.mark.parametrize("kind", [RESET, STATUS_503, SHORT])
def test_a_fault_on_every_attempt_fails_and_keeps_the_vault(s3_store, key_file, tmp_path, kind):
    objects, _ = write_dataset(tmp_path, 1)
    before = fill(s3_store, objects)
    s3_store.set_fault_plan(OnKey("r/plaintext/d/p2", kind))
    with pytest.raises(Exception) as info:
        pull(key_file)
    assert "r/plaintext/d/p2" in str(info.value)
    assert s3_store.objects(BUCKET) == before
    assert not any(e["method"] == "DELETE" for e in s3_store.request_log())
