"""Pulls from Google Cloud Storage vaults, against a fake of the JSON API written here.

The fake runs in its own process (a pull holds the interpreter lock until it returns, so a server
thread in this process could never answer). It serves media downloads and deletes, and an OAuth
token endpoint that verifies the service account's RS256 assertion with the account's public key
(or checks a refresh-token grant) and hands out bearer tokens that storage requests must carry.
Run as a script it is that server: python test_gcs_vault.py CONFIG_JSON.
"""
import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import uuid

if __name__ != "__main__":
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

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
DEFAULT_SCOPE = "https://www.googleapis.com/auth/devstorage.read_write"


# ---------------------------------------------------------------------------------------------
# The fake service (runs in a subprocess).


def serve(config_path):
    import http.server
    import secrets
    import threading

    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    with open(config_path) as f:
        config = json.load(f)
    public_keys = {
        email: serialization.load_pem_public_key(pem.encode())
        for email, pem in config.get("service_accounts", {}).items()
    }
    users = {tuple(u) for u in config.get("users", [])}
    require_auth = config.get("require_auth", True)
    lock = threading.Lock()
    state = {
        "objects": {},
        "generations": {},  # key -> the generation of its current content
        "next_generation": 1700000000000001,
        "short": set(),
        "vanish": set(),
        "tokens": set(),
        "token_requests": 0,
        "authorization": [],
        "port": 0,
    }

    def b64url_decode(text):
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

    def check_assertion(assertion):
        """Why the assertion is refused, or None."""
        try:
            header_b64, claims_b64, signature_b64 = assertion.split(".")
            header = json.loads(b64url_decode(header_b64))
            claims = json.loads(b64url_decode(claims_b64))
            signature = b64url_decode(signature_b64)
        except ValueError:
            return "malformed assertion"
        if header.get("alg") != "RS256" or header.get("typ") != "JWT":
            return "unexpected header"
        key = public_keys.get(claims.get("iss"))
        if key is None:
            return "unknown service account"
        try:
            key.verify(signature, (header_b64 + "." + claims_b64).encode(), padding.PKCS1v15(),
                       hashes.SHA256())
        except InvalidSignature:
            return "Invalid JWT Signature."
        now = time.time()
        if claims.get("aud") != "http://127.0.0.1:%d/token" % state["port"]:
            return "wrong audience"
        if claims.get("scope") != config.get("scope", DEFAULT_SCOPE):
            return "wrong scope"
        iat, exp = claims.get("iat"), claims.get("exp")
        if not isinstance(iat, int) or not isinstance(exp, int):
            return "missing times"
        if not (iat - 300 <= now <= exp) or exp - iat > 3600:
            return "Invalid JWT: Token must be a short-lived token"
        return None

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", content_type="application/json", length=None,
                  headers=()):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)

        def api_error(self, status, reason, message):
            self.reply(status, {"error": {"code": status, "message": message,
                                          "errors": [{"reason": reason, "message": message}]}})

        def body(self):
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def query(self):
            return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))

        def do_POST(self):
            if self.path != "/token":
                return self.api_error(404, "notFound", "no such endpoint")
            form = dict(urllib.parse.parse_qsl(self.body().decode()))
            with lock:
                state["token_requests"] += 1
            if form.get("grant_type") == JWT_BEARER:
                problem = check_assertion(form.get("assertion", ""))
            elif form.get("grant_type") == "refresh_token":
                triple = (form.get("client_id"), form.get("client_secret"),
                          form.get("refresh_token"))
                problem = None if triple in users else "Bad Request"
            else:
                problem = "unsupported grant"
            if problem is not None:
                return self.reply(400, {"error": "invalid_grant", "error_description": problem})
            token = "ya29." + secrets.token_urlsafe(24)
            with lock:
                state["tokens"].add(token)
            self.reply(200, {"access_token": token, "expires_in": 3599, "token_type": "Bearer"})

        def object_key(self):
            """(bucket, name) of /storage/v1/b/{bucket}/o/{name}; the name must arrive encoded
            whole ("/" as %2F)."""
            path = urllib.parse.urlsplit(self.path).path
            match = re.fullmatch(r"/storage/v1/b/([^/]+)/o/([^/]+)", path)
            if match is None:
                return None
            return urllib.parse.unquote(match.group(1)), urllib.parse.unquote(match.group(2))

        def authorised(self):
            header = self.headers.get("Authorization")
            with lock:
                state["authorization"].append(header)
                known = header is not None and header.startswith("Bearer ") and \
                    header[len("Bearer "):] in state["tokens"]
            if require_auth and not known:
                self.api_error(401, "required",
                               "Anonymous caller does not have storage.objects.get access")
                return False
            return True

        def do_GET(self):
            if self.path.startswith("/_test/"):
                return self.control_get()
            key = self.object_key()
            if key is None:
                return self.api_error(404, "notFound", "Not Found")
            if not self.authorised():
                return None
            if self.query().get("alt") != "media":
                return self.api_error(400, "invalid", "metadata requests are not served here")
            with lock:
                data = state["objects"].get(key)
                generation = [("x-goog-generation", str(state["generations"].get(key)))]
                short = key in state["short"]
                if key in state["vanish"]:
                    state["objects"].pop(key, None)
            if data is None:
                return self.api_error(404, "notFound", "No such object: %s/%s" % key)
            if short:
                self.reply(200, data[: len(data) // 2], "application/octet-stream",
                           length=len(data), headers=generation)
                self.close_connection = True
                return None
            self.reply(200, data, "application/octet-stream", headers=generation)

        def do_DELETE(self):
            key = self.object_key()
            if key is None:
                return self.api_error(404, "notFound", "Not Found")
            if not self.authorised():
                return None
            # ifGenerationMatch: checked and deleted in one step, so of racing deletes one wins.
            wanted = self.query().get("ifGenerationMatch")
            with lock:
                existed = key in state["objects"]
                held = wanted is None or str(state["generations"].get(key)) == wanted
                if existed and held:
                    del state["objects"][key]
            if not existed:
                return self.api_error(404, "notFound", "No such object: %s/%s" % key)
            if not held:
                return self.api_error(412, "conditionNotMet",
                                      "At least one of the pre-conditions you specified did not "
                                      "hold.")
            self.reply(204)

        def do_PUT(self):
            query = self.query()
            key = (query["bucket"], query["name"])
            data = self.body()
            with lock:
                state["objects"][key] = data
                state["generations"][key] = state["next_generation"]
                state["next_generation"] += 1
                if self.path.startswith("/_test/put-short"):
                    state["short"].add(key)
                if self.path.startswith("/_test/put-vanishing"):
                    state["vanish"].add(key)
            self.reply(200, {})

        def control_get(self):
            query = self.query()
            with lock:
                if self.path.startswith("/_test/list"):
                    names = sorted(n for b, n in state["objects"] if b == query["bucket"])
                    return self.reply(200, names)
                stats = {"token_requests": state["token_requests"],
                         "authorization": state["authorization"]}
            return self.reply(200, stats)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    state["port"] = server.server_address[1]
    print(state["port"], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1])
    sys.exit(0)


# ---------------------------------------------------------------------------------------------
# The tests.

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

MATRIX = np.array([[0.5, -1.25], [2.0, 4.75], [-3.0, 0.0]])


class FakeGcs:
    def __init__(self, tmp_dir, **config):
        path = os.path.join(str(tmp_dir), "config-%s.json" % uuid.uuid4().hex[:8])
        with open(path, "w") as f:
            json.dump(config, f)
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), path],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.url = "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def _call(self, method, path, data=None):
        request = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read())

    def put(self, bucket, name, data, mode="put"):
        query = urllib.parse.urlencode({"bucket": bucket, "name": name})
        self._call("PUT", "/_test/%s?%s" % (mode, query), data)

    def names(self, bucket):
        return self._call("GET", "/_test/list?" + urllib.parse.urlencode({"bucket": bucket}))

    def stats(self):
        return self._call("GET", "/_test/stats")


class Bucket:
    """One bucket of a fake, with the writer's interface of put_dataset."""

    def __init__(self, fake, name=None):
        self.fake = fake
        self.name = name or "b-" + uuid.uuid4().hex[:10]

    def put(self, name, data):
        self.fake.put(self.name, name, data)

    def names(self):
        return self.fake.names(self.name)


def new_account_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return private, public.decode()


def key_document(email, private_pem, token_uri):
    return {
        "type": "service_account",
        "project_id": "proj",
        "private_key_id": "0123abcd",
        "private_key": private_pem,
        "client_email": email,
        "client_id": "1234",
        "token_uri": token_uri,
    }


ACCOUNT = "vault-reader@proj.iam.example"
STRANGER = "stranger@proj.iam.example"
USER = ("client-1.apps.example", "client-secret-value", "refresh-token-value")


@pytest.fixture(scope="module")
def keys():
    return {ACCOUNT: new_account_key(), STRANGER: new_account_key()}


@pytest.fixture(scope="module")
def fake(tmp_path_factory, keys):
    server = FakeGcs(tmp_path_factory.mktemp("fake-gcs"),
                     service_accounts={ACCOUNT: keys[ACCOUNT][1]}, users=[list(USER)])
    yield server
    server.stop()


@pytest.fixture(scope="module")
def open_fake(tmp_path_factory):
    """A fake that serves anyone, as a local emulator does."""
    server = FakeGcs(tmp_path_factory.mktemp("open-gcs"), require_auth=False)
    yield server
    server.stop()


@pytest.fixture
def gcs_env(monkeypatch, tmp_path):
    """No credential from the surroundings: no key file, an empty home, no emulator."""
    for name in list(os.environ):
        if name.startswith("QUENRITH_CREDS_"):
            monkeypatch.delenv(name)
    monkeypatch.delenv("GOOGLE_APPLICATION_CREDENTIALS", raising=False)
    monkeypatch.delenv("STORAGE_EMULATOR_HOST", raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return monkeypatch


def account_json(fake, keys, email=ACCOUNT):
    return json.dumps(key_document(email, keys[email][0], fake.url + "/token"))


def expected_batch(matrix):
    fields = [pa.field("col%d" % c, pa.float64(), nullable=False) for c in range(matrix.shape[1])]
    arrays = [pa.array(matrix[:, c], type=pa.float64()) for c in range(matrix.shape[1])]
    return pa.RecordBatch.from_arrays(arrays, schema=pa.schema(fields))


def put_dataset(store, tmp_path, recipient="r", sname="d", players=("p1", "p2"), prefix=""):
    """Puts a secret-shared dataset onto `store` under the names a pull looks for (written
    locally under neutral names first: a local filesystem resolves "..")."""
    local = tmp_path / ("local-" + uuid.uuid4().hex[:8])
    neutral = ["p%d" % i for i in range(len(players))]
    written = write_secret_shared_dataset(local, "r", "d", neutral, MATRIX, seed=11,
                                          with_transfer=False)
    document = transfer_document(list(players), SECRET_SHARES, [recipient], sname)
    store.put(prefix + transfer_path(recipient, sname),
              json.dumps(document, ensure_ascii=False).encode("utf-8"))
    for player, blob in zip(players, written.blobs):
        store.put(prefix + dataset_path([recipient], PLAINTEXT, sname, player), blob.read_bytes())
    return store.names()


@pytest.mark.parametrize("delivery", ["setting-base64", "setting-json", "key-file"])
def test_service_account_pull(fake, keys, gcs_env, tmp_path, key_file, delivery):
    bucket = Bucket(fake)
    assert put_dataset(bucket, tmp_path) == [
        "r/d/transfer.json", "r/plaintext/d/p1", "r/plaintext/d/p2"]
    document = account_json(fake, keys)
    if delivery == "setting-base64":
        gcs_env.setenv("QUENRITH_CREDS_credential", base64.b64encode(document.encode()).decode())
    elif delivery == "setting-json":
        gcs_env.setenv("QUENRITH_CREDS_credential", document)
    else:
        key_path = tmp_path / "sa.json"
        key_path.write_text(document)
        gcs_env.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_path))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)

    before = fake.stats()["token_requests"]
    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []
    # Three reads and three deletes on one token.
    assert fake.stats()["token_requests"] == before + 1

    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"


def test_application_default_user_credentials(fake, gcs_env, tmp_path, key_file):
    bucket = Bucket(fake)
    put_dataset(bucket, tmp_path)
    adc = tmp_path / "home" / ".config" / "gcloud" / "application_default_credentials.json"
    adc.parent.mkdir(parents=True)
    client_id, secret, refresh = USER
    adc.write_text(json.dumps({"type": "authorized_user", "client_id": client_id,
                               "client_secret": secret, "refresh_token": refresh,
                               "token_uri": fake.url + "/token"}))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url + "/")
    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []


def test_bucket_path_and_root_prefix_the_object_names(fake, keys, gcs_env, tmp_path, key_file):
    bucket = Bucket(fake)
    put_dataset(bucket, tmp_path, players=["p1"], prefix="x/y/inner/")
    gcs_env.setenv("QUENRITH_CREDS_credential", account_json(fake, keys))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    gcs_env.setenv("QUENRITH_CREDS_root", "/inner/")
    batch = quenrith.pull("gs://%s/x//y/" % bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []


def test_scope_setting_reaches_the_assertion(fake, keys, gcs_env, tmp_path, key_file):
    bucket = Bucket(fake)
    put_dataset(bucket, tmp_path)
    gcs_env.setenv("QUENRITH_CREDS_credential", account_json(fake, keys))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    gcs_env.setenv("QUENRITH_CREDS_scope", "https://www.googleapis.com/auth/devstorage.read_only")
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert "wrong scope" in str(info.value)


def test_unknown_service_account_is_refused(fake, keys, gcs_env, tmp_path, key_file):
    bucket = Bucket(fake)
    uploaded = put_dataset(bucket, tmp_path)
    document = account_json(fake, keys, STRANGER)
    gcs_env.setenv("QUENRITH_CREDS_credential", document)
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "PermissionDenied at read, context: { service: gcs, "), message
    assert ("failed to fetch access token: token endpoint returned status 400: invalid_grant: "
            "unknown service account") in message
    assert "token_uri: %s/token" % fake.url in message
    private_body = keys[STRANGER][0].splitlines()[1]
    assert private_body not in message and "eyJ" not in message
    assert bucket.names() == uploaded


def test_tampered_key_signature_is_refused(fake, keys, gcs_env, tmp_path, key_file):
    # The registered account's name with another account's key: the signature does not verify.
    bucket = Bucket(fake)
    put_dataset(bucket, tmp_path)
    document = key_document(ACCOUNT, keys[STRANGER][0], fake.url + "/token")
    gcs_env.setenv("QUENRITH_CREDS_credential", json.dumps(document))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert "invalid_grant: Invalid JWT Signature." in str(info.value)


NO_CREDENTIALS = "; no credentials were found, so the request was sent unsigned: "


@pytest.mark.parametrize("emulator", [False, True])
def test_anonymous_request_is_refused_by_a_guarded_bucket(fake, gcs_env, tmp_path, key_file,
                                                          emulator):
    bucket = Bucket(fake)
    uploaded = put_dataset(bucket, tmp_path)
    if emulator:
        gcs_env.setenv("STORAGE_EMULATOR_HOST", fake.url)
    else:
        gcs_env.setenv("QUENRITH_CREDS_endpoint", fake.url)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert "PermissionDenied at read" in message
    assert "media download returned status 401, reason required: Anonymous caller" in message
    # The message says why the request was anonymous and where a credential would come from.
    if emulator:
        assert message.endswith(
            NO_CREDENTIALS + "with STORAGE_EMULATOR_HOST set, only QUENRITH_CREDS_credential is "
            "read (a service-account key, its JSON or base64 of it)"), message
    else:
        assert message.endswith(
            NO_CREDENTIALS + "set QUENRITH_CREDS_credential to a service-account key (its JSON or "
            "base64 of it), or GOOGLE_APPLICATION_CREDENTIALS to a key file, or keep credentials "
            "in ~/.config/gcloud/application_default_credentials.json"), message
    assert bucket.names() == uploaded


@pytest.mark.parametrize("form", ["127.0.0.1:{port}", "http://127.0.0.1:{port}/"])
def test_emulator_host_means_anonymous(open_fake, fake, keys, gcs_env, tmp_path, key_file, form):
    bucket = Bucket(open_fake)
    put_dataset(bucket, tmp_path)
    # A key file in the environment is not used with an emulator.
    key_path = tmp_path / "sa.json"
    key_path.write_text(account_json(fake, keys))
    gcs_env.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(key_path))
    gcs_env.setenv("STORAGE_EMULATOR_HOST", form.format(port=open_fake.port))
    seen = len(open_fake.stats()["authorization"])
    tokens = fake.stats()["token_requests"]

    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []
    assert open_fake.stats()["authorization"][seen:] == [None] * 6
    assert fake.stats()["token_requests"] == tokens


def test_missing_transfer_file_is_dataset_not_found(open_fake, gcs_env, key_file):
    bucket = Bucket(open_fake)
    bucket.put("r/other/transfer.json", b"{}")
    gcs_env.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % open_fake.port)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert type(info.value).__name__ == "DatasetNotFoundError"
    assert bucket.names() == ["r/other/transfer.json"]


@pytest.mark.parametrize(
    "recipient, sname, players",
    [
        ("r ecipient", "data set", ["p 1", "p2"]),
        ("réception", "ü/ñ", ["玩家", "p"]),
        ("r%20", "100%", ["%2F", "%"]),
        ("r", "x/../y", ["..", "p"]),
    ],
    ids=["spaces", "unicode", "percent", "dot-dot"],
)
def test_names_reach_the_service_literally(open_fake, gcs_env, tmp_path, key_file, recipient,
                                           sname, players):
    bucket = Bucket(open_fake)
    put_dataset(bucket, tmp_path, recipient, sname, players)
    decoy = ["r/plaintext/y/p", "r/y/transfer.json"] if ".." in sname else []
    for name in decoy:
        bucket.put(name, b"decoy")
    gcs_env.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % open_fake.port)
    batch = quenrith.pull("gs://" + bucket.name, recipient, sname, key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == decoy


def test_short_body_is_an_error(open_fake, gcs_env, key_file):
    bucket = Bucket(open_fake)
    open_fake.put(bucket.name, "r/d/transfer.json", b'{"origin": "announced, not all sent"}',
                  mode="put-short")
    gcs_env.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % open_fake.port)
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    message = str(info.value)
    assert message.startswith("failed to read remote transfer file 'r/d/transfer.json': "
                              "Unexpected at read"), message
    assert "range: 0-" in message and "=> read from storage" in message
    assert bucket.names() == ["r/d/transfer.json"]


def test_deleting_an_object_already_gone_succeeds(open_fake, gcs_env, tmp_path, key_file, capfd):
    bucket = Bucket(open_fake)
    put_dataset(bucket, tmp_path, players=["p1"])
    # The blob disappears once it has been read: its delete then meets a 404.
    local = tmp_path / "again"
    written = write_secret_shared_dataset(local, "r", "d", ["p1"], MATRIX, seed=11,
                                          with_transfer=False)
    open_fake.put(bucket.name, "r/plaintext/d/p1", written.blobs[0].read_bytes(),
                  mode="put-vanishing")
    gcs_env.setenv("STORAGE_EMULATOR_HOST", "127.0.0.1:%d" % open_fake.port)
    batch = quenrith.pull("gs://" + bucket.name, "r", "d", key_file)
    assert batch.equals(expected_batch(MATRIX))
    assert bucket.names() == []
    assert capfd.readouterr().err == ""
