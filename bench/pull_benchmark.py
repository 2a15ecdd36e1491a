"""End-to-end pull benchmark: quenrith.pull of a 3-player Modreal dataset (1,000,000 rows x 8
columns, eta 48) from a local vault, against reading the same three blob files and decrypting
their chunks with OpenSSL alone (through `cryptography`), measured in one run. Also reports the
pull's peak resident memory above the interpreter's baseline, measured in a fresh process.

    .venv/bin/python bench/pull_benchmark.py [--rows N] [--repeat K]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from cryptography.hazmat.primitives.ciphers.aead import AESOCB3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import quenrith  # noqa: E402
from support import PKCS8, chunk_info, derive_nonce_key, hkdf_extract, rsa_key  # noqa: E402
from support import write_private_key, write_secret_shared_dataset  # noqa: E402

PLAYERS = ["p1", "p2", "p3"]


def write_dataset(root, rows, cols):
    rng = np.random.default_rng(1)
    matrix = np.ldexp(rng.integers(-(1 << 40), 1 << 40, size=(rows, cols)).astype(float), -20)
    secrets = {p: bytes([i + 1]) * 32 for i, p in enumerate(PLAYERS)}
    written = write_secret_shared_dataset(
        root, "r", "d", PLAYERS, matrix, plsb=-20, eta=48, seed=rng,
        blob_options=lambda index, player: {"master_secret": secrets[player]},
    )
    sealed_sizes = []
    for path in written.blobs:
        # The chunk is the last field of the blob; its sealed size is ciphertext plus tag.
        sealed_sizes.append(rows * cols * 6 + 16)
    return written, secrets, sealed_sizes


def openssl_only(written, secrets, sealed_sizes):
    for path, player, sealed in zip(written.blobs, PLAYERS, sealed_sizes):
        with open(path, "rb") as f:
            data = f.read()
        nonce, key = derive_nonce_key(hkdf_extract(secrets[player]), chunk_info(0))
        AESOCB3(key).decrypt(nonce, memoryview(data)[len(data) - sealed:], None)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


MEMORY_PROBE = """
import sys
import pyarrow, quenrith
def status(field):
    # VmHWM belongs to this process image alone (ru_maxrss would carry the parent's peak over exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
base = status("VmRSS")
batch = quenrith.pull(sys.argv[1], "r", "d", sys.argv[2])
print(base, status("VmHWM"), batch.nbytes)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source")
        key_file = str(write_private_key(os.path.join(tmp, "key.pem"), rsa_key(), PKCS8))
        written, secrets, sealed = write_dataset(source, args.rows, args.cols)
        size = sum(os.path.getsize(p) for p in written.blobs)
        print("dataset: %d x %d, eta 48, 3 blobs of %.1f MiB in all" % (args.rows, args.cols, size / 2**20))

        pulls, baselines = [], []
        for i in range(args.repeat):
            vault = os.path.join(tmp, "vault%d" % i)
            shutil.copytree(source, vault)
            uri = "file://" + vault
            baselines.append(timed(lambda: openssl_only(written, secrets, sealed)))
            pulls.append(timed(lambda: quenrith.pull(uri, "r", "d", key_file)))
            shutil.rmtree(vault)
        pull, base = statistics.median(pulls), statistics.median(baselines)
        print("pull                 median %.3f s  (runs: %s)" % (pull, ", ".join("%.3f" % t for t in pulls)))
        print("read + OpenSSL only  median %.3f s  (runs: %s)" % (base, ", ".join("%.3f" % t for t in baselines)))
        print("ratio pull / (read + decrypt): %.2f" % (pull / base))

        vault = os.path.join(tmp, "vault-memory")
        shutil.copytree(source, vault)
        out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, "file://" + vault, key_file],
                             check=True, capture_output=True, text=True).stdout.split()
        base_rss, peak, result = (int(x) for x in out)
        print("peak RSS above baseline: %.1f MiB; result %.1f MiB; ratio %.2f"
              % ((peak - base_rss) / 2**20, result / 2**20, (peak - base_rss) / result))


if __name__ == "__main__":
    main()
