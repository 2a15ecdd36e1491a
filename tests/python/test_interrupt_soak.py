"""Ctrl-C at random moments of many pulls, from a file vault and from the S3-style store.

Whatever the moment, a pull ends in one of three ways: it returns the exact batch and deletes the
dataset; it returns the exact batch and reports the signal through sys.unraisablehook (the signal
came once the commit was sent: the clean-up stopped there); or it raises the signal's exception
with every file in place, byte for byte, so that the next pull returns the dataset. Never neither:
no exception raised once files are gone, no blob deleted while the transfer file stays."""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

from support import vault_contents, write_secret_shared_dataset
from support.child import TESTS_DIR
from support.fixtures import s3_store  # noqa: F401

BUCKET = "vault"
PLAYERS = ["p1", "p2", "p3"]
TRANSFER = os.path.join("r", "d", "transfer.json")

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="signals of Linux")

# Serves pulls: one JSON line in (uri, key, timer, seconds until the signal or null), one JSON line
# out. The timer's handler raises KeyboardInterrupt, as Ctrl-C's does, but only while the pull runs
# (the frame it lands in is the pull's call): one that lands in this loop's own code is ignored.
# A file vault's pull keeps a core busy, so its signal is timed in the process's CPU time (the
# "prof" timer): a busy machine that takes the core away from it then does not make the signal
# land later than meant, such as in the moment between the pull's last look and its return, which
# belongs to the caller as it does after any call.
_PULLER = """
import hashlib, json, os, signal, sys, time
import pyarrow
import quenrith

unraisable = []
sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
pull_line = None
# Whether quenrith.pull had returned: a signal that lands after its last look and before the
# interpreter's next one still runs its handler on the pull's line, but the batch was the
# caller's by then (as after any call). The profile hook hears of the return first.
returned = [False]

def digest(columns):
    return hashlib.sha256(json.dumps(columns, sort_keys=True).encode()).hexdigest()

def watch(frame, event, arg):
    if event == "c_return" and arg is quenrith.pull:
        returned[0] = True

def pull_once(uri, key):
    global pull_line
    pull_line = sys._getframe().f_lineno + 1
    batch = quenrith.pull(uri, "r", "d", key)
    return batch

def on_alarm(signum, frame):
    if frame is not None and frame.f_code is pull_once.__code__ and frame.f_lineno == pull_line:
        raise KeyboardInterrupt

TIMERS = {"real": (signal.ITIMER_REAL, signal.SIGALRM), "prof": (signal.ITIMER_PROF, signal.SIGPROF)}
for _, signum in TIMERS.values():
    signal.signal(signum, on_alarm)
for line in sys.stdin:
    uri, key, timer, delay = json.loads(line)
    which = TIMERS[timer][0]
    clock = time.monotonic if timer == "real" else time.process_time
    del unraisable[:]
    result = {}
    started = clock()
    returned[0] = False
    try:
        if delay is not None:
            signal.setitimer(which, delay)
        try:
            sys.setprofile(watch)
            batch = pull_once(uri, key)
            returned_at = clock()
        finally:
            sys.setprofile(None)
            signal.setitimer(which, 0)
        result["returned"] = digest(batch.to_pydict())
    except KeyboardInterrupt:
        result["raised"] = "KeyboardInterrupt"
        result["after_return"] = returned[0]
    except Exception as error:
        result["error"] = "%s: %s" % (type(error).__name__, error)
    # How long the pull took (in the timer's clock), for the delays of the next ones.
    result["seconds"] = (returned_at if "returned" in result else clock()) - started
    result["unraisable"] = list(unraisable)
    result["threads"] = len(os.listdir("/proc/self/task"))
    print(json.dumps(result), flush=True)
"""


class Puller:
    def __init__(self, timer):
        self.timer = timer
        env = dict(os.environ)
        env["PYTHONPATH"] = TESTS_DIR + os.pathsep + env.get("PYTHONPATH", "")
        self.child = subprocess.Popen([sys.executable, "-c", _PULLER], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, env=env)

    def pull(self, uri, key, delay=None):
        self.child.stdin.write(json.dumps([uri, key, self.timer, delay]) + "\n")
        self.child.stdin.flush()
        line = self.child.stdout.readline()
        assert line, "the puller died"
        return json.loads(line)

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=60)


def dataset(tmp_path, rows):
    """A 3-player dataset written once into tmp_path/dataset; returns its files and the batch it
    holds (as to_pydict gives it)."""
    root = tmp_path / "dataset"
    rng = np.random.default_rng(11)
    matrix = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=(rows, 4)).astype(float), -16)
    write_secret_shared_dataset(root, "r", "d", PLAYERS, matrix, seed=rng)
    # As the puller reports a batch: a digest of its columns (the lists would fill the pipe).
    columns = {"col%d" % c: [float(x) for x in matrix[:, c]] for c in range(4)}
    return vault_contents(root), hashlib.sha256(
        json.dumps(columns, sort_keys=True).encode()).hexdigest()


def soak(puller, uri, key, publish, contents, before, expected, pulls, seed):
    """Pulls `pulls` times, each with a signal due at a random moment of it, and checks each
    outcome. Returns how often each outcome came."""
    # How long a pull takes once the process is warm: the median of three after a first one.
    durations = []
    for _ in range(4):
        publish()
        undisturbed = puller.pull(uri, key)
        assert undisturbed.get("returned") == expected, undisturbed
        durations.append(undisturbed["seconds"])
    seconds = sorted(durations[1:])[1]
    rng = random.Random(seed)
    seen = {"returned": 0, "returned, signal reported": 0, "raised": 0, "raised after return": 0}
    for i in range(pulls):
        publish()
        # A third anywhere in the pull, the rest in its last part, where hand-over and clean-up
        # are (short on a file vault).
        low = 0.0 if i % 3 == 0 else 0.75 * seconds
        delay = max(1e-6, rng.uniform(low, 1.05 * seconds))
        result = puller.pull(uri, key, delay)
        after = contents()
        # However the pull ended, the threads it started for decoding are gone.
        assert result["threads"] == undisturbed["threads"], (i, delay, result["threads"])
        if result.get("after_return") and not result["unraisable"]:
            # The signal landed once the pull had returned: it is the caller's, and the pull
            # had done all its work.
            assert after == {}, (i, delay, sorted(after))
            seen["raised after return"] += 1
        elif "raised" in result and not result["unraisable"]:
            assert after == before, (i, delay, result, sorted(after))
            again = puller.pull(uri, key)
            assert again.get("returned") == expected and not again["unraisable"], again
            assert contents() == {}
            seen["raised"] += 1
        elif result.get("returned") == expected and result["unraisable"] == ["KeyboardInterrupt"]:
            # After the commit went out: what was not deleted yet is untouched, and no blob went
            # unless the transfer file did (a signal may end the commit's own request before its
            # answer; it may or may not have taken effect, and then every blob stays).
            assert all(before[name] == data for name, data in after.items()), (i, delay)
            assert TRANSFER not in after or after == before, (i, delay, sorted(after))
            seen["returned, signal reported"] += 1
        elif result.get("returned") == expected and not result["unraisable"]:
            assert after == {}, (i, delay, sorted(after))
            seen["returned"] += 1
        else:
            pytest.fail("pull %d (signal after %.6f s) ended in neither way: %r, files left %r"
                        % (i, delay, {k: v for k, v in result.items() if k != "returned"},
                           sorted(after)))
    return seen


def test_ctrl_c_at_random_moments_of_file_vault_pulls(tmp_path, vault_root, vault_uri, key_file):
    # Over 2 MiB a share: decrypted and decoded on worker threads where there are two processors.
    files, expected = dataset(tmp_path, 70_000)

    def publish():
        shutil.rmtree(vault_root)
        vault_root.mkdir()
        for name, data in files.items():
            path = vault_root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)

    puller = Puller("prof")
    try:
        seen = soak(puller, vault_uri, key_file, publish, lambda: vault_contents(vault_root), files,
                    expected, pulls=150, seed=1)
    finally:
        puller.close()
    print(seen)


def test_ctrl_c_at_random_moments_of_s3_pulls(tmp_path, s3_store, key_file):
    files, expected = dataset(tmp_path, 20_000)
    objects = {name.replace(os.sep, "/"): data for name, data in files.items()}
    s3_store.configure(latency=0.005)

    def publish():
        # A request the last pull abandoned may still be at work in the store: wait for its end,
        # or a late DELETE could take a file of the dataset published next.
        deadline = time.monotonic() + 10
        while s3_store.counters()["open_connections"]:
            assert time.monotonic() < deadline, "the store kept a connection open"
            time.sleep(0.002)
        s3_store.clear(BUCKET)
        s3_store.put_all(BUCKET, objects)

    def contents():
        return {key.replace("/", os.sep): data for key, data in s3_store.objects(BUCKET).items()}

    puller = Puller("real")
    try:
        seen = soak(puller, "s3://" + BUCKET, key_file, publish, contents, files, expected,
                    pulls=50, seed=2)
    finally:
        puller.close()
    print(seen)
