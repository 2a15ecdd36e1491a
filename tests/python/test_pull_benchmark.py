"""The end-to-end benchmark's comparisons at a tiny size: what it reports must be what it ran."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCHMARK = Path(__file__).resolve().parents[2] / "bench" / "pull_benchmark.py"


def run_benchmark(*args, cwd):
    return subprocess.run([sys.executable, str(BENCHMARK), *args], capture_output=True, text=True,
                          cwd=cwd)


def test_plaintext_is_compared_with_pyarrow_on_the_pinned_cpus(tmp_path):
    out = tmp_path / "results.json"
    done = run_benchmark("--cases", "plaintext:800x5,boolean:800x4", "--repeat", "2", "--cpus",
                         "1", "--json", str(out), "--dir", str(tmp_path), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    plaintext, boolean = json.loads(out.read_text())

    assert plaintext["cpus"] == boolean["cpus"] == 1
    assert len(plaintext["pyarrow_runs"]) == 2
    assert plaintext["pyarrow_seconds"] > 0
    assert plaintext["pyarrow_ratio"] == pytest.approx(
        plaintext["pull_seconds"] / plaintext["pyarrow_seconds"])
    # Only plaintext has an unencrypted stream to read.
    assert boolean["pyarrow_seconds"] is None and boolean["pyarrow_ratio"] is None
    assert "pull/pyarrow" in done.stdout
    # The unencrypted stream is removed with its case.
    assert not [p for p in tmp_path.rglob("*.arrows")]


@pytest.mark.parametrize("cpus", ["0", str(len(os.sched_getaffinity(0)) + 1)])
def test_cpus_beyond_the_allowed_ones_are_refused(tmp_path, cpus):
    done = run_benchmark("--cases", "boolean:8x1", "--cpus", cpus, "--dir", str(tmp_path),
                         cwd=tmp_path)
    assert done.returncode != 0
    assert "--cpus must be 1 to" in done.stderr
