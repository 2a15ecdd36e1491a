"""A clean-up that fails: the transfer file turns into a directory during the hand-over to
pyarrow, after every file was read and before anything is deleted."""
import os

import pyarrow as pa


def block_deletion_during_handover(monkeypatch, path):
    """Swaps pyarrow.RecordBatch for a wrapper whose from_arrays, which runs after every file was
    read and before anything is deleted, turns `path` into a directory that cannot be unlinked.
    The files' versions are confirmed after the hand-over, so only the transfer file (which the
    commit's own condition covers) may be blocked this way."""
    real = pa.RecordBatch

    class Wrapper:
        @staticmethod
        def from_arrays(*args, **kwargs):
            os.remove(path)
            os.makedirs(path)
            with open(os.path.join(path, "blocker"), "w"):
                pass
            return real.from_arrays(*args, **kwargs)

    monkeypatch.setattr(pa, "RecordBatch", Wrapper)
