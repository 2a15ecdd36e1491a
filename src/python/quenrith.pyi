# Types of the quenrith extension module. Installed as the stub-only package quenrith-stubs, which
# is where type checkers look for a top-level module that is not a package (a quenrith.pyi beside
# the shared library is not read by mypy).
#
# pull's result is as precise as the pyarrow types the checker has: pyarrow ships none, so without
# a stub package for it the result is Any; with one it is pyarrow.RecordBatch.
# DatasetNotFoundError is deliberately absent: it is no attribute of the module.
import pyarrow

__all__ = ["pull", "version"]
__version__: str

def pull(
    vault_uri: str, player_name: str, sname: str, private_key_file: str
) -> pyarrow.RecordBatch:
    """Pull one dataset from a vault and return it as a pyarrow.RecordBatch."""

def version() -> str:
    """Return the module's version as a str, the same as quenrith.__version__."""
