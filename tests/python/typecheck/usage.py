# Checked by test_typing.py with mypy --strict against the installed module: must pass clean.
import quenrith


def load(vault_uri: str, key_file: str) -> int:
    batch = quenrith.pull(vault_uri, "alice", "sales", key_file)
    rows: int = batch.num_rows
    return rows


by_keyword = quenrith.pull(vault_uri="file:///v", player_name="a", sname="s", private_key_file="k")
text: str = quenrith.version() + quenrith.__version__

reveal_type(quenrith.pull)
reveal_type(quenrith.version)
reveal_type(quenrith.__version__)
