"""Pulls from an S3-style store that misbehaves: connections reset or closed mid-body, 500 and 503
answers, flipped bytes, DELETEs that keep failing, objects replaced while they are read, and
answers that lie: a Content-Length or a Content-Range other than the request's, an object size
far beyond its bytes, If-Match overlooked.

Whatever happens, a pull returns exactly the dataset that was written or raises; when it raises,
every vault object is still there, byte for byte. Faults that a retry cures do not make a pull
fail. A cleanup failure after a good pull costs one standard-error line, never the batch.
"""
import hashlib
import http.client
import json
import os
import socket
import time

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import (
    build_blob,
    modreal_descriptor,
    mr64_block_count,
    write_blob,
    write_plaintext_dataset,
    write_secret_shared_dataset,
    write_transfer,
)
from support.child import run_python
from support.fixtures import s3_store  # noqa: F401
from support.s3_store import (
    DELETE_FAIL,
    FLIP,
    LONG_LENGTH,
    LYING_SIZE,
    RESET,
    SHORT,
    STATUS_500,
    STATUS_503,
    WRONG_RANGE,
    Fault,
    OnKey,
    RandomFaults,
    RequestInfo,
    S3Store,
)
from test_interrupts import Deadline, alarm_after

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


# Per request. A secret-shared pull makes 4 GETs, 3 HEADs and 4 DELETEs, so about one pull in four
# meets a fault that no retry can cure (a flipped body or a lie) and about one in seven a failing
# DELETE.
RATES = {RESET: 0.07, STATUS_500: 0.05, STATUS_503: 0.05, SHORT: 0.04, FLIP: 0.03,
         LONG_LENGTH: 0.015, WRONG_RANGE: 0.015, LYING_SIZE: 0.015, DELETE_FAIL: 0.04}
# What only damaged or lying answers may make fail.
INCURABLE = {FLIP, LONG_LENGTH, WRONG_RANGE, LYING_SIZE}
PULLS = 80


def check_cleanup(log, before, after, err):
    """After a good pull: everything the pull used is deleted, unless a DELETE failed; then the
    key stayed and the collector said so once. A failing commit (the transfer file) stops every
    delete; the blobs' deletes go side by side, so only the failing ones stay."""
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
    first = next(i for i, e in enumerate(log) if e["fault"] == DELETE_FAIL)
    assert log[first]["key"] in after
    if log[first]["key"].endswith("transfer.json"):
        # Nothing was tried after the commit failed.
        assert {e["key"] for e in log[first:] if e["method"] == "DELETE"} == {log[first]["key"]}
    else:
        assert set(after) - set(BYSTANDER) <= set(failing), (sorted(after), failing)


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
            # Only a damaged or lying answer may make a pull fail: a broken connection (reset or
            # closed mid-body), 500 and 503 are retried.
            assert kinds & INCURABLE, "%s: %s" % (context, failure)
            assert after == before, context
            assert CLEANUP_PREFIX not in err, context
        else:
            outcomes["ok"] += 1
            assert batch.equals(expected), context
            check_cleanup(log, before, after, err)
    assert outcomes["ok"] >= PULLS * 0.6, outcomes
    assert outcomes["raised"] >= 1, outcomes
    assert faults_seen == set(RATES)


@pytest.mark.parametrize("kind", [RESET, STATUS_500, STATUS_503, SHORT])
def test_two_transient_faults_on_every_request_are_cured(s3_store, key_file, tmp_path, kind):
    objects, expected = write_dataset(tmp_path, 0)
    fill(s3_store, objects)
    # The first two attempts of every request fail; the third (the last one allowed) gets through.
    s3_store.set_fault_plan(RandomFaults(0, {kind: 1.0}, max_attempts=3))
    batch = pull(key_file)
    assert batch.equals(expected)
    assert set(s3_store.objects(BUCKET)) == set(BYSTANDER)
    counters = s3_store.counters()
    # A body cut short needs a body: only GETs meet it.
    hit = counters["requests_by_method"]["GET"] if kind == SHORT else counters["requests"]
    assert counters["faults"] == {kind: 2 * hit // 3}


@pytest.mark.parametrize("fault, times", [(RESET, None), (STATUS_503, None), (SHORT, None)] + [
    (lie, times) for lie in (LONG_LENGTH, WRONG_RANGE, LYING_SIZE) for times in (1, None)])
def test_a_fault_no_retry_cures_fails_and_keeps_the_vault(s3_store, key_file, tmp_path, fault,
                                                          times):
    """Transient faults on every attempt, and a lie even once: an answer that contradicts its
    request is not retried away."""
    objects, _ = write_dataset(tmp_path, 1)
    before = fill(s3_store, objects)
    s3_store.set_fault_plan(OnKey("r/plaintext/d/p2", fault, times=times))
    with pytest.raises(Exception) as info:
        pull(key_file)
    assert "r/plaintext/d/p2" in str(info.value)
    assert s3_store.objects(BUCKET) == before
    assert not any(e["method"] == "DELETE" for e in s3_store.request_log())


@pytest.mark.parametrize("key", ["r/plaintext/d/p2", "r/d/transfer.json"])
@pytest.mark.parametrize("kind", [SHORT, RESET])
def test_a_connection_cut_mid_body_is_resumed(s3_store, key_file, tmp_path, kind, key):
    """A body that ends before its Content-Length, with a clean close or a reset, is a broken
    connection: retried, and a blob's range resumed where the answer broke off, pinned to the
    version that answer came from, so that no byte is fetched twice."""
    objects, expected = write_dataset(tmp_path, 0)
    fill(s3_store, objects)
    s3_store.set_fault_plan(OnKey(key, Fault(kind, at=0.5), times=2))
    batch = pull(key_file)
    assert batch.equals(expected)
    assert set(s3_store.objects(BUCKET)) == set(BYSTANDER)
    gets = [e for e in s3_store.request_log() if e["method"] == "GET" and e["key"] == key]
    cut = [e for e in gets if e["status"] == kind]
    assert len(cut) == 2, gets
    if kind != SHORT or key.endswith(".json"):
        return
    # After a clean close the client holds every byte sent: the retry asks for the rest.
    etag = gets[0]["etag"]
    for broken in cut:
        first, last = (int(x) for x in broken["range"][len("bytes="):].split("-"))
        last = min(last, len(objects[key]) - 1)  # a range may run past the object's end
        reached = first + int((last - first + 1) * 0.5)
        resumed = [e for e in gets if e["number"] > broken["number"] and e["range"]
                   and e["range"].startswith("bytes=%d-" % reached)]
        assert resumed and resumed[0]["if_match"] == etag, (broken, gets)


def write_players(tmp_path, players, rows):
    matrix = np.ldexp(np.random.default_rng(7).integers(-(1 << 30), 1 << 30, size=(rows, 2))
                      .astype(float), -16)
    written = write_secret_shared_dataset(tmp_path / "many", "r", "d", players, matrix, seed=3)
    return local_objects(tmp_path / "many"), shares_batch(written.expected)


@pytest.mark.parametrize("players, connections", [(3, "2"), (25, None)],
                         ids=["3-players-2-connections", "25-players-default"])
def test_transient_errors_on_the_first_blob_do_not_starve_it(s3_store, key_file, tmp_path,
                                                             monkeypatch, players, connections):
    """While the first blob (whose header every other share waits for) backs off after a 503, the
    others take the connections and pause: the first blob must still get one."""
    names = ["p%02d" % i for i in range(1, players + 1)]
    objects, expected = write_players(tmp_path, names, 20_000)
    fill(s3_store, objects)
    if connections:
        monkeypatch.setenv("QUENRITH_CREDS_max_connections", connections)
    s3_store.set_fault_plan(OnKey("r/plaintext/d/" + names[0], STATUS_503, times=2))
    batch = pull(key_file)
    assert batch.equals(expected)
    assert set(s3_store.objects(BUCKET)) == set(BYSTANDER)


def test_a_lying_content_length_is_cut_off_by_the_range_deadline(s3_store, key_file, tmp_path,
                                                                 monkeypatch):
    """A 206 with the right Content-Range but a Content-Length of 10^15, trickled above the stall
    floor: the deadline follows the range asked for (about a second here), not the answer's
    claim (eleven days at these settings)."""
    objects, _ = write_dataset(tmp_path, 0)
    before = fill(s3_store, objects)
    monkeypatch.setenv("QUENRITH_CREDS_deadline_base", "1")
    monkeypatch.setenv("QUENRITH_CREDS_deadline_rate", "1073741824")
    # 4 KiB/s sends a blob's first range in minutes: only the deadline ends it.
    s3_store.set_fault_plan(OnKey("r/plaintext/d/p2", Fault(LONG_LENGTH, rate=4096)))
    with alarm_after(30):
        with pytest.raises(Exception) as info:
            pull(key_file)
    assert not isinstance(info.value, Deadline), "the pull was never cut off"
    assert "r/plaintext/d/p2" in str(info.value)
    assert s3_store.objects(BUCKET) == before


@pytest.mark.parametrize("player", ["p1", "p3"])
def test_a_store_that_ignores_if_match_is_caught(s3_store, key_file, tmp_path, monkeypatch,
                                                 player):
    """The blob is replaced after its first ranges were served, and the store answers the later
    ranges from the new version although they ask for the old one: the pull compares each
    answer's ETag with the one it pinned."""
    rng = np.random.default_rng(12)
    shape = (40_000, 4)
    old = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=shape).astype(float), -16)
    new = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=shape).astype(float), -16)
    write_secret_shared_dataset(tmp_path / "a", "r", "d", PLAYERS, old, seed=1)
    write_secret_shared_dataset(tmp_path / "b", "r", "d", PLAYERS, new, seed=2)
    objects = local_objects(tmp_path / "a")
    key = "r/plaintext/d/" + player
    replacement = local_objects(tmp_path / "b")[key]
    before = fill(s3_store, objects)
    # One small range at a time, so that ranges begin after the swap.
    monkeypatch.setenv("QUENRITH_CREDS_part_size", str(64 << 10))
    monkeypatch.setenv("QUENRITH_CREDS_max_connections", "1")
    s3_store.configure(get_if_match="ignore")
    s3_store.replace_during_read(BUCKET, key, replacement, after_bytes=300_000)
    with pytest.raises(Exception) as info:
        pull(key_file)
    assert s3_store.pending_replacements() == []
    assert "object changed while it was read" in str(info.value)
    assert s3_store.objects(BUCKET) == dict(before, **{key: replacement})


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


LYING_CHILD = r"""
import json, signal, sys
import pyarrow, quenrith

def peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

class Enough(Exception):
    pass

def enough(signum, frame):
    raise Enough()

try:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the high-water mark from the current resident size
except OSError:
    pass
before = peak_bytes()
signal.signal(signal.SIGALRM, enough)
signal.setitimer(signal.ITIMER_REAL, float(sys.argv[2]))
try:
    quenrith.pull("s3://vault", "r", "d", sys.argv[1])
    outcome = "returned"
except BaseException as error:
    outcome = type(error).__name__ + ": " + str(error)
signal.setitimer(signal.ITIMER_REAL, 0)
with open("/proc/self/maps") as maps:
    sanitized = "libasan" in maps.read()
print(json.dumps({"outcome": outcome, "grew": peak_bytes() - before, "sanitized": sanitized}))
"""


def test_memory_follows_the_bytes_that_came_not_the_size_announced(s3_store, key_file, tmp_path,
                                                                   recipient_key):
    """A share blob whose chunk announces 8 MiB of 1-bit elements (a 512 MiB sum), of which the
    store has only the first kilobyte or so but claims the whole length, then goes silent. The
    sum may be reserved at its final size, but only pages a bounded distance ahead of the
    decoded data may be made resident."""
    rows, cols = 8 << 20, 8
    chunk = bytes(mr64_block_count(rows * cols, 1) * 32)
    blob = build_blob(recipient_key, nrows=rows, ncols=cols, dtype="modreal",
                      data_type=modreal_descriptor(rows, cols, 0, 1), chunks=[chunk])
    kept = len(blob) - len(chunk) - 16 + 64  # the fields, the chunk's length and a few bytes
    root = tmp_path / "lying"
    write_blob(root, "r/plaintext/d/p1", blob[:kept])
    write_transfer(root, "r", "d", ["p1"], "secret-shares")
    before = fill(s3_store, local_objects(root))
    s3_store.set_fault_plan(OnKey("r/plaintext/d/p1", Fault(LYING_SIZE, claim=len(blob),
                                                            hold=60)))
    child = run_python(LYING_CHILD, [key_file, "3"], env=s3_store.credentials_env())
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["outcome"].startswith("Enough"), report  # still waiting for the bytes
    sent = s3_store.counters()["bytes_sent"]
    assert sent < kept + 1024, sent
    if not report["sanitized"]:
        assert report["grew"] < 96 << 20, report
    assert s3_store.objects(BUCKET) == before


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


def raw_answer(store, method, path, headers=None):
    """(status, headers, body bytes until the server closed) of one request, whatever
    Content-Length said, and the seconds until the close."""
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", store.port), timeout=10) as connection:
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: x", "Connection: close"]
        lines += ["%s: %s" % item for item in (headers or {}).items()]
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while True:
            block = connection.recv(65536)
            if not block:
                break
            data += block
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *fields = head.decode().split("\r\n")
    fields = dict(field.split(": ", 1) for field in fields)
    return int(status_line.split()[1]), fields, body, time.monotonic() - began


@pytest.mark.parametrize(
    "fault, headers, status, more, body",
    [
        # The range as asked, a Content-Length of 10^15: the range, 64 KiB of zeros, a close.
        (LONG_LENGTH, {"Range": "bytes=2-4"}, 206,
         {"Content-Length": str(10**15), "Content-Range": "bytes 2-4/10"}, b"234" + bytes(65536)),
        (Fault(LONG_LENGTH, claim=20), {}, 200, {"Content-Length": "20"},
         CONTENT + bytes(65536)),
        # Another range than asked, and its bytes: one byte on, or back at the object's end.
        (WRONG_RANGE, {"Range": "bytes=2-4"}, 206,
         {"Content-Length": "3", "Content-Range": "bytes 3-5/10"}, b"345"),
        (WRONG_RANGE, {"Range": "bytes=7-"}, 206, {"Content-Range": "bytes 6-8/10"}, b"678"),
        (WRONG_RANGE, {}, 206, {"Content-Range": "bytes 1-9/10"}, b"123456789"),
        # An object of 256 MiB (or `claim`) that has 10 bytes: they come, then the close.
        (LYING_SIZE, {"Range": "bytes=0-49"}, 206,
         {"Content-Length": "50", "Content-Range": "bytes 0-49/268435456"}, CONTENT),
        (Fault(LYING_SIZE, claim=100), {"Range": "bytes=60-"}, 206,
         {"Content-Length": "40", "Content-Range": "bytes 60-99/100"}, b""),
        (Fault(LYING_SIZE, claim=100), {}, 200, {"Content-Length": "100"}, CONTENT),
    ],
)
def test_store_lies_as_told(local_store, fault, headers, status, more, body):
    local_store.set_fault_plan(OnKey("dir/a b%.txt", fault))
    got_status, fields, got_body, _ = raw_answer(local_store, "GET", KEY, headers)
    assert (got_status, got_body) == (status, body)
    for name, value in more.items():
        assert fields[name] == value
    kind = fault if isinstance(fault, str) else fault.kind
    assert local_store.counters()["faults"] == {kind: 1}
    # A HEAD tells the truth.
    assert exchange(local_store, "HEAD", KEY)[0].getheader("Content-Length") == "10"


def test_store_holds_trickles_and_can_overlook_if_match(local_store):
    # A cut body stays open and silent for `hold` seconds before the close.
    local_store.set_fault_plan(OnKey("dir/a b%.txt", Fault(LYING_SIZE, claim=100, hold=0.5)))
    _, _, body, seconds = raw_answer(local_store, "GET", KEY)
    assert body == CONTENT and seconds >= 0.5
    # A fault's own rate paces its body: 16 KiB at 32 KiB/s take half a second at least.
    local_store.put("b", "big", bytes(range(256)) * 64)
    local_store.set_fault_plan(OnKey("big", Fault(FLIP, offset=0, mask=1, rate=32768)))
    _, _, body, seconds = raw_answer(local_store, "GET", "/b/big")
    assert len(body) == 16384 and body[0] == 1 and seconds >= 0.5
    local_store.set_fault_plan(None)

    stale = {"If-Match": '"other"'}
    assert exchange(local_store, "GET", KEY, stale)[0].status == 412
    local_store.configure(get_if_match="ignore")
    response, data = exchange(local_store, "GET", KEY, stale)
    assert (response.status, data) == (200, CONTENT)
    assert exchange(local_store, "HEAD", KEY, stale)[0].status == 200
    # DELETE keeps its own setting.
    assert exchange(local_store, "DELETE", KEY, stale)[0].status == 412
    with pytest.raises(ValueError):
        local_store.configure(get_if_match="refuse")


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

    # A retry that resumes a broken range where it stopped is the same request: a range and
    # its continuations meet two cuts in all, however they are split.
    plan = RandomFaults(5, {SHORT: 1.0})
    ranges = ["bytes=0-99", "bytes=50-99", "bytes=75-99", "bytes=90-", None]
    kinds = [plan(RequestInfo(n, "GET", "b", "k", r, None, 1, 100)) for n, r in enumerate(ranges)]
    assert [fault.kind if fault else None for fault in kinds] == [SHORT, SHORT, None, None, None]
    assert plan(RequestInfo(9, "GET", "b", "k", "bytes=0-49", None, 1, 100)).kind == SHORT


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
