"""Readers that race for one dataset, and publishers that replace files while a pull reads them.

A dataset is delivered once: of several pulls of it that overlap (threads of one process, whose
hand-over to pyarrow lets another pull run, or separate processes), exactly one returns the batch
and deletes the files; every other one raises DatasetNotFoundError and deletes nothing. The commit
point is the deletion of the transfer file, made conditional on it being the very version read.

A pull delivers only what is still there to be delivered: a dataset republished under the same
names while the pull read it (new blobs, a transfer file of the same bytes) is not committed. The
pull fails, deletes nothing, and the next pull gets the new version.
"""
import multiprocessing
import os
import sys
import threading
import types

import pyarrow as pa
import pytest

import quenrith
from support import vault_uri
from support.cloud_fixtures import azurite, cloud_vault, open_gcs  # noqa: F401
from support.fixtures import s3_store  # noqa: F401
from support.races import (
    BLOBS,
    LOST,
    PREFIX,
    REPLACED,
    TRANSFER,
    changed_while_read,
    check_delivered_once,
    dataset_objects,
    during_hand_over,
    race_in_threads,
    republished,
)
from support.s3_store import STATUS_500, OnKey
from support.workers import race_pulls


class FileVault:
    """A file:// vault. Files are put as a publisher does: written aside, then renamed over."""

    def __init__(self, root):
        self.root = root
        self.uri = vault_uri(root)
        self.env = {}

    def put(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".upload", "wb") as f:
            f.write(data)
        os.replace(path + ".upload", path)

    def objects(self):
        out = {}
        for directory, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(directory, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, self.root).replace(os.sep, "/")] = f.read()
        return out


class S3Vault:
    """The bucket "vault" of the S3-style store."""

    def __init__(self, store):
        self.store = store
        self.uri = "s3://vault"
        self.env = store.credentials_env()

    def put(self, name, data):
        self.store.put("vault", name, data)

    def objects(self):
        return self.store.objects("vault")


@pytest.fixture(params=["file", "s3"])
def vault(request, tmp_path, monkeypatch):
    """A vault of each kind: file, S3 (the local S3-style store), and for the cases every store
    shares, Cloud Storage (the fake, which keeps generations and honours ifGenerationMatch) and
    Azure Blob Storage (the emulator, If-Match on Delete Blob)."""
    if request.param == "file":
        root = tmp_path / "vault"
        root.mkdir()
        return FileVault(str(root))
    if request.param == "s3":
        return S3Vault(request.getfixturevalue("s3_store"))
    return cloud_vault(request.param, request, monkeypatch, tmp_path)


EVERY_STORE = pytest.mark.parametrize("vault", ["file", "s3", "gcs", "azure"], indirect=True)


def fill(vault, objects):
    for name, data in objects.items():
        vault.put(name, data)


# --- racing readers ---------------------------------------------------------------------------


@EVERY_STORE
def test_overlapping_pulls_in_threads_deliver_once(vault, tmp_path, key_file, monkeypatch,
                                                   capfd):
    """Every thread has read the whole dataset before any of them commits (each waits in its
    hand-over for the others): the race is certain, and only one may win it."""
    objects, expected = dataset_objects(tmp_path)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    for trial in range(10):
        fill(vault, objects)
        met = threading.Barrier(3)
        during_hand_over(monkeypatch, lambda: met.wait(timeout=60))
        outcomes = race_in_threads(3, lambda: quenrith.pull(vault.uri, "r", "d", key_file))
        assert check_delivered_once(outcomes, expected) == 2, (trial, outcomes)
        assert vault.objects() == {}
    assert capfd.readouterr().err == ""
    if isinstance(vault, S3Vault):
        # Each blob was deleted once, by the winner; the losers tried the transfer file alone.
        deletes = [e for e in vault.store.request_log() if e["method"] == "DELETE"]
        for blob in BLOBS:
            assert [e["status"] for e in deletes if e["key"] == blob] == [204] * 10
        statuses = sorted(e["status"] for e in deletes if e["key"] == TRANSFER)
        assert statuses.count(204) == 10 and len(statuses) == 30, statuses
        assert all(e["if_match"] for e in deletes), deletes


def test_pulls_started_together_in_threads_deliver_once(vault, tmp_path, key_file, monkeypatch,
                                                        capfd):
    objects, expected = dataset_objects(tmp_path)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    for trial in range(50):
        fill(vault, objects)
        outcomes = race_in_threads(2, lambda: quenrith.pull(vault.uri, "r", "d", key_file))
        check_delivered_once(outcomes, expected)
        assert vault.objects() == {}, trial
    assert capfd.readouterr().err == ""


def test_pulls_in_separate_processes_deliver_once(vault, tmp_path, key_file, monkeypatch):
    """Processes released together by a barrier, many times over: in every trial exactly one gets
    the batch, and afterwards the vault is empty."""
    workers, trials = 3, 30
    objects, expected = dataset_objects(tmp_path)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    context = multiprocessing.get_context("spawn")
    start = context.Barrier(workers + 1)
    results = context.Queue()
    processes = [
        context.Process(target=race_pulls,
                        args=(vault.uri, "r", "d", key_file, trials, start, results))
        for _ in range(workers)
    ]
    for process in processes:
        process.start()
    lost_races = 0
    try:
        for trial in range(trials):
            fill(vault, objects)
            start.wait(timeout=120)
            outcomes = [results.get(timeout=120) for _ in range(workers)]
            assert all(err == "" for _, _, err in outcomes), outcomes
            lost_races += check_delivered_once([(kind, value) for kind, value, _ in outcomes],
                                               expected)
            assert vault.objects() == {}, trial
    finally:
        start.abort()
        for process in processes:
            process.join(timeout=60)
            if process.is_alive():
                process.kill()
    assert all(process.exitcode == 0 for process in processes)
    print("%d of %d losing pulls lost a race they were in" % (lost_races, trials * (workers - 1)))


def test_blobs_vanishing_under_a_reader_mean_another_reader_pulled_it(vault, tmp_path, key_file,
                                                                      monkeypatch):
    """Another reader commits (transfer file first, then blobs) after this pull read the
    transfer file and before it fetched the blobs: the blob reads fail, and the pull says the
    dataset was pulled by another reader, not that a file could not be read."""
    objects, _ = dataset_objects(tmp_path)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    fill(vault, objects)
    other_reader = S3Vault(vault.store) if isinstance(vault, S3Vault) else None

    def commit_elsewhere():
        if other_reader is not None:
            for name in [TRANSFER] + BLOBS:
                other_reader.store.delete("vault", name)
        else:
            for name in [TRANSFER] + BLOBS:
                os.remove(os.path.join(vault.root, name))

    # pyarrow is looked up once nothing but the blobs stands between the pull and its result.
    real = sys.modules["pyarrow"]

    class Proxy(types.ModuleType):
        fired = False

        def __getattr__(self, name):
            if not Proxy.fired:
                Proxy.fired = True
                commit_elsewhere()
            return getattr(real, name)

    monkeypatch.setitem(sys.modules, "pyarrow", Proxy("pyarrow"))
    with pytest.raises(Exception) as info:
        quenrith.pull(vault.uri, "r", "d", key_file)
    assert Proxy.fired
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value) == LOST


# --- files replaced while a pull reads them ---------------------------------------------------


@EVERY_STORE
def test_a_transfer_file_replaced_during_the_pull_is_not_committed(vault, tmp_path, key_file,
                                                                   monkeypatch, capfd):
    """The transfer file that the pull read is no longer there (a new version took its place):
    the pull cannot tell this from a reader that committed and a publisher that published again,
    so it does not deliver, and it deletes nothing."""
    objects, _ = dataset_objects(tmp_path)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    fill(vault, objects)
    during_hand_over(monkeypatch, lambda: vault.put(TRANSFER, republished(objects[TRANSFER])))
    with pytest.raises(Exception) as info:
        quenrith.pull(vault.uri, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value) == REPLACED
    assert vault.objects() == dict(objects, **{TRANSFER: republished(objects[TRANSFER])})
    assert capfd.readouterr().err == ""


@EVERY_STORE
def test_a_dataset_republished_during_the_pull_is_not_committed(vault, tmp_path, key_file,
                                                                monkeypatch, capfd):
    """The publisher puts a new version of the whole dataset under the same names while the pull
    reads the old one. The new transfer file has the same bytes (same owners, same name), so a
    store whose ETag is the content's MD5 calls it the very version read, and the commit alone
    would take it: the new blobs would stay with nothing naming them."""
    objects, _ = dataset_objects(tmp_path)
    new_objects, new_expected = dataset_objects(tmp_path, seed=1)
    assert new_objects[TRANSFER] == objects[TRANSFER]
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    fill(vault, objects)
    real = pa.RecordBatch
    during_hand_over(monkeypatch, lambda: fill(vault, new_objects))
    with pytest.raises(Exception) as info:
        quenrith.pull(vault.uri, "r", "d", key_file)
    assert type(info.value) is Exception
    assert str(info.value) == changed_while_read(BLOBS[0])
    assert vault.objects() == new_objects
    assert capfd.readouterr().err == ""
    monkeypatch.setattr(pa, "RecordBatch", real)
    assert quenrith.pull(vault.uri, "r", "d", key_file).equals(new_expected)
    assert vault.objects() == {}


@EVERY_STORE
@pytest.mark.parametrize("replaced", [["p3"], ["p2", "p3"]])
def test_a_blob_replaced_during_the_pull_fails_it_naming_the_blob(vault, tmp_path, key_file,
                                                                  monkeypatch, capfd, replaced):
    objects, _ = dataset_objects(tmp_path)
    new_objects, _ = dataset_objects(tmp_path, seed=1)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    fill(vault, objects)
    names = ["r/plaintext/d/" + p for p in replaced]
    during_hand_over(monkeypatch, lambda: fill(vault, {name: new_objects[name] for name in names}))
    with pytest.raises(Exception) as info:
        quenrith.pull(vault.uri, "r", "d", key_file)
    assert str(info.value) == changed_while_read(names[0])
    assert vault.objects() == dict(objects, **{name: new_objects[name] for name in names})
    assert capfd.readouterr().err == ""


def test_a_version_lookup_that_keeps_failing_fails_the_pull(s3_store, tmp_path, key_file, capfd):
    """Each blob's version is looked up with one HEAD, all side by side, before the commit; a
    HEAD that the store refuses through every retry fails the pull before anything is deleted."""
    objects, expected = dataset_objects(tmp_path)
    s3_store.put_all("vault", objects)
    s3_store.set_fault_plan(OnKey(BLOBS[1], STATUS_500, method="HEAD"))
    with pytest.raises(Exception) as info:
        quenrith.pull("s3://vault", "r", "d", key_file)
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith("failed to confirm that blob r/plaintext/d/p2 is the version read: "
                              "Unexpected at stat"), message
    assert "http status 500" in message and "after 3 attempts" in message, message
    log = s3_store.request_log()
    heads = [e["key"] for e in log if e["method"] == "HEAD"]
    assert sorted(heads) == sorted([BLOBS[0], BLOBS[2]] + [BLOBS[1]] * 3), heads
    assert not [e for e in log if e["method"] == "DELETE"]
    assert s3_store.objects("vault") == objects
    assert capfd.readouterr().err == ""

    s3_store.set_fault_plan(None)
    s3_store.reset_counters()
    assert quenrith.pull("s3://vault", "r", "d", key_file).equals(expected)
    # The lookups side by side, then the commit alone, then the blobs' deletes side by side.
    sent = [(e["method"], e["key"]) for e in s3_store.request_log() if e["method"] != "GET"]
    assert sorted(sent[:3]) == [("HEAD", blob) for blob in BLOBS], sent
    assert sent[3] == ("DELETE", TRANSFER), sent
    assert sorted(sent[4:]) == [("DELETE", blob) for blob in BLOBS], sent


@EVERY_STORE
def test_a_second_pull_after_a_commit_finds_nothing(vault, tmp_path, key_file, monkeypatch):
    objects, expected = dataset_objects(tmp_path)
    for name, value in vault.env.items():
        monkeypatch.setenv(name, value)
    fill(vault, objects)
    assert quenrith.pull(vault.uri, "r", "d", key_file).equals(expected)
    with pytest.raises(Exception) as info:
        quenrith.pull(vault.uri, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value) != LOST  # it was gone before this pull began


# --- stores without conditional deletes -------------------------------------------------------


@pytest.mark.parametrize("mode", ["refuse", "ignore"])
def test_a_store_without_conditional_deletes_gets_plain_ones(s3_store, tmp_path, key_file, capfd,
                                                            mode):
    """A store that refuses If-Match on DELETE (501 NotImplemented) gets the plain DELETE, and the
    rest of the pull's deletes go out plain at once; one that ignores it deletes anyway. Either
    way the pull behaves as before: batch returned, files gone, nothing on standard error."""
    objects, expected = dataset_objects(tmp_path)
    s3_store.configure(conditional_delete=mode)
    s3_store.put_all("vault", objects)
    s3_store.reset_counters()
    assert quenrith.pull("s3://vault", "r", "d", key_file).equals(expected)
    assert s3_store.objects("vault") == {}
    assert capfd.readouterr().err == ""
    deletes = [(e["key"], e["if_match"] is not None, e["status"])
               for e in s3_store.request_log() if e["method"] == "DELETE"]
    if mode == "refuse":
        assert deletes == [(TRANSFER, True, 501), (TRANSFER, False, 204)] + [
            (blob, False, 204) for blob in BLOBS]
    else:
        # The blobs' deletes go side by side: in any order.
        assert deletes[0] == (TRANSFER, True, 204)
        assert sorted(deletes[1:]) == [(blob, True, 204) for blob in BLOBS]
