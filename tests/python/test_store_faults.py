"""Pulls from an S3-style store that misbehaves: connections reset mid-body, 500 and 503 answers,
bodies cut short, flipped bytes, DELETEs that keep failing, objects replaced while they are read.

Whatever happens, a pull returns exactly the dataset that was written or raises; when it raises,
every vault object is still there, byte for byte. Faults that a retry cures do not make a pull
fail. A cleanup failure after a good pull costs one standard-error line, never the batch.
"""
import hashlib
import http.client
import json
import os
import time

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import write_plaintext_dataset, write_secret_shared_dataset
from support.fixtures import s3_store  # noqa: F401
from support.s3_store import (
    DELETE_FAIL,
    FLIP,
    RESET,
    SHORT,
    STATUS_500,
    STATUS_503,
    Fault,
    OnKey,
    RandomFaults,
    RequestInfo,
    S3Store,
)

BUCKET = "vault"
URI = "s3://" + BUCKET
PLAYERS = ["p1", "p2", "p3"]
CLEANUP_PREFIX = "failed to clean vault after result reconstruction: "
BYSTANDER = {"r/other.txt": b"not part of the dataset", "r/plaintext/e/p1": b"another dataset"}


def local_objects(root):
    """The files the writer laid out under `root`, as store objects (key -> bytes)."""
    objects = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                objects[key] = f.read()
    return objects


def shares_batch(matrix):
    columns = [pa.array(matrix[:, c], type=pa.float64()) for c in range(matrix.shape[1])]
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(fields))


def secret_shared(root, rng, rows):
    cols = int(rng.integers(1, 5))
    # Multiples of 2^-16 well inside the ring: encoded exactly, decoded exactly.
    matrix = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=(rows, cols)).astype(float), -16)
    written = write_secret_shared_dataset(root, "r", "d", PLAYERS, matrix, seed=rng)
    return shares_batch(written.expected)


def plaintext(root, rng, rows):
    batch = pa.RecordBatch.from_pydict({
        "id": pa.array(np.arange(rows, dtype=np.int64)),
        "x": pa.array(rng.standard_normal(rows)),
        "name": pa.array(["n%d" % v for v in rng.integers(0, 1000, size=rows)]),
    })
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    write_plaintext_dataset(root, "r", "d", "owner", sink.getvalue().to_pybytes())
    return batch


def write_dataset(tmp_path, seed):
    """A dataset for pull number `seed`: two in three secret-shared among three players, the
    rest plaintext; now and then large enough that a body takes many writes to send."""
    rng = np.random.default_rng(seed)
    rows = int(rng.integers(1, 300)) if seed % 5 else int(rng.integers(20_000, 40_000))
    root = tmp_path / ("dataset-%d" % seed)
    make = plaintext if seed % 3 == 2 else secret_shared
    expected = make(root, rng, rows)
    return local_objects(root), expected


def fill(store, objects):
    store.clear(BUCKET)
    store.put_all(BUCKET, dict(BYSTANDER, **objects))
    return store.objects(BUCKET)


def pull(key_file):
    return quenrith.pull(URI, "r", "d", key_file)


# Per request. A secret-shared pull makes 4 GETs, 3 HEADs and 4 DELETEs, so about one pull in four meets a
# fault that no retry can cure (a short or flipped body) and about one in seven a failing DELETE.
RATES = {RESET: 0.07, STATUS_500: 0.05, STATUS_503: 0.05, SHORT: 0.03, FLIP: 0.04,
         DELETE_FAIL: 0.04}
PULLS = 80


def check_cleanup(log, before, after, err):
    """After a good pull: everything the pull used is deleted, unless a DELETE failed; then the
    collector stopped at that key, left it and everything after it, and said so once."""
    deleted = {e["key"] for e in log if e["method"] == "DELETE" and e["status"] == 204}
    failing = [e["key"] for e in log if e["fault"] == DELETE_FAIL]
    assert set(after) == set(before) - deleted
    for key, data in after.items():
        assert before[key] == data
    if not failing:
        assert err == ""
        assert set(after) == set(BYSTANDER)
        return
    lines = err.splitlines()
    assert len(lines) == 1 and err.endswith("\n"), err
    assert lines[0].startswith(CLEANUP_PREFIX), err
    # Nothing was tried after the first key whose deletion failed.
    first = next(i for i, e in enumerate(log) if e["fault"] == DELETE_FAIL)
    assert {e["key"] for e in log[first:] if e["method"] == "DELETE"} == {log[first]["key"]}
    assert log[first]["key"] in after


def test_random_faults_never_yield_a_wrong_dataset_or_lose_files(s3_store, key_file, tmp_path,
                                                                  capfd):
    outcomes = {"ok": 0, "raised": 0}
    faults_seen = set()
    for seed in range(PULLS):
        objects, expected = write_dataset(tmp_path, seed)
        before = fill(s3_store, objects)
        s3_store.reset_counters()
        s3_store.set_fault_plan(RandomFaults(seed, RATES))
        capfd.readouterr()
        try:
            batch = pull(key_file)
        except Exception as error:  # the module's own errors derive from Exception
            batch, failure = None, error
        s3_store.set_fault_plan(None)
        err = capfd.readouterr().err
        log = s3_store.request_log()
        after = s3_store.objects(BUCKET)
        kinds = {e["fault"] for e in log} - {None}
        faults_seen |= kinds
        context = "pull %d, faults %s" % (seed, [(e["method"], e["key"], e["fault"])
                                                 for e in log if e["fault"]])
        if batch is None:
            outcomes["raised"] += 1
            # Only a damaged body may make a pull fail: resets, 500 and 503 are retried.
            assert kinds & {SHORT, FLIP}, "%s: %s" % (context, failure)
            assert after == before, context
            assert CLEANUP_PREFIX not in err, context
        else:
            outcomes["ok"] += 1
            assert batch.equals(expected), context
            check_cleanup(log, before, after, err)
    assert outcomes["ok"] >= PULLS * 0.6, outcomes
    assert outcomes["raised"] >= 1, outcomes
    assert faults_seen == {RESET, STATUS_500, STATUS_503, SHORT, FLIP, DELETE_FAIL}


@pytest.mark.parametrize("kind", [RESET, STATUS_500, STATUS_503])
def test_two_transient_faults_on_every_request_are_cured(s3_store, key_file, tmp_path, kind):
    objects, expected = write_dataset(tmp_path, 0)
    fill(s3_store, objects)
    # The first two attempts of every request fail; the third (the last one allowed) gets through.
    s3_store.set_fault_plan(RandomFaults(0, {kind: 1.0}, max_attempts=3))
    batch = pull(key_file)
    assert batch.equals(expected)
    assert set(s3_store.objects(BUCKET)) == set(BYSTANDER)
    counters = s3_store.counters()
    assert counters["faults"] == {kind: 2 * counters["requests"] // 3}


@pytest.mark.parametrize("kind", [RESET, STATUS_503, SHORT])
def test_a_fault_on_every_attempt_fails_and_keeps_the_vault(s3_store, key_file, tmp_path, kind):
    objects, _ = write_dataset(tmp_path, 1)
    before = fill(s3_store, objects)
    s3_store.set_fault_plan(OnKey("r/plaintext/d/p2", kind))
    with pytest.raises(Exception) as info:
        pull(key_file)
    assert "r/plaintext/d/p2" in str(info.value)
    assert s3_store.objects(BUCKET) == before
    assert not any(e["method"] == "DELETE" for e in s3_store.request_log())


@pytest.mark.parametrize("player", ["p1", "p2", "p3"])
def test_a_blob_replaced_while_it_is_read_is_never_mixed(s3_store, key_file, tmp_path, player):
    """Version A of a blob is being sent when version B (same size, same header layout) takes
    its place. The pull returns dataset A whole or fails, and no bytes of B are ever served to
    it: a read in several parts asks for the version it began with."""
    rng = np.random.default_rng(11)
    shape = (200_000, 3)  # several parts per blob for a client that reads in byte ranges
    old = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=shape).astype(float), -16)
    new = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=shape).astype(float), -16)
    written = write_secret_shared_dataset(tmp_path / "a", "r", "d", PLAYERS, old, seed=1)
    write_secret_shared_dataset(tmp_path / "b", "r", "d", PLAYERS, new, seed=2)
    objects = local_objects(tmp_path / "a")
    key = "r/plaintext/d/" + player
    replacement = local_objects(tmp_path / "b")[key]
    assert len(replacement) == len(objects[key])
    before = fill(s3_store, objects)
    old_etag = s3_store.etag(BUCKET, key)
    s3_store.replace_during_read(BUCKET, key, replacement, after_bytes=256 * 1024)

    try:
        batch = pull(key_file)
    except Exception:
        batch = None
    assert s3_store.pending_replacements() == []  # the swap did happen during the pull
    log = s3_store.request_log()
    # A transfer cancelled once another range of the object got 412 is logged as "client-gone",
    # with the version it was serving.
    served = [e for e in log if e["method"] == "GET" and e["key"] == key
              and e["status"] in (200, 206, "client-gone")]
    assert served and all(e["etag"] == old_etag for e in served), served
    if batch is None:
        after = s3_store.objects(BUCKET)
        assert after == dict(before, **{key: replacement})
    else:
        assert batch.equals(shares_batch(written.expected))


def digit_flips():
    """(player, other, mask): the XOR that turns one player's digit in the transfer file into
    another player's, so that ["p1", "p2", "p3"] becomes, say, ["p3", "p2", "p3"]."""
    return [(player, other, ord(player[1]) ^ ord(other[1]))
            for player in PLAYERS for other in PLAYERS if other != player]


@pytest.mark.parametrize("player, other, mask", digit_flips())
def test_a_flipped_byte_in_the_transfer_file_never_yields_a_wrong_dataset(
    s3_store, key_file, tmp_path, player, other, mask
):
    objects, expected = write_dataset(tmp_path, 1)
    transfer = objects["r/d/transfer.json"]
    offset = transfer.index(b'"%s"' % player.encode()) + 2
    s3_store.set_fault_plan(OnKey("r/d/transfer.json", Fault(FLIP, offset=offset, mask=mask)))
    before = fill(s3_store, objects)
    try:
        batch = pull(key_file)
    except Exception:
        assert s3_store.objects(BUCKET) == before
        return
    assert batch.equals(expected)


# The store itself: a fault in its S3 answers would hide a fault of the client.

CONTENT = b"0123456789"
QUOTED_MD5 = '"781e5e245d69b566979b86e28d23f2c7"'


@pytest.fixture
def local_store():
    """A store on threads of this process, for a client (http.client) that lets them run."""
    with S3Store({"b": {"dir/a b%.txt": CONTENT, "empty": b""}}, process=False) as store:
        yield store


def exchange(store, method, path, headers=None, connection=None):
    connection = connection or http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    return response, response.read()


KEY = "/b/dir/a%20b%25.txt"


@pytest.mark.parametrize(
    "method, path, headers, status, body, more",
    [
        ("GET", KEY, {}, 200, CONTENT, {"ETag": QUOTED_MD5, "Content-Length": "10"}),
        ("HEAD", KEY, {}, 200, b"", {"ETag": QUOTED_MD5, "Content-Length": "10"}),
        ("GET", KEY, {"Range": "bytes=2-4"}, 206, b"234", {"Content-Range": "bytes 2-4/10"}),
        ("GET", KEY, {"Range": "bytes=7-"}, 206, b"789", {"Content-Range": "bytes 7-9/10"}),
        ("GET", KEY, {"Range": "bytes=-2"}, 206, b"89", {"Content-Range": "bytes 8-9/10"}),
        ("GET", KEY, {"Range": "bytes=8-99"}, 206, b"89", {"Content-Range": "bytes 8-9/10"}),
        ("GET", KEY, {"Range": "bytes=10-"}, 416, "InvalidRange", {"Content-Range": "bytes */10"}),
        ("GET", "/b/empty", {"Range": "bytes=0-0"}, 416, "InvalidRange", {}),
        ("GET", "/b/empty", {}, 200, b"", {"Content-Length": "0"}),
        ("GET", KEY, {"If-Match": '"other"'}, 412, "PreconditionFailed", {}),
        ("GET", KEY, {"If-Match": QUOTED_MD5, "Range": "bytes=0-0"}, 206, b"0", {}),
        ("GET", KEY, {"If-Match": '"other"', "Range": "bytes=99-"}, 412, "PreconditionFailed", {}),
        ("GET", KEY, {"If-None-Match": QUOTED_MD5}, 304, b"", {"ETag": QUOTED_MD5}),
        ("GET", "/b/dir/missing", {}, 404, "NoSuchKey", {}),
        ("GET", "/nobucket/x", {}, 404, "NoSuchBucket", {}),
        ("DELETE", "/b/dir/missing", {}, 204, b"", {}),
        ("DELETE", "/b/dir/missing", {"If-Match": QUOTED_MD5}, 404, "NoSuchKey", {}),
        ("DELETE", KEY, {"If-Match": '"other"'}, 412, "PreconditionFailed", {}),
        ("DELETE", KEY, {"If-Match": QUOTED_MD5}, 204, b"", {}),
    ],
)
def test_store_answers_as_s3_does(local_store, method, path, headers, status, body, more):
    response, data = exchange(local_store, method, path, headers)
    assert response.status == status
    if isinstance(body, str):  # an error document with that code
        assert "<Code>%s</Code>" % body in data.decode()
    else:
        assert data == body
    for name, value in more.items():
        assert response.getheader(name) == value
    if response.status in (200, 206):
        assert response.getheader("Last-Modified").endswith(" GMT")
    # Only an unconditional or matching DELETE of an existing key removes it.
    removed = method == "DELETE" and status == 204 and path == KEY
    assert (local_store.get("b", "dir/a b%.txt") is None) == removed


def test_store_versions_faults_and_counters(local_store):
    connections = [http.client.HTTPConnection("127.0.0.1", local_store.port, timeout=10)
                   for _ in range(3)]
    for connection in connections:  # three keep-alive connections open at once
        assert exchange(local_store, "GET", KEY, connection=connection)[0].status == 200
    counters = local_store.counters()
    assert counters["peak_connections"] == 3 and counters["requests_by_method"] == {"GET": 3}
    assert counters["bytes_sent"] == 3 * len(CONTENT)

    # A new version gets a new ETag; an answer that has begun goes on with the old one.
    local_store.replace_during_read("b", "dir/a b%.txt", b"ABCDEFGHIJ", after_bytes=4)
    response, data = exchange(local_store, "GET", KEY, {"Range": "bytes=0-5"})
    assert data == b"012345" and response.getheader("ETag") == QUOTED_MD5
    response, data = exchange(local_store, "GET", KEY, {"Range": "bytes=6-9"})
    assert data == b"GHIJ" and response.getheader("ETag") != QUOTED_MD5
    assert exchange(local_store, "GET", KEY, {"If-Match": QUOTED_MD5})[0].status == 412

    local_store.put("b", "big", bytes(range(256)) * 64)
    local_store.set_fault_plan(OnKey("big", Fault(FLIP, offset=1000, mask=0x80)))
    data = exchange(local_store, "GET", "/b/big")[1]
    assert [i for i, (x, y) in enumerate(zip(data, bytes(range(256)) * 64)) if x != y] == [1000]
    local_store.set_fault_plan(OnKey("big", Fault(SHORT, at=0.5)))
    with pytest.raises(http.client.IncompleteRead):
        exchange(local_store, "GET", "/b/big")
    local_store.set_fault_plan(OnKey("big", Fault(RESET, at=0.5)))
    with pytest.raises(ConnectionResetError):
        exchange(local_store, "GET", "/b/big")
    local_store.set_fault_plan(OnKey("big", DELETE_FAIL, method="DELETE"))
    for _ in range(3):
        assert exchange(local_store, "DELETE", "/b/big")[0].status == 500
    assert local_store.get("b", "big") is not None
    assert local_store.counters()["faults"] == {FLIP: 1, SHORT: 1, RESET: 1, DELETE_FAIL: 3}


def test_random_faults_are_reproducible_and_curable():
    """The plan the pull tests rely on: the same seed gives the same decisions, and no request
    meets a transient fault on every one of its attempts."""
    def decisions(plan):
        out = []
        for number in range(1, 400):
            key = "k%d" % (number % 7)
            request = RequestInfo(number, "GET", "b", key, None, None, 0, 100)
            fault = plan(request)
            out.append((key, fault.kind if fault else None))
        return out

    rates = {RESET: 0.3, STATUS_500: 0.3, STATUS_503: 0.3}
    first = decisions(RandomFaults(5, rates))
    assert first == decisions(RandomFaults(5, rates))
    assert first != decisions(RandomFaults(6, rates))
    per_key = {}
    for key, kind in first:
        per_key.setdefault(key, []).append(kind)
    # With faults this likely, every key meets exactly two, and none a third.
    assert all(sum(kind is not None for kind in kinds) == 2 for kinds in per_key.values())


def test_store_serves_a_directory(tmp_path):
    root = tmp_path / "bucket"
    (root / "r" / "d").mkdir(parents=True)
    content = bytes(range(256)) * 1024  # several blocks to send
    (root / "r" / "d" / "blob").write_bytes(content)
    with S3Store({"b": root}, process=False) as store:
        response, data = exchange(store, "GET", "/b/r/d/blob")
        assert data == content and response.getheader("ETag") == '"%s"' % hashlib.md5(content).hexdigest()
        assert exchange(store, "GET", "/b/r/d/blob", {"Range": "bytes=1000-1003"})[1] == \
            content[1000:1004]
        for key in ("r/../r/d/blob", "r//d/blob", "r/d"):
            assert exchange(store, "GET", "/b/" + key)[0].status == 404
        # Replaced while it is sent: the answer finishes with the version it began.
        store.replace_during_read("b", "r/d/blob", b"new", after_bytes=1)
        assert exchange(store, "GET", "/b/r/d/blob")[1] == content
        assert (root / "r" / "d" / "blob").read_bytes() == b"new"
        store.set_fault_plan(OnKey("r/d/blob", Fault(FLIP, offset=2, mask=0xFF)))
        assert exchange(store, "GET", "/b/r/d/blob")[1] == b"ne\x88"
        assert exchange(store, "DELETE", "/b/r/d/blob")[0].status == 204
        assert store.keys("b") == [] and not (root / "r" / "d" / "blob").exists()

        # A reader that lets the send buffer fill up still gets the whole body.
        large = os.urandom(16 << 20)
        store.put("b", "large", large)
        connection = http.client.HTTPConnection("127.0.0.1", store.port, timeout=10)
        connection.request("GET", "/b/large")
        time.sleep(0.3)
        assert connection.getresponse().read() == large
