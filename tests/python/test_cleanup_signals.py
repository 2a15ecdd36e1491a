"""Signals that land while a file vault's pull deletes its files.

Once the commit (the transfer file's delete) has gone out, the batch is the caller's: a signal
stops the deletes still to come, the batch is returned and the handler's exception goes to
sys.unraisablehook. It must never be left pending, or the caller would get the exception instead of
the batch with the files already gone. The signals here are raised from inside the file vault's own
system calls (a preloaded shim), so each lands at one exact step of the clean-up."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quenrith
from support import vault_contents, write_secret_shared_dataset

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYERS = ["p1", "p2", "p3"]
BLOBS = ["r/plaintext/d/" + p for p in PLAYERS]
TRANSFER = "r/d/transfer.json"
CLEANUP_PREFIX = "failed to clean vault after result reconstruction: "

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="LD_PRELOAD and signals of Linux")


@pytest.fixture(scope="module")
def signal_shim(tmp_path_factory):
    # Built beforehand where the compiler cannot run (scripts/wheel-tests hides the system's
    # compression libraries, which the compiler needs too).
    prebuilt = os.environ.get("QUENRITH_SIGNAL_SHIM")
    if prebuilt:
        return prebuilt
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the preloaded shim")
    out = tmp_path_factory.mktemp("shim") / "signal_at_call.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(out),
                    os.path.join(HERE, "support", "signal_at_call.c"), "-ldl"], check=True)
    return str(out)


_CHILD = """
import ctypes, json, sys
import pyarrow
import quenrith

uri, key, call, nth = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
shim = ctypes.CDLL(None)
shim.signal_at_call_arm(call.encode(), nth)
try:
    batch = quenrith.pull(uri, "r", "d", key)
    result = {"returned": batch.to_pydict()}
except KeyboardInterrupt:
    result = {"raised": "KeyboardInterrupt"}
result["unraisable"] = unraisable
print(json.dumps(result))
"""


def shares_dataset(root):
    matrix = np.arange(12.0).reshape(4, 3) / 4
    write_secret_shared_dataset(root, "r", "d", PLAYERS, matrix, seed=3)
    return {"col%d" % c: list(matrix[:, c]) for c in range(3)}


# (call the signal lands in, which one of them) -> the blobs left on the vault. The clean-up claims
# and unlinks the transfer file (the commit), then each blob in turn.
STEPS = [
    (("renameat2", 1), BLOBS),      # the commit's claim: it completes, no blob is deleted after it
    (("unlinkat", 1), BLOBS),       # the commit's unlink
    (("renameat2", 2), BLOBS[1:]),  # the first blob's claim: that delete completes
    (("unlinkat", 2), BLOBS[1:]),
    (("renameat2", 3), BLOBS[2:]),
    (("unlinkat", 3), BLOBS[2:]),
    (("renameat2", 4), []),         # the last blob: nothing is left to stop
    (("unlinkat", 4), []),
]


@pytest.mark.parametrize("call,left", STEPS, ids=["%s-%d" % step for step, _ in STEPS])
def test_a_signal_in_a_file_vault_clean_up_returns_the_batch(signal_shim, vault_root, vault_uri,
                                                             key_file, fresh_python, call, left):
    expected = shares_dataset(vault_root)
    before = vault_contents(vault_root)
    # After any library already preloaded (a sanitizer's runtime must stay first).
    preload = (os.environ.get("LD_PRELOAD", "") + " " + signal_shim).strip()
    child = fresh_python(_CHILD, args=[vault_uri, key_file, call[0], str(call[1])],
                         env={"LD_PRELOAD": preload})
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout)
    # The batch comes back, the signal is reported, never raised.
    assert result.get("returned") == expected, result
    assert result["unraisable"] == ["KeyboardInterrupt"]
    after = vault_contents(vault_root)
    assert sorted(after) == sorted(os.path.join(*b.split("/")) for b in left)
    for name in after:
        assert after[name] == before[name]
    # The line names the first file the stop kept, and says why.
    lines = [line for line in child.stderr.splitlines() if line.startswith(CLEANUP_PREFIX)]
    if left:
        assert lines == [CLEANUP_PREFIX + "failed to delete file %s from vault: interrupted"
                         % left[0]], child.stderr
    else:
        assert lines == [], child.stderr
