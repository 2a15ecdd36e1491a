"""Cloud pull benchmark: quenrith.pull from an S3-style store on 127.0.0.1 that sends at most
--rate MiB/s per connection and waits --latency ms before each answer, as a distant object store
would, side by side in one run with boto3's managed download of the same objects' bytes.

Cases (--cases, comma-separated; default both):
    shares      3-player Modreal shares, eta 48, 1,000,000 rows x 8 columns (--rows, --cols)
    plaintext   one plaintext dataset: an Arrow IPC stream of 1,000,000 rows in 8 typed columns
                (about 53.6 MiB; --plain-rows, --plain-cols), written by pyarrow

Every pull, download and read runs in a fresh interpreter, which reports its wall time (imports
and client set-up excluded) and its peak resident memory above its baseline; the runs take turns,
--repeat times each, and the table gives the best and the median. With --compare, each pull is
set against:
    boto3     boto3's S3 TransferManager (what download_fileobj runs) downloading every object the
              pull reads (the blobs and the transfer file) at once into memory, bytes only, no
              decryption: --boto3-threads workers (max_concurrency, and as many pooled
              connections), --boto3-part KiB parts (multipart_chunksize and _threshold)
    pyarrow   (plaintext only) pyarrow.fs.S3FileSystem with endpoint_override reading the
              unencrypted Arrow stream, stored beside the vault, into a table
The store reports the requests, bytes and peak number of connections it served; the kernel's
TcpExt ListenOverflows/ListenDrops counters, read around each tool's runs, show connection
attempts the store's listen queue turned away (--backlog: 5 by default, as a small server built
on Python's own has it, so that a client which opens many connections at once is seen to pay for
it). They count every listener on the machine, not only the store's.

    .venv/bin/pip install boto3            # for --compare only (the test requirements carry it)
    .venv/bin/python bench/cloud_pull_benchmark.py --compare [--cases shares,plaintext]
        [--repeat K] [--rate MIB_PER_S] [--latency MS] [--backlog N] [--boto3-threads N]
        [--boto3-part KIB] [--rows N --cols N] [--plain-rows N --plain-cols N]
        [--store-check CONNECTIONS] [--setting KEY=VALUE ...] [--timeline]
        [--log DEBUG|INFO|off]

Without --compare only the pulls run; the shares case then also shows the single-connection
bound: what a client that makes one request at a time needs at least (bytes / rate + requests x
latency, with one GET and one DELETE per object and one HEAD per blob).

Targets: pull time / boto3 time <= 0.67 in both cases; added peak memory / result size <= 1.2.
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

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
    write_plaintext_dataset,
    write_private_key,
    write_transfer,
)
from support.s3_store import REGION, S3Store  # noqa: E402

PLAYERS = ["p1", "p2", "p3"]
ETA = 48
PLSB = -20
MIB = 1 << 20
STREAM_KEY = "raw/stream.arrow"  # the plaintext case's Arrow stream, unencrypted, for pyarrow

# Each probe prints one JSON line: seconds (wall time of the work alone), base and peak (resident
# bytes after the imports, and the high-water mark after the work) and what it got.
MEMORY = """
import json, sys, time
def status(field):
    # VmHWM belongs to this process image alone (ru_maxrss would carry the parent's peak over exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
def reset_peak():
    # Start the high-water mark from here, so that the imports' own peak does not hide the work's.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return status("VmRSS")
"""

PULL_PROBE = MEMORY + """
import pyarrow, quenrith
if sys.argv[4] != "off":
    import logging, os
    logging.basicConfig(level=sys.argv[4], stream=open(os.devnull, "w"))
base = reset_peak()
start = time.perf_counter()
batch = quenrith.pull(sys.argv[1], "r", sys.argv[3], sys.argv[2])
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "base": base, "peak": status("VmHWM"),
                  "nbytes": batch.nbytes, "rows": batch.num_rows}))
"""

BOTO3_PROBE = MEMORY + """
import io, os
import boto3, botocore.config
from boto3.s3.transfer import TransferConfig, create_transfer_manager
endpoint, bucket, threads, part = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
keys = sys.argv[5:]
client = boto3.client(
    "s3", endpoint_url=endpoint, region_name=os.environ["QUENRITH_CREDS_region"],
    aws_access_key_id=os.environ["QUENRITH_CREDS_access_key_id"],
    aws_secret_access_key=os.environ["QUENRITH_CREDS_secret_access_key"],
    config=botocore.config.Config(s3={"addressing_style": "path"},
                                  max_pool_connections=threads))
config = TransferConfig(max_concurrency=threads, multipart_chunksize=part,
                        multipart_threshold=part, use_threads=True)
base = reset_peak()
start = time.perf_counter()
sinks = {key: io.BytesIO() for key in keys}
with create_transfer_manager(client, config) as manager:
    futures = [manager.download(bucket, key, sinks[key]) for key in keys]
    for future in futures:
        future.result()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "base": base, "peak": status("VmHWM"),
                  "nbytes": sum(len(s.getbuffer()) for s in sinks.values())}))
"""

PYARROW_PROBE = MEMORY + """
import os
import pyarrow, pyarrow.fs, pyarrow.ipc
endpoint, path = sys.argv[1], sys.argv[2]
fs = pyarrow.fs.S3FileSystem(
    access_key=os.environ["QUENRITH_CREDS_access_key_id"],
    secret_key=os.environ["QUENRITH_CREDS_secret_access_key"],
    region=os.environ["QUENRITH_CREDS_region"], scheme="http",
    endpoint_override=endpoint.split("://", 1)[1])
base = reset_peak()
start = time.perf_counter()
with fs.open_input_stream(path) as f:
    table = pyarrow.ipc.open_stream(f).read_all()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "base": base, "peak": status("VmHWM"),
                  "nbytes": table.nbytes, "rows": table.num_rows}))
"""


def write_shares(root, rows, cols, key):
    """The transfer file and one Modreal share blob per player. Shares are uniform: when the
    packing has no padding bits any byte string is a valid one, so the payload is drawn as raw
    bytes instead of packing millions of words in numpy. Returns the keys of the objects."""
    rng = np.random.default_rng(1)
    n = rows * cols
    for player in PLAYERS:
        if n % 4 == 0 and (n // 4 * ETA) % 64 == 0:
            chunk = rng.bytes(mr64_block_count(n, ETA) * 32)
        else:
            chunk = pack_mr64(rng.integers(0, 1 << ETA, size=n, dtype=np.uint64), ETA)
        data = build_blob(key, master_secret=rng.bytes(32), nrows=rows, ncols=cols,
                          dtype="modreal", data_type=modreal_descriptor(rows, cols, PLSB, ETA),
                          chunks=[chunk])
        del chunk
        write_blob(root, dataset_path(["r"], PLAINTEXT, "d", player), data)
    write_transfer(root, "r", "d", PLAYERS, SECRET_SHARES)
    return object_keys(root)


def write_plaintext(root, rows, cols, key):
    """A plaintext dataset (the stream pull_benchmark.py writes), and the same stream unencrypted
    under STREAM_KEY, outside the dataset, for pyarrow's reader. Returns the dataset's keys."""
    from pull_benchmark import plaintext_stream

    stream = plaintext_stream(rows, cols, np.random.default_rng(2))
    write_plaintext_dataset(root, "r", "d", "owner", stream, key=key)
    keys = object_keys(root)
    write_blob(root, STREAM_KEY, stream)
    return keys


def object_keys(root):
    return sorted(os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
                  for d, _, names in os.walk(root) for n in names)


def run_probe(code, args, env, timeout):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=env, timeout=timeout)
    if done.returncode != 0:
        raise SystemExit("a probe failed:\n" + done.stderr)
    return json.loads(done.stdout)


def listen_drops():
    """The kernel's counts of connection attempts turned away by a full listen queue."""
    try:
        with open("/proc/net/netstat") as f:
            lines = [line.split() for line in f if line.startswith("TcpExt:")]
    except OSError:
        return {}
    if len(lines) < 2:
        return {}
    values = dict(zip(lines[0][1:], lines[1][1:]))
    return {name: int(values.get(name, 0)) for name in ("ListenOverflows", "ListenDrops")}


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


class Case:
    def __init__(self, name, source, keys, expected_rows):
        self.name = name
        self.source = source  # the pristine objects, a directory
        self.keys = keys  # the objects a pull reads
        self.expected_rows = expected_rows
        self.runs = {}  # tool -> list of probe results
        self.drops = {}  # tool -> {counter: increase over its runs}

    def add(self, tool, result, before, after):
        self.runs.setdefault(tool, []).append(result)
        total = self.drops.setdefault(tool, {})
        for name, value in after.items():
            total[name] = total.get(name, 0) + value - before.get(name, 0)

    def bytes(self):
        return sum(os.path.getsize(os.path.join(self.source, k)) for k in self.keys)


def run_case(case, store, args, tmp, env, key_file):
    pristine = "pristine-" + case.name
    store.add_bucket(pristine, case.source)
    if args.store_check:
        store_check(store, pristine, case.keys, args.store_check, MIB, args.latency / 1000.0,
                    args.rate * MIB)
    for i in range(args.repeat):
        tools = ["quenrith"]
        if args.compare:
            tools.append("boto3")
            if case.name == "plaintext":
                tools.append("pyarrow")
        # Taking turns going first, so that no tool always meets a store just woken up.
        shift = i % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            store.reset_counters()
            before = listen_drops()
            if tool == "quenrith":
                result = pull_once(case, store, args, tmp, env, key_file, i)
            elif tool == "boto3":
                result = run_probe(BOTO3_PROBE, [store.endpoint, pristine,
                                                 str(args.boto3_threads),
                                                 str(args.boto3_part << 10)] + case.keys,
                                   env, args.timeout)
                if result["nbytes"] != case.bytes():
                    raise SystemExit("boto3 got %d bytes, not %d" % (result["nbytes"],
                                                                    case.bytes()))
            else:
                result = run_probe(PYARROW_PROBE, [store.endpoint, pristine + "/" + STREAM_KEY],
                                   env, args.timeout)
            result.update(store.counters())
            case.add(tool, result, before, listen_drops())
            print("  %s run %d, %s: %.3f s; %d requests; %.1f MiB sent; peak %d connections"
                  % (case.name, i + 1, tool, result["seconds"], result["requests"],
                     result["bytes_sent"] / MIB, result["peak_connections"]), flush=True)


def pull_once(case, store, args, tmp, env, key_file, i):
    bucket = "%s%d" % (case.name, i)
    vault = os.path.join(tmp, bucket)
    shutil.copytree(case.source, vault, ignore=shutil.ignore_patterns(os.path.basename(
        os.path.dirname(STREAM_KEY))))
    store.add_bucket(bucket, vault)
    try:
        result = run_probe(PULL_PROBE, ["s3://" + bucket, key_file, "d", args.log], env,
                           args.timeout)
        left = store.keys(bucket)
    finally:
        shutil.rmtree(vault)
    if result["rows"] != case.expected_rows:
        raise SystemExit("the pull returned %d rows, not %d" % (result["rows"],
                                                                case.expected_rows))
    if left:
        raise SystemExit("the pull left %s on the vault" % left)
    if args.timeline:
        print_timeline(case, i, store.request_log())
    return result


def print_timeline(case, i, log):
    """Each request of one pull: when the store read it and when it answered, in ms from the
    first request, one line per method and object (ranges grouped)."""
    if not log:
        return
    t0 = min(e["t"] for e in log)
    print("  %s run %d, quenrith's requests (ms from the first: received .. answered):"
          % (case.name, i + 1))
    groups = {}
    for e in log:
        groups.setdefault((e["method"], e["key"]), []).append(e)
    for (method, key), entries in sorted(groups.items(), key=lambda g: min(e["t"] for e in g[1])):
        first = min(e["t"] for e in entries) - t0
        last = max(e.get("t_answer", e["t"]) for e in entries) - t0
        print("    %-6s %-28s x%-3d %7.1f .. %7.1f" % (method, key, len(entries), first * 1000,
                                                     last * 1000))


def summary(runs):
    times = [r["seconds"] for r in runs]
    return min(times), statistics.median(times)


def print_report(cases, args):
    print()
    print("store: %.1f MiB/s per connection, %.0f ms before each answer, listen backlog %d; "
          "boto3: %d threads and pooled connections, %d KiB parts; %d runs each"
          % (args.rate, args.latency, args.backlog, args.boto3_threads, args.boto3_part,
             args.repeat))
    header = ("| case | tool | best s | median s | vs boto3 best | vs boto3 median | "
              "added peak / result | requests | peak conns | listen drops |")
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for case in cases:
        boto = case.runs.get("boto3")
        for tool, runs in case.runs.items():
            best, median = summary(runs)
            ratios = ["", ""]
            if boto and tool != "boto3":
                boto_best, boto_median = summary(boto)
                ratios = ["%.2f" % (best / boto_best), "%.2f" % (median / boto_median)]
            memory = max((r["peak"] - r["base"]) / r["nbytes"] for r in runs)
            drops = case.drops.get(tool, {})
            print("| %s (%.1f MiB) | %s | %.3f | %.3f | %s | %s | %.2f | %s | %s | %s |"
                  % (case.name, case.bytes() / MIB, tool, best, median, ratios[0], ratios[1],
                     memory, "/".join(str(r["requests"]) for r in runs),
                     max(r["peak_connections"] for r in runs),
                     "/".join(str(drops.get(n, "?")) for n in ("ListenOverflows",
                                                                "ListenDrops"))))
    print("targets: quenrith / boto3 <= 0.67; quenrith's added peak / result <= 1.2 (the "
          "result's nbytes; boto3's and pyarrow's rows are over the bytes they hold)")


def print_bound(case, args):
    """The single-connection bound of the shares case, against the median pull."""
    blobs = len(case.keys) - 1
    requests = 2 * len(case.keys) + blobs
    rate = args.rate * MIB
    bound = case.bytes() / rate + requests * args.latency / 1000.0
    median = summary(case.runs["quenrith"])[1]
    print("single-connection bound: %.3f s = %d bytes / %.1f MiB/s + %d requests x %.0f ms; "
          "bound / median pull: %.2f" % (bound, case.bytes(), args.rate, requests, args.latency,
                                         bound / median))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--compare", action="store_true",
                        help="also run boto3's managed download and pyarrow's S3 reader")
    parser.add_argument("--cases", default="shares,plaintext")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=8)
    parser.add_argument("--plain-rows", type=int, default=1_000_000)
    parser.add_argument("--plain-cols", type=int, default=8)
    parser.add_argument("--rate", type=float, default=25.0, help="MiB/s per connection")
    parser.add_argument("--latency", type=float, default=30.0, help="ms before each answer")
    parser.add_argument("--backlog", type=int, default=5,
                        help="the store's listen queue: 5, as Python's own servers and many "
                        "small ones have it (the tests' store uses 128)")
    parser.add_argument("--boto3-threads", type=int, default=24)
    parser.add_argument("--boto3-part", type=int, default=512, help="KiB")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--log", default="off", metavar="LEVEL",
                        help="the pulls configure logging at LEVEL (DEBUG, INFO), the records "
                             "written to /dev/null; off: logging is not imported")
    parser.add_argument("--timeline", action="store_true",
                        help="print when each of quenrith's requests reached the store")
    parser.add_argument("--setting", action="append", default=[], metavar="KEY=VALUE",
                        help="a storage setting for the pulls (QUENRITH_CREDS_KEY), e.g. part_size")
    parser.add_argument("--timeout", type=float, default=600.0, help="s allowed for one run")
    parser.add_argument("--store-check", type=int, default=0, metavar="CONNECTIONS",
                        help="first read each case's objects in 1 MiB ranges over this many "
                        "connections from the benchmark itself, to show what the store can serve")
    args = parser.parse_args()
    names = [name.strip() for name in args.cases.split(",") if name.strip()]
    unknown = set(names) - {"shares", "plaintext"}
    if unknown:
        parser.error("unknown cases %s" % sorted(unknown))

    with tempfile.TemporaryDirectory() as tmp:
        key_file = str(write_private_key(os.path.join(tmp, "key.pem"), rsa_key(), PKCS8))
        cases = []
        for name in names:
            source = os.path.join(tmp, "source-" + name)
            if name == "shares":
                keys = write_shares(source, args.rows, args.cols, rsa_key())
                cases.append(Case(name, source, keys, args.rows))
            else:
                keys = write_plaintext(source, args.plain_rows, args.plain_cols, rsa_key())
                cases.append(Case(name, source, keys, args.plain_rows))
            print("%s: %d objects, %.1f MiB (%s)" % (name, len(keys), cases[-1].bytes() / MIB,
                                                     ", ".join(keys)))

        env = dict(os.environ)
        for name in list(env):
            if name.startswith("AWS_") or name.startswith("QUENRITH_CREDS_"):
                del env[name]
        env["PYTHONPATH"] = HERE + os.pathsep + env.get("PYTHONPATH", "")
        with S3Store(rate=args.rate * MIB, latency=args.latency / 1000.0,
                     backlog=args.backlog) as store:
            env.update(store.credentials_env())
            for setting in args.setting:
                key, _, value = setting.partition("=")
                env["QUENRITH_CREDS_" + key] = value
            for case in cases:
                run_case(case, store, args, tmp, env, key_file)
        print_report(cases, args)
        for case in cases:
            if case.name == "shares" and not args.compare:
                print_bound(case, args)


if __name__ == "__main__":
    main()
