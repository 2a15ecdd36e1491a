"""Hostile sizes, lengths and counts under a memory limit.

Every pull runs in a child interpreter whose address space is capped (RLIMIT_AS) at what it has
mapped after importing pyarrow and quenrith plus a budget of 1 GiB, so a reader that allocates by
a number read from its input dies there (MemoryError, an internal error, or a kill) instead of
passing. Each case must end in the pull's own message, and the child's peak resident memory may
grow by no more than a small multiple of the bytes on the vault.
"""
import io
import json
import os
import struct

import numpy as np
import pyarrow as pa
import pytest

from support import (
    boolean_descriptor,
    build_blob,
    build_evpk,
    modreal_descriptor,
    pack_mr64,
    vault_files,
    write_blob,
    write_plaintext_dataset,
    write_secret_shared_dataset,
    write_transfer,
)
from support.child import run_python

with open("/proc/self/maps") as _maps:
    SANITIZED = "libasan" in _maps.read()  # scripts/sanitize preloads ASan into every interpreter
BUDGET = 1 << 30
MiB = 1 << 20

CHILD = r"""
import json, resource, sys
import pyarrow, quenrith

def status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def mapped_bytes():
    return status_bytes("VmSize")

def peak_bytes():
    # The resident high-water mark of this process image (ru_maxrss would carry the parent's).
    return status_bytes("VmHWM")

try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the high-water mark from the current resident size
except OSError:
    pass

uri, recipient, sname, key_file, budget = sys.argv[1:6]
_, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = mapped_bytes() + int(budget)
if hard != resource.RLIM_INFINITY:
    limit = min(limit, hard)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
before = peak_bytes()
try:
    batch = quenrith.pull(uri, recipient, sname, key_file)
    result = {"ok": True, "rows": batch.num_rows, "columns": batch.num_columns}
    del batch
except BaseException as error:
    result = {"ok": False, "type": type(error).__name__, "message": str(error)}
result["grew"] = peak_bytes() - before
with open("/proc/self/maps") as maps:
    result["sanitized"] = "libasan" in maps.read()
print(json.dumps(result))
"""


def vault_bytes(root):
    return sum(
        os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(root) for n in names
    )


def pull_limited(vault_root, key_file, sname="d", budget=BUDGET):
    uri = "file://" + str(vault_root.resolve())
    child = run_python(CHILD, [uri, "r", sname, key_file, str(budget)])
    assert child.returncode == 0, "child died (%d): %s" % (child.returncode, child.stderr[-2000:])
    return json.loads(child.stdout.strip().splitlines()[-1])


def assert_refused(result, prefix, fragment=""):
    assert not result["ok"], result
    assert result["type"] not in ("MemoryError", "InternalError"), result
    assert result["message"].startswith(prefix), result
    assert fragment in result["message"], result
    # Nothing here holds more than a few kilobytes of input.
    assert_grew_less(result, 32 * MiB)


def assert_grew_less(result, bound):
    # Under AddressSanitizer freed memory sits in quarantine and every block has red zones, so
    # resident sizes say nothing there; the address space limit still holds.
    if not result["sanitized"]:
        assert result["grew"] < bound, result


def write_share(vault_root, blob):
    write_blob(vault_root, "r/plaintext/d/p1", blob)
    write_transfer(vault_root, "r", "d", ["p1"], "secret-shares", ["r"], "d", "plaintext")


PARSE = "failed to parse encrypted blob: failed to parse data: "
MASTER_KEY = "failed to decrypt blob: error while parsing the encrypted master key: "
CONVERT = "failed to convert blob to matrix: "
HUGE = 1 << 62


@pytest.mark.parametrize(
    "fields, prefix, fragment",
    [
        ({"masterkey_count": 255}, PARSE, "of 255"),
        ({"masterkey_lengths": [HUGE]}, PARSE, "master key record 0 of 1"),
        ({"metadata_length": HUGE}, PARSE, "encrypted metadata"),
        ({"chunk_end": HUGE}, PARSE, "chunk 1 of %d" % HUGE),
        ({"chunk_lengths": [HUGE]}, PARSE, "chunk 0 of 1"),
        ({"chunk_start": HUGE, "chunk_end": 2 * HUGE}, PARSE, "chunk 1 of %d" % HUGE),
    ],
    ids=["key-count", "key-length", "metadata-length", "chunk-count", "chunk-length", "chunk-range"],
)
def test_container_counts_and_lengths(vault_root, key_file, recipient_key, fields, prefix, fragment):
    descriptor = modreal_descriptor(1, 1, 0, 64)
    blob = build_blob(recipient_key, data_type=descriptor, chunks=[bytes(32)], **fields)
    write_share(vault_root, blob)
    assert_refused(pull_limited(vault_root, key_file), prefix, fragment)


# The metadata length is read before the metadata: a claim over the limit is refused right there.
METADATA_LIMIT = 64 * MiB


def write_metadata_claim(vault_root, recipient_key, claim):
    """A share whose blob claims `claim` bytes of metadata and is that long, but sparse: a few
    kilobytes on disk, zeros after them (a zero byte, a ByteBuffer descriptor, no chunks)."""
    write_share(vault_root, build_blob(recipient_key, metadata_length=claim))
    path = vault_root / "r/plaintext/d/p1"
    os.truncate(path, path.stat().st_size + claim + 64)
    return path


def vault_listing(root):
    return {name: os.path.getsize(os.path.join(root, name)) for name in vault_files(root)}


@pytest.mark.parametrize(
    "claim, message, bound",
    [
        # Refused as soon as its length is read: nothing of it is gathered or decrypted.
        (512 * MiB, PARSE + "encrypted metadata too long: %d bytes claimed, at most %d allowed"
         % (512 * MiB, METADATA_LIMIT), 16 * MiB),
        # At the limit it is read, and decrypted where it lies; its tag then fails.
        (METADATA_LIMIT, "failed to decrypt blob: failed to decrypt metadata: authenticated "
         "decryption failed", METADATA_LIMIT + 32 * MiB),
    ],
    ids=["over-the-limit", "at-the-limit"],
)
def test_sparse_metadata_claims(vault_root, key_file, recipient_key, claim, message, bound):
    write_metadata_claim(vault_root, recipient_key, claim)
    before = vault_listing(vault_root)
    result = pull_limited(vault_root, key_file)
    assert not result["ok"] and result["type"] == "Exception", result
    assert result["message"] == message, result
    assert_grew_less(result, bound)
    assert vault_listing(vault_root) == before


@pytest.mark.parametrize(
    "fields",
    [
        {"ciphertext_length": HUGE},
        {"recipient_count": HUGE},
        {"recipient_key_lengths": [0xFFFF]},
    ],
    ids=["secret-length", "recipient-count", "recipient-length"],
)
def test_master_key_counts_and_lengths(vault_root, key_file, recipient_key, fields):
    record = build_evpk(None, recipient_key, **fields)
    blob = build_blob(recipient_key, masterkeys=[record], chunks=[bytes(32)])
    write_share(vault_root, blob)
    assert_refused(pull_limited(vault_root, key_file), MASTER_KEY)


@pytest.mark.parametrize(
    "descriptor, chunk, fragment",
    [
        (modreal_descriptor(1 << 32, 1 << 20, 0, 64), bytes(64), "needed"),
        (modreal_descriptor(1 << 40, 1 << 40, 0, 64), bytes(64), "columns"),
        (modreal_descriptor((1 << 64) - 1, 1, 0, 1), bytes(64), "rows"),
        (modreal_descriptor(3, 1, 0, 1 << 40), bytes(64), "eta"),
        (boolean_descriptor(1 << 62, 1), bytes(64), "too short"),
        (boolean_descriptor(1 << 20, 1 << 20), bytes(64), "too short"),
    ],
    ids=["mr64-elements", "mr64-columns", "mr64-rows", "mr64-width", "bool-rows", "bool-both"],
)
def test_absurd_shapes(vault_root, key_file, recipient_key, descriptor, chunk, fragment):
    write_share(vault_root, build_blob(recipient_key, data_type=descriptor, chunks=[chunk]))
    assert_refused(pull_limited(vault_root, key_file), CONVERT, fragment)


@pytest.mark.skipif(SANITIZED, reason="resident sizes mean nothing under AddressSanitizer")
@pytest.mark.parametrize("kind", ["modreal", "boolean"])
def test_columns_without_bytes(vault_root, key_file, recipient_key, kind):
    columns = 1 << 20
    if kind == "modreal":
        descriptor = modreal_descriptor(0, columns, 0, 64)
    else:
        descriptor = boolean_descriptor(0, columns)
    write_share(vault_root, build_blob(recipient_key, data_type=descriptor, chunks=[b""]))
    result = pull_limited(vault_root, key_file)
    # Either refused, or a table whose cost stays within a small multiple of a tiny blob.
    assert result["ok"] or result["type"] not in ("MemoryError", "InternalError"), result
    assert_grew_less(result, 32 * MiB)


def test_many_headers_cost_in_proportion(vault_root, key_file, recipient_key):
    headers = ["h%d" % i for i in range(200000)]
    descriptor = modreal_descriptor(1, 4, 0, 64)
    chunk = pack_mr64(np.arange(4, dtype=np.uint64), 64)
    blob = build_blob(recipient_key, data_type=descriptor, chunks=[chunk], headers=headers)
    write_share(vault_root, blob)
    size = vault_bytes(vault_root)
    result = pull_limited(vault_root, key_file)
    assert result["ok"] and result["columns"] == 4, result
    assert_grew_less(result, 16 * size + 16 * MiB)


# Arrow IPC streams: one Float64 column of 1000 values; its record batch message holds the length
# 1000 (batch and field node) and the body and buffer length 8000.
ROWS = 1000


def ipc_stream(compression=None):
    table = pa.table({"v": pa.array(np.arange(ROWS, dtype=np.float64))})
    sink = io.BytesIO()
    options = pa.ipc.IpcWriteOptions(compression=compression)
    with pa.ipc.new_stream(sink, table.schema, options=options) as writer:
        writer.write_table(table)
    return bytearray(sink.getvalue())


def record_batch_message(stream):
    """(metadata start, metadata end, body end) of the stream's second message."""
    position = 0
    for _ in range(2):
        marker, length = struct.unpack_from("<Ii", stream, position)
        assert marker == 0xFFFFFFFF
        metadata = (position + 8, position + 8 + length)
        message = pa.ipc.read_message(pa.BufferReader(bytes(stream[position:])))
        body = 0 if message.body is None else message.body.size
        position = metadata[1] + body
    return metadata[0], metadata[1], position


def patch_metadata(stream, old, new):
    start, end, _ = record_batch_message(stream)
    metadata = bytes(stream[start:end])
    assert metadata.count(struct.pack("<q", old)) >= 1
    stream[start:end] = metadata.replace(struct.pack("<q", old), struct.pack("<q", new))
    return stream


def claim_uncompressed(compression, size):
    stream = ipc_stream(compression)
    _, body, _ = record_batch_message(stream)
    assert struct.unpack_from("<q", stream, body)[0] == 8 * ROWS
    struct.pack_into("<q", stream, body, size)
    return stream


@pytest.mark.parametrize(
    "stream",
    [
        pytest.param(lambda: patch_metadata(ipc_stream(), ROWS, 1 << 60), id="rows"),
        pytest.param(lambda: patch_metadata(ipc_stream(), 8 * ROWS, 1 << 60), id="buffer-length"),
        pytest.param(lambda: patch_metadata(ipc_stream(), ROWS, -1), id="negative-rows"),
        pytest.param(lambda: claim_uncompressed("lz4", 1 << 40), id="lz4-claims-1TiB"),
        pytest.param(lambda: claim_uncompressed("zstd", 1 << 40), id="zstd-claims-1TiB"),
        pytest.param(lambda: claim_uncompressed("zstd", 1 << 62), id="zstd-claims-2^62"),
        pytest.param(lambda: ipc_stream()[:-100], id="truncated-body"),
    ],
)
def test_stream_lengths(vault_root, key_file, recipient_key, stream):
    write_plaintext_dataset(vault_root, "r", "d", "p1", bytes(stream()), recipient_key)
    assert_refused(pull_limited(vault_root, key_file), "failed to parse blob: ")


# Large, well-formed datasets: the pull's peak is the blob being read plus the result.
def test_share_pull_grows_in_proportion(vault_root, key_file, recipient_key):
    rng = np.random.default_rng(1)
    matrix = np.ldexp(rng.integers(-(1 << 40), 1 << 40, size=(1 << 16, 32)).astype(float), -20)
    write_secret_shared_dataset(vault_root, "r", "d", ["p1", "p2"], matrix, key=recipient_key)
    blob = os.path.getsize(vault_root / "r/plaintext/d/p1")  # 16 MiB each
    result = pull_limited(vault_root, key_file)
    assert result["ok"] and (result["rows"], result["columns"]) == matrix.shape, result
    # One blob and the sum at a time, and the columns built in place in the sum.
    assert_grew_less(result, 2.5 * blob + 16 * MiB)


def test_plaintext_pull_grows_in_proportion(vault_root, key_file, recipient_key):
    rows = 1 << 21  # 16 MiB of Float64
    table = pa.table({"v": pa.array(np.arange(rows, dtype=np.float64))})
    sink = io.BytesIO()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    write_plaintext_dataset(vault_root, "r", "d", "p1", sink.getvalue(), recipient_key)
    size = vault_bytes(vault_root)
    result = pull_limited(vault_root, key_file)
    assert result["ok"] and result["rows"] == rows, result
    assert_grew_less(result, 2.5 * size + 16 * MiB)


# Repeated pulls in one process: after a warm-up, neither the process's memory, nor Python's
# allocated blocks, nor the reference counts of the objects a pull touches may keep growing.
REPEAT_CHILD = r"""
import gc, json, sys
import pyarrow, quenrith

uri, key_file, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])

def rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

recipient = "r"
missing_class = None
def one_round(i):
    global missing_class
    for sname in ("s%d" % i, "p%d" % i):
        batch = quenrith.pull(uri, recipient, sname, key_file)
        assert batch.num_rows > 0
        del batch
    for sname in ("bad%d" % i, "gone"):
        try:
            quenrith.pull(uri, recipient, sname, key_file)
            raise AssertionError("pull of %s succeeded" % sname)
        except Exception as error:
            if sname == "gone":
                missing_class = type(error)
            del error

def snapshot():
    gc.collect()
    # The interpreter's method cache keeps the last attribute name looked up in each of its slots
    # alive; a fresh name string per lookup fills it up to its fixed size, which is not growth.
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    return {
        "rss": rss(),
        "blocks": sys.getallocatedblocks(),
        "objects": len(gc.get_objects()),
        "refs": [sys.getrefcount(o) for o in (uri, recipient, key_file, missing_class,
                                              pyarrow.RecordBatch, quenrith.pull)],
    }

warmup = rounds // 5
for i in range(warmup):
    one_round(i)
before = snapshot()
for i in range(warmup, rounds):
    one_round(i)
after = snapshot()
with open("/proc/self/maps") as maps:
    sanitized = "libasan" in maps.read()
print(json.dumps({"before": before, "after": after, "pulls": 4 * (rounds - warmup),
                  "sanitized": sanitized}))
"""


def test_repeated_pulls_do_not_grow(tmp_path, key_file, recipient_key):
    rounds = 150
    root = tmp_path / "vault"
    stream = io.BytesIO()
    table = pa.table({"x": pa.array(np.arange(64, dtype=np.float64)), "y": pa.array(["a"] * 64)})
    with pa.ipc.new_stream(stream, table.schema) as writer:
        writer.write_table(table)
    rng = np.random.default_rng(3)
    for i in range(rounds):
        write_secret_shared_dataset(root, "r", "s%d" % i, ["p1", "p2"], rng.normal(size=(32, 3)),
                                    plsb=-20, eta=64, headers=["a", "b", "c"], key=recipient_key,
                                    seed=rng)
        write_plaintext_dataset(root, "r", "p%d" % i, "o", stream.getvalue(), recipient_key)
        # Fails after the blob is read and decrypted: the conversion refuses the shape.
        write_blob(root, "r/plaintext/bad%d/p1" % i,
                   build_blob(recipient_key, data_type=boolean_descriptor(64, 2), chunks=[b"\0"]))
        write_transfer(root, "r", "bad%d" % i, ["p1"], "secret-shares", ["r"], "bad%d" % i,
                       "plaintext")

    child = run_python(REPEAT_CHILD, ["file://" + str(root.resolve()), key_file, str(rounds)],
                       timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    result = json.loads(child.stdout.strip().splitlines()[-1])
    before, after = result["before"], result["after"]
    assert after["refs"] == before["refs"], result
    # Far less than one block or object per pull: a leak of anything per pull shows.
    assert after["blocks"] - before["blocks"] < result["pulls"] // 4, result
    assert after["objects"] - before["objects"] < result["pulls"] // 4, result
    if not result["sanitized"]:
        assert after["rss"] - before["rss"] < 4 * MiB, result
