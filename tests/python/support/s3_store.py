"""A small S3-style object store on 127.0.0.1 for pull tests and cloud benchmarks.

Path-style addressing (http://127.0.0.1:PORT/bucket/key), HTTP/1.1 with keep-alive, signatures
ignored. It answers GET, HEAD and DELETE the way S3 does where a reader can tell: quoted ETags,
Content-Length, Last-Modified, single byte ranges (206 with Content-Range, 416 outside), If-Match
and If-None-Match, NoSuchKey / PreconditionFailed / InvalidRange error documents, DELETE 204 even
for a missing key unless If-Match was given.

On top of that it can slow answers down (a latency before each answer, a byte rate per
connection), count what it served, and misbehave on purpose under a fault plan: reset the
connection mid-body, answer 500 or 503, cut a body short, flip one byte of a body, fail DELETEs,
and lie: a Content-Length far beyond the body, a Content-Range (and bytes) of another range than
the one asked for, an object size far beyond the bytes it has.
A DELETE with If-Match checks and deletes in one step, so of two racing ones only one succeeds;
the setting conditional_delete makes it behave like stores without that feature instead: "refuse"
(501 NotImplemented for a DELETE that carries If-Match) or "ignore" (the header is not looked at).
The setting get_if_match="ignore" makes GET and HEAD overlook If-Match, as a store that answers
with whatever version it holds now, so that a reader that pins a version by the header alone
mixes the bytes of two.

A pull holds the interpreter lock from start to end, so a server thread of the pulling process
could never answer it: by default the store runs in a child process and this module's `S3Store`
drives it through a pipe. `process=False` runs it on threads of the calling process, for clients
that live elsewhere (a subprocess) or that release the lock (urllib).

    with S3Store({"vault": {}}) as store:
        store.put("vault", "r/d/transfer.json", data)
        os.environ.update(store.credentials_env("vault"))
        ...
"""

from __future__ import annotations

import dataclasses
import email.utils
import hashlib
import http.server
import multiprocessing.connection
import os
import random
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
from pathlib import Path
from typing import Callable, Dict, Optional, Union

REGION = "us-east-1"

# Fault kinds a plan may return for a request.
NONE = "none"
RESET = "reset"  # connection reset (RST) after part of the body, or before any answer
STATUS_500 = "500"
STATUS_503 = "503"
SHORT = "short"  # fewer body bytes than Content-Length, then a clean close
FLIP = "flip"  # one byte of the body inverted, everything else intact
DELETE_FAIL = "delete-fail"  # a DELETE answered 500 InternalError
# The lies. Each hits a GET of a non-empty object only.
LONG_LENGTH = "long-length"  # Content-Length says `claim` (10^15); the range, then zeros, then a close
WRONG_RANGE = "wrong-range"  # the Content-Range and the bytes of the range one byte later (or earlier)
LYING_SIZE = "lying-size"  # the object is `claim` bytes long (256 MiB): its bytes, then a cut

FAULT_KINDS = (NONE, RESET, STATUS_500, STATUS_503, SHORT, FLIP, DELETE_FAIL, LONG_LENGTH,
               WRONG_RANGE, LYING_SIZE)
# Faults a client's retries are expected to cure when they are not repeated on every attempt: an
# answer that breaks off is a broken connection, whether it ends in a reset or a clean close.
TRANSIENT = (RESET, STATUS_500, STATUS_503, SHORT)
# Faults only a GET with a body can meet.
BODY_FAULTS = (SHORT, FLIP, LONG_LENGTH, WRONG_RANGE, LYING_SIZE)

# How a DELETE with If-Match is served (the setting conditional_delete).
CONDITIONAL_DELETE_MODES = ("honour", "refuse", "ignore")
# How a GET or HEAD with If-Match is served (the setting get_if_match).
GET_IF_MATCH_MODES = ("honour", "ignore")

_DEFAULT_CLAIM = {LONG_LENGTH: 10**15, LYING_SIZE: 256 << 20}
_LONG_LENGTH_EXTRA = 64 * 1024  # zeros sent past the range before the close

_SEND_BLOCK = 128 * 1024
_MAX_REQUEST_BODY = 1 << 20  # the store takes no uploads over HTTP; bodies are read and dropped
_LOG_LIMIT = 100_000
_IDLE_TIMEOUT = 60.0  # seconds a keep-alive connection may sit unused


@dataclasses.dataclass(frozen=True)
class Fault:
    """What to do to one answer. `at` is the fraction of the body sent before a reset or a cut
    (and where the flipped byte sits), `offset` the same as a byte offset into the body (it wins
    when given; past the end it means the last byte); `mask` is the XOR applied to the flipped
    byte (never 0). `claim` is the length a lie announces (LONG_LENGTH: the Content-Length,
    LYING_SIZE: the object's size; None: the kind's default). `rate` (bytes per second) paces
    this answer's body instead of the store's rate. `hold` is how many seconds a body that is cut
    (SHORT, LYING_SIZE) stays open and silent before the close, unless the client goes first."""

    kind: str = NONE
    at: float = 0.5
    mask: int = 0x01
    offset: Optional[int] = None
    claim: Optional[int] = None
    rate: Optional[float] = None
    hold: float = 0.0

    def __post_init__(self):
        if self.kind not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r" % (self.kind,))
        if not 0.0 <= self.at <= 1.0:
            raise ValueError("fault position must be in [0, 1], got %r" % (self.at,))
        if self.offset is not None and self.offset < 0:
            raise ValueError("fault offset must not be negative, got %r" % (self.offset,))
        if not 1 <= self.mask <= 255:
            raise ValueError("flip mask must be 1..255, got %r" % (self.mask,))
        if self.claim is not None and self.claim < 1:
            raise ValueError("a claimed length must be positive, got %r" % (self.claim,))
        if self.rate is not None and self.rate <= 0:
            raise ValueError("a fault's rate must be positive, got %r" % (self.rate,))
        if self.hold < 0:
            raise ValueError("a hold must not be negative, got %r" % (self.hold,))

    def claimed(self):
        return self.claim if self.claim is not None else _DEFAULT_CLAIM[self.kind]


@dataclasses.dataclass(frozen=True)
class RequestInfo:
    """What a fault plan sees of a request. `attempt` counts requests with the same method, key
    and Range header so far, this one included (1 for the first); `size` is the object's length,
    None when it does not exist."""

    number: int
    method: str
    bucket: str
    key: str
    range: Optional[str]
    if_match: Optional[str]
    attempt: int
    size: Optional[int]


FaultPlan = Callable[[RequestInfo], Union[None, str, Fault]]


class RandomFaults:
    """A seeded random fault plan.

    `rates` maps fault kinds to probabilities per request (their sum at most 1). Transient faults
    (reset, 500, 503, short) hit one request at most `max_attempts` - 1 times, so a client that
    tries each request `max_attempts` times always gets through them; `curable=False` lifts that
    limit. One request is the same method and key and the same last byte asked for, so a retry
    that resumes a range where a broken attempt stopped counts as the same request. Body faults
    (reset mid-body and BODY_FAULTS) only hit GETs of a non-empty object (a reset elsewhere comes
    before any answer); DELETE_FAIL only hits DELETEs and then sticks to that key: every later
    DELETE of it fails too. The decisions depend only on the seed and the order of the requests.
    Picklable, so it can be handed to a store in a child process."""

    def __init__(self, seed: int, rates: Dict[str, float], *, max_attempts: int = 3,
                 curable: bool = True):
        unknown = set(rates) - set(FAULT_KINDS)
        if unknown:
            raise ValueError("unknown fault kinds %s" % sorted(unknown))
        if any(rate < 0 for rate in rates.values()) or sum(rates.values()) > 1.0 + 1e-9:
            raise ValueError("fault rates must be non-negative and add up to at most 1")
        self.seed = seed
        self.rates = dict(rates)
        self.max_attempts = max_attempts
        self.curable = curable
        self._random = random.Random(seed)
        self._failing_deletes = set()
        self._transient = {}  # (method, bucket, key, range) -> transient faults so far

    def __call__(self, request: RequestInfo) -> Optional[Fault]:
        if request.method == "DELETE" and (request.bucket, request.key) in self._failing_deletes:
            return Fault(DELETE_FAIL)
        roll = self._random.random()
        at = self._random.random()
        mask = self._random.randrange(1, 256)
        kind = NONE
        for name, rate in sorted(self.rates.items()):
            if roll < rate:
                kind = name
                break
            roll -= rate
        has_body = request.method == "GET" and bool(request.size)
        if kind in BODY_FAULTS and not has_body:
            kind = NONE
        if kind == DELETE_FAIL:
            if request.method != "DELETE":
                kind = NONE
            else:
                self._failing_deletes.add((request.bucket, request.key))
        if kind in TRANSIENT:
            identity = (request.method, request.bucket, request.key,
                        _last_byte(request.range, request.size))
            count = self._transient.get(identity, 0)
            if self.curable and count >= self.max_attempts - 1:
                kind = NONE
            else:
                self._transient[identity] = count + 1
        return None if kind == NONE else Fault(kind, at=at, mask=mask)


def _last_byte(header, size):
    """The last byte a request asks for: of its range, else of the object."""
    selected = _parse_range(header, size) if size else None
    if selected is None or selected == "unsatisfiable":
        return None if size is None else size - 1
    return selected[1]


class OnKey:
    """A fault plan that gives `fault` (a kind or a Fault) to requests for `key` with `method`:
    the first `times` of them, or every one when `times` is None. Picklable."""

    def __init__(self, key: str, fault: Union[str, Fault], *, method: str = "GET",
                 times: Optional[int] = None):
        self.key = key
        self.fault = Fault(fault) if isinstance(fault, str) else fault
        self.method = method
        self.times = times
        self._hits = 0

    def __call__(self, request: RequestInfo) -> Optional[Fault]:
        if request.method != self.method or request.key != self.key:
            return None
        if self.times is not None and self._hits >= self.times:
            return None
        self._hits += 1
        return self.fault


# --- the objects --------------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class _Object:
    """One version of an object. `data` is the content, or None for a file read on demand from
    `path` (an open handle keeps reading this version when the file is replaced)."""

    size: int
    etag: str  # quoted
    last_modified: float
    data: Optional[bytes] = None
    path: Optional[str] = None

    def open_reader(self):
        return _Reader(self)


class _Reader:
    """Reads one version's bytes: slices of memory, or an open handle of the file (which keeps
    reading this version when the file is replaced), sent with sendfile."""

    def __init__(self, obj):
        self._view = memoryview(obj.data) if obj.data is not None else None
        self._file = open(obj.path, "rb") if obj.data is None else None

    def read(self, start, length):
        if self._view is not None:
            return self._view[start:start + length]
        self._file.seek(start)
        return self._file.read(length)

    def send(self, connection, start, length):
        """Sends bytes [start, start + length) to `connection`; returns how many there were
        (fewer when a file was cut short meanwhile)."""
        if self._view is None:
            # socket.sendfile, not os.sendfile: the socket has a time-out, so it is non-blocking
            # underneath, and only the former waits when the send buffer is full.
            return connection.sendfile(self._file, start, length)
        block = self._view[start:start + length]
        connection.sendall(block)
        return len(block)

    def close(self):
        if self._file is not None:
            self._file.close()


class _MemoryBucket:
    def __init__(self, objects, etag_style):
        self._objects = {}
        self._etag_style = etag_style
        self._version = 0
        for key, data in (objects or {}).items():
            self.put(key, data)

    def _etag(self, data):
        if self._etag_style == "md5":
            return '"%s"' % hashlib.md5(data).hexdigest()
        self._version += 1
        return '"v%d"' % self._version

    def put(self, key, data):
        data = bytes(data)
        obj = _Object(len(data), self._etag(data), time.time(), data=data)
        self._objects[key] = obj
        return obj.etag

    def get(self, key):
        return self._objects.get(key)

    def delete(self, key):
        return self._objects.pop(key, None) is not None

    def keys(self):
        return sorted(self._objects)

    def read_all(self, key):
        obj = self._objects.get(key)
        return None if obj is None else obj.data


class _DirectoryBucket:
    """Objects are the files under `root`, keys their relative paths with "/". A key with an empty,
    "." or ".." segment names no file here (the store answers 404 for it)."""

    def __init__(self, root, etag_style):
        self._root = Path(root).resolve()
        self._etag_style = etag_style
        self._etags = {}  # key -> (stat signature, etag)
        self._version = 0
        for key in self.keys():  # hashed now, not while a client waits for its first answer
            self.get(key)

    def _path(self, key):
        parts = key.split("/")
        if any(part in ("", ".", "..") or "\0" in part for part in parts):
            return None
        return self._root.joinpath(*parts)

    def _etag(self, key, path, st):
        signature = (st.st_ino, st.st_size, st.st_mtime_ns)
        known = self._etags.get(key)
        if known and known[0] == signature:
            return known[1]
        if self._etag_style == "md5":
            digest = hashlib.md5()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            etag = '"%s"' % digest.hexdigest()
        else:
            self._version += 1
            etag = '"v%d"' % self._version
        self._etags[key] = (signature, etag)
        return etag

    def put(self, key, data):
        path = self._path(key)
        if path is None:
            raise ValueError("key %r cannot be a file name" % (key,))
        path.parent.mkdir(parents=True, exist_ok=True)
        temporary = path.with_name(path.name + ".%d.tmp" % os.getpid())
        temporary.write_bytes(bytes(data))
        os.replace(temporary, path)  # readers of the old version keep their open handle
        return self.get(key).etag

    def get(self, key):
        path = self._path(key)
        if path is None:
            return None
        try:
            st = path.stat()
        except OSError:
            return None
        if not path.is_file():
            return None
        return _Object(st.st_size, self._etag(key, path, st), st.st_mtime, path=str(path))

    def delete(self, key):
        path = self._path(key)
        if path is None or not path.is_file():
            return False
        path.unlink()
        self._etags.pop(key, None)
        return True

    def keys(self):
        out = []
        for directory, _, names in os.walk(self._root):
            for name in names:
                full = os.path.join(directory, name)
                out.append(os.path.relpath(full, self._root).replace(os.sep, "/"))
        return sorted(out)

    def read_all(self, key):
        obj = self.get(key)
        return None if obj is None else Path(obj.path).read_bytes()


# --- the server state, shared by the handler threads ---------------------------------------------


class _State:
    """Everything the handlers share, behind one lock. Its public methods are the store's control
    interface (called directly, or through the pipe of a child process)."""

    def __init__(self, buckets, etag_style, rate, latency, fault_plan):
        if etag_style not in ("md5", "counter"):
            raise ValueError("etag_style must be 'md5' or 'counter'")
        self.lock = threading.Lock()
        self.etag_style = etag_style
        self.buckets = {}
        for name, source in (buckets or {}).items():
            self.add_bucket(name, source)
        self.rate = rate
        self.latency = latency
        self.conditional_delete = "honour"
        self.get_if_match = "honour"
        self.fault_plan = fault_plan
        self.replacements = {}  # (bucket, key) -> [after_bytes, data]
        self.open_connections = 0
        self.reset_counters()

    # control interface

    def add_bucket(self, name, source=None):
        if not name or "/" in name:
            raise ValueError("bad bucket name %r" % (name,))
        with self.lock:
            if isinstance(source, (str, os.PathLike)):
                self.buckets[name] = _DirectoryBucket(source, self.etag_style)
            else:
                self.buckets[name] = _MemoryBucket(source, self.etag_style)

    def configure(self, **settings):
        with self.lock:
            for name, value in settings.items():
                modes = {"conditional_delete": CONDITIONAL_DELETE_MODES,
                         "get_if_match": GET_IF_MATCH_MODES}.get(name)
                if name not in ("rate", "latency") and modes is None:
                    raise ValueError("unknown setting %r" % (name,))
                if modes is not None and value not in modes:
                    raise ValueError("%s must be one of %s, got %r" % (name, modes, value))
                setattr(self, name, value)

    def set_fault_plan(self, plan):
        with self.lock:
            self.fault_plan = plan

    def put(self, bucket, key, data):
        with self.lock:
            return self.buckets[bucket].put(key, data)

    def put_all(self, bucket, objects):
        with self.lock:
            return {key: self.buckets[bucket].put(key, data) for key, data in objects.items()}

    def replace_during_read(self, bucket, key, data, after_bytes):
        """Swaps in `data` as a new version of `key` once `after_bytes` bytes of it have been
        sent, counted over all answers; an answer in progress goes on with the version it began."""
        with self.lock:
            self.replacements[(bucket, key)] = [after_bytes, bytes(data)]

    def pending_replacements(self):
        with self.lock:
            return sorted(key for (_, key) in self.replacements)

    def get(self, bucket, key):
        with self.lock:
            return self.buckets[bucket].read_all(key)

    def etag(self, bucket, key):
        with self.lock:
            obj = self.buckets[bucket].get(key)
            return None if obj is None else obj.etag

    def delete(self, bucket, key):
        with self.lock:
            return self.buckets[bucket].delete(key)

    def keys(self, bucket):
        with self.lock:
            return self.buckets[bucket].keys()

    def objects(self, bucket):
        with self.lock:
            b = self.buckets[bucket]
            return {key: b.read_all(key) for key in b.keys()}

    def clear(self, bucket):
        with self.lock:
            b = self.buckets[bucket]
            for key in b.keys():
                b.delete(key)

    def reset_counters(self):
        with self.lock:
            self.requests_by_method = {}
            self.responses_by_status = {}
            self.faults_by_kind = {}
            self.bytes_sent = 0
            self.connections = 0
            self.peak_connections = self.open_connections
            self.log = []
            self.attempts = {}

    def counters(self):
        with self.lock:
            return {
                "requests": sum(self.requests_by_method.values()),
                "requests_by_method": dict(self.requests_by_method),
                "responses_by_status": dict(self.responses_by_status),
                "faults": dict(self.faults_by_kind),
                "bytes_sent": self.bytes_sent,
                "connections": self.connections,
                "peak_connections": self.peak_connections,
                "open_connections": self.open_connections,
            }

    def request_log(self):
        """One dict per request, in arrival order: number, method, bucket, key, range, if_match,
        attempt, etag (of the version the request found, None if none), status (the HTTP status,
        or "reset" / "short" / "client-gone" for a broken answer) and fault (its kind or None)."""
        with self.lock:
            return [dict(entry) for entry in self.log]

    # used by the handlers

    def connection_opened(self):
        with self.lock:
            self.connections += 1
            self.open_connections += 1
            self.peak_connections = max(self.peak_connections, self.open_connections)

    def connection_closed(self):
        with self.lock:
            self.open_connections -= 1

    def begin(self, method, bucket, key, range_header, if_match):
        """Counts the request, looks the object up and asks the fault plan. Returns (object or
        None, fault, log entry)."""
        with self.lock:
            self.requests_by_method[method] = self.requests_by_method.get(method, 0) + 1
            number = sum(self.requests_by_method.values())
            store = self.buckets.get(bucket)
            obj = store.get(key) if store is not None and key else None
            identity = (method, bucket, key, range_header)
            attempt = self.attempts[identity] = self.attempts.get(identity, 0) + 1
            fault = None
            if self.fault_plan is not None:
                fault = self.fault_plan(RequestInfo(
                    number, method, bucket, key, range_header, if_match, attempt,
                    None if obj is None else obj.size))
            if isinstance(fault, str):
                fault = Fault(fault)
            if fault is not None and fault.kind == NONE:
                fault = None
            if fault is not None:
                self.faults_by_kind[fault.kind] = self.faults_by_kind.get(fault.kind, 0) + 1
            entry = {"number": number, "method": method, "bucket": bucket, "key": key,
                     "range": range_header, "if_match": if_match, "attempt": attempt,
                     "etag": None if obj is None else obj.etag, "status": None,
                     "fault": None if fault is None else fault.kind,
                     "t": time.monotonic()}  # when it was read; "t_answer": when answered
            if len(self.log) < _LOG_LIMIT:
                self.log.append(entry)
            return store, obj, fault, entry

    def answered(self, entry, status):
        with self.lock:
            entry["status"] = status
            entry["t_answer"] = time.monotonic()
            self.responses_by_status[status] = self.responses_by_status.get(status, 0) + 1

    def sent(self, bucket, key, count):
        with self.lock:
            self.bytes_sent += count
            pending = self.replacements.get((bucket, key))
            if pending is not None:
                pending[0] -= count
                if pending[0] <= 0:
                    del self.replacements[(bucket, key)]
                    self.buckets[bucket].put(key, pending[1])

    def delete_for_request(self, store, key, if_match=None):
        """Deletes `key` unless `if_match` (a DELETE's If-Match) names another version; the
        check and the delete are one step. Returns the status to answer: 204, 404 (an If-Match on
        a missing key) or 412."""
        with self.lock:
            if if_match is not None:
                obj = store.get(key)
                if obj is None:
                    return 404
                if not _etag_matches(if_match, obj.etag):
                    return 412
            store.delete(key)
            return 204


# --- HTTP ----------------------------------------------------------------------------------------


def _error_document(code, message, resource=""):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
        "<Resource>%s</Resource><RequestId>0000000000000000</RequestId></Error>"
        % (code, message, _xml_escape(resource))
    ).encode("utf-8")


def _xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


_ERRORS = {
    404: ("NoSuchKey", "The specified key does not exist."),
    412: ("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"),
    416: ("InvalidRange", "The requested range is not satisfiable"),
    500: ("InternalError", "We encountered an internal error. Please try again."),
    503: ("SlowDown", "Please reduce your request rate."),
}


def _parse_range(header, size):
    """(start, end inclusive) of a single "bytes=" range; "unsatisfiable"; or None when the header
    is absent or not one well-formed byte range (then the whole object is served, as S3 does)."""
    if header is None:
        return None
    text = header.strip()
    if not text.startswith("bytes=") or "," in text:
        return None
    first, dash, last = text[6:].strip().partition("-")
    if not dash or not (first.isdigit() or first == "") or not (last.isdigit() or last == ""):
        return None
    if first == "":
        if last == "":
            return None
        suffix = int(last)
        if suffix == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - suffix), size - 1
    start = int(first)
    end = int(last) if last else size - 1
    if last and end < start:
        return None
    if start >= size:
        return "unsatisfiable"
    return start, min(end, size - 1)


def _etag_matches(header, etag):
    if header is None:
        return False
    for candidate in header.split(","):
        candidate = candidate.strip()
        if candidate.startswith("W/"):
            candidate = candidate[2:]
        if candidate == "*" or candidate == etag:
            return True
    return False


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuenrithTestStore"
    sys_version = ""
    timeout = _IDLE_TIMEOUT
    state: _State = None  # set on the subclass made per server

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.track(self.connection, True)
        self.state.connection_opened()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        finally:
            self.server.track(self.connection, False)
            self.state.connection_closed()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._answer("GET")

    def do_HEAD(self):
        self._answer("HEAD")

    def do_DELETE(self):
        self._answer("DELETE")

    def do_PUT(self):
        self._drain_body()
        self._send_error(501, "NotImplemented", "Uploads go through the store's own interface.")

    do_POST = do_PUT

    def _drain_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return True
        if not length.isdigit() or int(length) > _MAX_REQUEST_BODY:
            self.close_connection = True
            return False
        remaining = int(length)
        while remaining:
            block = self.rfile.read(min(remaining, 65536))
            if not block:
                self.close_connection = True
                return False
            remaining -= len(block)
        return True

    def _target(self):
        path = self.path.split("?", 1)[0]
        if not path.startswith("/"):
            return None, None
        bucket, _, key = path[1:].partition("/")
        try:
            return (urllib.parse.unquote(bucket, errors="strict"),
                    urllib.parse.unquote(key, errors="strict"))
        except UnicodeDecodeError:
            return None, None

    def _send_error(self, status, code=None, message=None, resource="", extra=()):
        default_code, default_message = _ERRORS.get(status, ("InternalError", "Error"))
        body = b"" if self.command == "HEAD" else _error_document(
            code or default_code, message or default_message, resource)
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-amz-request-id", "0000000000000000")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _reset(self):
        """Closes the connection with an RST instead of a FIN."""
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.server.track(self.connection, False)
        os.close(self.connection.detach())

    def _answer(self, method):
        if not self._drain_body():
            return
        state = self.state
        bucket, key = self._target()
        range_header = self.headers.get("Range")
        if_match = self.headers.get("If-Match")
        if_none_match = self.headers.get("If-None-Match")
        store, obj, fault, entry = state.begin(method, bucket or "", key or "", range_header,
                                               if_match)
        latency = state.latency
        if latency:
            time.sleep(latency)
        self._entry, self._fault = entry, fault
        try:
            outcome = self._respond(method, store, bucket, key, obj, fault, range_header, if_match,
                                    if_none_match)
        finally:
            self._entry = self._fault = None
        if outcome == "client-gone":
            state.answered(entry, outcome)

    _entry = None
    _fault = None

    def send_response(self, code, message=None):
        # The outcome is logged before the status line leaves, so that a client which has its
        # answer finds it in the log.
        if self._entry is not None:
            label = code
            kind = self._fault.kind if self._fault else NONE
            if self.command == "GET" and code in (200, 206) and kind in (RESET,) + BODY_FAULTS \
                    and kind != FLIP:
                label = kind
            self.state.answered(self._entry, label)
        super().send_response(code, message)

    def _respond(self, method, store, bucket, key, obj, fault, range_header, if_match,
                 if_none_match):
        kind = fault.kind if fault else NONE
        resource = "/%s/%s" % (bucket, key)
        if kind == RESET and (method != "GET" or obj is None or obj.size == 0):
            self.state.answered(self._entry, "reset")
            self._reset()  # nothing to cut in the middle of: reset before answering
            return "reset"
        if kind in (STATUS_500, STATUS_503):
            self._send_error(int(kind), resource=resource)
            return int(kind)
        if method == "DELETE" and kind == DELETE_FAIL:
            self._send_error(500, resource=resource)
            return 500
        if bucket is None or store is None:
            self._send_error(404, "NoSuchBucket", "The specified bucket does not exist",
                             resource=resource)
            return 404
        if not key:
            self._send_error(501, "NotImplemented", "Bucket operations are not served here.")
            return 501

        if method == "DELETE":
            mode = self.state.conditional_delete
            if if_match is not None and mode == "refuse":
                self._send_error(501, "NotImplemented",
                                 "A header you provided implies functionality that is not "
                                 "implemented", resource=resource)
                return 501
            status = self.state.delete_for_request(store, key,
                                                   if_match if mode == "honour" else None)
            if status != 204:
                self._send_error(status, resource=resource)
                return status
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return 204

        if obj is None:
            self._send_error(404, resource=resource)
            return 404
        if (if_match is not None and self.state.get_if_match == "honour"
                and not _etag_matches(if_match, obj.etag)):
            self._send_error(412, resource=resource)
            return 412
        common = [
            ("ETag", obj.etag),
            ("Last-Modified", email.utils.formatdate(obj.last_modified, usegmt=True)),
            ("Accept-Ranges", "bytes"),
        ]
        if if_none_match is not None and _etag_matches(if_none_match, obj.etag):
            self.send_response(304)
            for name, value in common:
                self.send_header(name, value)
            self.end_headers()
            return 304
        size = obj.size
        if kind == LYING_SIZE and method == "GET":
            size = fault.claimed()
        selected = _parse_range(range_header, size)
        if selected == "unsatisfiable":
            self._send_error(416, resource=resource,
                             extra=[("Content-Range", "bytes */%d" % size)])
            return 416
        if selected is None:
            status, start, length = 200, 0, size
        else:
            status, start, length = 206, selected[0], selected[1] - selected[0] + 1
        if kind == WRONG_RANGE and method == "GET":
            # One byte later, or earlier where the range ends the object: never what was asked.
            status = 206
            start = start + 1 if start + length < size or start == 0 else start - 1
            length = min(length, size - start)
        announced = length
        if kind == LONG_LENGTH and method == "GET":
            announced = fault.claimed()
        self.send_response(status)
        for name, value in common:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(announced))
        if status == 206:
            self.send_header("Content-Range",
                             "bytes %d-%d/%d" % (start, start + length - 1, size))
        self.end_headers()
        if method == "HEAD":
            return status
        return self._send_body(bucket, key, obj, start, length, status, fault)

    def _send_body(self, bucket, key, obj, start, length, status, fault):
        """Sends bytes [start, start + length) of `obj` as the answer's body, as `fault` says."""
        kind = fault.kind if fault else NONE
        where = -1
        if fault is not None:
            where = fault.offset if fault.offset is not None else int(length * fault.at)
            where = min(where, length - 1)
        stop_at = length
        if kind in (RESET, SHORT):
            stop_at = where
        elif kind == LYING_SIZE:
            stop_at = max(0, min(length, obj.size - start))  # what there is of the claimed range
        extra = _LONG_LENGTH_EXTRA if kind == LONG_LENGTH else 0
        flip_at = where if kind == FLIP else -1
        rate = fault.rate if fault is not None and fault.rate else self.state.rate
        # Small blocks at a slow rate, so that a trickle does not come in bursts.
        block_size = _SEND_BLOCK if not rate else max(256, min(_SEND_BLOCK, int(rate / 20)))
        began = time.monotonic()
        reader = obj.open_reader()
        sent = 0
        try:
            while sent < stop_at + extra:
                size = min(block_size, stop_at + extra - sent)
                if sent < stop_at:
                    size = min(size, stop_at - sent)
                if rate:
                    ahead = (sent + size) / rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                # Counted before they leave, so that a client holding them finds them counted.
                self.state.sent(bucket, key, size)
                if sent >= stop_at:
                    self.wfile.write(bytes(size))
                    count = size
                elif sent <= flip_at < sent + size:
                    block = bytearray(reader.read(start + sent, size))
                    if flip_at - sent < len(block):
                        block[flip_at - sent] ^= fault.mask
                    self.wfile.write(block)
                    count = len(block)
                else:
                    count = reader.send(self.connection, start + sent, size)
                sent += count
                if count < size:
                    break  # the file shrank under us: the body ends short, as a broken one would
        except OSError:
            self.close_connection = True
            return "client-gone"
        finally:
            reader.close()
        if kind == RESET:
            self._reset()
            return "reset"
        if sent < length or extra:
            if fault is not None and fault.hold:
                self._hold(fault.hold)
            self.close_connection = True
            return "short"
        return status

    def _hold(self, seconds):
        """Keeps the connection open and silent for `seconds`, or until the client closes it (or
        sends anything) or the store stops."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.1))
            if readable:
                return


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, state, backlog):
        handler = type("Handler", (_Handler,), {"state": state})
        self._live = set()
        self._live_lock = threading.Lock()
        self.request_queue_size = backlog  # read by server_activate's listen()
        super().__init__(("127.0.0.1", 0), handler)

    def track(self, connection, alive):
        with self._live_lock:
            if alive:
                self._live.add(connection)
            else:
                self._live.discard(connection)

    def close_connections(self):
        with self._live_lock:
            live, self._live = list(self._live), set()
        for connection in live:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # a client that went away is not the store's problem


class _Running:
    """A server on its own threads of this process."""

    def __init__(self, state, backlog):
        self.state = state
        self.server = _Server(state, backlog)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.close_connections()
        self.server.server_close()
        self.thread.join(timeout=10)


_CHILD_CODE = """
import sys
sys.path.insert(0, sys.argv[1])
import multiprocessing.connection
connection = multiprocessing.connection.Connection(int(sys.argv[2]))
sys.path[:] = connection.recv()
from support.s3_store import _child_main
_child_main(connection)
"""


def _child_main(connection):
    """The store process: serves, and answers control calls from the pipe until told to stop."""
    try:
        settings = connection.recv()
        backlog = settings.pop("backlog")
        running = _Running(_State(**settings), backlog)
    except BaseException:
        connection.send(("error", traceback.format_exc()))
        return
    connection.send(("port", running.port))
    try:
        while True:
            try:
                name, args, kwargs = connection.recv()
            except EOFError:
                break
            if name == "stop":
                break
            try:
                result = getattr(running.state, name)(*args, **kwargs)
                connection.send(("ok", result))
            except BaseException as error:  # handed back to the caller
                connection.send(("raise", error))
    finally:
        running.stop()
        connection.close()


_CONTROL = ("add_bucket", "configure", "set_fault_plan", "put", "put_all", "replace_during_read",
            "pending_replacements", "get", "etag", "delete", "keys", "objects", "clear",
            "reset_counters", "counters", "request_log")


class S3Store:
    """The store: a context manager; `endpoint` once started.

    buckets: name -> None or a dict {key: bytes} (held in memory) or a directory path (its files
        are the objects, read and deleted in place).
    rate: bytes per second per connection (None: unthrottled). latency: seconds before each answer.
        Both can be changed with configure(), as can conditional_delete (CONDITIONAL_DELETE_MODES)
        and get_if_match (GET_IF_MATCH_MODES).
    fault_plan: a callable RequestInfo -> None | kind | Fault (e.g. RandomFaults), picklable
        when the store runs in a child process.
    etag_style: "md5" (quoted MD5 of the content, as S3 gives for single-part uploads) or
        "counter" (a new version number on every write).
    process: run in a child process (default), or on threads of this one.
    log: an open file for the child process's standard error (default: discarded, so that it
        never mixes with what a test reads from this process's own standard error).
    backlog: the listening socket's queue of connections not yet accepted (Python's own
        servers default to 5, which drops connection attempts that come in a burst).

    Every control method (put, put_all, get, delete, keys, objects, clear, etag, configure,
    set_fault_plan, replace_during_read, pending_replacements, counters, reset_counters,
    request_log, add_bucket) takes the same arguments in both modes."""

    def __init__(self, buckets=None, *, rate=None, latency=0.0, fault_plan=None,
                 etag_style="md5", process=True, log=None, start_timeout=60.0, backlog=128):
        self._settings = dict(buckets=dict(buckets or {}), etag_style=etag_style, rate=rate,
                              latency=latency, fault_plan=fault_plan)
        self._backlog = backlog
        self._process_mode = process
        self._log = log
        self._start_timeout = start_timeout
        self._running = None
        self._process = None
        self._pipe = None
        self._pipe_lock = threading.Lock()
        self.port = None

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        if self.port is not None:
            raise RuntimeError("the store is already running")
        if not self._process_mode:
            self._running = _Running(_State(**self._settings), self._backlog)
            self.port = self._running.port
            return self
        # A plain child interpreter rather than multiprocessing: spawning would re-run the
        # caller's main script, and forking would copy the caller's threads' locks.
        ours, theirs = socket.socketpair()
        package_parent = str(Path(__file__).resolve().parent.parent)
        try:
            self._process = subprocess.Popen(
                [sys.executable, "-c", _CHILD_CODE, package_parent, str(theirs.fileno())],
                pass_fds=(theirs.fileno(),), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=self._log if self._log is not None else subprocess.DEVNULL)
        finally:
            theirs.close()
        self._pipe = multiprocessing.connection.Connection(ours.detach())
        self._pipe.send(list(sys.path))
        self._pipe.send(dict(self._settings, backlog=self._backlog))
        deadline = time.monotonic() + self._start_timeout
        while not self._pipe.poll(0.1):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self._kill()
                raise RuntimeError("the store process did not start")
        try:
            kind, value = self._pipe.recv()
        except EOFError:
            self._kill()
            raise RuntimeError("the store process exited at start")
        if kind != "port":
            self._kill()
            raise RuntimeError("the store failed to start:\n" + value)
        self.port = value
        return self

    def stop(self):
        if self._running is not None:
            self._running.stop()
            self._running = None
        if self._process is not None:
            try:
                with self._pipe_lock:
                    self._pipe.send(("stop", (), {}))
            except OSError:
                pass
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self._kill()
        self.port = None

    def _kill(self):
        if self._process is not None:
            if self._process.poll() is None:
                self._process.kill()
                self._process.wait(timeout=10)
            self._pipe.close()
            self._process = None
            self._pipe = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _call(self, name, *args, **kwargs):
        if self._running is not None:
            return getattr(self._running.state, name)(*args, **kwargs)
        if self._pipe is None:
            raise RuntimeError("the store is not running")
        with self._pipe_lock:
            self._pipe.send((name, args, kwargs))
            kind, value = self._pipe.recv()
        if kind == "raise":
            raise value
        return value

    def __getattr__(self, name):
        if name in _CONTROL:
            return lambda *args, **kwargs: self._call(name, *args, **kwargs)
        raise AttributeError(name)

    def credentials_env(self, bucket=None):
        """QUENRITH_CREDS_* settings that point an s3:// pull at this store (any key is accepted;
        the shared AWS files and variables are not consulted)."""
        return {
            "QUENRITH_CREDS_endpoint": self.endpoint,
            "QUENRITH_CREDS_region": REGION,
            "QUENRITH_CREDS_access_key_id": "AKIATESTSTORE0000000",
            "QUENRITH_CREDS_secret_access_key": "test-store-secret",
            "QUENRITH_CREDS_disable_config_load": "true",
        }
