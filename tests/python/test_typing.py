"""The types the installed distribution ships, as a user's type checker sees them: mypy --strict over
small files outside the source tree, with nothing pointing it at the sources."""
import os
import re
import shutil
import subprocess
import sys

import pytest

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typecheck")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A directory holding copies of the checked files and a config of our own, so that nothing of
    the source tree (its files, its configuration) is on mypy's path."""
    root = tmp_path_factory.mktemp("typecheck")
    for name in ("usage.py", "misuse.py"):
        shutil.copy(os.path.join(HERE, name), root / name)
    (root / "mypy.ini").write_text("[mypy]\n[mypy-pyarrow.*]\nignore_missing_imports = True\n")
    return root


def run_mypy(workdir, *args, mypy_path=None):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if mypy_path:
        env["MYPYPATH"] = str(mypy_path)
    return subprocess.run(
        [sys.executable, "-m", *args],
        cwd=workdir,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


def check(workdir, *files, mypy_path=None):
    return run_mypy(
        workdir,
        "mypy",
        "--strict",
        "--config-file=",  # no user or project configuration
        "--cache-dir=" + str(workdir / ".mypy_cache"),
        "--show-error-codes",
        "--no-pretty",
        *files,
        mypy_path=mypy_path,
    )


def revealed(output):
    return re.findall(r'Revealed type is "(.*)"', output)


def test_correct_usage_passes_strict(workdir):
    result = check(workdir, "usage.py")
    assert result.returncode == 0, result.stdout + result.stderr
    pull, version, dunder_version = revealed(result.stdout)
    parameters = ", ".join(
        "%s: (builtins\\.)?str" % name
        for name in ("vault_uri", "player_name", "sname", "private_key_file")
    )
    # pyarrow has no types of its own; with a stub package for it the result is the RecordBatch.
    assert re.fullmatch(r"def \(%s\) -> (Any|pyarrow\..*RecordBatch)" % parameters, pull), pull
    assert re.fullmatch(r"def \(\) -> (builtins\.)?str", version), version
    assert re.fullmatch(r"(builtins\.)?str", dunder_version), dunder_version


def test_misuse_is_reported(workdir):
    expected = set()
    with open(workdir / "misuse.py") as f:
        for number, line in enumerate(f, 1):
            marker = re.search(r"# error: \[([a-z-]+)\]", line)
            if marker:
                expected.add((number, marker.group(1)))
    result = check(workdir, "misuse.py")
    reported = {
        (int(m.group(1)), m.group(2))
        for m in re.finditer(r"^misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M)
    }
    assert reported == expected, result.stdout


def test_pull_returns_a_record_batch_when_pyarrow_has_types(workdir, tmp_path):
    # A typed stand-in for pyarrow (not the source tree) pins the stub's return annotation.
    (tmp_path / "pyarrow").mkdir()
    (tmp_path / "pyarrow" / "__init__.pyi").write_text("class RecordBatch:\n    num_rows: int\n")
    result = check(workdir, "usage.py", mypy_path=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert revealed(result.stdout)[0].endswith(") -> pyarrow.RecordBatch"), result.stdout


def test_stub_agrees_with_the_runtime_module(workdir):
    result = run_mypy(workdir, "mypy.stubtest", "--mypy-config-file", "mypy.ini", "quenrith")
    assert result.returncode == 0, result.stdout + result.stderr
