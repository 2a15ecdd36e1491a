"""What a file:// vault URI names: a directory on this machine, whose path is percent-decoded as
every reader of file URLs does. Anything else is a bad vault URI, refused before the vault is
touched."""
import os
import uuid

import numpy as np
import pytest

import quenrith
from support import write_secret_shared_dataset

MATRIX = np.array([[1.5, -2.0], [0.25, 3.0]])
LOCAL = "a file vault must be local (file:///path or file://localhost/path)"
NUL = "has %00 in its path: a path cannot hold a NUL byte"
PARENT = "has a '..' segment once its path is percent-decoded: a vault root is named without '..'"


def tree(root):
    """Every directory and file below root, relative to it."""
    entries = []
    for directory, names, files in os.walk(root):
        entries += [os.path.relpath(os.path.join(directory, n), root) for n in names + files]
    return sorted(entries)


def write_dataset(root):
    write_secret_shared_dataset(root, "r", "d", ["p1", "p2"], MATRIX)


def assert_pulled(batch):
    assert batch.column(0).to_pylist() == [1.5, 0.25]
    assert batch.column(1).to_pylist() == [-2.0, 3.0]


def refusal(uri, key_file):
    with pytest.raises(BaseException) as info:
        quenrith.pull(uri, "r", "d", key_file)
    assert type(info.value) is ValueError
    return str(info.value)


@pytest.mark.parametrize("name", ["my vault", "caf\u00e9", "100%", "a#b?c", "x%41", "%2E%2E"])
def test_as_uri_of_any_directory_name(tmp_path, key_file, name):
    root = tmp_path / name
    write_dataset(root)
    before = tree(tmp_path)
    batch = quenrith.pull(root.as_uri(), "r", "d", key_file)
    assert_pulled(batch)
    assert tree(root) == ["r", "r/d", "r/plaintext", "r/plaintext/d"]  # the dataset's files went
    # and no directory was made under the encoded name
    assert sorted(os.listdir(tmp_path)) == sorted({p.split(os.sep)[0] for p in before})


@pytest.mark.parametrize("prefix", ["file://", "FILE://", "file://localhost", "File://LocalHost",
                                    "file:"])
def test_local_forms(tmp_path, key_file, prefix):
    root = tmp_path / "vault"
    write_dataset(root)
    assert_pulled(quenrith.pull(prefix + str(root), "r", "d", key_file))


def test_another_host_is_refused_before_anything_is_read_or_created(tmp_path, key_file):
    root = tmp_path / "vault"
    write_dataset(root)
    before = tree(tmp_path)
    name = "quenrith-" + uuid.uuid4().hex
    for uri, host in [
        ("file://tmp/" + name, "tmp"),  # a mistyped relative path: would have been /{name}
        ("file://" + name + "/x", name),
        ("file://somehost" + str(root), "somehost"),  # would have pulled (and consumed) root
        ("file://Example.COM" + str(root), "example.com"),
        ("file://127.0.0.1" + str(root), "127.0.0.1"),
        ("file://[::1]" + str(root), "[::1]"),
    ]:
        message = refusal(uri, key_file)
        assert message == "bad vault uri: file URL '%s' names host '%s': %s" % (uri, host, LOCAL)
    assert not os.path.exists("/" + name)
    assert tree(tmp_path) == before


@pytest.mark.parametrize(
    "tail, reason",
    [
        ("/v%00", NUL),
        ("/v\x00w", NUL),  # encoded as %00 by the URL parser
        ("/v%2F%2E%2E%2Fw", PARENT),
        ("/v%2F..%2Fw", PARENT),
        ("/v/%2e%2E%2Fw", PARENT),
        ("/v/..%2F", PARENT),
    ],
)
def test_decoded_path_is_checked_before_anything_is_read_or_created(tmp_path, key_file, tail,
                                                                    reason):
    # What "/v/../w" would reach holds a dataset: a pull through the encoded ".." would take it.
    write_dataset(tmp_path / "w")
    before = tree(tmp_path)
    uri = "file://" + str(tmp_path) + tail
    assert refusal(uri, key_file) == "bad vault uri: file URL '%s' %s" % (uri, reason)
    assert tree(tmp_path) == before


def test_a_whole_dot_dot_segment_is_resolved_by_the_url_rules(tmp_path, key_file):
    # "%2E%2E" as a whole segment is ".." to the URL parser, which removes it with the segment
    # before it; only a ".." that appears on decoding (next to an encoded "/") is refused.
    write_dataset(tmp_path / "w")
    assert_pulled(quenrith.pull("file://" + str(tmp_path) + "/v/%2E%2E/w", "r", "d", key_file))
    assert not (tmp_path / "v").exists()
