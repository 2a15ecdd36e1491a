"""Plaintext datasets: Arrow IPC streams written by pyarrow and by the JavaScript Arrow library,
pulled through a vault and compared with what pyarrow itself reads from the same bytes: every
record batch of a stream, as pyarrow concatenates them."""
import decimal
import os
import shutil
import subprocess

import numpy as np
import pyarrow as pa
import pyarrow.ipc
import pytest

import quenrith
from support import write_plaintext_dataset

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(os.path.dirname(HERE), "js")


def stream_of(batches, schema=None, **options):
    batches = list(batches)
    schema = schema or batches[0].schema
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema, options=pa.ipc.IpcWriteOptions(**options)) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def first_batch(data):
    return pa.ipc.open_stream(data).read_next_batch()


def messages_of(data):
    return list(pa.ipc.MessageReader.open_stream(pa.py_buffer(data)))


def stream_from_messages(messages, eos=True):
    out = b"".join(message.serialize().to_pybytes() for message in messages)
    return out + (b"\xff\xff\xff\xff\x00\x00\x00\x00" if eos else b"")


def files_of(written):
    return [written.transfer] + list(written.blobs)


def pull(vault_root, vault_uri, key_file, data, sname="ds", **options):
    written = write_plaintext_dataset(vault_root, "r", sname, "owner", data, **options)
    return written, lambda: quenrith.pull(vault_uri, "r", sname, key_file)


def assert_pulls(vault_root, vault_uri, key_file, data, expected=None, sname="ds"):
    written, run = pull(vault_root, vault_uri, key_file, data, sname=sname)
    batch = run()
    expected = first_batch(data) if expected is None else expected
    assert isinstance(batch, pa.RecordBatch)
    batch.validate(full=True)
    assert batch.schema.equals(expected.schema, check_metadata=True), batch.schema
    assert batch.equals(expected, check_metadata=True)
    for path in files_of(written):
        assert not os.path.exists(path)
    return batch


def assert_fails(vault_root, vault_uri, key_file, data, start, sname="ds", **options):
    written, run = pull(vault_root, vault_uri, key_file, data, sname=sname, **options)
    with pytest.raises(Exception) as info:
        run()
    assert type(info.value) is Exception
    message = str(info.value)
    assert message.startswith(start), message
    for path in files_of(written):
        assert os.path.exists(path)
    return message


def with_nulls(array, every=3):
    """`array` (flat, unsliced, without nulls) with every `every`-th value null."""
    valid = np.ones(len(array), dtype=bool)
    valid[::every] = False
    bitmap = pa.array(valid).buffers()[1]
    return pa.Array.from_buffers(array.type, len(array), [bitmap] + array.buffers()[1:])


N = 11


def scalar_columns():
    rng = np.random.default_rng(7)
    ints = rng.integers(-100, 100, size=N)
    columns = {
        "null": pa.nulls(N),
        "bool": pa.array(rng.integers(0, 2, size=N).astype(bool)),
        "float16": pa.array(ints.astype(np.float16) / np.float16(4)),
        "float32": pa.array(ints.astype(np.float32) / 3),
        "float64": pa.array(ints / 7.0),
        "decimal32": pa.array([decimal.Decimal(int(i)) / 100 for i in ints], pa.decimal32(7, 2)),
        "decimal64": pa.array([decimal.Decimal(int(i)) / 1000 for i in ints], pa.decimal64(15, 3)),
        "decimal128": pa.array([decimal.Decimal(int(i)) / 10 for i in ints], pa.decimal128(20, 1)),
        "decimal256": pa.array([decimal.Decimal(int(i)) * 10**40 for i in ints],
                               pa.decimal256(60, 0)),
        "date32": pa.array(ints.astype(np.int32), pa.date32()),
        "date64": pa.array(ints * 86400000, pa.date64()),
        "time32s": pa.array(np.abs(ints).astype(np.int32), pa.time32("s")),
        "time32ms": pa.array(np.abs(ints).astype(np.int32), pa.time32("ms")),
        "time64us": pa.array(np.abs(ints), pa.time64("us")),
        "time64ns": pa.array(np.abs(ints), pa.time64("ns")),
        "month_day_nano": pa.array([(int(i), -int(i), int(i) * 1000) for i in ints],
                                   pa.month_day_nano_interval()),
        "binary": pa.array([bytes([i % 256]) * (i % 5) for i in range(N)]),
        "utf8": pa.array(["ü" * (i % 4) + str(i) for i in range(N)]),
        "large_binary": pa.array([bytes(i % 3) for i in range(N)], pa.large_binary()),
        "large_utf8": pa.array(["✓" * (i % 3) for i in range(N)], pa.large_string()),
        "fixed_binary": pa.array([bytes([i, i + 1, i + 2]) for i in range(N)], pa.binary(3)),
    }
    for bits in (8, 16, 32, 64):
        for signed in (True, False):
            kind = np.dtype(("i" if signed else "u") + str(bits // 8))
            values = rng.integers(np.iinfo(kind).min, np.iinfo(kind).max, size=N, dtype=kind,
                                  endpoint=True)
            columns[kind.name] = pa.array(values)
    for unit in ("s", "ms", "us", "ns"):
        columns["ts_" + unit] = pa.array(ints, pa.timestamp(unit))
        columns["ts_tz_" + unit] = pa.array(ints, pa.timestamp(unit, tz="Europe/Paris"))
        columns["duration_" + unit] = pa.array(ints, pa.duration(unit))
    return {name: array if name == "null" else with_nulls(array)
            for name, array in columns.items()}


def nested_columns():
    lists = pa.array([[1, None, 3], None, [], [4]] * 3, pa.list_(pa.int32()))
    large = pa.array([["a"], None, ["bc", None]] * 4, pa.large_list(pa.string()))
    fixed = pa.array([[1, 2], None, [None, 4]] * 4, pa.list_(pa.int64(), 2))
    struct = pa.array(
        [{"x": i, "y": str(i) if i % 2 else None} if i % 5 else None for i in range(12)],
        pa.struct([pa.field("x", pa.int16(), nullable=False), ("y", pa.string())]),
    )
    mapping = pa.array([[("k", 1), ("l", None)], None, []] * 4, pa.map_(pa.string(), pa.int32()))
    sorted_map = pa.array([[(1, "a")], [], None] * 4,
                          pa.map_(pa.int8(), pa.utf8(), keys_sorted=True))
    deep = pa.array([[[{"z": [1, 2]}]], [], None] * 4,
                    pa.list_(pa.list_(pa.struct([("z", pa.list_(pa.uint8()))]))))
    sparse = pa.UnionArray.from_sparse(
        pa.array([0, 1, 1, 0] * 3, pa.int8()),
        [pa.array(range(12), pa.int64()), pa.array([str(i) for i in range(12)])],
        field_names=["i", "s"],
    )
    dense = pa.UnionArray.from_dense(
        pa.array([5, 2, 2, 5] * 3, pa.int8()),
        pa.array([0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5], pa.int32()),
        [pa.array([1.5, None, 3.5, 4.5, 5.5, 6.5]),
         pa.array([True, False, None, True, True, False])],
        field_names=["f", "b"],
        type_codes=[5, 2],
    )
    return {
        "list": lists, "large_list": large, "fixed_list": fixed, "struct": struct,
        "map": mapping, "sorted_map": sorted_map, "deep": deep, "sparse": sparse, "dense": dense,
    }


def dictionary_columns():
    words = pa.array(["b", "a", None, "c", "a", "b"] * 2).dictionary_encode()
    columns = {"words": words}
    for index in (pa.int8(), pa.uint8(), pa.int16(), pa.uint16(), pa.int32(), pa.uint32(),
                  pa.int64(), pa.uint64()):
        indices = pa.array([2, 0, None, 1] * 3, index)
        columns["by_" + str(index)] = pa.DictionaryArray.from_arrays(
            indices, pa.array([10.5, -1.0, 7.25]))
    columns["ordered"] = pa.DictionaryArray.from_arrays(
        pa.array([1, 0] * 6, pa.int16()), pa.array(["lo", "hi"]), ordered=True)
    columns["list_of_dict"] = pa.ListArray.from_arrays(
        pa.array([0, 2, 2, 5, 6, 6, 7, 8, 9, 10, 11, 11, 12], pa.int32()),
        pa.array(["x", "y", "x", None, "z", "y", "x", "x", "z", "y", "y", "x"]).dictionary_encode())
    columns["dict_of_lists"] = pa.DictionaryArray.from_arrays(
        pa.array([1, 0, 1, 2] * 3, pa.int32()), pa.array([[1], [], [2, 3]], pa.list_(pa.int8())))
    return columns


def batch_of(columns, metadata=None, nullable=None):
    nullable = nullable or {}
    fields = [pa.field(name, array.type, nullable=nullable.get(name, True),
                       metadata={"role": name} if name.startswith("i") else None)
              for name, array in columns.items()]
    return pa.RecordBatch.from_arrays(list(columns.values()),
                                      schema=pa.schema(fields, metadata=metadata))


@pytest.mark.parametrize("compression", [None, "lz4", "zstd"])
@pytest.mark.parametrize("kind", ["scalar", "nested", "dictionary"])
def test_every_type_round_trips(vault_root, vault_uri, key_file, kind, compression):
    columns = {"scalar": scalar_columns, "nested": nested_columns,
               "dictionary": dictionary_columns}[kind]()
    batch = batch_of(columns, metadata={"origin": "test", "empty": ""})
    assert_pulls(vault_root, vault_uri, key_file, stream_of([batch], compression=compression),
                 expected=batch)


def test_field_flags_and_metadata_are_kept(vault_root, vault_uri, key_file):
    columns = {"a": pa.array([1, 2], pa.int32()), "b": pa.array(["x", "y"])}
    batch = batch_of(columns, metadata={"k": "v", "ünï": "✓"}, nullable={"a": False})
    pulled = assert_pulls(vault_root, vault_uri, key_file, stream_of([batch]), expected=batch)
    assert pulled.schema.field("a").nullable is False
    assert pulled.schema.field("b").nullable is True
    assert pulled.schema.metadata == {b"k": b"v", "ünï".encode(): "✓".encode()}


@pytest.mark.parametrize("offset, length", [(0, 0), (1, 5), (3, 7), (9, 2)])
def test_slices_round_trip(vault_root, vault_uri, key_file, offset, length):
    columns = {**scalar_columns(), **nested_columns(), **dictionary_columns()}
    columns = {name: array[:11] for name, array in columns.items()}
    batch = batch_of(columns).slice(offset, length)
    assert_pulls(vault_root, vault_uri, key_file, stream_of([batch]), expected=batch)


@pytest.mark.parametrize("compression", ["lz4", "zstd"])
def test_highly_compressible_columns(vault_root, vault_uri, key_file, compression):
    n = 1 << 20
    batch = pa.record_batch({"zeros": np.zeros(n, dtype=np.int64),
                             "ramp": np.arange(n, dtype=np.int32)})
    data = stream_of([batch], compression=compression)
    assert len(data) < 12 * n // 2
    assert_pulls(vault_root, vault_uri, key_file, data, expected=batch)


def test_end_of_stream_marker_is_optional(vault_root, vault_uri, key_file):
    batch = pa.record_batch({"x": [1.5, None]})
    messages = messages_of(stream_of([batch]))
    assert_pulls(vault_root, vault_uri, key_file, stream_from_messages(messages, eos=False),
                 expected=batch)


@pytest.mark.parametrize("options", [
    {"use_legacy_format": True},
    {"metadata_version": pa.ipc.MetadataVersion.V4},
])
def test_older_writers(vault_root, vault_uri, key_file, options):
    # Framing without the continuation marker; version 4 metadata, whose unions carry a
    # placeholder validity buffer.
    batch = batch_of({**nested_columns(), **dictionary_columns()})
    data = stream_of([batch], **options)
    if "use_legacy_format" in options:
        assert data[:4] != b"\xff\xff\xff\xff"
    else:
        assert {m.metadata_version for m in messages_of(data)} == {pa.ipc.MetadataVersion.V4}
    assert_pulls(vault_root, vault_uri, key_file, data, expected=batch)


def dictionary_stream(first, second, **options):
    schema = pa.schema([("d", first.type)])
    data = stream_of([pa.record_batch([first], schema=schema),
                      pa.record_batch([second], schema=schema)], **options)
    return data, pa.record_batch([second], schema=schema)


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("deltas", [True, False])
def test_dictionary_delta_and_replacement(vault_root, vault_uri, key_file, deltas, compression):
    first = pa.DictionaryArray.from_arrays(pa.array([0, 1, None], pa.int16()), pa.array(["a", "b"]))
    second = pa.DictionaryArray.from_arrays(pa.array([3, None, 0, 2], pa.int16()),
                                            pa.array(["a", "b", "c", "d"]))
    data, expected = dictionary_stream(first, second, emit_dictionary_deltas=deltas,
                                       compression=compression)
    messages = messages_of(data)
    kinds = [m.type for m in messages]
    assert kinds == ["schema", "dictionary", "record batch", "dictionary",
                     "record batch"]
    # Without the first record batch, the second is the first to be read: its dictionary is the
    # first one extended by the delta, or replaced.
    trimmed = stream_from_messages(messages[:2] + messages[3:])
    pulled = assert_pulls(vault_root, vault_uri, key_file, trimmed, expected=expected)
    assert pulled.column(0).dictionary.to_pylist() == ["a", "b", "c", "d"]


def test_nested_dictionary_delta(vault_root, vault_uri, key_file):
    values = pa.list_(pa.struct([("n", pa.int32()), ("s", pa.string())]))
    first = pa.DictionaryArray.from_arrays(
        pa.array([0, 1], pa.int8()), pa.array([[{"n": 1, "s": "x"}], None], values))
    second = pa.DictionaryArray.from_arrays(
        pa.array([2, 0, 3, None], pa.int8()),
        pa.array([[{"n": 1, "s": "x"}], None, [], [{"n": None, "s": "ü"}, {"n": 3, "s": None}]],
                 values))
    data, expected = dictionary_stream(first, second, emit_dictionary_deltas=True)
    messages = messages_of(data)
    assert [m.type for m in messages][3] == "dictionary"
    assert_pulls(vault_root, vault_uri, key_file, stream_from_messages(messages[:2] + messages[3:]),
                 expected=expected)


def test_dictionary_batch_before_first_record_batch_is_applied(vault_root, vault_uri, key_file):
    batch = pa.record_batch({"d": pa.array(["x", "y", "x"]).dictionary_encode()})
    data = stream_of([batch])
    assert [m.type for m in messages_of(data)] == ["schema", "dictionary", "record batch"]
    pulled = assert_pulls(vault_root, vault_uri, key_file, data, expected=batch)
    assert pulled.column(0).to_pylist() == ["x", "y", "x"]


def test_schema_without_batches(vault_root, vault_uri, key_file):
    schema = pa.schema([("x", pa.int64())])
    with_eos = stream_of([], schema=schema)
    without_eos = stream_from_messages(messages_of(with_eos), eos=False)
    for i, data in enumerate([with_eos, without_eos]):
        message = assert_fails(vault_root, vault_uri, key_file, data, "failed to parse blob: ",
                               sname="s%d" % i)
        assert message == "failed to parse blob: no record batch found"


def test_blob_level_failures(vault_root, vault_uri, key_file):
    data = stream_of([pa.record_batch({"x": [1]})])
    message = assert_fails(vault_root, vault_uri, key_file, data, "", sname="a",
                           blob_options={"dtype": "ArrowDataset"})
    assert message == "failed to parse blob: data type is 'ArrowDataset', expected 'arrowdataset'"
    message = assert_fails(vault_root, vault_uri, key_file, data, "", sname="b",
                           blob_options={"chunks": [data]})
    assert message == "failed to parse blob: missing data chunk"
    message = assert_fails(vault_root, vault_uri, key_file, b"", "", sname="c")
    assert message == ("failed to parse blob: failed to open arrow stream: "
                       "the stream ends before its schema")


def test_other_chunks_are_ignored(vault_root, vault_uri, key_file):
    batch = pa.record_batch({"x": ["kept"]})
    written = write_plaintext_dataset(vault_root, "r", "ds", "owner", stream_of([batch]),
                                      first_chunk=b"not a stream", extra_chunks=[b"\xff" * 9])
    assert quenrith.pull(vault_uri, "r", "ds", key_file).equals(batch)
    for path in files_of(written):
        assert not os.path.exists(path)


def test_wrong_first_and_later_messages(vault_root, vault_uri, key_file):
    batch = pa.record_batch({"x": [1, 2]})
    schema, record = messages_of(stream_of([batch]))
    message = assert_fails(vault_root, vault_uri, key_file, stream_from_messages([record]),
                           "failed to parse blob: failed to open arrow stream: ", sname="a")
    assert message.endswith("the first message is a RecordBatch, expected a Schema")
    message = assert_fails(vault_root, vault_uri, key_file,
                           stream_from_messages([schema, schema, record]),
                           "failed to parse blob: error reading record batch: ", sname="b")
    assert message.endswith("unexpected second Schema message")
    file_format = pa.BufferOutputStream()
    with pa.ipc.new_file(file_format, batch.schema) as writer:
        writer.write_batch(batch)
    message = assert_fails(vault_root, vault_uri, key_file, file_format.getvalue().to_pybytes(),
                           "failed to parse blob: failed to open arrow stream: ", sname="c")
    assert message.endswith("this is an Arrow IPC file, not a stream")


def test_unsupported_types_are_named(vault_root, vault_uri, key_file):
    cases = {
        "a": (pa.array(["x", "y"], pa.string_view()), "type Utf8View is not supported"),
        "b": (pa.RunEndEncodedArray.from_arrays(pa.array([2, 3], pa.int32()), pa.array([1, 2])),
              "type RunEndEncoded is not supported"),
    }
    for sname, (array, text) in cases.items():
        data = stream_of([pa.record_batch({"col": array})])
        message = assert_fails(vault_root, vault_uri, key_file, data,
                               "failed to parse blob: failed to open arrow stream: schema: ",
                               sname=sname)
        assert message.endswith("field 'col': " + text), message


def corruption_stream():
    columns = {"i": pa.array([1, None, 3, 4], pa.int64()), "s": pa.array(["ab", None, "", "ü"]),
               "l": pa.array([[1], None, [2, 3], []], pa.list_(pa.int8())),
               "d": pa.array(["x", "y", None, "x"]).dictionary_encode(),
               "u": pa.UnionArray.from_dense(pa.array([0, 1, 0, 1], pa.int8()),
                                             pa.array([0, 0, 1, 1], pa.int32()),
                                             [pa.array([1, 2]), pa.array(["a", "b"])])}
    return stream_of([pa.record_batch(columns)])


def test_truncated_streams_fail_cleanly(vault_root, vault_uri, key_file):
    data = corruption_stream()
    boundaries = []
    position = 0
    for message in messages_of(data):
        position += message.serialize().size
        boundaries.append(position)
    # Every cut inside a message fails; a cut at the end of the record batch still reads it.
    for i, cut in enumerate(sorted(set(range(1, len(data), 7)) | {len(data) - 8, 3, 4, 7})):
        if cut >= boundaries[-1]:
            continue
        assert_fails(vault_root, vault_uri, key_file, data[:cut], "failed to parse blob: ",
                     sname="t%d" % i)


def test_corrupted_streams_fail_cleanly_or_read_valid_data(vault_root, vault_uri, key_file):
    # Single-byte changes all over the stream: the pull either fails with a message or returns a
    # batch that passes pyarrow's full validation.
    data = corruption_stream()
    rng = np.random.default_rng(11)
    outcomes = set()
    for i in range(300):
        mutated = bytearray(data)
        at = int(rng.integers(0, len(data)))
        mutated[at] = int(rng.integers(0, 256))
        written, run = pull(vault_root, vault_uri, key_file, bytes(mutated), sname="m%d" % i)
        try:
            batch = run()
        except Exception as error:  # noqa: BLE001
            assert type(error) is Exception
            assert str(error).startswith("failed to parse blob: ")
            outcomes.add("failed")
            continue
        batch.validate(full=True)
        outcomes.add("read")
    assert outcomes == {"failed", "read"}


def node_or_skip():
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed: the JavaScript Arrow writer cannot run")
    if not os.path.isdir(os.path.join(JS_DIR, "node_modules", "apache-arrow")):
        npm = shutil.which("npm")
        assert npm is not None, "npm is needed to install tests/js (npm ci --prefix tests/js)"
        subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=JS_DIR, check=True,
                       capture_output=True, timeout=600)
    return node


@pytest.fixture(scope="module")
def js_streams(tmp_path_factory):
    node = node_or_skip()
    out = tmp_path_factory.mktemp("js_streams")
    subprocess.run([node, os.path.join(JS_DIR, "write_streams.mjs"), str(out)], check=True,
                   capture_output=True, timeout=120)
    streams = {name[: -len(".arrows")]: (out / name).read_bytes() for name in os.listdir(out)}
    assert set(streams) == {"primitives", "temporal", "binary", "nested", "dictionary",
                            "month_and_day_time"}
    return streams


@pytest.mark.parametrize("name", [
    "primitives", "temporal", "binary", "nested", "dictionary",
    pytest.param("month_and_day_time", marks=pytest.mark.xfail(
        strict=True, raises=KeyError,
        reason="the hand-over imports each column as a pyarrow.Array, and pyarrow has no Array "
               "class for month or day-time intervals")),
])
def test_streams_of_the_javascript_writer(vault_root, vault_uri, key_file, js_streams, name):
    data = js_streams[name]
    expected = first_batch(data)
    expected.validate(full=True)
    assert expected.num_rows == 4
    assert_pulls(vault_root, vault_uri, key_file, data, expected=expected)


# ---------------------------------------------------------------------------------------------
# Streams of several record batches: one batch back, as pyarrow concatenates the batches it reads.

def pyarrow_concatenation(data):
    """The stream's record batches as pyarrow reads and concatenates them (dictionaries included),
    or the error pyarrow raises."""
    batches = list(pa.ipc.open_stream(data))
    if hasattr(pa, "concat_batches"):
        return pa.concat_batches(batches)
    columns = [pa.concat_arrays([batch.column(i) for batch in batches])
               for i in range(batches[0].num_columns)]
    return pa.RecordBatch.from_arrays(columns, schema=batches[0].schema)


def pieces(batch, cuts):
    """`batch` cut at `cuts` into record batches; equal cuts make batches of no rows."""
    bounds = [0] + list(cuts) + [batch.num_rows]
    return [batch.slice(start, end - start) for start, end in zip(bounds, bounds[1:])]


def points_into(batch, data):
    """Whether every buffer of the batch (children and dictionaries included) lies inside one copy
    of `data` at the place its bytes have there."""
    buffers = []
    for column in batch.columns:
        arrays = [column] + ([column.dictionary] if hasattr(column, "dictionary") else [])
        buffers += [b for array in arrays for b in array.buffers() if b is not None and b.size]
    largest = max(buffers, key=lambda b: b.size)
    found = data.find(largest.to_pybytes())
    if found < 0:
        return False
    start = largest.address - found
    return all(0 <= b.address - start <= len(data) - b.size and
               data[b.address - start:b.address - start + b.size] == b.to_pybytes()
               for b in buffers)


@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("kind", ["scalar", "nested", "dictionary"])
def test_every_batch_comes_back(vault_root, vault_uri, key_file, kind, compression):
    # Uneven batches, one without rows, so that bitmaps of later batches start mid-byte.
    columns = {"scalar": scalar_columns, "nested": nested_columns,
               "dictionary": dictionary_columns}[kind]()
    whole = batch_of(columns, metadata={"origin": "test"})
    data = stream_of(pieces(whole, [3, 3, 8]), compression=compression)
    assert [m.type for m in messages_of(data)].count("record batch") == 4
    expected = pyarrow_concatenation(data)
    assert expected.equals(whole)
    assert_pulls(vault_root, vault_uri, key_file, data, expected=expected)


def test_sliced_batches_come_back(vault_root, vault_uri, key_file):
    columns = {**scalar_columns(), **nested_columns(), **dictionary_columns()}
    whole = batch_of({name: array[:11] for name, array in columns.items()})
    data = stream_of([whole.slice(1, 5), whole.slice(0, 0), whole.slice(9, 2), whole.slice(3, 7)])
    assert_pulls(vault_root, vault_uri, key_file, data, expected=pyarrow_concatenation(data))


def mixed_batch(rng, rows, offset):
    ints = rng.integers(-1 << 40, 1 << 40, size=rows)
    words = np.array(["w%d" % i for i in range(50)])
    valid = rng.random(rows) > 0.1
    return pa.record_batch({
        "id": pa.array(np.arange(offset, offset + rows)),
        "value": pa.array(ints / 3.0, mask=~valid),
        "flag": pa.array(ints % 3 == 0),
        "name": pa.array(words[ints % 50], mask=~valid),
        "text": pa.array(words[(ints // 7) % 50], pa.large_string()),
        "items": pa.ListArray.from_arrays(
            pa.array(np.arange(rows + 1, dtype=np.int32) * 2),
            pa.array(rng.integers(0, 100, size=2 * rows, dtype=np.int32))),
        "pair": pa.StructArray.from_arrays(
            [pa.array(ints.astype(np.int16)), pa.array(words[ints % 50])], ["a", "b"],
            mask=pa.array(~valid)),
        "kind": pa.array(words[ints % 5]).dictionary_encode(),
    })


def test_many_large_batches(vault_root, vault_uri, key_file):
    rng = np.random.default_rng(5)
    batches = [mixed_batch(rng, 100_000, i * 100_000) for i in range(3)]
    data = stream_of(batches)
    expected = pyarrow_concatenation(data)
    pulled = assert_pulls(vault_root, vault_uri, key_file, data, expected=expected)
    assert pulled.num_rows == 300_000
    assert pulled.column("id").to_numpy().tolist() == list(range(300_000))


def test_one_batch_is_not_copied(vault_root, vault_uri, key_file):
    # A single record batch points into the decrypted stream; several are copied.
    rng = np.random.default_rng(3)
    batch = mixed_batch(rng, 1000, 0)
    data = stream_of([batch])
    pulled = assert_pulls(vault_root, vault_uri, key_file, data, expected=batch, sname="one")
    assert points_into(pulled, data)
    data = stream_of([batch, batch])
    pulled = assert_pulls(vault_root, vault_uri, key_file, data,
                          expected=pyarrow_concatenation(data), sname="two")
    assert not points_into(pulled, data)


def dictionary_batches(index_type, value_type, parts):
    """One record batch per (indices, dictionary values) of `parts`, column "d"."""
    schema = pa.schema([("d", pa.dictionary(index_type, value_type))])
    return [pa.record_batch([pa.DictionaryArray.from_arrays(pa.array(indices, index_type),
                                                            pa.array(values, value_type))],
                            schema=schema)
            for indices, values in parts]


def wrapped(batches, kind):
    """Each batch's dictionary column as the child of a list or struct column."""
    out = []
    for batch in batches:
        column = batch.column(0)
        if kind == "list":
            n = len(column)
            offsets = pa.array([0] + [min(i + 1, n) for i in range(0, n, 2)] + [n], pa.int32())
            out.append(pa.record_batch({"l": pa.ListArray.from_arrays(offsets, column)}))
        else:
            out.append(pa.record_batch({"s": pa.StructArray.from_arrays([column], ["d"])}))
    return out


NAN = float("nan")
ABC = [([0, 1, None], ["a", "b"]), ([3, None, 0, 2], ["a", "b", "c", "d"]), ([4, 1], list("abcde"))]
DICTIONARY_CASES = {
    # name: (index type, value type, (indices, dictionary) per batch, writer options)
    "deltas": (pa.int16(), pa.string(), ABC, {"emit_dictionary_deltas": True}),
    "replacements": (pa.int16(), pa.string(), ABC, {}),
    "reordered": (pa.int8(), pa.string(),
                  [([0, 1], ["a", "b"]), ([0, 1, 2], ["d", "x", "a"]), ([1, 0], ["b", "d"])], {}),
    "duplicates kept": (pa.int8(), pa.string(), [([0, 1], ["a", "a"]), ([1, 0], ["a", "a"])], {}),
    "duplicates unified": (pa.int8(), pa.string(),
                           [([0, 1], ["a", "a"]), ([2, 1], ["a", "a", "b"])],
                           {"emit_dictionary_deltas": True}),
    "no rows": (pa.int32(), pa.large_string(),
                [([], ["x"]), ([0], ["a"]), ([], ["y"]), ([None], ["z"])], {}),
    "NaN is unified": (pa.int8(), pa.float64(), [([0, 1], [NAN, 1.0]), ([1, 0], [NAN, 1.0])], {}),
    "signed zeros are equal": (pa.int8(), pa.float32(), [([0], [0.0]), ([0], [-0.0])], {}),
    "integers": (pa.uint32(), pa.int64(), [([0, 1], [7, 8]), ([1, 0], [9, 7])], {}),
    "fixed size binary": (pa.int8(), pa.binary(2), [([0], [b"ab"]), ([0, 1], [b"cd", b"ab"])], {}),
    "booleans": (pa.int8(), pa.bool_(), [([0], [True]), ([1, 0], [True, False])], {}),
    "decimals": (pa.int8(), pa.decimal128(5, 1),
                 [([0], [decimal.Decimal("1.5")]), ([0], [decimal.Decimal("2.5")])], {}),
}


def as_bits(data_type):
    """`data_type` with floats replaced by integers of their width."""
    if pa.types.is_floating(data_type):
        return {16: pa.int16(), 32: pa.int32(), 64: pa.int64()}[data_type.bit_width]
    if pa.types.is_dictionary(data_type):
        return pa.dictionary(data_type.index_type, as_bits(data_type.value_type))
    if pa.types.is_list(data_type):
        return pa.list_(data_type.value_field.with_type(as_bits(data_type.value_type)))
    if pa.types.is_struct(data_type):
        return pa.struct([f.with_type(as_bits(f.type)) for f in data_type])
    return data_type


def nan_safe(batch):
    """The batch with floats viewed as their bits, so that NaNs compare equal to themselves."""
    return pa.RecordBatch.from_arrays([c.view(as_bits(c.type)) for c in batch.columns],
                                      names=batch.schema.names)


@pytest.mark.parametrize("wrap", [None, "list", "struct"])
@pytest.mark.parametrize("case", list(DICTIONARY_CASES))
def test_dictionaries_across_batches(vault_root, vault_uri, key_file, case, wrap):
    index_type, value_type, parts, options = DICTIONARY_CASES[case]
    batches = dictionary_batches(index_type, value_type, parts)
    if wrap:
        batches = wrapped(batches, wrap)
    data = stream_of(batches, **options)
    expected = pyarrow_concatenation(data)
    written, run = pull(vault_root, vault_uri, key_file, data)
    pulled = run()
    pulled.validate(full=True)
    assert pulled.schema.equals(expected.schema, check_metadata=True)
    assert nan_safe(pulled).equals(nan_safe(expected))
    for path in files_of(written):
        assert not os.path.exists(path)


def test_dictionary_cases_are_what_they_say():
    # The writer and pyarrow's concatenation do what the cases above are named after.
    def combined(case):
        index_type, value_type, parts, options = DICTIONARY_CASES[case]
        data = stream_of(dictionary_batches(index_type, value_type, parts), **options)
        return messages_of(data), pyarrow_concatenation(data).column(0)

    messages, column = combined("deltas")
    assert [m.type for m in messages].count("dictionary") == 3
    assert column.dictionary.to_pylist() == list("abcde")
    assert combined("reordered")[1].dictionary.to_pylist() == ["a", "b", "d", "x"]
    assert combined("duplicates kept")[1].dictionary.to_pylist() == ["a", "a"]
    assert combined("duplicates unified")[1].dictionary.to_pylist() == ["a", "b"]
    assert combined("no rows")[1].dictionary.to_pylist() == ["x", "a", "y", "z"]
    assert len(combined("NaN is unified")[1].dictionary) == 2
    zero = combined("signed zeros are equal")[1]
    assert zero.indices.to_pylist() == [0, 0] and len(zero.dictionary) == 1


# Where pyarrow's concatenation gives up, the values still come back: indices widen, a null in
# differing dictionaries is kept once, dictionaries of nested values are concatenated.
BEYOND_PYARROW = {
    "wider signed": (pa.int8(), pa.string(),
                     [(list(range(100)), [str(i) for i in range(100)]),
                      (list(range(100)), [str(i) for i in range(100, 200)])],
                     pa.int16(), 200),
    "wider unsigned": (pa.uint8(), pa.int32(),
                       [(list(range(200)), list(range(200))),
                        (list(range(100)), list(range(1000, 1100)))],
                       pa.uint16(), 300),
    "nulls in dictionaries": (pa.int8(), pa.string(),
                              [([0, 1, 2], ["a", None, "b"]), ([1, 0, None], ["c", None])],
                              pa.int8(), 4),
    "nested values": (pa.int8(), pa.list_(pa.int8()),
                      [([0, 1], [[1], []]), ([1, 0], [[2, 3], None])], pa.int8(), 4),
}


@pytest.mark.parametrize("case", list(BEYOND_PYARROW))
def test_dictionaries_pyarrow_cannot_concatenate(vault_root, vault_uri, key_file, case):
    index_type, value_type, parts, result_index, size = BEYOND_PYARROW[case]
    batches = dictionary_batches(index_type, value_type, parts)
    data = stream_of(batches)
    with pytest.raises((pa.ArrowInvalid, pa.ArrowNotImplementedError)):
        pyarrow_concatenation(data)
    written, run = pull(vault_root, vault_uri, key_file, data)
    pulled = run()
    pulled.validate(full=True)
    assert pulled.schema.field("d").type == pa.dictionary(result_index, value_type)
    assert len(pulled.column(0).dictionary) == size
    read = list(pa.ipc.open_stream(data))
    assert pulled.column(0).to_pylist() == [v for b in read for v in b.column(0).to_pylist()]
    for path in files_of(written):
        assert not os.path.exists(path)


def test_nested_dictionary_deltas(vault_root, vault_uri, key_file):
    # Dictionaries of nested values built by deltas: each batch's is a prefix of the next one's,
    # which pyarrow cannot unify; the longest serves them all.
    values = pa.list_(pa.int8())
    batches = dictionary_batches(pa.int8(), values, [([0, 1], [[1], []]),
                                                     ([2, 0], [[1], [], [2, 3]])])
    data = stream_of(batches, emit_dictionary_deltas=True)
    assert [m.type for m in messages_of(data)].count("dictionary") == 2
    _, run = pull(vault_root, vault_uri, key_file, data)
    pulled = run()
    assert pulled.column(0).dictionary.to_pylist() == [[1], [], [2, 3]]
    assert pulled.column(0).indices.to_pylist() == [0, 1, 2, 0]


def test_a_stream_that_ends_badly_stays_on_the_vault(vault_root, vault_uri, key_file):
    batch = pa.record_batch({"x": pa.array(range(100)),
                             "s": pa.array([str(i) for i in range(100)])})
    data = stream_of([batch, batch, batch])
    messages = messages_of(data)
    sizes = [m.serialize().size for m in messages]
    second_end = sum(sizes[:3])
    cut = assert_fails(vault_root, vault_uri, key_file, data[:second_end - 40],
                       "failed to parse blob: error reading record batch: message at byte "
                       + str(sum(sizes[:2])) + ": ", sname="cut")
    assert "bytes are left" in cut
    schema_again = stream_from_messages([messages[0], messages[1], messages[0], messages[2]])
    message = assert_fails(vault_root, vault_uri, key_file, schema_again,
                           "failed to parse blob: error reading record batch: ", sname="schema")
    assert message.endswith("unexpected second Schema message")
    # A dictionary batch for no field after the last record batch: the stream is read to its end.
    other = stream_of([pa.record_batch({"d": pa.array(["a"]).dictionary_encode()})])
    trailing = stream_from_messages(messages[:2] + [messages_of(other)[1]])
    message = assert_fails(vault_root, vault_uri, key_file, trailing,
                           "failed to parse blob: error reading record batch: ", sname="extra")
    assert message.endswith("dictionary batch for id 0, which no field uses")


def rename(data, old, new):
    """The stream with the bytes `old` (found exactly once) replaced by `new` of the same length:
    names, keys and values are length-prefixed, so nothing else moves."""
    assert len(old) == len(new) and data.count(old) == 1
    return data.replace(old, new)


@pytest.mark.parametrize("where, old, new, text", [
    ("field name", b"NAME01", b"NAME\xff1", "the name of field 0 is not valid UTF-8"),
    ("child field name", b"NAME02", b"\xc3NAME2",
     "field 'outer': the name of field 1 is not valid UTF-8"),
    ("schema metadata key", b"KEY003", b"KEY\xed\xa0\x80",
     "schema metadata key 0 is not valid UTF-8"),
    ("schema metadata value", b"VALUE4", b"VALUE\xc0",
     "schema metadata key 0 ('KEY003') has a value"),
    ("field metadata key", b"KEY005", b"\x80EY005", "field metadata key 0 is not valid UTF-8"),
    ("time zone", b"Zone/6", b"Zone/\xfe", "the timestamp's time zone is not valid UTF-8"),
])
def test_names_that_are_not_utf8_are_refused(vault_root, vault_uri, key_file, where, old, new,
                                             text):
    schema = pa.schema([
        pa.field("NAME01", pa.int8(), metadata={"KEY005": "v"}),
        pa.field("outer", pa.struct([("a", pa.int8()), ("NAME02", pa.string())])),
        pa.field("t", pa.timestamp("s", tz="Zone/6")),
    ], metadata={"KEY003": "VALUE4"})
    data = stream_of([pa.RecordBatch.from_pylist([], schema=schema)])
    message = assert_fails(vault_root, vault_uri, key_file, rename(data, old, new),
                           "failed to parse blob: failed to open arrow stream: schema: ")
    assert text in message and "not valid UTF-8" in message, message


@pytest.mark.parametrize("old, new, text", [
    (b"NAME01", b"NAM\x0001", "the name of field 0 holds a NUL byte (at offset 3)"),
    (b"NAME02", b"\x00NAME2", "field 'outer': the name of field 1 holds a NUL byte (at offset 0)"),
    (b"Zone/6", b"Zone/\x00", "the timestamp's time zone holds a NUL byte (at offset 5)"),
])
def test_names_with_a_nul_byte_are_refused(vault_root, vault_uri, key_file, old, new, text):
    # A name reaches pyarrow as a NUL-terminated string: it would come back cut short.
    schema = pa.schema([
        pa.field("NAME01", pa.int8()),
        pa.field("outer", pa.struct([("a", pa.int8()), ("NAME02", pa.string())])),
        pa.field("t", pa.timestamp("s", tz="Zone/6")),
    ])
    data = stream_of([pa.RecordBatch.from_pylist([], schema=schema)])
    message = assert_fails(vault_root, vault_uri, key_file, rename(data, old, new),
                           "failed to parse blob: failed to open arrow stream: schema: ")
    assert message.endswith(text), message


def test_many_deltas_pull_in_proportion(vault_root, key_file, recipient_key):
    # A large dictionary, then 300 deltas of one value each with a record batch after each: every
    # batch's dictionary is a prefix of the last, built once. Building each batch's own would take
    # 300 times the dictionary and fail under the limit.
    from test_resource_bounds import assert_grew_less, pull_limited, vault_bytes

    values = pa.array(["value-%07d" % i for i in range(200_300)])
    schema = pa.schema([("d", pa.dictionary(pa.int32(), pa.string())), ("n", pa.int64())])
    batches = [
        pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([i, 199_999 + i], pa.int32()),
                                                        values.slice(0, 200_000 + i)),
                         pa.array([i, -i])], schema=schema)
        for i in range(300)
    ]
    data = stream_of(batches, emit_dictionary_deltas=True)
    assert [m.type for m in messages_of(data)].count("dictionary") == 300
    write_plaintext_dataset(vault_root, "r", "d", "p1", data, recipient_key)
    size = vault_bytes(vault_root)
    result = pull_limited(vault_root, key_file)
    assert result["ok"] and result["rows"] == 600, result
    assert_grew_less(result, 8 * size + 32 * (1 << 20))
