"""Writes a small secret-shared dataset for three players onto a temporary local vault with the
tests' vault writer, pulls it as the recipient and prints the table."""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import quenrith  # noqa: E402
from support import PKCS8, rsa_key, write_private_key, write_secret_shared_dataset  # noqa: E402


def main():
    rng = np.random.default_rng(7)
    prices = np.round(rng.uniform(1, 100, size=6), 2)
    quantities = rng.integers(1, 20, size=6).astype(float)
    matrix = np.column_stack([prices, quantities, prices * quantities])

    with tempfile.TemporaryDirectory() as tmp:
        vault = os.path.join(tmp, "vault")
        key = rsa_key()
        key_file = str(write_private_key(os.path.join(tmp, "alice.pem"), key, PKCS8))
        write_secret_shared_dataset(
            vault, "alice", "sales", ["p1", "p2", "p3"], matrix,
            kind="modreal", plsb=-20, eta=48, headers=["price", "quantity", "total"], key=key,
        )
        print("vault %s holds %d files" % (vault, sum(len(f) for _, _, f in os.walk(vault))))
        batch = quenrith.pull("file://" + vault, "alice", "sales", key_file)
        print_table(batch)
        print("after the pull the vault holds %d files" % sum(len(f) for _, _, f in os.walk(vault)))


def print_table(batch):
    print("pulled a %s with %d rows:" % (type(batch).__name__, batch.num_rows))
    names = batch.schema.names
    columns = [batch.column(i).to_pylist() for i in range(batch.num_columns)]
    print("  ".join("%14s" % name for name in names))
    for row in zip(*columns):
        print("  ".join("%14.6f" % value for value in row))


if __name__ == "__main__":
    main()
