"""Pulls from S3 vaults, against the S3 emulator of moto in server mode on 127.0.0.1.

The emulator checks request signatures once its authentication is switched on: it starts with
authentication off, an IAM user with an access key and an allow-all S3 policy is created, and the
tests switch checking on through the emulator's reset-auth endpoint. The emulator's own signer
rejects correct signatures for keys holding non-ASCII text, "%", "+", "=" or "&", so pulls of such
keys run with checking off, and our signatures for them are compared with botocore's signer on the
very requests the module sent, captured by a small local server.
"""
import datetime
import json
import re
import subprocess
import sys
import urllib.parse
import urllib.request
import uuid
from pathlib import Path
from unittest import mock

import numpy as np
import pyarrow as pa
import pytest

import quenrith
from support import (
    PLAINTEXT,
    SECRET_SHARES,
    dataset_path,
    transfer_document,
    transfer_path,
    write_secret_shared_dataset,
)
from support.cloud_fixtures import moto_server  # noqa: F401
from support.clouds import REGION, S3Bucket, clean_s3_environment, use_s3_settings
from support.servers import stop

pytest.importorskip("moto", reason="tests/requirements-cloud.txt")
boto3 = pytest.importorskip("boto3", reason="tests/requirements-cloud.txt")
from botocore.auth import S3SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

MATRIX = np.array([[1.5, -2.25, 0.0], [3.0, 0.125, -7.5]])


@pytest.fixture
def bucket(moto_server):
    return S3Bucket(moto_server)


@pytest.fixture
def s3_env(monkeypatch, tmp_path, moto_server):
    """A clean environment: no AWS variables, no shared files, the emulator as endpoint."""
    clean_s3_environment(monkeypatch, tmp_path / "home")

    def use(**settings):
        use_s3_settings(monkeypatch, moto_server, **settings)

    return use


def expected_batch(expected):
    names = ["col%d" % c for c in range(expected.shape[1])]
    arrays = [pa.array(expected[:, c], type=pa.float64()) for c in range(expected.shape[1])]
    fields = [pa.field(n, pa.float64(), nullable=False) for n in names]
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


def write_dataset(tmp_path, recipient="r", sname="d", players=("p1", "p2", "p3"), matrix=MATRIX):
    """The objects of a secret-shared dataset, key -> bytes, named exactly as given.

    The writer lays the blobs out on disk under plain names (a name such as ".." cannot be a
    directory there); the keys are then made from the real names, and the transfer file names
    them too."""
    root = tmp_path / ("src-" + uuid.uuid4().hex[:8])
    plain = ["p%d" % i for i in range(len(players))]
    written = write_secret_shared_dataset(
        root, "r", "d", plain, matrix, seed=7, with_transfer=False
    )
    document = transfer_document(list(players), SECRET_SHARES, [recipient], sname, PLAINTEXT)
    objects = {transfer_path(recipient, sname): json.dumps(document, ensure_ascii=False).encode()}
    for player, blob in zip(players, written.blobs):
        objects[dataset_path([recipient], PLAINTEXT, sname, player)] = blob.read_bytes()
    return objects, written


def test_secret_share_pull_deletes_what_it_used(tmp_path, bucket, s3_env, key_file):
    objects, written = write_dataset(tmp_path)
    bucket.put_all(objects)
    bucket.put("r/other.txt", b"stays")
    bucket.put("r/plaintext/d-other/p1", b"stays too")
    s3_env()

    batch = quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(written.expected))
    assert bucket.keys() == ["r/other.txt", "r/plaintext/d-other/p1"]
    # Pulled once: the transfer file is gone.
    with pytest.raises(BaseException) as info:
        quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"


def test_large_blobs_are_read_in_signed_pinned_ranges(tmp_path, bucket, s3_env, key_file):
    # Several parts per blob: Range and If-Match are signed with the rest of every request.
    rng = np.random.default_rng(5)
    matrix = np.ldexp(rng.integers(-(1 << 30), 1 << 30, size=(20_000, 3)).astype(float), -16)
    objects, written = write_dataset(tmp_path, matrix=matrix)
    bucket.put_all(objects)
    s3_env(part_size="65536", max_connections="5")
    batch = quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(written.expected))
    assert bucket.keys() == []


@pytest.mark.parametrize(
    "secret, code",
    [("wrong-secret", "SignatureDoesNotMatch"), (None, "InvalidAccessKeyId")],
)
def test_wrong_credentials_are_refused(tmp_path, bucket, s3_env, key_file, moto_server, secret, code):
    objects, _ = write_dataset(tmp_path)
    bucket.put_all(objects)
    if secret is None:
        s3_env(key_id="AKIAUNKNOWNUNKNOWN00", secret="unknown-secret-value")
    else:
        s3_env(secret=secret)
    with pytest.raises(BaseException) as info:
        quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert type(info.value).__name__ != "DatasetNotFoundError"
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': ")
    assert "http status 403, " + code in message
    assert "service: s3" in message and "path: r/d/transfer.json" in message
    assert "no credentials" not in message  # they were found, and wrong
    for secret_text in (moto_server.secret, "wrong-secret", "unknown-secret-value", "Signature="):
        assert secret_text not in message
    assert len(bucket.keys()) == 4  # nothing was deleted


def test_unsigned_request_refused_says_where_credentials_come_from(
    tmp_path, bucket, s3_env, key_file, moto_server, monkeypatch
):
    objects, _ = write_dataset(tmp_path)
    bucket.put_all(objects)
    # No keys anywhere: not in the settings, the AWS variables or the (empty) home directory.
    monkeypatch.setenv("QUENRITH_CREDS_endpoint", moto_server.endpoint)
    monkeypatch.setenv("QUENRITH_CREDS_region", REGION)
    with pytest.raises(BaseException) as info:
        quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "PermissionDenied at read")
    assert "http status 403" in message
    assert message.endswith(
        "; no credentials were found, so the request was sent unsigned: set "
        "QUENRITH_CREDS_access_key_id and QUENRITH_CREDS_secret_access_key, or AWS_ACCESS_KEY_ID "
        "and AWS_SECRET_ACCESS_KEY, or give the keys of profile AWS_PROFILE (else default) in "
        "~/.aws/credentials"
    ), message
    assert len(bucket.keys()) == 4  # nothing was deleted


@pytest.mark.parametrize("source", ["aws-environment", "shared-files"])
def test_credentials_found_as_the_aws_tools_find_them(
    tmp_path, bucket, s3_env, key_file, moto_server, monkeypatch, source
):
    objects, written = write_dataset(tmp_path)
    bucket.put_all(objects)
    if source == "aws-environment":
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", moto_server.key_id)
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", moto_server.secret)
        monkeypatch.setenv("AWS_DEFAULT_REGION", REGION)
        monkeypatch.setenv("AWS_ENDPOINT_URL_S3", moto_server.endpoint)
        monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")  # the S3-specific one wins
    else:
        aws = tmp_path / "home" / ".aws"
        aws.mkdir(parents=True)
        (aws / "credentials").write_text(
            "[default]\naws_access_key_id = AKIANOTTHISONE000000\naws_secret_access_key = x\n"
            "[vault]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
            % (moto_server.key_id, moto_server.secret)
        )
        (aws / "config").write_text(
            "[profile vault]\nregion = %s\nendpoint_url = %s\n" % (REGION, moto_server.endpoint)
        )
        monkeypatch.setenv("AWS_PROFILE", "vault")
    batch = quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(written.expected))
    assert bucket.keys() == []

    # With disable_config_load none of it counts: the requests go out unsigned and are refused.
    bucket.put_all(objects)
    monkeypatch.setenv("QUENRITH_CREDS_disable_config_load", "true")
    monkeypatch.setenv("QUENRITH_CREDS_endpoint", moto_server.endpoint)
    with pytest.raises(BaseException) as info:
        quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    assert "http status 403" in str(info.value)
    assert str(info.value).endswith(
        "; no credentials were found, so the request was sent unsigned: set "
        "QUENRITH_CREDS_access_key_id and QUENRITH_CREDS_secret_access_key (with disable_config_load "
        "on, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and ~/.aws/credentials are not read)"
    ), str(info.value)


def test_bucket_path_and_root_prefix(tmp_path, bucket, s3_env, key_file):
    objects, written = write_dataset(tmp_path)
    bucket.put_all(objects, prefix="tenant/a/vault/")
    bucket.put_all(objects)  # the same dataset at the bucket's top, which must stay untouched
    s3_env(root="/vault/")

    batch = quenrith.pull("s3://%s/tenant/a" % bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(written.expected))
    assert not any(key.startswith("tenant/") for key in bucket.keys())
    assert len(bucket.keys()) == 4


def test_virtual_host_style(tmp_path, bucket, s3_env, key_file, moto_server):
    objects, written = write_dataset(tmp_path)
    bucket.put_all(objects)
    # libcurl resolves every name under "localhost" to the loopback address itself.
    s3_env(endpoint=moto_server.endpoint.replace("127.0.0.1", "localhost"),
           enable_virtual_host_style="on")
    batch = quenrith.pull("s3://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(written.expected))
    assert bucket.keys() == []


AWKWARD = dict(recipient="r é %41 +x", sname="..", players=("a b", "p%2F1", "x+y=z&w", "ü/.."))


def test_keys_with_spaces_unicode_percent_and_dots(tmp_path, bucket, s3_env, key_file, moto_server):
    objects, written = write_dataset(tmp_path, **AWKWARD)
    s3_env()
    with moto_server.auth(False):
        bucket.put_all(objects)
        keys_before = bucket.keys()
        assert "r é %41 +x/../transfer.json" in keys_before  # stored literally
        batch = quenrith.pull("s3://" + bucket.name, AWKWARD["recipient"], "..", key_file)
        assert batch.equals(expected_batch(written.expected))
        assert bucket.keys() == []


# Records each request as a JSON line and answers as S3 does for a missing key. It runs in its own
# process: a pull holds the interpreter lock until it returns, so a server thread of this process
# could not answer it.
CAPTURE_SERVER = r"""
import http.server, json, sys

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(sys.argv[1], "a") as log:
            log.write(json.dumps([self.command, self.path, dict(self.headers.items())]) + "\n")
        body = (b"<Error><Code>NoSuchKey</Code>"
                b"<Message>The specified key does not exist.</Message></Error>")
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_DELETE = answer

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class Capture:
    def __init__(self, port, log):
        self.port = port
        self.log = log

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def capture_server(tmp_path):
    log = tmp_path / "captured.jsonl"
    process = subprocess.Popen(
        [sys.executable, "-c", CAPTURE_SERVER, str(log)], stdout=subprocess.PIPE, text=True
    )
    try:
        yield Capture(int(process.stdout.readline()), log)
    finally:
        stop(process)
        process.stdout.close()


def botocore_authorization(method, url, headers, key_id, secret, token):
    """What botocore's S3 signer makes of the same request at the same time."""
    signed = {k: v for k, v in headers.items() if k.lower().startswith("x-amz-")}
    signed.pop("X-Amz-Date", None)
    signed.pop("x-amz-date", None)
    when = datetime.datetime.strptime(
        next(v for k, v in headers.items() if k.lower() == "x-amz-date"), "%Y%m%dT%H%M%SZ"
    )
    request = AWSRequest(method=method, url=url, headers=signed)
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        S3SigV4Auth(Credentials(key_id, secret, token), "s3", REGION).add_auth(request)
    return request.headers["Authorization"]


@pytest.mark.parametrize("token", [None, "session/token+=="])
@pytest.mark.parametrize(
    "recipient, sname",
    [
        ("r é %41 +x", ".."),
        ("a=b&c", "100% sure"),
        ("~tilde", "semi;colon,comma:plus+"),
        ("white space", "\u00e5\u20ac\U0001f600"),
    ],
)
def test_signatures_match_botocore(s3_env, key_file, capture_server, recipient, sname, token):
    endpoint = "http://127.0.0.1:%d" % capture_server.port
    settings = {"security_token": token} if token else {}
    s3_env(endpoint=endpoint, key_id="AKIAEXAMPLEEXAMPLE00", secret="se/cr+et=", **settings)
    with pytest.raises(BaseException) as info:
        quenrith.pull("s3://bucket.with.dots/pre", recipient, sname, key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"

    captured = capture_server.requests()
    assert len(captured) == 1
    method, path, headers = captured[0]
    assert method == "GET"
    expected_key = "pre/%s/%s/transfer.json" % (recipient, sname)
    assert urllib.parse.unquote(path) == "/bucket.with.dots/" + expected_key
    # Every byte but the unreserved ones and "/" travels escaped.
    assert re.fullmatch(r"[A-Za-z0-9._~/%-]*", path), path
    assert headers["Host"] == "127.0.0.1:%d" % capture_server.port
    assert headers.get("x-amz-security-token") == token
    assert headers["Authorization"] == botocore_authorization(
        method, endpoint + path, headers, "AKIAEXAMPLEEXAMPLE00", "se/cr+et=", token
    )

