"""Compares two builds of the module on the same pulls: each build pulls the pull benchmark's cases
from a local vault, many times in one interpreter (a fresh copy of the vault per pull, the copy not
timed), taking turns case by case, so that interpreter start-up and pyarrow's import, which vary
more than a pull does, stay out of the figures. Prints the fastest and the median wall and
processor time per pull.

    python bench/build_comparison.py [--cases modreal-1m,boolean-1m,plaintext-1m] [--repeat 15]
                                     [--rounds 2] [--log none|WARNING|INFO|DEBUG]
                                     NAME=DIR|installed ...

NAME=DIR imports the module built in DIR (e.g. local=build/gxx); NAME=installed imports the one
installed in this interpreter (e.g. a release wheel): wheel=installed local=build/gxx.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pull_benchmark as pb  # noqa: E402

# Runs in a child: N + 1 pulls (the first warms up), one line of results.
CHILD = """
import sys, time, shutil
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import pull_benchmark as pb, quenrith
pristine, vault, sname, key, n = Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
if sys.argv[7] != "none":
    import logging, os
    logging.basicConfig(level=sys.argv[7], stream=open(os.devnull, "w"))
walls, cpus = [], []
for i in range(n + 1):
    pb.fresh_vault(pristine, vault)
    w, c = time.perf_counter(), time.process_time()
    batch = quenrith.pull(vault.as_uri(), pb.RECIPIENT, sname, key)
    w, c = time.perf_counter() - w, time.process_time() - c
    del batch
    if i:
        walls.append(w); cpus.append(c)
print(quenrith.__file__, " ".join("%.6f" % v for v in walls), "|", " ".join("%.6f" % v for v in cpus))
"""


def run(build, pristine, vault, sname, key_file, repeat, log):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if build != "installed":
        env["PYTHONPATH"] = str(Path(build).resolve())
    out = subprocess.run([sys.executable, "-c", CHILD, str(HERE), str(pristine), str(vault), sname,
                          str(key_file), str(repeat), log], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    where, bar = out[0], out.index("|")
    return where, sorted(map(float, out[1:bar])), sorted(map(float, out[bar + 1:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default="modreal-1m,boolean-1m,plaintext-1m")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--log", default="none", metavar="LEVEL",
                        help="none: logging is not imported; WARNING, INFO, DEBUG: the pulls "
                             "configure it at that level, records written to /dev/null")
    parser.add_argument("builds", nargs="+", metavar="NAME=DIR|installed")
    args = parser.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    cases = pb.parse_cases(args.cases, False)
    with tempfile.TemporaryDirectory(prefix="build-comparison-") as tmp:
        tmp = Path(tmp)
        key_file = pb.write_private_key(tmp / "key.pem", pb.rsa_key(), pb.PKCS8)
        print("%-13s %-8s %22s %22s  %s" % ("case", "build", "wall ms: min, median",
                                             "cpu ms: min, median", "module"))
        for case in cases:
            pristine, vault = tmp / "pristine", tmp / "vault"
            writer = pb.write_plaintext_case if case.kind == "plaintext" else pb.write_share_case
            written = writer(pristine, case, pb.rsa_key(), np.random.default_rng(1))
            for _ in range(args.rounds):
                for name, build in builds.items():
                    where, walls, cpus = run(build, pristine, vault, written.sname, key_file,
                                             args.repeat, args.log)
                    mid = len(walls) // 2
                    print("%-13s %-8s %10.1f %10.1f %10.1f %10.1f  %s"
                          % (case.name, name, walls[0] * 1e3, walls[mid] * 1e3, cpus[0] * 1e3,
                             cpus[mid] * 1e3, where), flush=True)
            shutil.rmtree(pristine)
            shutil.rmtree(vault, ignore_errors=True)


if __name__ == "__main__":
    main()
