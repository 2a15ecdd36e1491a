"""Running code in a fresh interpreter that imports what the tests import."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, args=(), env=None, cwd=None, timeout=300):
    """Runs `code` with `args` as sys.argv[1:] in a fresh interpreter (same environment as the
    tests, with this test directory importable) and returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = TESTS_DIR + os.pathsep + full_env.get("PYTHONPATH", "")
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=timeout,
    )


def child_report(child):
    """The JSON object a child printed as its last line of output. {"skip": reason} skips the test
    (the machine cannot set up what it needs); {"refused": why} fails it (the setup did not take
    effect, so the test would prove nothing)."""
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    if "skip" in report:
        pytest.skip(report["skip"])
    assert "refused" not in report, report
    return report
