"""How long a pull takes to report a private key that cannot work, from an S3-style store on
127.0.0.1 that sends at most --rate MiB/s per connection: the time to the error and the bytes the
store sent. A key that is found unusable before the first blob is fetched costs one small GET.

    .venv/bin/python bench/unusable_key_benchmark.py [--mib 48] [--rate 1] [--module-dir DIR]

--module-dir puts another build of the module first on the path (to compare two builds).
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=48, help="size of the plaintext blob")
    parser.add_argument("--rate", type=float, default=1.0, help="MiB/s per connection")
    parser.add_argument("--module-dir", help="directory holding the quenrith module to measure")
    args = parser.parse_args()
    if args.module_dir:
        sys.path.insert(0, args.module_dir)

    import numpy as np
    import pyarrow as pa
    import pyarrow.ipc
    import quenrith
    from support import write_plaintext_dataset
    from support.s3_store import S3Store

    rows = (args.mib << 20) // 8
    batch = pa.RecordBatch.from_pydict({"x": pa.array(np.arange(rows, dtype=np.int64))})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    with tempfile.TemporaryDirectory() as tmp:
        write_plaintext_dataset(tmp, "r", "d", "owner", sink.getvalue().to_pybytes())
        objects = {}
        for directory, _, names in os.walk(tmp):
            for name in names:
                path = os.path.join(directory, name)
                with open(path, "rb") as f:
                    objects[os.path.relpath(path, tmp)] = f.read()
        key = os.path.join(tmp, "unusable.pem")
        with open(key, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
        with S3Store({"vault": objects}, rate=int(args.rate * (1 << 20))) as store:
            for name in [n for n in os.environ if n.startswith(("AWS_", "QUENRITH_CREDS_"))]:
                del os.environ[name]
            os.environ.update(store.credentials_env())
            store.reset_counters()
            start = time.perf_counter()
            try:
                quenrith.pull("s3://vault", "r", "d", key)
                raise SystemExit("the pull succeeded with an unusable key")
            except Exception as error:  # the error the pull reports
                message = str(error)
            elapsed = time.perf_counter() - start
            counters = store.counters()
    print("module     %s" % quenrith.__file__)
    print("blob       %d MiB, %.1f MiB/s per connection" % (args.mib, args.rate))
    print("error      %s" % message[:100])
    print("time       %.3f s" % elapsed)
    print("requests   %d, %d bytes sent" % (counters["requests"], counters["bytes_sent"]))


if __name__ == "__main__":
    main()
