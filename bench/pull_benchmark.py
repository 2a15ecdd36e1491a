"""End-to-end pull benchmark: quenrith.pull from a local vault, against the C bound of reading the
same blob files and decrypting their chunk (bench/read_decrypt_bound.cc), side by side in one run;
for plaintext also against pyarrow reading the same IPC stream unencrypted from a local file.

Cases (select with --cases, comma-separated; default all five):
    modreal-1m     3-player Modreal shares, eta 48, 1,000,000 rows x 8 columns
    modreal-16m    the same at 16,000,000 rows x 8 (about 2.2 GiB of blobs)
    boolean-1m     3-player Boolean shares, 1,000,000 rows x 64 columns
    plaintext-1m   an Arrow IPC stream of 1,000,000 rows in 5 typed columns, written by pyarrow
                   (about 34 MiB)
    plaintext-50m  the same stream at 1,600,000 rows (about 54 MiB)
    KIND:RxC       any other shape, e.g. modreal:2000000x8, boolean:8000x16, plaintext:50000x5

For each case: the pull in a fresh interpreter and the bound in a fresh process, on the same bytes
with the page cache warm (one untimed run of each first), --repeat times each, taking turns going
first. For plaintext a third fresh interpreter takes its turn too: pyarrow.OSFile and
pyarrow.ipc.open_stream(...).read_all() over the stream written unencrypted to a local file, the
comparison a user makes. Pulls delete the vault's files, so every pull gets a fresh copy of a
pristine vault (the copy is not timed); the bound reads the pristine files. The table shows the
median wall times and their ratio (also the ratio of the fastest runs, and of processor time,
which other work on the machine disturbs less), and the most memory a pull added (VmHWM after the
pull minus VmRSS after importing pyarrow and quenrith, the high-water mark reset in between) over
the result's nbytes, and for plaintext also over the decrypted IPC stream; "file" is the part of
the added memory that is file-backed (code run for the first time, a few MiB at any size, and any
file mapped).

    .venv/bin/python bench/pull_benchmark.py [--cases ...] [--repeat K] [--quick] [--json FILE]
                                             [--dir DIR] [--no-huge-pages] [--cpus N]

--quick divides the named cases' rows by 100 and repeats once (a smoke run). --dir is where the
vaults are written (default: the system's temporary directory); each case is written, measured and
deleted before the next. The bound is built with g++ into build/bench/ and checked (a good tag
passes, a bad one fails) before any case runs. --no-huge-pages turns transparent huge pages off in
the pull's process (and pyarrow's): in a virtual machine that hands freed memory back to its host,
a fresh huge page can cost more to fault in than the 4 KiB pages it replaces. --cpus N runs the
pull, the bound and pyarrow under taskset on the first N CPUs this process may use (a table at 1
and at 2 CPUs is two runs).
"""
import argparse
import dataclasses
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import List, Optional

import numpy as np
import pyarrow as pa
import pyarrow.ipc
from cryptography.hazmat.primitives.ciphers.aead import AESOCB3

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

import quenrith  # noqa: E402
from support import (  # noqa: E402
    PKCS8,
    PLAINTEXT,
    SECRET_SHARES,
    blob_parts,
    boolean_descriptor,
    chunk_info,
    dataset_path,
    derive_nonce_key,
    hkdf_extract,
    modreal_descriptor,
    mr64_block_count,
    pack_boolean,
    pack_mr64,
    rsa_key,
    write_plaintext_dataset,
    write_private_key,
    write_transfer,
)

BOUND_SOURCE = ROOT / "bench" / "read_decrypt_bound.cc"
BOUND_BINARY = ROOT / "build" / "bench" / "read_decrypt_bound"

RECIPIENT = "r"
PLAYERS = ["p1", "p2", "p3"]
ETA = 48
PLSB = -20
TAG_SIZE = 16

# Targets: pull time over the bound, and memory a pull adds over the result (shares) or over the
# decrypted stream (plaintext).
SHARE_MEMORY_TARGET = 1.2
STREAM_MEMORY_TARGET = 1.1


@dataclasses.dataclass
class Case:
    name: str
    kind: str  # "modreal", "boolean" or "plaintext"
    rows: int
    cols: int
    time_target: Optional[float] = None


NAMED_CASES = [
    Case("modreal-1m", "modreal", 1_000_000, 8, 0.6),
    Case("modreal-16m", "modreal", 16_000_000, 8, 0.6),
    Case("boolean-1m", "boolean", 1_000_000, 64, 1.0),
    Case("plaintext-1m", "plaintext", 1_000_000, 5),
    Case("plaintext-50m", "plaintext", 1_600_000, 5),
]


@dataclasses.dataclass
class BoundJob:
    """One file for the bound: the sealed chunk's place in it and its key."""

    path: Path  # relative to the vault root
    offset: int
    length: int
    key: bytes
    nonce: bytes

    def line(self, root: Path) -> str:
        return "%d %d %s %s %s\n" % (self.offset, self.length, self.key.hex(), self.nonce.hex(),
                                     root / self.path)


@dataclasses.dataclass
class WrittenCase:
    sname: str
    jobs: List[BoundJob]
    blob_bytes: int
    stream_bytes: Optional[int] = None  # plaintext: the decrypted Arrow IPC stream
    stream_file: Optional[Path] = None  # plaintext: that stream, unencrypted, for pyarrow to read


# --- writing the vaults -------------------------------------------------------------------------

def write_blob_file(root: Path, path: Path, chunks: list, master_secret: bytes,
                    **blob_options) -> BoundJob:
    """Encrypts a blob with the test vault writer and writes it, the last chunk straight from its
    ciphertext rather than through one more whole-blob copy. Empties `chunks` so that the
    plaintexts are freed as early as possible. Returns the bound's job for the last chunk."""
    parts = blob_parts(chunks=chunks, master_secret=master_secret, **blob_options)
    index = len(chunks) - 1
    chunks.clear()
    sealed = parts.encrypted_chunks[-1]
    assert parts.trailing == b""
    head = dataclasses.replace(
        parts,
        encrypted_chunks=parts.encrypted_chunks[:-1] + [b""],
        chunk_lengths=[len(chunk) for chunk in parts.encrypted_chunks],
    ).to_bytes()
    (root / path).parent.mkdir(parents=True, exist_ok=True)
    with open(root / path, "wb") as f:
        f.write(head)
        f.write(sealed)
    nonce, key = derive_nonce_key(hkdf_extract(master_secret), chunk_info(index))
    return BoundJob(path, len(head), len(sealed), key, nonce)


def share_chunk(kind: str, rows: int, cols: int, rng: np.random.Generator) -> bytes:
    """One player's share payload. Shares are uniform: when the layout has no padding bits, any
    byte string is a valid packing of uniform shares, so large payloads are drawn as raw bytes
    instead of packing gigabytes of words in numpy."""
    if kind == "modreal":
        n = rows * cols
        size = mr64_block_count(n, ETA) * 32
        if n % 4 == 0 and (n // 4 * ETA) % 64 == 0:
            return rng.bytes(size)
        values = rng.integers(0, 1 << ETA, size=n, dtype=np.uint64)
        return pack_mr64(values, ETA)
    if rows % 8 == 0:
        return rng.bytes(cols * (rows // 8))
    return pack_boolean(rng.integers(0, 2, size=(rows, cols)).astype(bool))


def write_share_case(root: Path, case: Case, key, rng: np.random.Generator) -> WrittenCase:
    if case.kind == "modreal":
        descriptor = modreal_descriptor(case.rows, case.cols, PLSB, ETA)
    else:
        descriptor = boolean_descriptor(case.rows, case.cols)
    jobs = []
    for player in PLAYERS:
        path = Path(dataset_path([RECIPIENT], PLAINTEXT, case.name, player))
        jobs.append(write_blob_file(
            root, path, [share_chunk(case.kind, case.rows, case.cols, rng)], rng.bytes(32),
            recipients=key, nrows=case.rows, ncols=case.cols, dtype=case.kind,
            data_type=descriptor,
        ))
    write_transfer(root, RECIPIENT, case.name, PLAYERS, SECRET_SHARES)
    return WrittenCase(case.name, jobs, sum(os.path.getsize(root / job.path) for job in jobs))


def plaintext_stream(rows: int, cols: int, rng: np.random.Generator) -> bytes:
    """One record batch of typed columns (cycling through int64, float64 with nulls, int32, a
    short string and bool) as an Arrow IPC stream written by pyarrow."""
    makers = [
        lambda: pa.array(np.arange(rows, dtype=np.int64)),
        lambda: pa.array(rng.standard_normal(rows), mask=rng.random(rows) < 0.1),
        lambda: pa.array(rng.integers(-(1 << 31), 1 << 31, size=rows, dtype=np.int32)),
        lambda: pa.array(np.char.add("item-", rng.integers(0, 1 << 20, size=rows).astype(str))),
        lambda: pa.array(rng.random(rows) < 0.5),
    ]
    # pyarrow converts a large numpy string array in chunks; the batch wants one array.
    columns = [makers[i % len(makers)]() for i in range(cols)]
    columns = [c.combine_chunks() if isinstance(c, pa.ChunkedArray) else c for c in columns]
    batch = pa.record_batch(columns, names=["c%d" % i for i in range(cols)])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def write_plaintext_case(root: Path, case: Case, key, rng: np.random.Generator) -> WrittenCase:
    stream = plaintext_stream(case.rows, case.cols, rng)
    # Beside the vault, not in it: the vault's copies are for the pulls alone.
    stream_file = root.with_name(root.name + "-stream.arrows")
    stream_file.write_bytes(stream)
    secret = rng.bytes(32)
    written = write_plaintext_dataset(root, RECIPIENT, case.name, "owner", stream, key=key,
                                      blob_options={"master_secret": secret})
    blob = Path(written.blobs[0])
    # The stream is the blob's second and last chunk.
    length = len(stream) + TAG_SIZE
    nonce, chunk_key = derive_nonce_key(hkdf_extract(secret), chunk_info(1))
    size = os.path.getsize(blob)
    job = BoundJob(blob.relative_to(root), size - length, length, chunk_key, nonce)
    return WrittenCase(case.name, [job], size, stream_bytes=len(stream), stream_file=stream_file)


def estimated_blob_bytes(case: Case) -> int:
    if case.kind == "modreal":
        return len(PLAYERS) * mr64_block_count(case.rows * case.cols, ETA) * 32
    if case.kind == "boolean":
        return len(PLAYERS) * case.cols * -(-case.rows // 8)
    return case.rows * case.cols * 16


# --- the bound ----------------------------------------------------------------------------------

def build_bound() -> Path:
    """Compiles the bound unless the cached binary is newer than its source."""
    if BOUND_BINARY.exists() and BOUND_BINARY.stat().st_mtime >= BOUND_SOURCE.stat().st_mtime:
        return BOUND_BINARY
    BOUND_BINARY.parent.mkdir(parents=True, exist_ok=True)
    partial = BOUND_BINARY.with_name(BOUND_BINARY.name + ".%d" % os.getpid())
    subprocess.run(["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", str(BOUND_SOURCE), "-o",
                    str(partial), "-lcrypto"], check=True)
    os.replace(partial, BOUND_BINARY)
    return BOUND_BINARY


@dataclasses.dataclass
class Conditions:
    """What every timed process runs under."""

    huge_pages: bool = True  # the python processes': transparent huge pages left on
    pin: List[str] = dataclasses.field(default_factory=list)  # taskset command prefix, or empty
    cpus: Optional[int] = None  # how many CPUs pin allows


def cpu_pin(count: Optional[int]) -> Conditions:
    """The first `count` of the CPUs this process may use (not simply 0..count-1: a container or a
    taskset around the benchmark may have left others)."""
    if count is None:
        return Conditions()
    allowed = sorted(os.sched_getaffinity(0))
    if not 1 <= count <= len(allowed):
        raise SystemExit("--cpus must be 1 to %d, the CPUs this process may use (%s)"
                         % (len(allowed), ",".join(map(str, allowed))))
    if shutil.which("taskset") is None:
        raise SystemExit("--cpus needs taskset (util-linux)")
    return Conditions(pin=["taskset", "-c", ",".join(map(str, allowed[:count]))], cpus=count)


def run_bound(binary: Path, root: Path, jobs: List[BoundJob],
              conditions: Conditions = Conditions()) -> dict:
    lines = "".join(job.line(root) for job in jobs)
    done = subprocess.run(conditions.pin + [str(binary)], input=lines, capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError("the bound failed: %s" % done.stderr.strip())
    return json.loads(done.stdout)


def check_bound(binary: Path, tmp: Path):
    """The bound must decrypt a good chunk and refuse one whose tag is wrong; otherwise it would
    time nothing worth comparing."""
    rng = np.random.default_rng(7)
    key, nonce = rng.bytes(32), rng.bytes(12)
    plain = rng.bytes(100_000)
    sealed = AESOCB3(key).encrypt(nonce, plain, None)
    prefix = rng.bytes(37)
    good, bad = tmp / "bound-good", tmp / "bound-bad"
    good.write_bytes(prefix + sealed)
    bad.write_bytes(prefix + sealed[:-1] + bytes([sealed[-1] ^ 1]))
    result = run_bound(binary, tmp,
                       [BoundJob(Path(good.name), len(prefix), len(sealed), key, nonce)])
    if result["plain_bytes"] != len(plain) or result["read_bytes"] != len(prefix) + len(sealed):
        raise RuntimeError("the bound miscounted: %r" % result)
    try:
        run_bound(binary, tmp, [BoundJob(Path(bad.name), len(prefix), len(sealed), key, nonce)])
    except RuntimeError as error:
        if "tag mismatch" not in str(error):
            raise
    else:
        raise RuntimeError("the bound accepted a wrong tag")
    good.unlink()
    bad.unlink()


# --- the pull -----------------------------------------------------------------------------------

# Both python probes: the last argument turns transparent huge pages off, and what they print
# says how many CPUs they were allowed.
PROBE_PRELUDE = r"""
import json, os, sys, time
if sys.argv.pop() == "no-huge-pages":
    import ctypes
    PR_SET_THP_DISABLE = 41
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_THP_DISABLE) failed: errno %d" % ctypes.get_errno())

def report(**fields):
    print(json.dumps(dict(fields, cpus=len(os.sched_getaffinity(0)))))
"""

PULL_PROBE = PROBE_PRELUDE + r"""
import pyarrow, quenrith

def status(field):
    # VmHWM belongs to this process image alone (ru_maxrss would carry the parent's peak over exec).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

uri, sname, key_file = sys.argv[1:4]
rows, cols = int(sys.argv[4]), int(sys.argv[5])
try:
    # Start the high-water mark from here, so that the imports' own peak does not hide the pull's.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    reset = True
except OSError:
    reset = False
base, base_file = status("VmRSS"), status("RssFile")
start, cpu_start = time.perf_counter(), time.process_time()
batch = quenrith.pull(uri, "r", sname, key_file)
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
peak, file = status("VmHWM"), status("RssFile")
if (batch.num_rows, batch.num_columns) != (rows, cols):
    sys.exit("pulled %d x %d, expected %d x %d" % (batch.num_rows, batch.num_columns, rows, cols))
report(seconds=seconds, cpu_seconds=cpu, base=base, peak=peak, file_added=file - base_file,
       nbytes=batch.nbytes, hwm_reset=reset)
"""

# What a user without quenrith does with the same data: read the stream from a local file.
PYARROW_PROBE = PROBE_PRELUDE + r"""
import pyarrow, pyarrow.ipc

path, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
start, cpu_start = time.perf_counter(), time.process_time()
with pyarrow.OSFile(path) as f:
    table = pyarrow.ipc.open_stream(f).read_all()
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
if (table.num_rows, table.num_columns) != (rows, cols):
    sys.exit("read %d x %d, expected %d x %d" % (table.num_rows, table.num_columns, rows, cols))
report(seconds=seconds, cpu_seconds=cpu)
"""


def run_probe(what: str, code: str, args: List[str], conditions: Conditions) -> dict:
    done = subprocess.run(
        conditions.pin + [sys.executable, "-c", code] + args
        + ["huge-pages" if conditions.huge_pages else "no-huge-pages"],
        capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (what, done.stderr.strip()))
    result = json.loads(done.stdout)
    if conditions.cpus is not None and result["cpus"] != conditions.cpus:
        raise RuntimeError("%s ran on %d CPUs, not %d" % (what, result["cpus"], conditions.cpus))
    return result


def run_pull(vault: Path, sname: str, key_file: Path, case: Case,
             conditions: Conditions) -> dict:
    return run_probe("the pull", PULL_PROBE, [vault.as_uri(), sname, str(key_file),
                                              str(case.rows), str(case.cols)], conditions)


def run_pyarrow(stream_file: Path, case: Case, conditions: Conditions) -> dict:
    return run_probe("pyarrow", PYARROW_PROBE, [str(stream_file), str(case.rows),
                                                str(case.cols)], conditions)


def fresh_vault(pristine: Path, vault: Path):
    if vault.exists():
        shutil.rmtree(vault)
    shutil.copytree(pristine, vault)
    # Write the copy back now rather than while a pull or the bound is being timed.
    os.sync()


def measure(case: Case, written: WrittenCase, pristine: Path, vault: Path, key_file: Path,
            binary: Path, repeat: int, conditions: Conditions) -> dict:
    runners = [
        ("bound", lambda: run_bound(binary, pristine, written.jobs, conditions)),
        ("pull", lambda: run_pull(vault, written.sname, key_file, case, conditions)),
    ]
    if written.stream_file is not None:
        runners.append(("pyarrow", lambda: run_pyarrow(written.stream_file, case, conditions)))
    runs = {name: [] for name, _ in runners}
    for run in range(repeat + 1):  # run 0 warms the page cache and is not counted
        fresh_vault(pristine, vault)
        # The bound reads the pristine files (the same bytes, just read by the copy, so cached
        # too), which lets them all take turns going first: whichever runs after another finds the
        # memory that one freed, and taking turns keeps that from favouring any.
        turn = run % len(runners)
        for name, runner in runners[turn:] + runners[:turn]:
            result = runner()
            if run:
                runs[name].append(result)
        left = [job.path for job in written.jobs if (vault / job.path).exists()]
        if left:
            raise RuntimeError("the pull left %s on the vault" % ", ".join(map(str, left)))
    shutil.rmtree(vault)
    pulls, bounds, readers = runs["pull"], runs["bound"], runs.get("pyarrow")

    pull_seconds = statistics.median(p["seconds"] for p in pulls)
    bound_seconds = statistics.median(b["seconds"] for b in bounds)
    added = max(p["peak"] - p["base"] for p in pulls)
    nbytes = pulls[0]["nbytes"]
    result = {
        "case": case.name,
        "kind": case.kind,
        "rows": case.rows,
        "cols": case.cols,
        "blob_bytes": written.blob_bytes,
        "pull_seconds": pull_seconds,
        "pull_runs": [p["seconds"] for p in pulls],
        "bound_seconds": bound_seconds,
        "bound_runs": [b["seconds"] for b in bounds],
        "ratio": pull_seconds / bound_seconds,
        # The best runs are the least disturbed by other work on the machine.
        "best_ratio": min(p["seconds"] for p in pulls) / min(b["seconds"] for b in bounds),
        # Processor time (user and system, of all the process's threads) is less disturbed by it
        # still.
        "pull_cpu_seconds": statistics.median(p["cpu_seconds"] for p in pulls),
        "bound_cpu_seconds": statistics.median(b["cpu_seconds"] for b in bounds),
        # Plaintext: pyarrow reading the unencrypted stream from a local file.
        "pyarrow_seconds": None,
        "pyarrow_runs": None,
        "pyarrow_cpu_seconds": None,
        "pyarrow_ratio": None,
        "time_target": case.time_target,
        "memory_added": added,
        "memory_added_runs": [p["peak"] - p["base"] for p in pulls],
        # Of which file-backed after the pull: mostly the code run for the first time (a few MiB
        # whatever the size), or files mapped into memory.
        "file_backed_added": max(p["file_added"] for p in pulls),
        "result_bytes": nbytes,
        "memory_over_result": added / nbytes if nbytes else None,
        "stream_bytes": written.stream_bytes,
        "memory_over_stream": None,
        "memory_target": SHARE_MEMORY_TARGET,
        "hwm_reset": all(p["hwm_reset"] for p in pulls),
        "huge_pages": conditions.huge_pages,
        "cpus": conditions.cpus,
    }
    result["cpu_ratio"] = result["pull_cpu_seconds"] / result["bound_cpu_seconds"]
    if readers is not None:
        result["pyarrow_seconds"] = statistics.median(r["seconds"] for r in readers)
        result["pyarrow_runs"] = [r["seconds"] for r in readers]
        result["pyarrow_cpu_seconds"] = statistics.median(r["cpu_seconds"] for r in readers)
        result["pyarrow_ratio"] = pull_seconds / result["pyarrow_seconds"]
    if written.stream_bytes is not None:
        result["memory_over_stream"] = added / written.stream_bytes
        result["memory_target"] = STREAM_MEMORY_TARGET
    return result


# --- driver -------------------------------------------------------------------------------------

def parse_cases(text: str, quick: bool) -> List[Case]:
    named = {case.name: case for case in NAMED_CASES}
    cases = []
    for spec in filter(None, (part.strip() for part in text.split(","))):
        if spec in named:
            case = dataclasses.replace(named[spec])
            if quick:
                case.rows = max(8, case.rows // 100 // 8 * 8)
                case.name += "/100"
        else:
            kind, _, shape = spec.partition(":")
            rows, _, cols = shape.partition("x")
            known = kind in ("modreal", "boolean", "plaintext")
            if not known or not rows.isdigit() or not cols.isdigit():
                raise SystemExit("unknown case %r: expected one of %s or KIND:ROWSxCOLS"
                                 % (spec, ", ".join(named)))
            targets = {"modreal": 0.6, "boolean": 1.0, "plaintext": None}
            case = Case("%s-%sx%s" % (kind, rows, cols), kind, int(rows), int(cols), targets[kind])
        if case.rows < 1 or case.cols < 1:
            raise SystemExit("case %r: rows and columns must be positive" % spec)
        cases.append(case)
    if not cases:
        raise SystemExit("no cases selected")
    return cases


def mib(n: int) -> str:
    return "%.1f" % (n / 2**20)


def verdict(value: Optional[float], target: Optional[float]) -> str:
    if value is None:
        return "-"
    text = "%.2f" % value
    if target is not None:
        text += " (<=%.1f %s)" % (target, "ok" if value <= target else "OVER")
    return text


def print_table(results: List[dict]):
    header = ["case", "blobs MiB", "pull s", "bound s", "pull/bound", "best", "cpu", "pyarrow s",
              "pull/pyarrow", "added MiB", "file MiB", "result MiB", "added/result",
              "added/stream"]
    rows = []
    for r in results:
        shares = r["stream_bytes"] is None
        rows.append([
            r["case"], mib(r["blob_bytes"]),
            "%.3f" % r["pull_seconds"], "%.3f" % r["bound_seconds"],
            verdict(r["ratio"], r["time_target"]), "%.2f" % r["best_ratio"],
            "%.2f" % r["cpu_ratio"],
            "-" if shares else "%.3f" % r["pyarrow_seconds"],
            "-" if shares else "%.2f" % r["pyarrow_ratio"],
            mib(r["memory_added"]), mib(r["file_backed_added"]),
            mib(r["result_bytes"]),
            verdict(r["memory_over_result"], r["memory_target"] if shares else None),
            "-" if shares else verdict(r["memory_over_stream"], r["memory_target"]),
        ])
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
    print("pull s, bound s: median wall times; pull/bound: their ratio; best: ratio of the fastest "
          "runs; cpu: ratio of median processor times; pyarrow s: median wall time of pyarrow "
          "reading the unencrypted stream from a local file (plaintext), pull/pyarrow: pull s over "
          "it; file: of the added memory, file-backed pages (code first run, mapped files)")
    for r in results:
        readers = ""
        if r["pyarrow_runs"] is not None:
            readers = "; pyarrow s %s" % ", ".join("%.3f" % t for t in r["pyarrow_runs"])
        print("%s runs: pull s %s; bound s %s%s; added MiB %s" % (
            r["case"], ", ".join("%.3f" % t for t in r["pull_runs"]),
            ", ".join("%.3f" % t for t in r["bound_runs"]), readers,
            ", ".join(mib(m) for m in r["memory_added_runs"])))
    if not all(r["hwm_reset"] for r in results):
        print("note: the peak could not be reset after the imports; added memory may include "
              "the imports' own peak")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default=",".join(case.name for case in NAMED_CASES))
    parser.add_argument("--repeat", type=int, default=None, help="timed runs per case (default 7, "
                        "1 with --quick)")
    parser.add_argument("--quick", action="store_true", help="named cases at 1/100 of their rows")
    parser.add_argument("--json", metavar="FILE",
                        help="also write the results as JSON ('-': stdout)")
    parser.add_argument("--no-huge-pages", action="store_true",
                        help="run the pulls (and pyarrow) with transparent huge pages disabled for "
                        "the process (prctl PR_SET_THP_DISABLE), to weigh the module's huge-page "
                        "hint")
    parser.add_argument("--dir", help="where to write the vaults (default: the temporary "
                        "directory)")
    parser.add_argument("--cpus", type=int, metavar="N",
                        help="run the pull, the bound and pyarrow on the first N CPUs this "
                        "process may use (taskset)")
    args = parser.parse_args()
    cases = parse_cases(args.cases, args.quick)
    repeat = args.repeat if args.repeat is not None else (1 if args.quick else 7)
    if repeat < 1:
        raise SystemExit("--repeat must be at least 1")
    conditions = cpu_pin(args.cpus)
    conditions.huge_pages = not args.no_huge_pages

    binary = build_bound()
    print("quenrith %s, pyarrow %s, %d x each case (after one warm-up run)%s%s"
          % (quenrith.version(), pa.__version__, repeat,
             ", pulls and pyarrow without transparent huge pages" if args.no_huge_pages else "",
             ", on CPUs %s" % conditions.pin[-1] if conditions.pin else ""))

    results = []
    with tempfile.TemporaryDirectory(prefix="pull-bench-", dir=args.dir) as tmp:
        tmp = Path(tmp)
        check_bound(binary, tmp)
        key_file = write_private_key(tmp / "key.pem", rsa_key(), PKCS8)
        for case in cases:
            # The pristine vault and one copy of it are on disk at a time, and for plaintext the
            # unencrypted stream.
            copies = 3 if case.kind == "plaintext" else 2
            needed = copies * estimated_blob_bytes(case) + (256 << 20)
            free = shutil.disk_usage(tmp).free
            if free < needed:
                raise SystemExit("case %s needs about %s MiB free in %s, only %s MiB are"
                                 % (case.name, mib(needed), tmp, mib(free)))
            pristine, vault = tmp / "pristine", tmp / "vault"
            rng = np.random.default_rng(1)
            writer = write_plaintext_case if case.kind == "plaintext" else write_share_case
            written = writer(pristine, case, rsa_key(), rng)
            stream = ""
            if written.stream_bytes is not None:
                stream = " (a stream of %s MiB)" % mib(written.stream_bytes)
            print("%s: %s x %s, %s MiB of blobs%s" % (case.name, case.rows, case.cols,
                                                    mib(written.blob_bytes), stream), flush=True)
            try:
                results.append(measure(case, written, pristine, vault, key_file, binary, repeat,
                                       conditions))
            finally:
                shutil.rmtree(pristine, ignore_errors=True)
                shutil.rmtree(vault, ignore_errors=True)
                if written.stream_file is not None:
                    written.stream_file.unlink(missing_ok=True)

    print()
    print_table(results)
    if args.json:
        text = json.dumps(results, indent=2)
        if args.json == "-":
            print(text)
        else:
            Path(args.json).write_text(text + "\n")


if __name__ == "__main__":
    main()
