"""Cloud pull benchmark: quenrith.pull of a 3-player Modreal dataset (1,000,000 rows x 8 columns,
eta 48) from an S3-style store on 127.0.0.1 that sends at most --rate MiB/s per connection and
waits --latency ms before each answer, as a distant object store would.

Each pull runs in a fresh interpreter, which reports the pull's wall time and its peak resident
memory above the interpreter's baseline (pyarrow and quenrith imported); the store reports the
requests, bytes and peak number of connections it served. The figures are set against the
single-connection bound: what a client that makes one request at a time needs at least, that is
bytes / rate + requests x latency, with one GET per blob, one for the transfer file, one HEAD per
blob (its version confirmed before the commit) and one DELETE for each object.

    .venv/bin/python bench/cloud_pull_benchmark.py [--rows N] [--cols N] [--rate MIB_PER_S]
                                                   [--latency MS] [--repeat K]
                                                   [--store-check CONNECTIONS]

Targets: bound / pull time >= 6; added peak memory / result size <= 1.2.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import numpy as np  # noqa: E402

from support import (  # noqa: E402
    PKCS8,
    PLAINTEXT,
    SECRET_SHARES,
    build_blob,
    dataset_path,
    modreal_descriptor,
    mr64_block_count,
    pack_mr64,
    rsa_key,
    write_blob,
    write_private_key,
    write_transfer,
)
from support.s3_store import S3Store  # noqa: E402

PLAYERS = ["p1", "p2", "p3"]
ETA = 48
PLSB = -20

PULL_PROBE = """
import json, sys, time
import pyarrow, quenrith
def status(field):
    # VmHWM belongs to this process image alone (ru_maxrss would carry the parent's peak over exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
try:
    # Start the high-water mark from here, so that the imports' own peak does not hide the pull's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
base = status("VmRSS")
start = time.perf_counter()
batch = quenrith.pull(sys.argv[1], "r", "d", sys.argv[2])
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "base": base, "peak": status("VmHWM"),
                  "nbytes": batch.nbytes, "rows": batch.num_rows}))
"""

MIB = 1 << 20


def write_dataset(root, rows, cols, key):
    """The transfer file and one Modreal share blob per player. Shares are uniform: when the
    packing has no padding bits any byte string is a valid one, so the payload is drawn as raw
    bytes instead of packing millions of words in numpy. Returns (blob paths, transfer path)."""
    rng = np.random.default_rng(1)
    n = rows * cols
    blobs = []
    for player in PLAYERS:
        if n % 4 == 0 and (n // 4 * ETA) % 64 == 0:
            chunk = rng.bytes(mr64_block_count(n, ETA) * 32)
        else:
            chunk = pack_mr64(rng.integers(0, 1 << ETA, size=n, dtype=np.uint64), ETA)
        data = build_blob(key, master_secret=rng.bytes(32), nrows=rows, ncols=cols,
                          dtype="modreal", data_type=modreal_descriptor(rows, cols, PLSB, ETA),
                          chunks=[chunk])
        del chunk
        blobs.append(write_blob(root, dataset_path(["r"], PLAINTEXT, "d", player), data))
    transfer = write_transfer(root, "r", "d", PLAYERS, SECRET_SHARES)
    return blobs, transfer


def pull_in_fresh_process(store, bucket, key_file, timeout):
    env = dict(os.environ)
    for name in list(env):
        if name.startswith("AWS_"):
            del env[name]
    env.update(store.credentials_env())
    done = subprocess.run([sys.executable, "-c", PULL_PROBE, "s3://" + bucket, key_file],
                          capture_output=True, text=True, env=env, timeout=timeout)
    if done.returncode != 0:
        raise SystemExit("the pull failed:\n" + done.stderr)
    return json.loads(done.stdout)


def store_check(store, bucket, keys, connections, part, latency, rate):
    """Reads every key in `part`-byte ranges over `connections` keep-alive connections from
    threads of this process (which release the interpreter lock while they wait), so that the
    store's own ceiling can be set against what a many-connection client would reach: its time
    against the ideal one (bytes / (connections x rate) + ranges x latency / connections)."""
    sizes = {key: len_of(store, bucket, key) for key in keys}
    jobs = [(key, start, min(part, size - start))
            for key, size in sizes.items() for start in range(0, size, part)]
    jobs.reverse()
    lock = threading.Lock()
    failures = []

    def worker():
        connection = http.client.HTTPConnection("127.0.0.1", store.port, timeout=60)
        while True:
            with lock:
                if not jobs or failures:
                    return
                key, start, length = jobs.pop()
            connection.request("GET", "/%s/%s" % (bucket, key),
                               headers={"Range": "bytes=%d-%d" % (start, start + length - 1)})
            response = connection.getresponse()
            if len(response.read()) != length:
                failures.append(key)

    store.reset_counters()
    threads = [threading.Thread(target=worker) for _ in range(connections)]
    began = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - began
    if failures:
        raise SystemExit("the store check read short answers for %s" % failures)
    requests = store.counters()["requests"]
    total = sum(sizes.values())
    ideal = total / (connections * rate) + requests * latency / connections
    print("store check: %d ranges of %d KiB over %d connections in %.3f s, ideal %.3f s (%.0f%%)"
          % (requests, part >> 10, connections, seconds, ideal, 100 * ideal / seconds))


def len_of(store, bucket, key):
    connection = http.client.HTTPConnection("127.0.0.1", store.port, timeout=60)
    connection.request("HEAD", "/%s/%s" % (bucket, key))
    response = connection.getresponse()
    response.read()
    return int(response.getheader("Content-Length"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=8)
    parser.add_argument("--rate", type=float, default=25.0, help="MiB/s per connection")
    parser.add_argument("--latency", type=float, default=30.0, help="ms before each answer")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=600.0, help="s allowed for one pull")
    parser.add_argument("--store-check", type=int, default=0, metavar="CONNECTIONS",
                        help="first read the blobs in 1 MiB ranges over this many connections "
                        "from the benchmark itself, to show what the store can serve")
    args = parser.parse_args()
    rate = args.rate * MIB
    latency = args.latency / 1000.0

    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source")
        key_file = str(write_private_key(os.path.join(tmp, "key.pem"), rsa_key(), PKCS8))
        blobs, transfer = write_dataset(source, args.rows, args.cols, rsa_key())
        blob_bytes = sum(os.path.getsize(p) for p in blobs)
        transfer_bytes = os.path.getsize(transfer)
        objects = len(blobs) + 1
        # One GET of each object, one HEAD of each blob, then one DELETE of each object.
        one_at_a_time_requests = 2 * objects + len(blobs)
        bound = (blob_bytes + transfer_bytes) / rate + one_at_a_time_requests * latency
        print("dataset: %d x %d, eta 48, %d blobs of %.1f MiB in all (%d bytes), transfer file "
              "%d bytes" % (args.rows, args.cols, len(PLAYERS), blob_bytes / MIB, blob_bytes,
                            transfer_bytes))
        print("store: %.1f MiB/s per connection, %.0f ms before each answer"
              % (args.rate, args.latency))

        runs = []
        with S3Store(rate=rate, latency=latency) as store:
            if args.store_check:
                store.add_bucket("check", source)
                store_check(store, "check", [os.path.relpath(p, source) for p in blobs],
                            args.store_check, MIB, latency, rate)
            for i in range(args.repeat):
                bucket = "vault%d" % i
                vault = os.path.join(tmp, bucket)
                shutil.copytree(source, vault)
                store.add_bucket(bucket, vault)
                store.reset_counters()
                result = pull_in_fresh_process(store, bucket, key_file, args.timeout)
                counters = store.counters()
                left = store.keys(bucket)
                shutil.rmtree(vault)
                if result["rows"] != args.rows:
                    raise SystemExit("the pull returned %d rows, not %d" % (result["rows"],
                                                                            args.rows))
                result.update(counters)
                runs.append(result)
                by_method = ", ".join("%s %d" % item
                                      for item in sorted(counters["requests_by_method"].items()))
                print("run %d: pull %.3f s; %d requests (%s); %d bytes sent; peak %d connections"
                      "%s" % (i + 1, result["seconds"], counters["requests"], by_method,
                              counters["bytes_sent"], counters["peak_connections"],
                              "; left on the vault: %s" % left if left else ""))

        times = [r["seconds"] for r in runs]
        pull_time = statistics.median(times)
        added = [(r["peak"] - r["base"]) / r["nbytes"] for r in runs]
        worst = max(runs, key=lambda r: r["peak"] - r["base"])
        print("pull wall time: median %.3f s (runs: %s)"
              % (pull_time, ", ".join("%.3f" % t for t in times)))
        print("requests: %s; peak connections: %s"
              % (", ".join(str(r["requests"]) for r in runs),
                 ", ".join(str(r["peak_connections"]) for r in runs)))
        print("single-connection bound: %.3f s = %d bytes / %.1f MiB/s + %d requests x %.0f ms"
              % (bound, blob_bytes + transfer_bytes, args.rate, one_at_a_time_requests,
                 args.latency))
        print("ratio bound / pull time: %.2f (target >= 6)" % (bound / pull_time))
        print("peak RSS above baseline: %.1f MiB (worst run); result %.1f MiB; ratio %.2f worst, "
              "%s per run (target <= 1.2)"
              % ((worst["peak"] - worst["base"]) / MIB, worst["nbytes"] / MIB, max(added),
                 ", ".join("%.2f" % a for a in added)))


if __name__ == "__main__":
    main()
