"""A pull's records on Python's logging: "quenrith" (its steps, commit, deletes, and one INFO
summary when it ends) and "quenrith.http" (each request and retry), never above INFO, never a
secret; a handler's failure does not fail the pull, and its KeyboardInterrupt stops it as a signal
would.
"""
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import quenrith
from support import vault_uri
from support.cloud_fixtures import azurite  # noqa: F401
from support.clouds import Container, connection_string, container_sas
from support.fixtures import s3_store  # noqa: F401
from support.races import BLOBS, LOST, TRANSFER, dataset_objects, during_hand_over
from support.s3_store import STATUS_503, OnKey

FILES = [TRANSFER] + BLOBS
SECRET_KEY = "s3-secret-key-0123456789abcdefXYZ"
SESSION_TOKEN = "s3-session-token-0123456789abcdefXYZ"
SUMMARY_FIELDS = {"vault", "recipient", "dataset", "outcome", "error", "blobs", "bytes_fetched",
                  "requests", "retries", "seconds", "bytes_per_second", "files_deleted",
                  "files_left"}


@pytest.fixture
def caplog_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="quenrith")
    return caplog


def put_files(root, objects):
    for name, data in objects.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class Store:
    """Where a test's dataset lives: the vault URI, how to fill it, the secrets of its
    credentials (that no record may hold) and what the summary names as the vault."""

    def __init__(self, uri, put_all, secrets, shown, files_left):
        self.uri, self.put_all, self.secrets, self.shown = uri, put_all, secrets, shown
        self.files_left = files_left


def file_store(tmp_path, _request, _monkeypatch):
    root = tmp_path / "vault"
    root.mkdir()
    uri = vault_uri(str(root))
    return Store(uri, lambda objects: put_files(str(root), objects), lambda: [],
                 uri.split("?")[0], lambda: sorted(
                     os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
                     for d, _, names in os.walk(root) for n in names))


def s3(tmp_path, request, monkeypatch):
    store = request.getfixturevalue("s3_store")
    monkeypatch.setenv("QUENRITH_CREDS_secret_access_key", SECRET_KEY)
    monkeypatch.setenv("QUENRITH_CREDS_security_token", SESSION_TOKEN)
    return Store("s3://vault", lambda objects: store.put_all("vault", objects),
                 lambda: [SECRET_KEY, SESSION_TOKEN], "s3://vault", lambda: store.keys("vault"))


def azure_sas(tmp_path, request, monkeypatch):
    container = Container(request.getfixturevalue("azurite"))
    sas = container_sas(container.name, read=True, delete=True)
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING",
                       connection_string(container.endpoint, key=None, sas=sas))
    signature = dict(part.split("=", 1) for part in sas.split("&"))["sig"]
    return Store("azure://ignored.example/" + container.name,
                 lambda objects: [container.put(k, v) for k, v in objects.items()],
                 lambda: [sas, signature], "azure://ignored.example/" + container.name,
                 container.names)


def azure_key(tmp_path, request, monkeypatch):
    from support.clouds import AZURE_ACCOUNT_KEY

    container = Container(request.getfixturevalue("azurite"))
    monkeypatch.setenv("AZURE_STORAGE_CONNECTION_STRING", connection_string(container.endpoint))
    return Store("azure://ignored.example/" + container.name,
                 lambda objects: [container.put(k, v) for k, v in objects.items()],
                 lambda: [AZURE_ACCOUNT_KEY], "azure://ignored.example/" + container.name,
                 container.names)


def gcs(tmp_path, request, monkeypatch):
    from test_gcs_vault import account_json

    from support import clouds
    from support.gcs_fake import GcsBucket

    server = request.getfixturevalue("gcs_fake_server")
    account_keys = request.getfixturevalue("gcs_keys")
    home = tmp_path / "home"
    home.mkdir()
    clouds.clean_gcs_environment(monkeypatch, home)
    monkeypatch.setenv("QUENRITH_CREDS_credential", account_json(server, account_keys))
    monkeypatch.setenv("QUENRITH_CREDS_endpoint", server.url)
    bucket = GcsBucket(server)
    private_pem = next(iter(account_keys.values()))[0]
    key_lines = [line for line in private_pem.splitlines() if "-----" not in line]

    def secrets():
        tokens = [header.split(" ", 1)[1] for header in server.stats()["authorization"]
                  if header.startswith("Bearer ")]
        assert tokens, "the fake saw no token"
        return tokens + key_lines

    return Store("gs://" + bucket.name,
                 lambda objects: [bucket.put(k, v) for k, v in objects.items()], secrets,
                 "gs://" + bucket.name, bucket.names)


@pytest.fixture(scope="module")
def gcs_keys():
    from test_gcs_vault import ACCOUNT, new_account_key

    return {ACCOUNT: new_account_key()}


@pytest.fixture(scope="module")
def gcs_fake_server(tmp_path_factory, gcs_keys):
    from support.gcs_fake import FakeGcs

    (account, (_, public)), = gcs_keys.items()
    server = FakeGcs(tmp_path_factory.mktemp("log-gcs"), service_accounts={account: public})
    yield server
    server.stop()


STORES = {"file": file_store, "s3": s3, "gcs": gcs, "azure-sas": azure_sas,
          "azure-key": azure_key}


@pytest.fixture(params=list(STORES))
def store(request, tmp_path, monkeypatch):
    return STORES[request.param](tmp_path, request, monkeypatch)


def ours(caplog):
    return [r for r in caplog.records if r.name.startswith("quenrith")]


def summary(caplog):
    infos = [r for r in ours(caplog) if r.levelno == logging.INFO]
    assert len(infos) == 1, [r.getMessage() for r in infos]
    record = infos[0]
    assert record.name == "quenrith"
    assert SUMMARY_FIELDS <= set(vars(record)), set(vars(record))
    return record


def debug_messages(caplog, logger="quenrith"):
    return [r.getMessage() for r in ours(caplog) if r.name == logger and r.levelno == logging.DEBUG]


def assert_no_secret(caplog, secrets):
    for record in ours(caplog):
        texts = [record.getMessage()] + [str(v) for v in vars(record).values()]
        for text in texts:
            for secret in secrets:
                assert secret not in text, (record.getMessage(), secret)
            # Header values of any signing scheme, and query strings of presigned URLs.
            for marker in ("Signature=", "AWS4-HMAC", "SharedKey", "Bearer", "sig=", "?"):
                assert marker not in text, (record.getMessage(), marker)


def test_a_pull_records_its_steps_requests_and_outcome(store, tmp_path, key_file, caplog_debug):
    objects, expected = dataset_objects(tmp_path)
    store.put_all(objects)
    assert quenrith.pull(store.uri, "r", "d", key_file).equals(expected)
    assert store.files_left() == []

    record = summary(caplog_debug)
    assert (record.outcome, record.error, record.vault, record.recipient, record.dataset) == (
        "ok", "", store.shown, "r", "d")
    assert (record.blobs, record.files_deleted, record.files_left) == (3, 4, 0)
    assert record.bytes_fetched >= sum(len(v) for v in objects.values())
    assert record.seconds > 0 and record.bytes_per_second > 0
    cloud = not store.uri.startswith("file:")
    assert (record.requests > 0) == cloud
    message = record.getMessage()
    assert message.startswith("pull of dataset 'd' for recipient 'r' from %s: ok; 3 blobs, "
                              % store.shown), message
    assert message.endswith("; 4 files deleted, 0 left"), message

    steps = debug_messages(caplog_debug)
    for start in ["read transfer file r/d/transfer.json: %d bytes" % len(objects[TRANSFER]),
                  "private key parsed", "plan: 3 share blobs: " + ", ".join(BLOBS),
                  "blobs read and decoded: 2 rows x 3 columns", "handed over to pyarrow"]:
        assert any(m.startswith(start) for m in steps), (start, steps)
    commit = [m for m in steps if m.startswith("commit: delete ")]
    assert len(commit) == 1 and commit[0].startswith("commit: delete " + TRANSFER + " if still ")
    assert commit[0].endswith(": removed"), commit
    for blob in BLOBS:
        assert any(m.startswith("version of %s: still " % blob) for m in steps), steps
        assert any(m.startswith("delete %s if still " % blob) and m.endswith(": removed")
                   for m in steps), steps

    requests = [r for r in ours(caplog_debug) if r.name == "quenrith.http"]
    if cloud:
        methods = {r.method for r in requests}
        assert {"GET", "DELETE"} <= methods, methods
        for r in requests:
            assert {"path", "range", "status", "bytes", "milliseconds", "attempt",
                    "connection"} <= set(vars(r))
            assert r.attempt == 1 and r.connection in ("new", "reused")
        assert any(r.connection == "reused" for r in requests)
        assert all(200 <= r.status < 300 for r in requests), [r.getMessage() for r in requests]
    else:
        assert requests == []
    assert all(r.levelno <= logging.INFO for r in ours(caplog_debug))
    assert_no_secret(caplog_debug, store.secrets())


def test_a_retried_request_says_why(s3_store, tmp_path, key_file, caplog_debug):
    objects, expected = dataset_objects(tmp_path)
    s3_store.put_all("vault", objects)
    s3_store.set_fault_plan(OnKey(BLOBS[1], STATUS_503, times=1))
    assert quenrith.pull("s3://vault", "r", "d", key_file).equals(expected)
    retries = [r for r in ours(caplog_debug) if r.getMessage().startswith("retrying ")]
    assert len(retries) == 1, [r.getMessage() for r in ours(caplog_debug)]
    retry = retries[0]
    assert retry.name == "quenrith.http"
    assert (retry.method, retry.path, retry.attempt) == ("GET", "/vault/" + BLOBS[1], 2)
    assert retry.reason == "status 503" and retry.backoff_ms >= 0
    answers = [(r.method, r.status, r.attempt) for r in ours(caplog_debug)
               if getattr(r, "path", None) == "/vault/" + BLOBS[1] and hasattr(r, "status")]
    assert answers[:2] == [("GET", 503, 1), ("GET", 206, 2)], answers
    assert summary(caplog_debug).retries == 1


def test_a_failed_pull_says_why(tmp_path, key_file, caplog):
    caplog.set_level(logging.INFO, logger="quenrith")
    root = tmp_path / "vault"
    root.mkdir()
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri(str(root)), "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    record = summary(caplog)
    assert (record.outcome, record.error) == ("failed", str(info.value))
    assert (record.blobs, record.files_deleted, record.files_left) == (0, 0, 0)
    assert debug_messages(caplog) == []  # DEBUG is off: none built


def test_a_lost_race_deletes_nothing_and_says_so(tmp_path, key_file, caplog_debug, monkeypatch):
    root = tmp_path / "vault"
    objects, _ = dataset_objects(tmp_path)
    put_files(str(root), objects)
    # Another reader commits while this one hands its batch over.
    during_hand_over(monkeypatch, lambda: os.path.exists(root / TRANSFER) and
                     os.remove(root / TRANSFER))
    with pytest.raises(Exception) as info:
        quenrith.pull(vault_uri(str(root)), "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert str(info.value).startswith(LOST)
    record = summary(caplog_debug)
    assert (record.outcome, record.files_deleted, record.files_left) == ("failed", 0, 3)
    assert record.error == str(info.value)
    steps = debug_messages(caplog_debug)
    assert [m for m in steps if m.startswith("commit: ")] == [
        m for m in steps if m.startswith("commit: delete %s if still " % TRANSFER)
        and m.endswith(": already gone")]
    assert any(m.startswith("commit: ") for m in steps)
    assert sum(m.startswith("delete ") and m.endswith(": not attempted") for m in steps) == 3


class Raising(logging.Handler):
    def __init__(self, error, when):
        super().__init__()
        self.error, self.when, self.seen = error, when, 0

    def emit(self, record):
        self.seen += 1
        if self.when(record):
            raise self.error


@pytest.mark.parametrize("when", ["first", "summary"])
def test_a_handler_that_fails_does_not_fail_the_pull(tmp_path, key_file, monkeypatch, when):
    root = tmp_path / "vault"
    objects, expected = dataset_objects(tmp_path)
    put_files(str(root), objects)
    handler = Raising(RuntimeError("handler broke"),
                      (lambda r: True) if when == "first" else (lambda r: r.levelno == logging.INFO))
    logger = logging.getLogger("quenrith")
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    try:
        batch = quenrith.pull(vault_uri(str(root)), "r", "d", key_file)
    finally:
        logger.removeHandler(handler)
    assert batch.equals(expected)
    assert not os.listdir(root / "r" / "d") and not os.listdir(root / "r" / "plaintext" / "d")
    assert reported and all(isinstance(r.exc_value, RuntimeError) for r in reported)
    assert handler.seen > 1  # the records after a failing one still went out


def test_a_keyboard_interrupt_in_a_handler_stops_the_pull(tmp_path, key_file, monkeypatch):
    root = tmp_path / "vault"
    objects, _ = dataset_objects(tmp_path)
    put_files(str(root), objects)
    handler = Raising(KeyboardInterrupt(), lambda r: r.getMessage().startswith("plan: "))
    logger = logging.getLogger("quenrith")
    logger.addHandler(handler)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    try:
        with pytest.raises(KeyboardInterrupt):
            quenrith.pull(vault_uri(str(root)), "r", "d", key_file)
    finally:
        logger.removeHandler(handler)
    after = sorted(os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
                   for d, _, names in os.walk(root) for n in names)
    assert after == sorted(FILES)


@pytest.mark.parametrize("setup", ["", "import logging", "import logging; logging.warning('x')"])
def test_a_program_that_configures_nothing_sees_nothing_new(tmp_path, key_file, setup):
    root = tmp_path / "vault"
    objects, _ = dataset_objects(tmp_path)
    put_files(str(root), objects)
    code = textwrap.dedent("""
        import sys
        %s
        import quenrith
        quenrith.pull(sys.argv[1], "r", "d", sys.argv[2])
        print("pulled")
    """) % setup
    done = subprocess.run([sys.executable, "-c", code, vault_uri(str(root)), str(key_file)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "pulled\n"
    assert done.stderr == ("WARNING:root:x\n" if "warning" in setup else "")
