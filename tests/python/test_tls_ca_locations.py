"""HTTPS pulls verify the server against CA certificates found where the system keeps them.

A Cloud Storage fake serves HTTPS with a certificate from a CA made for the test. Each pull runs in
a child process in a private mount namespace whose /etc is an overlay of the real one (the host's
/etc is never written): the child empties /etc/ssl and /etc/pki, puts the CA in exactly one place,
and pulls with every CA variable unset, or with one of them naming a CA outside all those places.
"""
import datetime
import hashlib
import ipaddress
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from support import clouds
from support.child import TESTS_DIR, child_report
from support.gcs_fake import FakeGcs, GcsBucket

MATRIX = np.array([[1.5, -2.0], [0.25, 8.0]])
CA_VARIABLES = ("CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")
# The documented system locations: bundle files, then directories of hashed certificates.
BUNDLES = [
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
]
DIRECTORIES = [
    "/etc/ssl/certs",
    "/etc/pki/ca-trust/extracted/pem/directory-hash",
    "/etc/pki/tls/certs",
]
CA_NAME = "quenrith-test-root"


def der(tag, content):
    assert len(content) < 128
    return bytes([tag, len(content)]) + content


def subject_hash(common_name):
    """The name OpenSSL looks a CA up by in a hashed directory (<hash>.0) for a subject of one
    common name: the first four bytes, little-endian, of the SHA-1 of the name's canonical form
    (each RDN's SET encoded alone, values as lower-case UTF8String, without the outer
    SEQUENCE)."""
    assert common_name == " ".join(common_name.lower().split())
    common_name_oid = bytes([0x06, 0x03, 0x55, 0x04, 0x03])
    canonical = der(0x31, der(0x30, common_name_oid + der(0x0C, common_name.encode())))
    return "%08x" % int.from_bytes(hashlib.sha1(canonical).digest()[:4], "little")


def write_ca_and_server_certificate(directory):
    """A CA and a server certificate for 127.0.0.1 and localhost it signed; returns the paths of
    the CA certificate, the server certificate and the server key (PEM)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, CA_NAME)])
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, key_cert_sign=True, crl_sign=True,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                         critical=False)
          .sign(ca_key, hashes.SHA256()))
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = (x509.CertificateBuilder()
              .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
              .issuer_name(ca_name).public_key(server_key.public_key())
              .serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(days=1))
              .not_valid_after(now + datetime.timedelta(days=30))
              .add_extension(x509.SubjectAlternativeName(
                  [x509.DNSName("localhost"),
                   x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
              .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
              .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                             critical=False)
              .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                  ca_key.public_key()), critical=False)
              .sign(ca_key, hashes.SHA256()))
    directory.mkdir(parents=True, exist_ok=True)
    paths = directory / "ca.pem", directory / "server.pem", directory / "server.key"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(server.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(server_key.private_bytes(serialization.Encoding.PEM,
                                                  serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
    return tuple(str(p) for p in paths)


@pytest.fixture(scope="module")
def namespaces():
    """Skips the module where private mount namespaces are refused (not root, no unshare)."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("unshare or mount is not installed")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("private mount namespaces are refused here: " + probe.stderr.strip())


@pytest.fixture(scope="module")
def tls_fake(tmp_path_factory):
    ca, certificate, key = write_ca_and_server_certificate(tmp_path_factory.mktemp("pki"))
    server = FakeGcs(tmp_path_factory.mktemp("tls-gcs"), require_auth=False,
                     tls={"certificate": certificate, "key": key, "ca": ca})
    server.ca = ca
    yield server
    server.stop()


# Runs in the private namespace: overlays /etc, makes sure the overlay is what it is about to
# change, empties the CA locations, places the CA and pulls. Prints one JSON line.
CHILD = textwrap.dedent(
    """
    import json, os, shutil, subprocess, sys
    config = json.loads(sys.argv[1])
    def report(**fields):
        print(json.dumps(fields), flush=True)
        sys.exit(0)
    if os.readlink("/proc/self/ns/mnt") == config["parent_namespace"]:
        report(refused="not in a private mount namespace")
    options = "lowerdir=/etc,upperdir=%s,workdir=%s" % (config["upper"], config["work"])
    mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, "/etc"],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        report(skip="overlay mounts are refused here: " + mounted.stderr.strip())
    with open("/proc/self/mountinfo") as f:
        etc = [line.split() for line in f if line.split()[4] == "/etc"]
    if not etc or etc[-1][etc[-1].index("-") + 1] != "overlay" or \\
            ("upperdir=" + config["upper"]) not in etc[-1][-1]:
        report(refused="/etc is not the overlay: %r" % (etc,))
    for tree in ("/etc/ssl", "/etc/pki"):
        shutil.rmtree(tree, ignore_errors=True)
        if os.path.lexists(tree):
            report(refused="could not empty " + tree)
    for path in config["copies"]:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(config["ca"], path)

    import numpy as np
    import quenrith
    from support.clouds import expected_batch
    try:
        batch = quenrith.pull(config["uri"], "r", "d", config["key_file"])
    except BaseException as error:
        report(error="%s: %s" % (type(error).__name__, error))
    report(equal=batch.equals(expected_batch(np.array(config["matrix"]))))
    """
)


def pull_in_namespace(tmp_path, fake, bucket, key_file, copies=(), variables=None):
    """Pulls bucket's dataset in a child whose /etc holds the CA at `copies` only, with the CA
    variables unset but for `variables`; returns the child's report."""
    overlay = tmp_path / "overlay"
    (overlay / "upper").mkdir(parents=True)
    (overlay / "work").mkdir()
    home = tmp_path / "home"
    home.mkdir()
    env = {name: value for name, value in os.environ.items()
           if name not in CA_VARIABLES and not name.startswith("QUENRITH_CREDS_")
           and not name.lower().endswith("_proxy")}
    for name in ("GOOGLE_APPLICATION_CREDENTIALS", "STORAGE_EMULATOR_HOST"):
        env.pop(name, None)
    env.update(variables or {})
    env["HOME"] = str(home)
    env["QUENRITH_CREDS_endpoint"] = fake.url
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIR, env.get("PYTHONPATH")]))
    config = {
        "parent_namespace": os.readlink("/proc/self/ns/mnt"),
        "upper": str(overlay / "upper"),
        "work": str(overlay / "work"),
        "ca": fake.ca,
        "copies": list(copies),
        "uri": "gs://" + bucket.name,
        "key_file": key_file,
        "matrix": MATRIX.tolist(),
    }
    child = subprocess.run(
        ["unshare", "-m", "--propagation", "private", sys.executable, "-c", CHILD,
         json.dumps(config)], capture_output=True, text=True, env=env, timeout=300)
    return child_report(child)


HASHED = subject_hash(CA_NAME) + ".0"
LOCATIONS = [pytest.param([path], id=path) for path in BUNDLES] + [
    pytest.param([directory + "/" + HASHED], id=directory) for directory in DIRECTORIES]


@pytest.mark.parametrize("copies", LOCATIONS)
def test_pull_trusts_a_ca_in_a_system_location(namespaces, tls_fake, tmp_path, key_file, copies):
    bucket = GcsBucket(tls_fake)
    clouds.put_dataset(bucket, tmp_path, MATRIX)
    report = pull_in_namespace(tmp_path, tls_fake, bucket, key_file, copies=copies)
    assert report == {"equal": True}
    assert bucket.names() == []


@pytest.mark.parametrize("variable, kind", [
    ("SSL_CERT_FILE", "file"),
    ("SSL_CERT_DIR", "dir"),
    ("REQUESTS_CA_BUNDLE", "file"),
    # As the requests library takes it: a directory of hashed certificates, not a bundle.
    ("REQUESTS_CA_BUNDLE", "dir"),
])
def test_pull_trusts_a_ca_named_by_a_variable(namespaces, tls_fake, tmp_path, key_file,
                                              variable, kind):
    # Outside every system location, which are all empty.
    if kind == "file":
        named = tls_fake.ca
    else:
        named = tmp_path / "private-certs"
        named.mkdir()
        shutil.copyfile(tls_fake.ca, named / HASHED)
    bucket = GcsBucket(tls_fake)
    clouds.put_dataset(bucket, tmp_path, MATRIX)
    report = pull_in_namespace(tmp_path, tls_fake, bucket, key_file,
                               variables={variable: str(named)})
    assert report == {"equal": True}
    assert bucket.names() == []


@pytest.mark.parametrize("copies", [
    pytest.param([], id="nowhere"),
    # In a certificate directory, but not under its hashed name, so never looked up.
    pytest.param(["/etc/ssl/certs/quenrith-test-root.pem"], id="unhashed"),
])
def test_pull_without_the_ca_fails_on_the_certificate(namespaces, tls_fake, tmp_path, key_file,
                                                      copies):
    bucket = GcsBucket(tls_fake)
    uploaded = clouds.put_dataset(bucket, tmp_path, MATRIX)
    report = pull_in_namespace(tmp_path, tls_fake, bucket, key_file, copies=copies)
    assert "error" in report, report
    assert "certificate" in report["error"].lower(), report["error"]
    assert report["error"].startswith("Exception: failed to read remote transfer file"), report
    assert bucket.names() == uploaded
