"""Where the one diagnostic line of a failed clean-up goes: Python's sys.stderr, so that captured or
redirected streams see it; file descriptor 2 only when there is no usable sys.stderr. A write that
Ctrl-C interrupts has not failed: its exception is reported, and the line goes nowhere else."""
import io
import os
import signal
import sys

import numpy as np
import pyarrow as pa
import pytest

import quenrith
from support.blocked_deletion import block_deletion_during_handover
from support import write_secret_shared_dataset

PREFIX = "failed to clean vault after result reconstruction: "


def pull_with_blocked_cleanup(vault_root, vault_uri, key_file, monkeypatch, sname="d"):
    """Pulls a dataset whose transfer file turns into an undeletable directory during the hand-over
    (after every file was read, before anything is deleted). Returns the batch and the expected
    diagnostic line."""
    write_secret_shared_dataset(vault_root, "r", sname, ["p1", "p2"], np.arange(4.0).reshape(2, 2))
    transfer = os.path.join(vault_root, "r", sname, "transfer.json")
    real = pa.RecordBatch
    block_deletion_during_handover(monkeypatch, transfer)
    batch = quenrith.pull(vault_uri, "r", sname, key_file)
    monkeypatch.setattr(pa, "RecordBatch", real)
    assert batch.num_rows == 2
    return PREFIX + "failed to delete file r/%s/transfer.json from vault: " % sname


def single_line(text, start):
    lines = text.splitlines(keepends=True)
    assert len(lines) == 1, text
    assert lines[0].startswith(start) and lines[0].endswith("\n"), text
    return lines[0]


# A non-ASCII name checks the decoding: the line must read as the name, not as escapes or mojibake.
@pytest.mark.parametrize("sname", ["d", "données-€"])
def test_line_goes_through_sys_stderr(vault_root, vault_uri, key_file, monkeypatch, capsys, sname):
    start = pull_with_blocked_cleanup(vault_root, vault_uri, key_file, monkeypatch, sname)
    out, err = capsys.readouterr()
    assert out == ""
    single_line(err, start)


class WriteOnly:
    """A minimal stream: write and nothing else (no flush)."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)
        return len(text)

    def getvalue(self):
        return "".join(self.parts)


@pytest.mark.parametrize("stream_type", [io.StringIO, WriteOnly])
def test_redirected_sys_stderr_sees_the_line(
    vault_root, vault_uri, key_file, monkeypatch, capfd, stream_type
):
    stream = stream_type()
    monkeypatch.setattr(sys, "stderr", stream)
    start = pull_with_blocked_cleanup(vault_root, vault_uri, key_file, monkeypatch)
    monkeypatch.undo()
    single_line(stream.getvalue(), start)
    assert capfd.readouterr() == ("", "")  # nothing went around it to the descriptor


class RaisingStream:
    def __init__(self, error):
        self.error = error

    def write(self, text):
        raise self.error


@pytest.mark.parametrize(
    "replace",
    [
        pytest.param(lambda mp: mp.setattr(sys, "stderr", None), id="none"),
        pytest.param(lambda mp: mp.delattr(sys, "stderr"), id="missing"),
        pytest.param(
            lambda mp: mp.setattr(sys, "stderr", RaisingStream(OSError("closed"))),
            id="write-raises",
        ),
        pytest.param(
            lambda mp: mp.setattr(
                sys, "stderr", RaisingStream(UnicodeEncodeError("ascii", "é", 0, 1, "no"))
            ),
            id="encode-fails",
        ),
    ],
)
def test_no_usable_sys_stderr_falls_back_to_fd_2(
    vault_root, vault_uri, key_file, monkeypatch, capfd, replace
):
    replace(monkeypatch)
    # The pull returns its batch normally: an exception left pending would surface as SystemError.
    start = pull_with_blocked_cleanup(vault_root, vault_uri, key_file, monkeypatch)
    monkeypatch.undo()
    out, err = capfd.readouterr()
    assert out == ""
    single_line(err, start)


class InterruptedStream:
    """A stream whose write is interrupted, as Jupyter's, IDLE's or a capturing harness's Python
    stream can be when Ctrl-C arrives while it runs."""

    def __init__(self, how):
        self.how = how
        self.calls = 0

    def write(self, text):
        self.calls += 1
        if self.how == "raises":
            raise KeyboardInterrupt
        os.kill(os.getpid(), signal.SIGINT)  # its handler runs at the next bytecode, here
        for _ in range(1000):
            pass
        return len(text)


@pytest.mark.parametrize("how", ["raises", "signal"])
def test_an_interrupted_line_write_is_reported_not_lost(vault_root, vault_uri, key_file,
                                                        monkeypatch, capfd, how):
    stream = InterruptedStream(how)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    monkeypatch.setattr(sys, "stderr", stream)
    pull_with_blocked_cleanup(vault_root, vault_uri, key_file, monkeypatch)
    monkeypatch.undo()
    assert stream.calls == 1
    assert [type(u.exc_value) for u in unraisable] == [KeyboardInterrupt]
    # An interrupted write is not a failed one: nothing goes around it to the descriptor.
    assert capfd.readouterr() == ("", "")
