"""Signals during a pull, and the limits on every request.

A pull holds the interpreter lock from start to end and runs Python's signal handlers itself while
it waits and works: Ctrl-C (SIGINT) or an alarm whose handler raises ends it, within a fraction of
a second, with the handler's exception, whether it waits for a store that stalls or never
answers, or decrypts and decodes a local dataset. Every vault file is then still there byte for
byte, and the next pull returns the dataset. So it is for a signal still pending when the
clean-up starts. One that comes once the clean-up has sent its first delete (the transfer file's,
the commit) no longer fails the pull: the clean-up stops, the batch is returned.

A store that sends too slowly fails the pull after the retries, with a message naming the limit
and the settings that set it; settings out of range are refused when the vault is opened.
"""
import contextlib
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import vault_contents, write_plaintext_dataset, write_secret_shared_dataset
from support.fixtures import s3_store  # noqa: F401

BUCKET = "vault"
URI = "s3://" + BUCKET
PLAYERS = ["p1", "p2", "p3"]
CLEANUP_PREFIX = "failed to clean vault after result reconstruction: "
# How soon after its signal a pull must have ended. Generous: this checks that the pull ends at
# all, long before the stores here would let it; the machine may be busy.
PROMPT = 1.0

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="signals and /proc of Linux")


class Deadline(Exception):
    """What a time-out handler of the caller's raises."""


def shares_batch(matrix):
    columns = [pa.array(matrix[:, c], type=pa.float64()) for c in range(matrix.shape[1])]
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(fields))


def write_shares(root, rows, cols=4, seed=7):
    rng = np.random.default_rng(seed)
    # Multiples of 2^-16 well inside the ring: encoded exactly, decoded exactly.
    matrix = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=(rows, cols)).astype(float), -16)
    written = write_secret_shared_dataset(root, "r", "d", PLAYERS, matrix, seed=rng)
    return shares_batch(written.expected)


def write_plaintext(root, rows, seed=7):
    rng = np.random.default_rng(seed)
    batch = pa.RecordBatch.from_pydict({
        "id": pa.array(np.arange(rows, dtype=np.int64)),
        "x": pa.array(rng.standard_normal(rows)),
    })
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    write_plaintext_dataset(root, "r", "d", "owner", sink.getvalue().to_pybytes())
    return batch


def blob_open(root):
    """Whether this process has a file under `root`'s plaintext/ directory open: a blob being
    read."""
    prefix = os.path.join(str(root), "r", "plaintext") + os.sep
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).startswith(prefix):
                return True
        except OSError:
            pass
    return False


# --- sending signals ----------------------------------------------------------------------------

_SIGINT_CHILD = """
import os, signal, sys, time
time.sleep(float(sys.argv[2]))
sent = time.monotonic()
os.kill(int(sys.argv[1]), signal.SIGINT)
print(sent, flush=True)
"""


@contextlib.contextmanager
def sigint_after(seconds):
    """Ctrl-C, as the terminal sends it: SIGINT from another process after `seconds` (no thread of
    this one could run while the pull holds the interpreter lock). Yields a callable that gives
    the monotonic time it was sent (one clock for the whole machine)."""
    child = subprocess.Popen([sys.executable, "-c", _SIGINT_CHILD, str(os.getpid()), str(seconds)],
                             stdout=subprocess.PIPE, text=True)
    try:
        yield lambda: float(child.stdout.readline())
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


@contextlib.contextmanager
def alarm_after(seconds, exception=Deadline):
    """A time-out: SIGALRM after `seconds`, whose handler raises `exception`. Yields a callable
    that gives when the signal was due."""
    def handler(signum, frame):
        raise exception("time is up")

    previous = signal.signal(signal.SIGALRM, handler)
    due = time.monotonic() + seconds
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield lambda: due
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


SENDERS = {
    "ctrl-c": (lambda seconds: sigint_after(seconds), KeyboardInterrupt),
    "alarm": (lambda seconds: alarm_after(seconds), Deadline),
}


def pull_until_signal(sender, seconds, pull):
    """Runs `pull` with the signal of `sender` due after `seconds`; returns the exception and how
    long after the signal it came."""
    make, expected = SENDERS[sender]
    with make(seconds) as sent_at:
        with pytest.raises(expected) as info:
            pull()
        ended = time.monotonic()
        return info.value, ended - sent_at()


# --- waiting for a store ------------------------------------------------------------------------


@pytest.fixture
def shared_on_store(s3_store, tmp_path):
    """A 3-player dataset on the S3-style store, large enough that its blobs take several byte
    ranges; returns the expected batch and the store's objects."""
    root = tmp_path / "dataset"
    expected = write_shares(root, 60_000)
    s3_store.put_all(BUCKET, {key.replace(os.sep, "/"): data
                              for key, data in vault_contents(root).items()})
    return expected, s3_store.objects(BUCKET)


@pytest.mark.parametrize("sender", sorted(SENDERS))
@pytest.mark.parametrize("store", ["stalls mid-body", "never answers"])
def test_a_signal_ends_a_pull_that_waits_for_a_store(s3_store, shared_on_store, key_file, sender,
                                                     store):
    expected, before = shared_on_store
    if store == "stalls mid-body":
        # 1000 bytes/s: the transfer file comes, every blob range waits minutes for its first
        # block; the default floor would give up only after 30 s per attempt.
        s3_store.configure(rate=1000)
    else:
        s3_store.configure(latency=120.0)
    error, late = pull_until_signal(sender, 0.5, lambda: quenrith.pull(URI, "r", "d", key_file))
    assert late < PROMPT, (late, error)
    assert s3_store.objects(BUCKET) == before
    assert not any(e["method"] == "DELETE" for e in s3_store.request_log())

    s3_store.configure(rate=None, latency=0.0)
    assert quenrith.pull(URI, "r", "d", key_file).equals(expected)


@pytest.mark.parametrize("sender", sorted(SENDERS))
def test_a_signal_ends_a_pull_from_a_store_that_never_accepts(monkeypatch, key_file, sender):
    """A listening socket that nobody accepts on: the kernel completes the connection, the request
    goes out, and nothing ever comes back."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        for name in list(os.environ):
            if name.startswith("AWS_") or name.startswith("QUENRITH_CREDS_"):
                monkeypatch.delenv(name)
        endpoint = "http://127.0.0.1:%d" % listener.getsockname()[1]
        monkeypatch.setenv("QUENRITH_CREDS_endpoint", endpoint)
        monkeypatch.setenv("QUENRITH_CREDS_region", "us-east-1")
        monkeypatch.setenv("QUENRITH_CREDS_disable_config_load", "true")
        _, late = pull_until_signal(sender, 0.5, lambda: quenrith.pull(URI, "r", "d", key_file))
        assert late < PROMPT


# --- working through a local dataset ------------------------------------------------------------


@pytest.mark.parametrize("kind", ["secret-shares", "plaintext"])
def test_a_signal_while_a_local_blob_is_read_and_decoded(vault_root, vault_uri, key_file, kind):
    """An alarm every 2 ms whose handler raises only while a blob file is open in this process:
    the pull runs the handlers between the windows it reads, decrypts and decodes, and ends at
    the first one that raises."""
    if kind == "secret-shares":
        expected = write_shares(vault_root, 300_000, cols=8)
    else:
        expected = write_plaintext(vault_root, 4_000_000)
    before = vault_contents(vault_root)
    calls = {"idle": 0, "reading": 0, "nested": 0}
    raised = []
    running = []

    def handler(signum, frame):
        # Python runs a handler again when an alarm comes while the handler itself runs (a slow
        # machine): such a call is the handler's own business, not the pull's.
        if running:
            calls["nested"] += 1
            return
        running.append(True)
        try:
            if not blob_open(vault_root):
                calls["idle"] += 1
                return
            calls["reading"] += 1
            raised.append(time.monotonic())
            raise Deadline("time is up")
        finally:
            running.clear()

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        with pytest.raises(Deadline):
            quenrith.pull(vault_uri, "r", "d", key_file)
        ended = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert calls["reading"] == 1, calls
    assert ended - raised[0] < PROMPT
    assert vault_contents(vault_root) == before
    assert quenrith.pull(vault_uri, "r", "d", key_file).equals(expected)
    assert not os.path.exists(vault_root / "r" / "d" / "transfer.json")


def test_a_handler_that_does_not_raise_lets_the_pull_go_on(vault_root, vault_uri, key_file):
    expected = write_shares(vault_root, 300_000, cols=8)
    while_reading = []

    def handler(signum, frame):
        while_reading.append(blob_open(vault_root))

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
    try:
        batch = quenrith.pull(vault_uri, "r", "d", key_file)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert batch.equals(expected)
    # The handlers ran during the read, not only once the pull was over.
    assert any(while_reading), len(while_reading)
    assert not os.path.exists(vault_root / "r" / "d" / "transfer.json")


# --- the hand-over and the clean-up -------------------------------------------------------------


class SignalInHandOver:
    """Stands in for pyarrow.RecordBatch: its from_arrays sends SIGINT to this process before or
    after building the batch with the real one (os.kill runs the handler at once, so the
    hand-over itself fails)."""

    def __init__(self, real, when):
        self.real = real
        self.when = when

    def from_arrays(self, *args, **kwargs):
        if self.when == "before":
            os.kill(os.getpid(), signal.SIGINT)
        batch = self.real.from_arrays(*args, **kwargs)
        if self.when == "after":
            os.kill(os.getpid(), signal.SIGINT)
        return batch


class AlarmInHandOver:
    """Stands in for pyarrow.RecordBatch: looking up from_arrays arms SIGALRM to come 100 us later
    and hands out the real from_arrays. That runs as compiled code, which runs no handler, for
    longer than that (thousands of columns): the signal is pending when the hand-over returns to
    the module, as one arriving at that moment would be."""

    def __init__(self, real):
        self.real = real

    @property
    def from_arrays(self):
        signal.setitimer(signal.ITIMER_REAL, 0.0001)
        return self.real.from_arrays


@pytest.mark.parametrize("when", ["before", "after", "pending on return"])
def test_a_signal_during_the_hand_over_deletes_nothing(monkeypatch, vault_root, vault_uri,
                                                       key_file, when):
    if when == "pending on return":
        expected = write_shares(vault_root, 2, cols=5000)
        stand_in = AlarmInHandOver(pa.RecordBatch)
        sender = alarm_after(60)  # the handler; the alarm itself is armed by the stand-in
        raised = Deadline
    else:
        expected = write_shares(vault_root, 1_000)
        stand_in = SignalInHandOver(pa.RecordBatch, when)
        sender = contextlib.nullcontext()
        raised = KeyboardInterrupt
    before = vault_contents(vault_root)
    monkeypatch.setattr(pa, "RecordBatch", stand_in)
    with sender:
        with pytest.raises(raised):
            quenrith.pull(vault_uri, "r", "d", key_file)
    assert vault_contents(vault_root) == before
    monkeypatch.undo()
    assert quenrith.pull(vault_uri, "r", "d", key_file).equals(expected)


def test_a_signal_pending_when_the_clean_up_starts_sends_no_delete(monkeypatch, s3_store,
                                                                   key_file, tmp_path):
    # The clean-up asks for signals before its first delete, the transfer file's (the commit):
    # one pending then fails the pull, and the store sees no DELETE at all.
    root = tmp_path / "dataset"
    expected = write_shares(root, 2, cols=5000)
    s3_store.put_all(BUCKET, {key.replace(os.sep, "/"): data
                              for key, data in vault_contents(root).items()})
    before = s3_store.objects(BUCKET)
    real = pa.RecordBatch
    monkeypatch.setattr(pa, "RecordBatch", AlarmInHandOver(real))
    with alarm_after(60):
        with pytest.raises(Deadline):
            quenrith.pull(URI, "r", "d", key_file)
    assert [e["key"] for e in s3_store.request_log() if e["method"] == "DELETE"] == []
    assert s3_store.objects(BUCKET) == before
    monkeypatch.setattr(pa, "RecordBatch", real)  # undo() would drop the store's settings too
    assert quenrith.pull(URI, "r", "d", key_file).equals(expected)


class SignalsAt:
    """A fault plan for the store (it runs in the store's process): the first request of `method`
    sends SIGINT to the pulling process, notes when in `note`, and then waits `seconds` before it
    is answered."""

    def __init__(self, method, pid, note, seconds):
        self.method = method
        self.pid = pid
        self.note = note
        self.seconds = seconds
        self.sent = False

    def __call__(self, request):
        if request.method == self.method and not self.sent:
            self.sent = True
            with open(self.note, "w") as f:
                f.write(repr(time.monotonic()))
            os.kill(self.pid, signal.SIGINT)
            time.sleep(self.seconds)
        return None


def test_a_signal_during_the_clean_up_returns_the_batch(monkeypatch, s3_store, shared_on_store,
                                                        key_file, tmp_path, capfd):
    expected, before = shared_on_store
    note = tmp_path / "sent"
    s3_store.set_fault_plan(SignalsAt("DELETE", os.getpid(), str(note), 3.0))
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    capfd.readouterr()
    batch = quenrith.pull(URI, "r", "d", key_file)
    late = time.monotonic() - float(note.read_text())
    assert batch.equals(expected)
    assert late < PROMPT
    err = capfd.readouterr().err
    # The clean-up line says where it stopped; the signal's exception is reported, not raised.
    assert err.startswith(CLEANUP_PREFIX) and err.endswith("interrupted\n"), err
    assert [type(u.exc_value) for u in unraisable] == [KeyboardInterrupt]
    # Only the transfer file's DELETE was sent: every blob is still there.
    deletes = [e["key"] for e in s3_store.request_log() if e["method"] == "DELETE"]
    assert deletes == ["r/d/transfer.json"]
    after = s3_store.objects(BUCKET)
    for key in before:
        if key != "r/d/transfer.json":
            assert after[key] == before[key]


def test_a_signal_while_the_versions_are_confirmed_deletes_nothing(s3_store, shared_on_store,
                                                                    key_file, tmp_path):
    # Each blob's version is looked up (HEAD, side by side) before the commit: a signal then still
    # fails the pull, at once, and no DELETE goes out.
    expected, before = shared_on_store
    note = tmp_path / "sent"
    s3_store.set_fault_plan(SignalsAt("HEAD", os.getpid(), str(note), 3.0))
    with pytest.raises(KeyboardInterrupt):
        quenrith.pull(URI, "r", "d", key_file)
    assert time.monotonic() - float(note.read_text()) < PROMPT
    sent = [e["method"] for e in s3_store.request_log() if e["method"] != "GET"]
    assert sent and set(sent) == {"HEAD"}, sent
    assert s3_store.objects(BUCKET) == before
    s3_store.set_fault_plan(None)
    assert quenrith.pull(URI, "r", "d", key_file).equals(expected)


# --- limits on every request --------------------------------------------------------------------


LIMITS = {
    # 100000 bytes/s over 1 s; the store sends its first 128 KiB block after 6.5 s.
    "floor": ({"stall_rate": "100000", "stall_time": "1"}, "stall_rate and stall_time"),
    # 1 s for any request, whatever its length; a range takes 26 s at this pace.
    "deadline": ({"stall_rate": "1", "stall_time": "600", "deadline_base": "1",
                  "deadline_rate": "1073741824"}, "deadline_base and deadline_rate"),
}


@pytest.mark.parametrize("limit", sorted(LIMITS))
def test_a_store_too_slow_for_a_limit_fails_the_pull_naming_it(monkeypatch, s3_store,
                                                                shared_on_store, key_file, limit):
    settings, named = LIMITS[limit]
    for key, value in settings.items():
        monkeypatch.setenv("QUENRITH_CREDS_" + key, value)
    _, before = shared_on_store
    s3_store.configure(rate=20_000)
    started = time.monotonic()
    with pytest.raises(Exception) as info:
        quenrith.pull(URI, "r", "d", key_file)
    message = str(info.value)
    assert "failed to read file r/plaintext/d/p" in message, message
    assert named in message and "after 3 attempts" in message, message
    assert time.monotonic() - started < 20
    assert s3_store.objects(BUCKET) == before


@pytest.mark.parametrize("key", ["stall_rate", "stall_time", "deadline_base", "deadline_rate"])
@pytest.mark.parametrize("value", ["0", "-1", "1.5", "fast", "99999999999999999999"])
def test_limit_settings_out_of_range_are_refused_at_open(monkeypatch, s3_store, key_file, key,
                                                         value):
    monkeypatch.setenv("QUENRITH_CREDS_" + key, value)
    with pytest.raises(ValueError) as info:
        quenrith.pull(URI, "r", "d", key_file)
    assert str(info.value).startswith("bad vault uri: "), info.value
    assert "%s must be a number of" % key in str(info.value), info.value
    assert s3_store.request_log() == []
