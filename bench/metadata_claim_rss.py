"""Peak memory of one pull whose blob claims a large metadata length in a sparse file.

    .venv/bin/python bench/metadata_claim_rss.py [claim_MiB ...]     (default: 512 64)

For each claim, writes a file vault whose one share claims that many bytes of metadata (a few
kilobytes on disk, the rest a hole), pulls it in a child interpreter with a generous address space
limit (16 GiB) and prints one JSON line: the claim, how the pull ended and how much the child's
resident high-water mark grew during the pull.
"""
import json
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from support import PKCS8, rsa_key, write_private_key  # noqa: E402
from test_resource_bounds import MiB, pull_limited, write_metadata_claim  # noqa: E402


def main(claims):
    key = rsa_key()
    for claim in claims:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp) / "vault"
            root.mkdir()
            key_file = str(write_private_key(pathlib.Path(tmp) / "key.pem", key, PKCS8))
            write_metadata_claim(root, key, claim * MiB)
            result = pull_limited(root, key_file, budget=16 << 30)
            print(json.dumps({"claim_MiB": claim, "type": result.get("type"),
                              "message": result.get("message", "")[:120],
                              "grew_MiB": round(result["grew"] / MiB, 1)}))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [512, 64])
