"""Readers racing for one dataset, and publishers replacing files while a pull reads them: the
dataset every race test pulls, the messages of a lost race, and ways to run pulls together and to
act at the moment a pull hands its batch over."""
import json
import threading

import numpy as np
import pyarrow as pa

from support.vault import (
    PLAINTEXT,
    SECRET_SHARES,
    dataset_path,
    transfer_document,
    transfer_path,
    write_secret_shared_dataset,
)

PREFIX = "failed to clean vault after result reconstruction: "
MATRIX = np.array([[0.5, -1.25, 3.0], [2.0, 4.75, -8.0]])
PLAYERS = ["p1", "p2", "p3"]
TRANSFER = "r/d/transfer.json"
BLOBS = ["r/plaintext/d/" + p for p in PLAYERS]
LOST = "dataset 'd' was pulled by another reader at the same time for recipient 'r'"
REPLACED = LOST + ": the transfer file on the vault is no longer the one this pull read"


def changed_while_read(blob):
    """The error of a pull whose dataset was republished while it read it: `blob` is the first
    blob, in plan order, that is another version now."""
    return ("dataset 'd' changed while it was read for recipient 'r': blob %s is another version "
            "now; nothing was deleted, pull again to get the new version" % blob)


def dataset_objects(tmp_path, seed=0):
    """The vault objects (name -> bytes) of a dataset secret-shared among PLAYERS, and the batch a
    pull of it returns."""
    local = tmp_path / ("dataset-%d" % seed)
    written = write_secret_shared_dataset(local, "r", "d", PLAYERS, MATRIX, seed=seed,
                                          with_transfer=False)
    document = transfer_document(PLAYERS, SECRET_SHARES, ["r"], "d")
    objects = {transfer_path("r", "d"): json.dumps(document).encode()}
    for player, blob in zip(PLAYERS, written.blobs):
        objects[dataset_path(["r"], PLAINTEXT, "d", player)] = blob.read_bytes()
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(MATRIX.shape[1])]
    arrays = [pa.array(written.expected[:, c]) for c in range(MATRIX.shape[1])]
    return objects, pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


def republished(data):
    """The same transfer description as new bytes (a new version on every kind of store)."""
    return data + b"\n"


def during_hand_over(monkeypatch, action):
    """Runs `action` each time a pull hands its batch to pyarrow (after every file was read,
    before anything is deleted)."""
    real = pa.RecordBatch

    class Wrapper:
        @staticmethod
        def from_arrays(*args, **kwargs):
            action()
            return real.from_arrays(*args, **kwargs)

    monkeypatch.setattr(pa, "RecordBatch", Wrapper)


def outcome_of(call):
    try:
        return ("batch", call())
    except Exception as error:  # noqa: BLE001 - the outcome is what is checked
        return (type(error).__name__, str(error))


def check_delivered_once(outcomes, expected):
    """Exactly one batch, equal to `expected`; every other outcome DatasetNotFoundError, either
    because the dataset was gone before that pull began or because it lost the race (a store may
    answer the loser's pinned delete of the gone transfer file with 412, as for another version).
    Returns how many lost a race they were in."""
    batches = [value for kind, value in outcomes if kind == "batch"]
    assert len(batches) == 1, outcomes
    assert batches[0].equals(expected)
    others = [(kind, value) for kind, value in outcomes if kind != "batch"]
    for kind, message in others:
        assert kind == "DatasetNotFoundError", (kind, message)
        assert message in (LOST, REPLACED) or "transfer file does not exists on vault" in message, \
            message
    return sum(1 for _, message in others if message in (LOST, REPLACED))


def race_in_threads(count, call, start=None):
    """Runs `call` on `count` threads that start together; returns their outcomes."""
    start = start or threading.Barrier(count)
    outcomes = [None] * count

    def run(i):
        start.wait(timeout=60)
        outcomes[i] = outcome_of(call)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    return outcomes
