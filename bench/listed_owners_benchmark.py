"""A transfer description that lists one share blob many times: the pull's time against the same
dataset listing it once. Each distinct blob is fetched and decrypted once, so the time should not
grow with the count beyond reading the longer transfer description.

One 3-player Modreal dataset (eta 64, ROWS x 8, about 4.8 MB a blob at the default 75,000 rows);
the owners list names p1 COUNT times, then p2 and p3 once. Each pull runs on a fresh copy of the
vault (the copy is not timed), in this process, after one untimed warm-up pull; the table shows the
median and fastest wall time of --repeat pulls and the size of the transfer file.

    .venv/bin/python bench/listed_owners_benchmark.py [--counts 1,4000,1000000] [--rows R]
                                                      [--repeat K]
"""
import argparse
import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import quenrith  # noqa: E402
from support import PKCS8, rsa_key, write_private_key, write_secret_shared_dataset  # noqa: E402
from support.vault import transfer_document, write_transfer_bytes  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--counts", default="1,4000,1000000")
    parser.add_argument("--rows", type=int, default=75_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        key_file = str(write_private_key(tmp / "key.pem", rsa_key(), PKCS8))
        pristine = tmp / "pristine"
        rng = np.random.default_rng(1)
        matrix = np.ldexp(rng.integers(-(1 << 40), 1 << 40, size=(args.rows, 8)).astype(float), -16)
        written = write_secret_shared_dataset(pristine, "r", "d", ["p1", "p2", "p3"], matrix,
                                              plsb=-16, eta=64, seed=rng)
        blob_bytes = written.blobs[0].stat().st_size
        print("blob p1: %.1f MB; %d rows x 8" % (blob_bytes / 1e6, args.rows))
        print("%10s %14s %12s %12s" % ("listings", "transfer file", "median s", "fastest s"))
        for count in counts:
            owners = ["p1"] * count + ["p2", "p3"]
            document = json.dumps(transfer_document(owners, "secret-shares", ["r"], "d")).encode()
            write_transfer_bytes(pristine, "r", "d", document)
            times = []
            for run in range(args.repeat + 1):
                vault = tmp / "vault"
                shutil.rmtree(vault, ignore_errors=True)
                shutil.copytree(pristine, vault)
                start = time.perf_counter()
                batch = quenrith.pull("file://" + str(vault), "r", "d", key_file)
                took = time.perf_counter() - start
                assert batch.num_rows == args.rows
                del batch
                if run > 0:  # the first run warms caches
                    times.append(took)
            print("%10d %12.1f KB %12.3f %12.3f"
                  % (count, len(document) / 1e3, statistics.median(times), min(times)))


if __name__ == "__main__":
    main()
