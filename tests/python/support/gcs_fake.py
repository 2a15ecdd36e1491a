"""A fake of Cloud Storage's JSON API, for the tests of gs:// vaults.

The fake runs in its own process (a pull holds the interpreter lock until it returns, so a server
thread in the test process could never answer). It serves media downloads, object metadata (the
generation a pull confirms before it commits) and deletes, and an
OAuth token endpoint that verifies the service account's RS256 assertion with the account's
public key (or checks a refresh-token grant) and hands out bearer tokens that storage requests
must carry. It keeps a generation per object and honours ifGenerationMatch.

With tls={"certificate": PEM file, "key": PEM file, "ca": PEM file} it serves HTTPS only, with that
certificate and key (the control calls trust "ca").

FakeGcs starts it (python -m support.gcs_fake CONFIG_JSON) and drives its test-only control
endpoints; GcsBucket is one bucket of it with the put/names interface of the test vault writers.
"""
import base64
import json
import os
import re
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import uuid

from support.servers import stop

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
DEFAULT_SCOPE = "https://www.googleapis.com/auth/devstorage.read_write"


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
    scheme = "https" if config.get("tls") else "http"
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
        if claims.get("aud") != "%s://127.0.0.1:%d/token" % (scheme, state["port"]):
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
                return self.metadata(key)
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

        def metadata(self, key):
            """The object resource, cut down to the `fields` asked for (top-level names)."""
            with lock:
                data = state["objects"].get(key)
                generation = state["generations"].get(key)
            if data is None:
                return self.api_error(404, "notFound", "No such object: %s/%s" % key)
            resource = {"kind": "storage#object", "bucket": key[0], "name": key[1],
                        "generation": str(generation), "size": str(len(data))}
            fields = self.query().get("fields")
            if fields:
                resource = {name: resource[name] for name in fields.split(",")
                            if name in resource}
            self.reply(200, resource)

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

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            # A client that refused the certificate is what some tests expect, not a fault.
            if not isinstance(sys.exc_info()[1], ssl.SSLError):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    if config.get("tls"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(config["tls"]["certificate"], config["tls"]["key"])
        # The handshake runs in the handler's thread, so a client that refuses the certificate
        # or never finishes holds up no one else.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    state["port"] = server.server_address[1]
    print(state["port"], flush=True)
    server.serve_forever()


class FakeGcs:
    def __init__(self, tmp_dir, **config):
        path = os.path.join(str(tmp_dir), "config-%s.json" % uuid.uuid4().hex[:8])
        with open(path, "w") as f:
            json.dump(config, f)
        # Run as a module of the support package, whatever the current directory.
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS, env.get("PYTHONPATH")]))
        self.process = subprocess.Popen([sys.executable, "-m", "support.gcs_fake", path],
                                        stdout=subprocess.PIPE, text=True, env=env)
        self.port = int(self.process.stdout.readline())
        tls = config.get("tls")
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)
        self.context = ssl.create_default_context(cafile=tls["ca"]) if tls else None

    def stop(self):
        stop(self.process)

    def _call(self, method, path, data=None):
        request = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=30, context=self.context) as response:
            return json.loads(response.read())

    def put(self, bucket, name, data, mode="put"):
        query = urllib.parse.urlencode({"bucket": bucket, "name": name})
        self._call("PUT", "/_test/%s?%s" % (mode, query), data)

    def names(self, bucket):
        return self._call("GET", "/_test/list?" + urllib.parse.urlencode({"bucket": bucket}))

    def get(self, bucket, name):
        """The object's bytes, downloaded as a client does (a fake that serves anyone only)."""
        path = "/storage/v1/b/%s/o/%s?alt=media" % (urllib.parse.quote(bucket, safe=""),
                                                    urllib.parse.quote(name, safe=""))
        with urllib.request.urlopen(self.url + path, timeout=30, context=self.context) as response:
            return response.read()

    def stats(self):
        return self._call("GET", "/_test/stats")


class GcsBucket:
    """One bucket of a fake, with the writer's interface of put_dataset."""

    def __init__(self, fake, name=None):
        self.fake = fake
        self.name = name or "b-" + uuid.uuid4().hex[:10]

    def put(self, name, data):
        self.fake.put(self.name, name, data)

    def names(self):
        return self.fake.names(self.name)

    def get(self, name):
        return self.fake.get(self.name, name)


if __name__ == "__main__":
    serve(sys.argv[1])
