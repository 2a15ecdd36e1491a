"""Differential tests of the Arrow IPC stream reader against pyarrow.

Streams are written by pyarrow's own writer over every type the reader supports (nested types,
dictionaries with deltas and replacements, nulls, sliced arrays, LZ4 and ZSTD bodies, batches
without rows and many batches), then some are mutated (bytes changed, cut short, lengths and
counts in the metadata changed, messages dropped, repeated or swapped). Each stream is pulled as a
plaintext dataset from a file vault and read by pyarrow, and the two must agree:

- what pyarrow reads (and passes its full validation) comes back the same: schema, metadata, types,
  values and row count of pyarrow's concatenation of the batches it read;
- what the pull returns passes pyarrow's full validation;
- what pyarrow refuses, the pull refuses, with a message and the dataset left on the vault.

pyarrow's stream reader checks the structure of what it reads but not the values (offsets, UTF-8,
null counts against bitmaps): a batch that fails `validate(full=True)` counts as refused by
pyarrow. Where the two differ by design, `DIFFERENCES` names the case and the check that recognises
it; nothing else may differ.

A bounded sample runs in the normal tests with a fixed seed. A campaign runs longer with
QUENRITH_IPC_DIFF_EXAMPLES=<examples per test> and QUENRITH_IPC_DIFF_RANDOM=1 (random seeds); see
fuzz/README.md.
"""
import collections
import decimal
import os
import re
import shutil
import struct
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.ipc
import pytest
import hypothesis
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.errors import InvalidArgument

import quenrith
from support import write_plaintext_dataset
from support.keys import PKCS8, rsa_key, write_private_key
from support.vault import vault_uri

EXAMPLES = int(os.environ.get("QUENRITH_IPC_DIFF_EXAMPLES", "0")) or None
RANDOM = os.environ.get("QUENRITH_IPC_DIFF_RANDOM") == "1"


def note(text):
    """hypothesis.note, also outside a hypothesis test (then nothing)."""
    try:
        hypothesis.note(text)
    except InvalidArgument:
        pass


def event(text):
    try:
        hypothesis.event(text)
    except InvalidArgument:
        pass


def sample(examples):
    return settings(
        max_examples=EXAMPLES or examples,
        derandomize=not RANDOM,
        database=None,
        deadline=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                               HealthCheck.filter_too_much],
    )


# The reader's limits (src/platform/arrow/ipc_reader.h).
MAX_NESTING = 63
VALUES_PER_BYTE = 8
UNPAID_VALUES = 1 << 20

# ---------------------------------------------------------------------------------------------
# Types

TIME_ZONES = [None, "UTC", "Europe/Paris", "+05:30"]
FLAT_TYPES = (
    [pa.null(), pa.bool_(), pa.float16(), pa.float32(), pa.float64(),
     pa.int8(), pa.int16(), pa.int32(), pa.int64(),
     pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64(),
     pa.decimal32(7, 2), pa.decimal64(15, 3), pa.decimal128(20, 1), pa.decimal128(38, 38),
     pa.decimal256(60, 0), pa.date32(), pa.date64(),
     pa.time32("s"), pa.time32("ms"), pa.time64("us"), pa.time64("ns"),
     pa.month_day_nano_interval(),
     pa.binary(), pa.string(), pa.large_binary(), pa.large_string(),
     pa.binary(0), pa.binary(1), pa.binary(3)]
    + [pa.timestamp(unit, tz=tz) for unit in ("s", "ms", "us", "ns") for tz in TIME_ZONES]
    + [pa.duration(unit) for unit in ("s", "ms", "us", "ns")]
)
KEY_TYPES = [pa.int8(), pa.int64(), pa.uint16(), pa.string(), pa.binary(), pa.binary(2),
             pa.date32(), pa.large_string()]
INDEX_TYPES = [pa.int8(), pa.uint8(), pa.int16(), pa.uint16(), pa.int32(), pa.uint32(),
               pa.int64(), pa.uint64()]

names = st.text(st.characters(codec="utf-8", exclude_characters="\x00"), max_size=5)
metadata = st.none() | st.dictionaries(names, st.text(max_size=6), max_size=2)


def field_of(type_strategy):
    # A null field is nullable: pyarrow makes no other.
    return st.builds(lambda name, t, nullable, meta:
                     pa.field(name, t, nullable or pa.types.is_null(t), meta),
                     names, type_strategy, st.booleans(), metadata)


def union_of(children):
    @st.composite
    def build(draw):
        types = draw(st.lists(children, min_size=1, max_size=3))
        codes = draw(st.lists(st.integers(0, 127), min_size=len(types), max_size=len(types),
                              unique=True))
        fields = [pa.field(draw(names), t) for t in types]
        mode = draw(st.sampled_from(["sparse", "dense"]))
        return pa.union(fields, mode, type_codes=codes)
    return build()


def dictionary_of(values):
    return st.builds(lambda index, value, ordered: pa.dictionary(index, value, ordered),
                     st.sampled_from(INDEX_TYPES),
                     values.map(lambda t: t.value_type if pa.types.is_dictionary(t) else t),
                     st.booleans())


def extend(children):
    return st.one_of(
        field_of(children).map(pa.list_),
        field_of(children).map(pa.large_list),
        st.builds(pa.list_, field_of(children), st.integers(0, 3)),
        st.lists(field_of(children), max_size=3).map(pa.struct),
        st.builds(lambda key, item, sorted_: pa.map_(key, item, keys_sorted=sorted_),
                  st.sampled_from(KEY_TYPES), field_of(children), st.booleans()),
        union_of(children),
        dictionary_of(children),
    )


flat_types = st.sampled_from(FLAT_TYPES)
data_types = st.recursive(flat_types | dictionary_of(flat_types), extend, max_leaves=5)

# ---------------------------------------------------------------------------------------------
# Values


def integer_range(t):
    info = np.iinfo(t.to_pandas_dtype())
    return int(info.min), int(info.max)


TIME_LIMITS = {"s": 86400, "ms": 86400 * 10**3, "us": 86400 * 10**6, "ns": 86400 * 10**9}
STORAGE = {32: pa.int32(), 64: pa.int64()}


def flat_values(draw, t, n, valid):
    """A flat array of type `t`, `n` values, None where not `valid`."""
    def listed(strategy):
        return [draw(strategy) if ok else None for ok in valid]

    if pa.types.is_null(t):
        return pa.nulls(n)
    if pa.types.is_boolean(t):
        return pa.array(listed(st.booleans()), t)
    if pa.types.is_integer(t):
        low, high = integer_range(t)
        return pa.array(listed(st.integers(low, high)), t)
    if pa.types.is_floating(t):
        width = t.bit_width
        values = [draw(st.floats(width=width)) if ok else 0.0 for ok in valid]
        kind = {16: np.float16, 32: np.float32, 64: np.float64}[width]
        return pa.array(np.array(values, dtype=kind), t, mask=~np.array(valid, dtype=bool))
    if pa.types.is_decimal(t):
        bound = 10**t.precision - 1
        exact = decimal.Context(prec=100)
        return pa.array([decimal.Decimal(v).scaleb(-t.scale, exact) if v is not None else None
                         for v in listed(st.integers(-bound, bound))], t)
    if pa.types.is_date32(t):
        return pa.array(listed(st.integers(-10**6, 10**6)), pa.int32()).view(t)
    if pa.types.is_date64(t):
        days = listed(st.integers(-10**6, 10**6))
        return pa.array([d * 86400000 if d is not None else None for d in days],
                        pa.int64()).view(t)
    if pa.types.is_time(t):
        return pa.array(listed(st.integers(0, TIME_LIMITS[t.unit] - 1)),
                        STORAGE[t.bit_width]).view(t)
    if pa.types.is_timestamp(t) or pa.types.is_duration(t):
        return pa.array(listed(st.integers(-2**62, 2**62)), pa.int64()).view(t)
    if t == pa.month_day_nano_interval():
        return pa.array(listed(st.tuples(st.integers(-2**31, 2**31 - 1),
                                         st.integers(-2**31, 2**31 - 1),
                                         st.integers(-2**63, 2**63 - 1))), t)
    if pa.types.is_fixed_size_binary(t):
        return pa.array(listed(st.binary(min_size=t.byte_width, max_size=t.byte_width)), t)
    if pa.types.is_binary(t) or pa.types.is_large_binary(t):
        return pa.array(listed(st.binary(max_size=6)), t)
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return pa.array(listed(st.text(max_size=5)), t)
    raise AssertionError("no values for %s" % t)


def mask_of(valid):
    return None if all(valid) else pa.array([not ok for ok in valid], pa.bool_())


def validity(valid):
    """The validity bitmap of `valid`, or None when every value is valid."""
    return None if all(valid) else pa.array(valid, pa.bool_()).buffers()[1]


def offsets_of(draw, valid, type_):
    lengths = [draw(st.integers(0, 3)) if ok else draw(st.sampled_from([0, 0, 1]))
               for ok in valid]
    return pa.array(np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64), type_)


class Dictionaries:
    """Each dictionary-encoded place of a stream's columns keeps its values from batch to batch:
    the same, extended (a delta), or new (a replacement)."""

    def __init__(self):
        self.values = {}


def array_of(draw, t, n, dictionaries, place, nullable=True):
    """An array of type `t` and `n` values, sometimes sliced out of a longer one."""
    before, after = draw(st.sampled_from([(0, 0), (0, 0), (1, 0), (2, 3), (0, 2)]))
    whole = before + n + after
    valid = [True] * whole
    if nullable and not pa.types.is_union(t) and not pa.types.is_null(t):
        valid = draw(st.lists(st.booleans(), min_size=whole, max_size=whole)) \
            if draw(st.booleans()) else valid
    array = build(draw, t, whole, valid, dictionaries, place)
    assert array.type == t, (array.type, t)
    return array.slice(before, n) if (before or after) else array


def build(draw, t, n, valid, dictionaries, place):
    if pa.types.is_dictionary(t):
        known = dictionaries.values.get(place)
        choice = draw(st.sampled_from(["keep", "grow", "new"])) if known is not None else "new"
        if choice == "new":
            known = array_of(draw, t.value_type, draw(st.integers(0, 4)), dictionaries,
                             place + "/values")
        elif choice == "grow":
            more = array_of(draw, t.value_type, draw(st.integers(1, 3)), dictionaries,
                            place + "/values")
            try:
                known = pa.concat_arrays([known, more])
            except pa.ArrowException:
                known = more  # values that hold dictionaries pyarrow cannot combine
        dictionaries.values[place] = known
        size = len(known)
        indices = [draw(st.integers(0, size - 1)) if ok and size else None for ok in valid]
        return pa.DictionaryArray.from_arrays(pa.array(indices, t.index_type), known,
                                              ordered=t.ordered)
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        offsets = offsets_of(draw, valid, pa.int32() if pa.types.is_list(t) else pa.int64())
        values = array_of(draw, t.value_type, offsets[-1].as_py(), dictionaries, place + "/l",
                          t.value_field.nullable)
        cls = pa.ListArray if pa.types.is_list(t) else pa.LargeListArray
        return cls.from_arrays(offsets, values, type=t, mask=mask_of(valid))
    if pa.types.is_fixed_size_list(t):
        values = array_of(draw, t.value_type, n * t.list_size, dictionaries, place + "/f",
                          t.value_field.nullable)
        if t.list_size == 0:
            # FixedSizeListArray.from_arrays divides by the list size (SIGFPE in pyarrow 26).
            return pa.Array.from_buffers(t, n, [validity(valid)], children=[values])
        return pa.FixedSizeListArray.from_arrays(values, type=t, mask=mask_of(valid))
    if pa.types.is_map(t):
        offsets = offsets_of(draw, valid, pa.int32())
        count = offsets[-1].as_py()
        keys = array_of(draw, t.key_type, count, dictionaries, place + "/k", False)
        items = array_of(draw, t.item_type, count, dictionaries, place + "/i",
                         t.item_field.nullable)
        return pa.MapArray.from_arrays(offsets, keys, items, type=t, mask=mask_of(valid))
    if pa.types.is_struct(t):
        children = [array_of(draw, f.type, n, dictionaries, place + "/%d" % i, f.nullable)
                    for i, f in enumerate(t)]
        if not children:
            return pa.Array.from_buffers(t, n, [validity(valid)])
        return pa.StructArray.from_arrays(children, fields=list(t), mask=mask_of(valid))
    if pa.types.is_union(t):
        codes = t.type_codes
        chosen = [draw(st.integers(0, len(codes) - 1)) for _ in range(n)]
        type_ids = pa.array([codes[c] for c in chosen], pa.int8())
        if t.mode == "sparse":
            children = [array_of(draw, f.type, n, dictionaries, place + "/%d" % i)
                        for i, f in enumerate(t)]
            return pa.Array.from_buffers(t, n, [None, type_ids.buffers()[1]], children=children)
        counts = collections.Counter()
        offsets = []
        for c in chosen:
            offsets.append(counts[c])
            counts[c] += 1
        children = [array_of(draw, f.type, counts[i] + draw(st.integers(0, 1)), dictionaries,
                             place + "/%d" % i) for i, f in enumerate(t)]
        value_offsets = pa.array(offsets, pa.int32())
        return pa.Array.from_buffers(t, n, [None, type_ids.buffers()[1],
                                            value_offsets.buffers()[1]], children=children)
    return flat_values(draw, t, n, valid)


# Compressed bodies only with V5 metadata: pyarrow's reader ignores the compression of V4
# messages, which its writer writes (test_compressed_version_4_bodies).
WRITE_OPTIONS = st.fixed_dictionaries({
    "compression": st.sampled_from([None, None, "lz4", "zstd"]),
    "emit_dictionary_deltas": st.booleans(),
    "metadata_version": st.sampled_from([pa.ipc.MetadataVersion.V5, pa.ipc.MetadataVersion.V5,
                                         pa.ipc.MetadataVersion.V4]),
    "use_legacy_format": st.sampled_from([False, False, False, True]),
}).map(lambda o: dict(o, compression=None) if o["metadata_version"] == pa.ipc.MetadataVersion.V4
       else o)


@st.composite
def streams(draw):
    """The bytes of a stream written by pyarrow, and the batches it wrote."""
    fields = draw(st.lists(field_of(data_types), min_size=1, max_size=4))
    schema = pa.schema(fields, metadata=draw(metadata))
    dictionaries = Dictionaries()
    batches = []
    for _ in range(draw(st.sampled_from([1, 1, 2, 3, 5, 12]))):
        rows = draw(st.sampled_from([0, 1, 2, 3, 5, 8]))
        before = draw(st.sampled_from([0, 0, 1, 3]))
        columns = [array_of(draw, f.type, rows + before, dictionaries, "%d" % i, f.nullable)
                   for i, f in enumerate(fields)]
        batch = pa.RecordBatch.from_arrays(columns, schema=schema)
        batches.append(batch.slice(before) if before else batch)
    options = draw(WRITE_OPTIONS)
    note("schema: %s; options: %s" % (schema, options))
    sink = pa.BufferOutputStream()
    try:
        with pa.ipc.new_stream(sink, schema, options=pa.ipc.IpcWriteOptions(**options)) as writer:
            for batch in batches:
                writer.write_batch(batch)
    except pa.ArrowException as error:
        # Nothing the writer refuses is a stream.
        note("pyarrow does not write it: %s" % error)
        assume(False)
    return sink.getvalue().to_pybytes()


# ---------------------------------------------------------------------------------------------
# Mutations


def message_spans(data):
    """(start, metadata start, metadata end, body end) of each message of a valid stream."""
    spans = []
    at = 0
    while at + 4 <= len(data):
        start = at
        (length,) = struct.unpack_from("<i", data, at)
        at += 4
        if length == -1:
            (length,) = struct.unpack_from("<i", data, at)
            at += 4
        if length <= 0:
            break
        body = pa.ipc.read_message(pa.py_buffer(data[start:])).body
        spans.append((start, at, at + length, at + length + (body.size if body else 0)))
        at += length + (body.size if body else 0)
    return spans


NEW_LENGTHS = [0, 1, -1, 7, 8, 2**31 - 1, 2**31, 2**32, 2**62, 2**63 - 1, -2**63]


@st.composite
def mutations(draw, data):
    """`data` with bytes changed, cut short, a length changed or its messages rearranged."""
    spans = message_spans(data)
    kind = draw(st.sampled_from(["bytes", "cut", "length", "length", "messages"]))
    out = bytearray(data)
    if kind == "bytes":
        for _ in range(draw(st.integers(1, 3))):
            at = draw(st.integers(0, len(out) - 1))
            out[at] = draw(st.integers(0, 255)) if draw(st.booleans()) else \
                out[at] ^ (1 << draw(st.integers(0, 7)))
    elif kind == "cut":
        del out[draw(st.integers(0, len(out) - 1)):]
    elif kind == "length":
        # A little-endian integer of the metadata (lengths, counts, offsets, widths, ids) or of the
        # framing, changed to a near or an extreme value.
        start, meta, end, _ = spans[draw(st.integers(0, len(spans) - 1))]
        width = draw(st.sampled_from([8, 8, 4]))
        places = [p for p in range(start, end - width + 1, width)
                  if p < meta or p >= meta + 4]
        at = draw(st.sampled_from(places))
        form = "<q" if width == 8 else "<i"
        (old,) = struct.unpack_from(form, out, at)
        change = draw(st.sampled_from(["near", "extreme"]))
        new = old + draw(st.sampled_from([-8, -2, -1, 1, 2, 8, 64])) if change == "near" \
            else draw(st.sampled_from(NEW_LENGTHS))
        limit = 2**(8 * width - 1)
        struct.pack_into(form, out, at, max(-limit, min(limit - 1, new)))
    else:
        messages = [data[s:e] for s, _, _, e in spans]
        tail = data[spans[-1][3]:] if spans else b""
        action = draw(st.sampled_from(["drop", "repeat", "swap", "end early"]))
        i = draw(st.integers(0, len(messages) - 1))
        if action == "drop":
            del messages[i]
        elif action == "repeat":
            messages.insert(i, messages[i])
        elif action == "swap" and i + 1 < len(messages):
            messages[i], messages[i + 1] = messages[i + 1], messages[i]
        elif action == "end early":
            messages.insert(i, b"\xff\xff\xff\xff\x00\x00\x00\x00")
        out = bytearray(b"".join(messages) + tail)
    event("mutation: " + kind)
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Reading both ways

Outcome = collections.namedtuple("Outcome", "batch error")


def pyarrow_read(data):
    """pyarrow's reading: Outcome((schema, batches), None), or Outcome(None, why it refused)."""
    try:
        reader = pa.ipc.open_stream(data)
        schema = reader.schema
        batches = list(reader)
        # Names, time zones and metadata reach Python as text.
        str(schema)
        [(f.name, f.metadata) for f in flatten_fields(schema)]
        schema.metadata
    except Exception as error:  # noqa: BLE001 -- pyarrow refuses with many exception types
        return Outcome(None, "%s: %s" % (type(error).__name__, error))
    for i, batch in enumerate(batches):
        try:
            batch.validate(full=True)
        except pa.ArrowInvalid as error:
            return Outcome(None, "batch %d fails full validation: %s" % (i, error))
    return Outcome((schema, batches), None)


class Vault:
    """A file vault that a stream is put into and pulled from, once per stream."""

    def __init__(self, root, key_file):
        self.root = root
        self.uri = vault_uri(root)
        self.key_file = key_file
        self.count = 0

    def pull(self, data):
        self.count += 1
        sname = "s%d" % self.count
        written = write_plaintext_dataset(self.root, "r", sname, "owner", data)
        try:
            batch = quenrith.pull(self.uri, "r", sname, self.key_file)
        except Exception as error:  # noqa: BLE001
            for path in [written.transfer] + list(written.blobs):
                assert os.path.exists(path), "a failed pull deleted %s" % path
            shutil.rmtree(os.path.join(self.root, "r"), ignore_errors=True)
            return Outcome(None, error)
        return Outcome(batch, None)


@pytest.fixture(scope="module")
def vault():
    with tempfile.TemporaryDirectory(prefix="ipc-diff-") as tmp:
        root = os.path.join(tmp, "vault")
        os.mkdir(root)
        key_file = str(write_private_key(os.path.join(tmp, "key.pem"), rsa_key(), PKCS8))
        yield Vault(root, key_file)


# ---------------------------------------------------------------------------------------------
# Comparing


def flatten_fields(schema_or_type):
    """Every field of a schema or type, depth first, dictionaries' value types included."""
    out = []

    def walk(t):
        if pa.types.is_dictionary(t):
            walk(t.value_type)
            return
        for i in range(t.num_fields):
            f = t.field(i)
            out.append(f)
            walk(f.type)

    if isinstance(schema_or_type, pa.Schema):
        for f in schema_or_type:
            out.append(f)
            walk(f.type)
    else:
        walk(schema_or_type)
    return out


def depth(t):
    """Levels of `t` as the reader counts them: 1 for the type itself, a dictionary's values one
    below its indices."""
    if pa.types.is_dictionary(t):
        return 1 + depth(t.value_type)
    return 1 + max([depth(t.field(i).type) for i in range(t.num_fields)], default=0)


def longest(array):
    """The longest length in `array`'s tree: itself, children (whole) and dictionaries."""
    lengths = [len(array) + array.offset]
    t = array.type
    if pa.types.is_dictionary(t):
        return max(lengths + [longest(array.dictionary), longest(array.indices)])
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t) \
            or pa.types.is_map(t):
        lengths.append(longest(array.values))
    elif pa.types.is_struct(t) or pa.types.is_union(t):
        lengths += [longest(array.field(i)) for i in range(t.num_fields)]
    return max(lengths)


def as_bits(t):
    """`t` with floats replaced by integers of their width (NaNs then compare equal) and every
    field nullable (a view refuses nulls under a field that is not, which pyarrow does not check
    when it reads)."""
    def field(f, new_type):
        return f.with_type(new_type).with_nullable(True)

    if pa.types.is_floating(t):
        return {16: pa.int16(), 32: pa.int32(), 64: pa.int64()}[t.bit_width]
    if pa.types.is_dictionary(t):
        return pa.dictionary(t.index_type, as_bits(t.value_type), t.ordered)
    if pa.types.is_map(t):
        return pa.map_(t.key_field.with_type(as_bits(t.key_type)),
                       field(t.item_field, as_bits(t.item_type)), t.keys_sorted)
    if pa.types.is_list(t):
        return pa.list_(field(t.value_field, as_bits(t.value_type)))
    if pa.types.is_large_list(t):
        return pa.large_list(field(t.value_field, as_bits(t.value_type)))
    if pa.types.is_fixed_size_list(t):
        return pa.list_(field(t.value_field, as_bits(t.value_type)), t.list_size)
    if pa.types.is_struct(t):
        return pa.struct([field(f, as_bits(f.type)) for f in t])
    if pa.types.is_union(t):
        return pa.union([field(f, as_bits(f.type)) for f in t], t.mode, t.type_codes)
    return t


def same_values(a, b):
    if a.equals(b):
        return True
    if a.type != b.type or len(a) != len(b):
        return False
    return a.view(as_bits(a.type)).equals(b.view(as_bits(b.type)))


def half_float_dictionary(t):
    """Whether a dictionary of half floats is in `t`, at any depth."""
    if pa.types.is_dictionary(t):
        return pa.types.is_float16(t.value_type) or half_float_dictionary(t.value_type)
    return any(half_float_dictionary(t.field(i).type) for i in range(t.num_fields))


def without_dictionaries(t):
    if pa.types.is_dictionary(t):
        return without_dictionaries(t.value_type)
    if pa.types.is_map(t):
        return pa.map_(t.key_field.with_type(without_dictionaries(t.key_type)),
                       t.item_field.with_type(without_dictionaries(t.item_type)), t.keys_sorted)
    if pa.types.is_list(t):
        return pa.list_(t.value_field.with_type(without_dictionaries(t.value_type)))
    if pa.types.is_large_list(t):
        return pa.large_list(t.value_field.with_type(without_dictionaries(t.value_type)))
    if pa.types.is_fixed_size_list(t):
        return pa.list_(t.value_field.with_type(without_dictionaries(t.value_type)), t.list_size)
    if pa.types.is_struct(t):
        return pa.struct([f.with_type(without_dictionaries(f.type)) for f in t])
    if pa.types.is_union(t):
        return pa.union([f.with_type(without_dictionaries(f.type)) for f in t], t.mode,
                        t.type_codes)
    return t


def decoded(array):
    """`array` with its dictionaries, at any depth, replaced by the values they stand for."""
    t = array.type
    plain = without_dictionaries(t)
    if plain == t:
        return array
    if pa.types.is_dictionary(t):
        return decoded(pc.take(array.dictionary, array.indices))
    # Rebuilt over the same buffers with the offset kept: pyarrow's from_arrays constructors take
    # no sliced offsets with a mask, and divide by a fixed list's size.
    if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_map(t):
        return pa.Array.from_buffers(plain, len(array), array.buffers()[:2], offset=array.offset,
                                     children=[decoded(array.values)])
    if pa.types.is_fixed_size_list(t):
        return pa.Array.from_buffers(plain, len(array), array.buffers()[:1], offset=array.offset,
                                     children=[decoded(array.values)])
    if pa.types.is_struct(t):
        # field(i) is the child cut to the struct's offset and length.
        mask = array.is_null() if array.null_count else None
        return pa.StructArray.from_arrays([decoded(array.field(i)) for i in range(t.num_fields)],
                                          fields=list(plain), mask=mask)
    if pa.types.is_union(t):
        def cut(buffer, dtype):
            values = np.frombuffer(buffer, dtype=dtype) if buffer is not None else \
                np.zeros(0, dtype=dtype)
            return pa.array(values[array.offset:array.offset + len(array)]).buffers()[1]

        # field(i): a sparse union's child cut to the union's offset and length, a dense union's
        # child whole.
        children = [decoded(array.field(i)) for i in range(t.num_fields)]
        buffers = [None, cut(array.buffers()[1], np.int8)]
        if t.mode == "dense":
            buffers.append(cut(array.buffers()[2], np.int32))
        return pa.Array.from_buffers(plain, len(array), buffers, children=children)
    raise AssertionError("cannot decode %s" % t)


def compare(ours, schema, batches):
    """Asserts that the pulled batch is what pyarrow read: its concatenation, or, where pyarrow
    cannot concatenate the batches (dictionaries it cannot combine), their values batch by batch."""
    ours.validate(full=True)
    assert ours.num_rows == sum(b.num_rows for b in batches)
    assert (ours.schema.metadata or {}) == (schema.metadata or {})
    try:
        expected = pa.concat_batches(batches)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
        expected = None
        note("pyarrow cannot concatenate: %s" % error)
        event("pyarrow cannot concatenate the batches")
    if expected is not None and len(batches) > 1 and any(
            half_float_dictionary(f.type) for f in schema):
        # pyarrow's unification of half-float dictionaries casts their bits to numbers: the values
        # of its concatenation are not those it read (test_half_float_dictionaries).
        expected = None
        event("pyarrow's concatenation of half-float dictionaries is not compared")
    if expected is not None:
        assert ours.schema.equals(expected.schema, check_metadata=True), \
            (ours.schema, expected.schema)
        for name, a, b in zip(ours.schema.names, ours.columns, expected.columns):
            assert same_values(a, b), "column %r: %s != %s" % (name, a, b)
        return
    # Indices may be wider than pyarrow's, dictionaries combined otherwise: the values are the same.
    assert [(f.name, f.nullable, f.metadata or {}, without_dictionaries(f.type))
            for f in ours.schema] == \
        [(f.name, f.nullable, f.metadata or {}, without_dictionaries(f.type)) for f in schema]
    start = 0
    for batch in batches:
        part = ours.slice(start, batch.num_rows)
        for name, a, b in zip(schema.names, part.columns, batch.columns):
            assert same_values(decoded(a), decoded(b)), "column %r: %s != %s" % (name, a, b)
        start += batch.num_rows


class Flatbuffer:
    """Just enough of a flatbuffer reader to look at IPC metadata the way the checks below need:
    tables, their scalars, strings and vectors, by slot."""

    def __init__(self, buf):
        self.buf = buf

    def slot(self, table, index):
        (back,) = struct.unpack_from("<i", self.buf, table)
        vtable = table - back
        (size,) = struct.unpack_from("<H", self.buf, vtable)
        if 4 + 2 * index + 2 > size:
            return None
        (at,) = struct.unpack_from("<H", self.buf, vtable + 4 + 2 * index)
        return table + at if at else None

    def scalar(self, table, index, form, default=0):
        at = self.slot(table, index)
        return default if at is None else struct.unpack_from(form, self.buf, at)[0]

    def table(self, table, index):
        at = self.slot(table, index)
        return None if at is None else at + struct.unpack_from("<I", self.buf, at)[0]

    def vector(self, table, index):
        """(start, count) of a vector, or None."""
        at = self.table(table, index)
        return None if at is None else (at + 4, struct.unpack_from("<I", self.buf, at)[0])

    def tables(self, table, index):
        start, count = self.vector(table, index) or (0, 0)
        return [start + 4 * i + struct.unpack_from("<I", self.buf, start + 4 * i)[0]
                for i in range(count)]

    def structs(self, table, index, form):
        start, count = self.vector(table, index) or (0, 0)
        size = struct.calcsize(form)
        return [struct.unpack_from(form, self.buf, start + size * i) for i in range(count)]

    def string(self, table, index):
        at = self.vector(table, index)
        return None if at is None else bytes(self.buf[at[0]:at[0] + at[1]])


# Message header types and the slots of the tables read below (src/platform/arrow/ipc_format.fbs).
SCHEMA, DICTIONARY_BATCH, RECORD_BATCH = 1, 2, 3
NESTED_CHILDREN = {12: 1, 16: 1, 17: 1, 21: 1, 22: 2, 25: 1, 26: 1}  # Type: child fields
ANY_CHILDREN = {13, 14}  # Struct_, Union


def messages_of(data):
    """Each message of the stream as far as its framing reads: (start, Flatbuffer of its metadata,
    root table, header type, header table, body length)."""
    out = []
    at = 0
    try:
        while at + 4 <= len(data):
            start = at
            (length,) = struct.unpack_from("<i", data, at)
            at += 4
            if length == -1:
                (length,) = struct.unpack_from("<i", data, at)
                at += 4
            if length <= 0 or at + length > len(data):
                break
            meta = Flatbuffer(data[at:at + length])
            (root,) = struct.unpack_from("<I", meta.buf, 0)
            body = meta.scalar(root, 3, "<q")
            out.append((start, meta, root, meta.scalar(root, 1, "<B"), meta.table(root, 2), body))
            at += length + max(body, 0)
    except (struct.error, IndexError):
        pass
    return out


def schema_fields(data):
    """The Flatbuffer and field tables of the stream's schema, depth first, or (None, [])."""
    for _, meta, _, kind, header, _ in messages_of(data)[:1]:
        if kind != SCHEMA or header is None:
            break
        fields = []
        try:
            def walk(field):
                fields.append(field)
                for child in meta.tables(field, 5):
                    walk(child)

            for field in meta.tables(header, 1):
                walk(field)
        except (struct.error, IndexError, RecursionError):
            return None, []
        return meta, fields
    return None, []


def batch_at(data, position):
    """(Flatbuffer, RecordBatch table) of the record or dictionary batch at byte `position`."""
    for start, meta, _, kind, header, _ in messages_of(data):
        if start == position and header is not None:
            if kind == DICTIONARY_BATCH:
                return meta, meta.table(header, 1)
            if kind == RECORD_BATCH:
                return meta, header
    return None, None


def position_in(message):
    match = re.search(r"message at byte (\d+): ", message)
    return int(match.group(1)) if match else None


def schema_is_not_little_endian(data):
    """pyarrow converts big-endian streams and does not say (and takes any endianness other than
    little for big): read from the Schema's flatbuffer."""
    for _, meta, _, kind, header, _ in messages_of(data)[:1]:
        return kind == SCHEMA and header is not None and meta.scalar(header, 0, "<h") != 0
    return False


def dictionary_unused(data, message):
    """Whether the dictionary batch the message names is replaced, or the stream ends, before a
    record batch could use it."""
    position = position_in(message)
    messages = messages_of(data)
    for n, (start, meta, _, kind, header, _) in enumerate(messages):
        if start != position or kind != DICTIONARY_BATCH or header is None:
            continue
        dictionary_id = meta.scalar(header, 0, "<q")
        for _, later_meta, _, later_kind, later, _ in messages[n + 1:]:
            if later_kind == RECORD_BATCH:
                return False
            if later_kind == DICTIONARY_BATCH and later is not None and \
                    later_meta.scalar(later, 0, "<q") == dictionary_id and \
                    not later_meta.scalar(later, 2, "<B"):
                return True
        return True
    return False


TIMESTAMP = 10


def schema_names(data):
    """Every field name and time zone of the schema, as bytes (None where absent)."""
    meta, fields = schema_fields(data)
    names = []
    for field in fields:
        names.append(meta.string(field, 0))
        if meta.scalar(field, 2, "<B") == TIMESTAMP and meta.table(field, 3) is not None:
            names.append(meta.string(meta.table(field, 3), 1))
    return names


def schema_texts(data):
    """Every name, time zone and metadata key and value of the schema, as bytes (or None)."""
    meta, fields = schema_fields(data)
    if meta is None:
        return []
    header = messages_of(data)[0][4]
    texts = schema_names(data)
    for table, slot in [(header, 2)] + [(field, 6) for field in fields]:
        for entry in meta.tables(table, slot):
            texts += [meta.string(entry, 0), meta.string(entry, 1)]
    return texts


def not_utf8(text):
    try:
        text.decode("utf-8")
        return False
    except UnicodeDecodeError:
        return True


def children_mismatch(data):
    """Whether a field of the schema has child fields its type does not take."""
    meta, fields = schema_fields(data)
    for field in fields:
        kind = meta.scalar(field, 2, "<B")
        if kind not in ANY_CHILDREN and len(meta.tables(field, 5)) != NESTED_CHILDREN.get(kind, 0):
            return True
    return False


def batch_nodes(data, message):
    meta, batch = batch_at(data, position_in(message))
    return [] if batch is None else meta.structs(batch, 1, "<qq")


def batch_buffers(data, message):
    meta, batch = batch_at(data, position_in(message))
    return [] if batch is None else meta.structs(batch, 2, "<qq")


def ids_of_dictionaries_holding_dictionaries(data):
    """Dictionary ids whose values hold dictionary-encoded fields, from the schema's flatbuffer."""
    meta, _ = schema_fields(data)
    if meta is None:
        return set()
    ids = set()

    def holds_dictionary(field):
        """Whether `field` or a field below it is dictionary-encoded; notes ids on the way."""
        below = any([holds_dictionary(child) for child in meta.tables(field, 5)])
        encoding = meta.table(field, 4)
        if encoding is not None and below:
            ids.add(meta.scalar(encoding, 0, "<q"))
        return encoding is not None or below

    for field in meta.tables(messages_of(data)[0][4], 1):
        holds_dictionary(field)
    return ids


def delta_of_nested_dictionary(data):
    nested = ids_of_dictionaries_holding_dictionaries(data)
    return any(kind == DICTIONARY_BATCH and header is not None and meta.scalar(header, 2, "<B")
               and meta.scalar(header, 0, "<q") in nested
               for _, meta, _, kind, header, _ in messages_of(data))


# Enumerations of the type tables (slot: values the format defines), by Type.
ENUMS = {3: (0, 3),   # FloatingPoint.precision
         8: (0, 2),   # Date.unit
         9: (0, 4),   # Time.unit
         10: (0, 4),  # Timestamp.unit
         11: (0, 3),  # Interval.unit
         14: (0, 2),  # Union.mode
         18: (0, 4)}  # Duration.unit


def unknown_enum(data):
    """Whether a type of the schema has a unit, precision or mode the format does not define."""
    meta, fields = schema_fields(data)
    for field in fields:
        kind = meta.scalar(field, 2, "<B")
        table = meta.table(field, 3)
        if kind in ENUMS and table is not None:
            slot, count = ENUMS[kind]
            if not 0 <= meta.scalar(table, slot, "<h") < count:
                return True
    return False


NULL_TYPE = 1


def null_array_of_unknown_null_count(data):
    """Whether a record batch gives a null array a negative (not known) null count."""
    meta, _ = schema_fields(data)
    if meta is None:
        return False
    kinds = []  # the type of each field node a record batch holds, in order

    def walk(field):
        kinds.append(meta.scalar(field, 2, "<B"))
        if meta.table(field, 4) is None:  # a dictionary's value fields have no nodes here
            for child in meta.tables(field, 5):
                walk(child)

    try:
        for field in meta.tables(messages_of(data)[0][4], 1):
            walk(field)
    except (struct.error, IndexError, RecursionError):
        return False
    return any(kind == RECORD_BATCH and header is not None and
               any(i < len(kinds) and kinds[i] == NULL_TYPE and nulls < 0
                   for i, (_, nulls) in enumerate(meta.structs(header, 1, "<qq")))
               for _, meta, _, kind, header, _ in messages_of(data))


def without_array_class(t):
    """Whether `t` holds month or day-time intervals, for which pyarrow has no Array class."""
    if str(t) in ("month_interval", "day_time_interval"):
        return True
    if pa.types.is_dictionary(t):
        return without_array_class(t.value_type)
    return any(without_array_class(t.field(i).type) for i in range(t.num_fields))


def more_than_used(message, what, listed):
    """Whether the message says the batch has `listed` (as the stream has) and uses fewer."""
    match = re.search(r"the record batch has (\d+) %s but its fields use (\d+)" % what, message)
    return match is not None and int(match.group(1)) == listed > int(match.group(2))


def too_long(data, schema, batches):
    limit = VALUES_PER_BYTE * len(data) + UNPAID_VALUES
    return sum(b.num_rows for b in batches) > limit or any(
        max([b.num_rows] + [longest(c) for c in b.columns]) > limit for b in batches)


# Where the pull refuses what pyarrow reads, by design. Each entry: a part of the pull's message,
# and a check (of the stream's bytes, pyarrow's schema and batches, and the message) that the
# stream is what the message says.
DIFFERENCES = {
    # The pull returns a record batch; a stream without one has no dataset in it.
    "no record batch found":
        lambda data, schema, batches, message: not batches,
    # pyarrow's reader takes deeper types than its import from the C data interface does.
    "types nest deeper than 63 levels":
        lambda data, schema, batches, message: max(depth(f.type) for f in schema) > MAX_NESTING,
    # Lengths no bytes pay for (pyarrow reads a null column of 2^62 rows from a few bytes).
    "pays for":
        lambda data, schema, batches, message: too_long(data, schema, batches) or any(
            length > VALUES_PER_BYTE * len(data) + UNPAID_VALUES
            for length, _ in batch_nodes(data, message)),
    # Names reach consumers as NUL-terminated strings, which would cut them short.
    "holds a NUL byte":
        lambda data, schema, batches, message: any(
            name is not None and b"\x00" in name for name in schema_names(data)),
    # Names and metadata reach Python as text; pyarrow hands out what is not UTF-8 as it is.
    "not valid UTF-8":
        lambda data, schema, batches, message: any(
            text is not None and not_utf8(text) for text in schema_texts(data)),
    # pyarrow converts big-endian streams; the reader reads bodies in place.
    "big-endian streams are not supported":
        lambda data, schema, batches, message: schema_is_not_little_endian(data),
    "unknown endianness":
        lambda data, schema, batches, message: schema_is_not_little_endian(data),
    # The reader checks each dictionary batch as it comes; pyarrow's full validation sees only the
    # dictionaries of the record batches it returns.
    "dictionary batch":
        lambda data, schema, batches, message: dictionary_unused(data, message),
    # Types the reader leaves out.
    "is not supported":
        lambda data, schema, batches, message: any(
            pa.types.is_string_view(f.type) or pa.types.is_binary_view(f.type) or
            pa.types.is_list_view(f.type) or pa.types.is_large_list_view(f.type) or
            pa.types.is_run_end_encoded(f.type) for f in flatten_fields(schema)),
    # pyarrow ignores child fields of a type that has none, and field nodes and buffers of a batch
    # beyond those its fields use: the schema and the batches do not describe the same data.
    "child fields but":
        lambda data, schema, batches, message: children_mismatch(data),
    "field nodes but its fields use":
        lambda data, schema, batches, message: more_than_used(
            message, "field nodes", len(batch_nodes(data, message))),
    "buffers but its fields use":
        lambda data, schema, batches, message: more_than_used(
            message, "buffers", len(batch_buffers(data, message))),
    # pyarrow reads a unit, precision or union mode the format does not define as one it does.
    "unknown floating point precision":
        lambda data, schema, batches, message: unknown_enum(data),
    "unknown time unit":
        lambda data, schema, batches, message: unknown_enum(data),
    "unknown date unit":
        lambda data, schema, batches, message: unknown_enum(data),
    "unknown interval unit":
        lambda data, schema, batches, message: unknown_enum(data),
    "unknown union mode":
        lambda data, schema, batches, message: unknown_enum(data),
    # pyarrow takes a negative null count for one it does not know and counts the nulls itself
    # (the reader does not look at the null count of null arrays and unions, as pyarrow does not).
    "is outside 0 to the length":
        lambda data, schema, batches, message: re.search(r"null count -\d+ is outside", message)
        is not None and any(nulls < 0 for _, nulls in batch_nodes(data, message)),
}

# Where pyarrow refuses what the pull reads, by design. Each entry: a part of pyarrow's message,
# and a check of the stream's bytes that it is what the message says.
PYARROW_STRICTER = {
    # The reader copies a buffer that is not 8-byte aligned in the body.
    "-byte aligned offset":
        lambda data: any(offset % 8 for start, meta, _, kind, header, _ in messages_of(data)
                         for offset, _ in batch_buffers(data, "message at byte %d: " % start)),
    # pyarrow takes the compression of version 4 messages from their custom metadata, and refuses
    # one that has custom metadata without it; the reader reads the body compression any version
    # gives (test_compressed_version_4_bodies).
    "Only LZ4_FRAME and ZSTD compression allowed":
        lambda data: any(meta.scalar(root, 0, "<h") == 3 and meta.vector(root, 4) is not None
                         and not any(meta.string(entry, 0) == b"ARROW:experimental_compression"
                                     for entry in meta.tables(root, 4))
                         for _, meta, root, kind, _, _ in messages_of(data)),
    # pyarrow does not implement deltas of dictionaries whose values hold dictionaries.
    "Encountered delta dictionary with an unresolved nested dictionary":
        delta_of_nested_dictionary,
    # pyarrow leaves a negative (not known) null count of a null array below a union as it is, and
    # its own full validation then fails; elsewhere it takes the length, as the reader does always.
    "Null array null_count unequal to its length": null_array_of_unknown_null_count,
    # An absent index type means int32 indices, as the format says.
    "Unexpected null field DictionaryEncoding.indexType":
        lambda data: any(meta.table(field, 4) is not None and
                         meta.table(meta.table(field, 4), 1) is None
                         for meta, fields in [schema_fields(data)] for field in fields),
}


def check(vault, data):
    """Pulls `data` and reads it with pyarrow; asserts that they agree. Returns what happened."""
    theirs = pyarrow_read(data)
    ours = vault.pull(data)
    note("pyarrow: %s" % (theirs.error or "read %d batches" % len(theirs.batch[1])))
    note("pull: %s" % (repr(ours.error) if ours.error else "read"))
    if theirs.error is not None and ours.error is None:
        named = [part for part in PYARROW_STRICTER if part in theirs.error]
        assert named, "pyarrow refuses the stream (%s), the pull returned %s" \
            % (theirs.error, ours.batch)
        assert any(PYARROW_STRICTER[part](data) for part in named), \
            "pyarrow refuses the stream (%s), but it is not what the message says; the pull " \
            "returned %s" % (theirs.error, ours.batch)
        ours.batch.validate(full=True)
        return "pyarrow refuses by design: " + named[0]
    if ours.error is not None and type(ours.error) is not Exception and theirs.error is None and \
            isinstance(ours.error, KeyError) and \
            any(without_array_class(f.type) for f in theirs.batch[0]):
        # The hand-over imports each column as a pyarrow.Array; pyarrow has no Array class for
        # month and day-time intervals.
        return "pyarrow cannot take it: month or day-time intervals"
    if ours.error is not None:
        assert type(ours.error) is Exception, repr(ours.error)
        message = str(ours.error)
        assert message.startswith("failed to parse blob: "), message
        if theirs.error is not None:
            return "refused by both"
        schema, batches = theirs.batch
        named = [part for part in DIFFERENCES if part in message]
        for part in named:
            if DIFFERENCES[part](data, schema, batches, message):
                return "refused by design: " + part
        if named:
            raise AssertionError("the pull refused (%s), but pyarrow reads the stream and the "
                                 "case is not what the message says" % message)
        raise AssertionError("pyarrow reads the stream, the pull refused it: %s" % message)
    schema, batches = theirs.batch
    if any(without_array_class(f.type) for f in schema):
        # Neither batch's values can be looked at from Python.
        assert ours.batch.schema.equals(schema, check_metadata=True)
        assert ours.batch.num_rows == sum(b.num_rows for b in batches)
        return "read by both, values not comparable: month or day-time intervals"
    compare(ours.batch, schema, batches)
    return "read by both"


# ---------------------------------------------------------------------------------------------
# The tests


@sample(250)
@given(data=streams())
def test_streams_pyarrow_writes_are_read_as_pyarrow_reads_them(vault, data):
    outcome = check(vault, data)
    event(outcome)
    assert outcome in ("read by both", "refused by design: types nest deeper than 63 levels")


@sample(300)
@given(stream=streams(), choices=st.data())
def test_mutated_streams_are_read_or_refused_as_pyarrow_does(vault, stream, choices):
    data = choices.draw(mutations(stream))
    event(check(vault, data))


CASES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipc_differential_cases")


def kept_cases():
    with open(os.path.join(CASES_DIR, "outcomes.tsv")) as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f if not line.startswith("#")]


@pytest.mark.parametrize("name, outcome", kept_cases(), ids=[name for name, _ in kept_cases()])
def test_streams_that_once_disagreed(vault, name, outcome):
    with open(os.path.join(CASES_DIR, name), "rb") as f:
        assert check(vault, f.read()) == outcome


# ---------------------------------------------------------------------------------------------
# What no real stream holds and pyarrow cannot use


def written(batch, **options):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema,
                           options=pa.ipc.IpcWriteOptions(**options)) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def unpaid(type_, length):
    """An array of `length` values of a type whose values take no bytes."""
    if pa.types.is_fixed_size_list(type_):
        return pa.Array.from_buffers(type_, length, [None], children=[pa.array([], pa.int8())])
    if pa.types.is_fixed_size_binary(type_):
        return pa.Array.from_buffers(type_, length, [None, pa.py_buffer(b"")])
    return pa.Array.from_buffers(type_, length, [None])


@pytest.mark.parametrize("type_", [pa.null(), pa.struct([]), pa.list_(pa.int8(), 0), pa.binary(0)],
                         ids=str)
def test_lengths_nothing_pays_for_are_refused(vault, type_):
    # pyarrow's writer writes 2^62 values of these from a few bytes when asked to; its reader reads
    # them back, and two such batches concatenate to a negative number of rows.
    huge = written(pa.record_batch({"x": unpaid(type_, 2**62)}), allow_64bit=True)
    assert len(huge) < 400
    batch = pa.ipc.open_stream(huge).read_next_batch()
    assert batch.num_rows == 2**62
    assert pa.concat_batches([batch, batch]).num_rows < 0
    ours = vault.pull(huge)
    assert str(ours.error).startswith(
        "failed to parse blob: error reading record batch: message at byte ")
    assert str(ours.error).endswith(
        "record batch: field 'x': 4611686018427387904 values are more than the stream pays for: "
        "at most %d (8 per byte of the stream and its decompressed buffers, and 1048576 more)"
        % (VALUES_PER_BYTE * len(huge) + UNPAID_VALUES)), ours.error
    assert check(vault, huge) == "refused by design: pays for"

    # A million values of nulls in a stream of a few hundred bytes are no such case.
    small = written(pa.record_batch({"x": unpaid(type_, UNPAID_VALUES)}))
    assert check(vault, small) == "read by both"


def nested_type(levels, dictionary):
    """`levels` levels of lists down to int8, the bottom two a dictionary and its values."""
    t = pa.int8()
    if dictionary:
        t = pa.dictionary(pa.int8(), t)
        levels -= 1
    for _ in range(levels - 1):
        t = pa.list_(t)
    return t


def c_import_depth_limit():
    """The most levels of a schema's field pyarrow imports from the C data interface."""
    from pyarrow.cffi import ffi

    def imports(levels):
        schema = pa.schema([("x", nested_type(levels, False))])
        c_schema = ffi.new("struct ArrowSchema*")
        address = int(ffi.cast("uintptr_t", c_schema))
        schema._export_to_c(address)
        try:
            pa.Schema._import_from_c(address)
            return True
        except pa.ArrowInvalid:
            return False

    return max(levels for levels in range(2, 80) if imports(levels))


def test_nesting_is_bounded_by_what_pyarrow_imports(vault):
    # pyarrow takes 64 levels from the C data interface with the record batch's own struct: 63 for
    # a field. Its stream reader reads deeper types, and its writer writes 64 levels.
    assert c_import_depth_limit() == MAX_NESTING
    for dictionary in (False, True):
        deepest = nested_type(MAX_NESTING, dictionary)
        assert depth(deepest) == MAX_NESTING
        data = written(pa.record_batch({"x": pa.array([None], deepest)}))
        assert check(vault, data) == "read by both"

        deeper = written(pa.record_batch({"x": pa.array([None],
                                                        nested_type(MAX_NESTING + 1, dictionary))}))
        assert pa.ipc.open_stream(deeper).read_all().num_rows == 1
        ours = vault.pull(deeper)
        assert str(ours.error).endswith(
            "field 'x': types nest deeper than 63 levels (a dictionary's values count as a level), "
            "more than pyarrow imports"), ours.error
        assert check(vault, deeper) == "refused by design: types nest deeper than 63 levels"


def test_batches_without_columns_keep_their_rows(vault):
    for rows in (5, 0):
        batch = pa.RecordBatch.from_struct_array(pa.array([{}] * rows, pa.struct([])))
        data = written(batch.replace_schema_metadata({"k": "v"}))
        assert pa.ipc.open_stream(data).read_all().num_rows == rows
        assert check(vault, data) == "read by both"
        ours = vault.pull(data)
        assert (ours.batch.num_rows, ours.batch.schema.metadata) == (rows, {b"k": b"v"})


# ---------------------------------------------------------------------------------------------
# Where pyarrow itself goes wrong, shown once


def test_compressed_version_4_bodies(vault):
    # pyarrow's writer compresses the bodies of version 4 messages as asked, and says so in the
    # record batch; its reader takes the compression of version 4 messages from elsewhere and reads
    # the compressed bytes as the values. The pull reads what was written.
    batch = pa.record_batch({"x": pa.array(range(100), pa.int64())})
    data = written(batch, compression="zstd", metadata_version=pa.ipc.MetadataVersion.V4)
    assert not pa.ipc.open_stream(data).read_all().to_batches()[0].equals(batch)
    ours = vault.pull(data)
    assert ours.batch.equals(batch)


def test_half_float_dictionaries(vault):
    # pyarrow's concatenation unifies two half-float dictionaries by the bits of their values taken
    # as numbers: -3424.0 (bits 0xEAB0 = 60080) comes back as 60096.0, 1.5 (0x3E00) as 15872.0. The
    # pull keeps the values.
    schema = pa.schema([("d", pa.dictionary(pa.int8(), pa.float16()))])
    parts = [pa.array(np.array([-3424.0], np.float16)), pa.array(np.array([1.5], np.float16))]
    batches = [pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0], pa.int8()), p)],
                               schema=schema) for p in parts]
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    data = sink.getvalue().to_pybytes()
    assert pa.concat_batches(list(pa.ipc.open_stream(data))).column(0).to_pylist() == \
        [60096.0, 15872.0]
    assert vault.pull(data).batch.column(0).to_pylist() == [-3424.0, 1.5]
    assert check(vault, data) == "read by both"
