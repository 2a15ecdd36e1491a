"""A long run of the IPC reader's differential tests (test_ipc_differential.py) that keeps going
past a disagreement: each kind of disagreement is counted and its smallest stream kept.

    python tests/python/ipc_differential_campaign.py [--minutes M] [--out DIR]

Prints the outcomes seen and their counts; writes each kind of disagreement's smallest stream to
DIR (default: a temporary directory) as <n>.arrows with <n>.txt saying what happened.
"""
import argparse
import collections
import os
import re
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import test_ipc_differential as diff  # noqa: E402
from support.keys import PKCS8, rsa_key, write_private_key  # noqa: E402


def kind_of(error):
    """A short name for a disagreement: its message without names, numbers and positions."""
    text = str(error).splitlines()[0] if str(error) else ""
    text = re.sub(r"'[^']*'", "'_'", text)
    text = re.sub(r"-?\d+", "N", text)
    text = re.sub(r"(field '_': )+", "", text)
    text = re.sub(r"message at byte N: ", "", text)
    return (type(error).__name__ + ": " + text)[:240]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="ipc-campaign-")
    os.makedirs(out, exist_ok=True)

    tmp = tempfile.mkdtemp(prefix="ipc-campaign-vault-")
    root = os.path.join(tmp, "vault")
    os.mkdir(root)
    vault = diff.Vault(root, str(write_private_key(os.path.join(tmp, "key.pem"), rsa_key(),
                                                   PKCS8)))
    outcomes = collections.Counter()
    found = {}
    deadline = time.monotonic() + 60 * args.minutes

    def run(data):
        try:
            outcomes[diff.check(vault, data)] += 1
        except Exception as error:  # noqa: BLE001 -- every disagreement is kept
            kind = kind_of(error)
            outcomes["DISAGREE " + kind] += 1
            if kind not in found or len(data) < len(found[kind][0]):
                found[kind] = (data, traceback.format_exc())

    @settings(max_examples=10**9, deadline=None, database=None,
              suppress_health_check=list(HealthCheck))
    @given(stream=diff.streams(), choices=st.data(), mutate=st.integers(0, 3))
    def campaign(stream, choices, mutate):
        if time.monotonic() > deadline:
            raise KeyboardInterrupt
        run(stream)
        # Mostly mutated streams: most of what can go wrong is in them.
        for _ in range(mutate):
            run(choices.draw(diff.mutations(stream)))

    start = time.monotonic()
    try:
        campaign()
    except KeyboardInterrupt:
        pass
    elapsed = time.monotonic() - start
    print("%d streams in %.0f s" % (sum(outcomes.values()), elapsed))
    for outcome, count in outcomes.most_common():
        print("%8d  %s" % (count, outcome))
    for n, (kind, (data, trace)) in enumerate(sorted(found.items())):
        with open(os.path.join(out, "%d.arrows" % n), "wb") as f:
            f.write(data)
        with open(os.path.join(out, "%d.txt" % n), "w") as f:
            f.write(kind + "\n\n" + trace)
    print("disagreements kept in", out)


if __name__ == "__main__":
    main()
