"""A small end-to-end pull of each kind, quick enough to run under every interpreter."""
import numpy as np
import pyarrow as pa

import quenrith
from support import write_secret_shared_dataset


def test_modreal_pull(vault_root, vault_uri, key_file):
    matrix = np.array([[1.5, -2.0], [0.25, 1024.0], [-0.5, 3.0]])
    write_secret_shared_dataset(vault_root, "r", "d", ["p1", "p2", "p3"], matrix, plsb=-8, eta=24,
                                headers=["a", "b"])
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.schema == pa.schema([pa.field("a", pa.float64(), False),
                                      pa.field("b", pa.float64(), False)])
    assert batch.to_pydict() == {"a": [1.5, 0.25, -0.5], "b": [-2.0, 1024.0, 3.0]}
    assert list(vault_root.rglob("*.json")) == []


def test_boolean_pull(vault_root, vault_uri, key_file):
    matrix = np.array([[True, False], [False, False], [True, True]] * 3)
    write_secret_shared_dataset(vault_root, "r", "d", ["p1", "p2"], matrix, kind="boolean")
    batch = quenrith.pull(vault_uri, "r", "d", key_file)
    assert batch.column(0).to_pylist() == list(matrix[:, 0])
    assert batch.column(1).to_pylist() == list(matrix[:, 1])
