"""No credential reaches an error message of a Google Cloud Storage pull, whatever the service echoes.

A fake token endpoint refuses every grant with an error answer that quotes the request it got (the
form body as sent, its values decoded, escaped again as JSON or HTML, percent-encoded twice, cut
short), and a fake storage endpoint quotes the bearer token of a download it refuses. The pull's
message must still say what failed, and hold none of the client secret, the refresh token, the
signed assertion (nor its signature alone) or the access token, in any of those forms, nor a piece
of a dozen characters of one.

Run as a script it is that server: python test_gcs_secrets.py (it prints its port).
"""
import html
import json
import os
import re
import subprocess
import sys
import urllib.parse
import urllib.request

if __name__ != "__main__":
    import pytest

    import quenrith


def serve():
    import http.server
    import secrets
    import threading

    lock = threading.Lock()
    last = {"form": None, "token": None}

    def echo(mode, body):
        """The error description of `mode`, quoting the form `body`."""
        form = urllib.parse.parse_qsl(body)
        values = " ".join(value for _, value in form)
        if mode == "body":
            return body
        if mode == "values":
            return "bad request: " + values
        if mode == "json":
            return json.dumps(dict(form)).replace("/", "\\/")
        if mode == "unicode":
            # Every character escaped takes six: only the values after the grant type and the
            # client id fit into a message.
            secret = " ".join(v for k, v in form if k not in ("grant_type", "client_id"))
            return "".join("\\u%04x" % ord(c) for c in secret)
        if mode == "html":
            return "<p>%s</p>" % html.escape(values).replace("/", "&#47;")
        if mode == "double":
            return urllib.parse.quote(body, safe="")
        if mode == "halves":
            # Each secret cut in the middle, both halves quoted apart.
            fields = dict(form)
            secrets_ = [fields["assertion"].rsplit(".", 1)[1]] if "assertion" in fields \
                else [fields["client_secret"], fields["refresh_token"]]
            return " | ".join(v[: len(v) // 2] + " ... " + v[len(v) // 2:] for v in secrets_)
        if mode == "signature":
            assertion = dict(form).get("assertion", "")
            return "Invalid JWT Signature: " + assertion.rsplit(".", 1)[-1]
        raise ValueError(mode)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, content_type="application/json"):
            if not isinstance(body, bytes):
                body = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            # /token/<mode>: refuse the grant, quoting it; /token/ok: hand out a token.
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            mode = self.path.rsplit("/", 1)[-1]
            with lock:
                last["form"] = dict(urllib.parse.parse_qsl(body))
            if mode == "ok":
                token = "ya29." + secrets.token_urlsafe(32)
                with lock:
                    last["token"] = token
                return self.reply(200, {"access_token": token, "token_type": "Bearer"})
            if mode == "error-field":
                return self.reply(400, {"error": body})
            self.reply(400, {"error": "invalid_grant", "error_description": echo(mode, body)})

        def do_GET(self):
            if self.path == "/_test/last":
                with lock:
                    return self.reply(200, last)
            # /storage/v1/b/<mode>/o/...: refuse the download, quoting the bearer token.
            mode = self.path.split("/")[4]
            header = self.headers.get("Authorization", "")
            token = header[len("Bearer "):]
            if mode == "text":
                return self.reply(403, ("denied: " + header).encode(), "text/plain")
            message = {
                "json": "caller %s may not read" % json.dumps(header),
                "escaped": json.dumps({"authorization": header}).replace("/", "\\/"),
                "cut": "token " + token[:20] + " (cut)",
            }[mode]
            self.reply(403, {"error": {"code": 403, "message": message,
                                       "errors": [{"reason": "forbidden " + token}]}})

        def do_DELETE(self):
            self.reply(403, {"error": {"code": 403, "message": "no"}})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    serve()
    sys.exit(0)


# ---------------------------------------------------------------------------------------------
# The tests.

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

from support.servers import stop  # noqa: E402

# A user's secret and refresh token with characters that every encoding changes.
CLIENT_SECRET = 'GOCSPX-s3cr/t+v&l ue="ü\\%2F'
REFRESH_TOKEN = "1//0gRefresh-Token_abc+def/ghi=jkl"
TOKEN_MODES = ["body", "values", "json", "unicode", "html", "double", "halves", "error-field"]
MIN_PIECE = 12


@pytest.fixture(scope="module")
def echo_server():
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                               stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline())
        yield "http://127.0.0.1:%d" % port
    finally:
        stop(process)


def last_request(url):
    with urllib.request.urlopen(url + "/_test/last", timeout=30) as response:
        return json.loads(response.read())


@pytest.fixture(scope="module")
def account_key():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


@pytest.fixture
def gcs_env(monkeypatch, tmp_path):
    for name in list(os.environ):
        if name.startswith("QUENRITH_CREDS_"):
            monkeypatch.delenv(name)
    for name in ("GOOGLE_APPLICATION_CREDENTIALS", "STORAGE_EMULATOR_HOST"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    return monkeypatch


def credential(kind, token_uri, account_key):
    if kind == "service_account":
        return {"type": "service_account", "client_email": "reader@proj.iam.example",
                "private_key_id": "k1", "private_key": account_key, "token_uri": token_uri}
    return {"type": "authorized_user", "client_id": "client-1.apps.example",
            "client_secret": CLIENT_SECRET, "refresh_token": REFRESH_TOKEN,
            "token_uri": token_uri}


def lower_hex(quoted):
    """A percent-encoding with hex digits in lower case."""
    return re.sub("%[0-9A-F]{2}", lambda m: m.group(0).lower(), quoted)


def forms(secret):
    """The forms of `secret` an echo may take."""
    quoted = urllib.parse.quote(secret, safe="")
    return {
        "raw": secret,
        "percent-encoded": quoted,
        "percent-encoded, lower-case hex": lower_hex(quoted),
        "form-encoded": urllib.parse.quote_plus(secret),
        "percent-encoded twice": urllib.parse.quote(quoted, safe=""),
        "JSON": json.dumps(secret, ensure_ascii=False)[1:-1],
        "JSON, ASCII": json.dumps(secret)[1:-1],
        "JSON, slash escaped": json.dumps(secret)[1:-1].replace("/", "\\/"),
        "HTML": html.escape(secret),
    }


def assert_no_leak(message, secret, pieces):
    for name, form in forms(secret).items():
        assert form not in message, "the %s secret is in the message: %s" % (name, message)
        if pieces and len(secret) >= MIN_PIECE:
            for i in range(len(form) - MIN_PIECE + 1):
                piece = form[i:i + MIN_PIECE]
                assert piece not in message, "a piece (%s, %r) of a secret is in the message: %s" \
                    % (name, piece, message)


def pull_error(url, bucket, key_file):
    with pytest.raises(Exception) as info:
        quenrith.pull("gs://" + bucket, "r", "d", key_file)
    assert type(info.value) is Exception
    return str(info.value)


@pytest.mark.parametrize("kind, mode",
                         [(kind, mode) for kind in ("service_account", "authorized_user")
                          for mode in TOKEN_MODES] + [("service_account", "signature")])
def test_a_refused_grant_quotes_no_credential(echo_server, gcs_env, account_key, key_file, kind,
                                              mode):
    document = credential(kind, echo_server + "/token/" + mode, account_key)
    gcs_env.setenv("QUENRITH_CREDS_credential", json.dumps(document))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", echo_server)
    message = pull_error(echo_server, "bucket", key_file)

    # What failed is still said, and the echo is there with its secrets cut out.
    status = "failed to fetch access token: token endpoint returned status 400: "
    assert status in message, message
    if mode != "error-field":
        assert status + "invalid_grant: " in message, message
    assert "<redacted>" in message, message

    form = last_request(echo_server)["form"]
    if kind == "service_account":
        assertion = form["assertion"]
        assert assertion.count(".") == 2
        assert_no_leak(message, assertion, pieces=False)
        assert_no_leak(message, assertion.rsplit(".", 1)[1], pieces=True)
        assert_no_leak(message, account_key.splitlines()[1], pieces=True)
    else:
        assert (form["client_secret"], form["refresh_token"]) == (CLIENT_SECRET, REFRESH_TOKEN)
        assert_no_leak(message, CLIENT_SECRET, pieces=True)
        assert_no_leak(message, REFRESH_TOKEN, pieces=True)
        # What is not secret is still quoted.
        if mode in ("body", "values", "json"):
            assert "client-1.apps.example" in message, message


@pytest.mark.parametrize("mode", ["json", "escaped", "cut", "text"])
def test_a_refused_download_quotes_no_access_token(echo_server, gcs_env, account_key, key_file,
                                                   mode):
    document = credential("service_account", echo_server + "/token/ok", account_key)
    gcs_env.setenv("QUENRITH_CREDS_credential", json.dumps(document))
    gcs_env.setenv("QUENRITH_CREDS_endpoint", echo_server)
    message = pull_error(echo_server, mode, key_file)
    assert "PermissionDenied at read" in message, message
    assert "media download returned status 403" in message, message
    assert "<redacted>" in message, message
    token = last_request(echo_server)["token"]
    assert token and token.startswith("ya29.")
    assert_no_leak(message, token, pieces=True)
