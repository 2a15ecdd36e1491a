"""The module's surface: functions, signatures, argument binding and conversion, init once."""
import importlib.metadata
import inspect
import struct
import sys

import pytest

import quenrith


def test_version():
    assert quenrith.version() == "0.0.7"
    with pytest.raises(TypeError):
        quenrith.version(1)
    with pytest.raises(TypeError):
        quenrith.version(x=1)


def exported_symbols(path):
    """Names of the symbols an ELF shared object defines and exports (its .dynsym, bound global,
    weak or unique, not undefined): what the dynamic linker may bind other objects to."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "not a 64-bit ELF file"
    e = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(e + "Q", data, 0x28)
    shentsize, shnum = struct.unpack_from(e + "HH", data, 0x3A)
    sections = [struct.unpack_from(e + "IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    names = set()
    for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
        if sh_type != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            name, info, _, shndx = struct.unpack_from(e + "IBBH", data, at)
            if shndx != 0 and info >> 4 != 0:  # defined, and not a local binding
                end = data.index(b"\0", strtab + name)
                names.add(data[strtab + name:end].decode())
    return names


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the module as ELF")
def test_module_exports_its_init_function_only():
    # Anything else exported (the C++ library's template instantiations, our own functions) could
    # bind to, or be bound by, other extensions loaded into the same process.
    assert exported_symbols(quenrith.__file__) == {"PyInit_quenrith"}


def test_version_attribute_matches_the_function_and_the_distribution():
    assert quenrith.__version__ == quenrith.version()
    assert importlib.metadata.version("quenrith") == quenrith.__version__


def test_module_attributes():
    assert quenrith.__all__ == ["pull", "version"]
    assert not hasattr(quenrith, "DatasetNotFoundError")
    public = {name for name in dir(quenrith) if not name.startswith("_")}
    assert public == {"pull", "version"}
    # One private function: what pickled exceptions are rebuilt by (see test_pickling).
    private = {name for name in dir(quenrith) if name.startswith("_") and not name.startswith("__")}
    assert private == {"_restore_error"}
    assert "__version__" in dir(quenrith)
    for function in (quenrith.pull, quenrith.version, quenrith._restore_error):
        assert function.__self__ is quenrith
        assert function.__module__ == "quenrith"


def test_signatures_come_from_the_doc_texts():
    assert str(inspect.signature(quenrith.pull)) == (
        "(vault_uri, player_name, sname, private_key_file)"
    )
    assert str(inspect.signature(quenrith.version)) == "()"
    assert quenrith.pull.__text_signature__ == "(vault_uri, player_name, sname, private_key_file)"
    assert quenrith.version.__text_signature__ == "()"


def test_docstrings_name_parameters_result_and_exceptions():
    assert quenrith.__doc__.startswith("Pull encrypted, secret-shared datasets")
    for function in (quenrith.pull, quenrith.version):
        # The signature line is consumed by __text_signature__, not left in the docstring.
        assert function.__doc__ and not function.__doc__.startswith(function.__name__ + "(")
    for parameter in inspect.signature(quenrith.pull).parameters:
        assert "\n  %s: " % parameter in quenrith.pull.__doc__, parameter
    for name in ["pyarrow.RecordBatch", "ValueError", "DatasetNotFoundError", "Exception",
                 "TypeError", "UnicodeEncodeError", "ImportError"]:
        assert name in quenrith.pull.__doc__, name
    assert "__version__" in quenrith.version.__doc__


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("a", "b", "c"), {}),
        (("a", "b", "c", "d", "e"), {}),
        (("a", "b", "c", "d"), {"sname": "x"}),
        (("a", "b", "c"), {"private_key_file": "k", "extra": 1}),
    ],
)
def test_binding_errors_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        quenrith.pull(*args, **kwargs)


@pytest.mark.parametrize("position", range(4))
def test_non_str_argument_names_the_parameter(tmp_path, position):
    names = ["vault_uri", "player_name", "sname", "private_key_file"]
    args = [tmp_path.as_uri(), "r", "d", str(tmp_path / "key.pem")]
    args[position] = 42
    before = sorted(tmp_path.iterdir())
    with pytest.raises(TypeError) as info:
        quenrith.pull(*args)
    assert str(info.value).startswith("argument '%s': " % names[position])
    assert "int" in str(info.value)
    assert sorted(tmp_path.iterdir()) == before  # nothing touched


def test_first_bad_argument_wins(tmp_path):
    with pytest.raises(TypeError, match="argument 'player_name'"):
        quenrith.pull("file:///nowhere", b"r", None, 3)


def test_str_subclass_is_accepted(tmp_path):
    class Name(str):
        pass

    with pytest.raises(quenrith_not_found()):
        quenrith.pull(Name(tmp_path.as_uri()), Name("r"), Name("d"), Name("key"))


def test_lone_surrogate_raises_the_encoders_error(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        quenrith.pull(tmp_path.as_uri(), "r\udc80", "d", "k")


def test_keyword_and_mixed_binding(tmp_path):
    uri = tmp_path.as_uri()
    calls = [
        lambda: quenrith.pull(uri, "r", "d", "k"),
        lambda: quenrith.pull(private_key_file="k", sname="d", player_name="r", vault_uri=uri),
        lambda: quenrith.pull(uri, "r", private_key_file="k", sname="d"),
    ]
    for call in calls:
        with pytest.raises(Exception) as info:
            call()
        assert type(info.value).__name__ == "DatasetNotFoundError"


def quenrith_not_found():
    """The DatasetNotFoundError class, obtained the only way a caller can: from a raised error."""
    try:
        quenrith.pull("file:///tmp/quenrith-test-nonexistent-vault", "r", "d", "k")
    except Exception as error:  # noqa: BLE001
        return type(error)
    raise AssertionError("pull of a missing dataset succeeded")


def test_second_initialisation_raises_import_error(fresh_python):
    result = fresh_python(
        """
        import importlib, sys
        import quenrith
        del sys.modules["quenrith"]
        try:
            importlib.import_module("quenrith")
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("imported twice")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError: " in result.stdout
    assert "once per interpreter process" in result.stdout
