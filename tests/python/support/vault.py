"""Files of a local vault: transfer descriptions, blobs and whole datasets laid out where a pull
looks for them."""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path
from typing import Any, List, Optional, Sequence, Union

import numpy as np

from .blob import build_blob
from .encoding import boolean_descriptor, byte_buffer_descriptor, modreal_descriptor
from .keys import rsa_key
from .shares import BooleanShares, ModrealShares, boolean_shares, modreal_shares

PathLike = Union[str, "os.PathLike[str]"]

PLAINTEXT = "plaintext"
SECRET_SHARES = "secret-shares"
ARROW_DATASET = "arrowdataset"


def vault_uri(root: PathLike) -> str:
    """file:// URI of a local vault directory."""
    return "file://" + str(Path(root).resolve())


def transfer_path(recipient: str, sname: str) -> str:
    return "%s/%s/transfer.json" % (recipient, sname)


def dataset_path(recipients: Sequence[str], visibility: str, sname: str, uploader: str) -> str:
    return "%s/%s/%s/%s" % ("__".join(recipients), visibility, sname, uploader)


def smallest_owner(owners: Sequence[str]) -> str:
    """The uploader of a plaintext dataset: least UTF-8 byte string, first among equals."""
    return min(owners, key=lambda name: name.encode("utf-8"))


def transfer_document(
    origin_owners: Sequence[str],
    origin_visibility: str,
    dest_owners: Sequence[str],
    dest_sname: str,
    dest_visibility: str = PLAINTEXT,
    origin_sname: Any = None,
) -> dict:
    """The transfer description; the origin's "sname" key is written only when `origin_sname`
    is not None."""
    origin = {"owners": list(origin_owners), "visibility": origin_visibility}  # type: dict
    if origin_sname is not None:
        origin["sname"] = origin_sname
    return {
        "origin": origin,
        "dromlet-dest": {
            "owners": list(dest_owners),
            "sname": dest_sname,
            "visibility": dest_visibility,
        },
    }


def write_blob(root: PathLike, relative_path: str, data: bytes) -> Path:
    """Writes `data` at `relative_path` under the vault root, creating directories."""
    path = Path(root) / relative_path
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def write_transfer_bytes(root: PathLike, recipient: str, sname: str, data: bytes) -> Path:
    """A transfer file with arbitrary content."""
    return write_blob(root, transfer_path(recipient, sname), data)


def write_transfer(
    root: PathLike,
    recipient: str,
    sname: str,
    origin_owners: Sequence[str],
    origin_visibility: str = SECRET_SHARES,
    dest_owners: Optional[Sequence[str]] = None,
    dest_sname: Optional[str] = None,
    dest_visibility: str = PLAINTEXT,
    origin_sname: Any = None,
) -> Path:
    """{recipient}/{sname}/transfer.json; the destination defaults to the recipient alone and
    the same dataset name. Names are written verbatim (no \\u escapes)."""
    document = transfer_document(
        origin_owners,
        origin_visibility,
        [recipient] if dest_owners is None else dest_owners,
        sname if dest_sname is None else dest_sname,
        dest_visibility,
        origin_sname,
    )
    data = json.dumps(document, ensure_ascii=False).encode("utf-8")
    return write_transfer_bytes(root, recipient, sname, data)


@dataclasses.dataclass
class WrittenDataset:
    transfer: Optional[Path]
    blobs: List[Path]  # in the order a pull fetches them
    expected: Any  # (nrows, ncols) numpy array for shares; the stream bytes for a plaintext set
    shares: Union[ModrealShares, BooleanShares, None] = None


def write_secret_shared_dataset(
    root: PathLike,
    recipient: str,
    sname: str,
    players: Sequence[str],
    matrix,
    kind: str = "modreal",
    plsb: int = -16,
    eta: int = 64,
    headers: Optional[Sequence[str]] = None,
    key=None,
    *,
    dest_sname: Optional[str] = None,
    seed=None,
    with_transfer: bool = True,
    blob_options: Any = None,
) -> WrittenDataset:
    """A dataset secret-shared among `players`, for `recipient`: the transfer file and one blob
    per player at {recipient}/plaintext/{dest_sname}/{player}, each wrapped for `key` (default:
    the cached key 0).

    kind "modreal": `matrix` holds floats, encoded as round(x * 2^-plsb) in eta bits.
    kind "boolean": `matrix` holds truth values; plsb and eta are unused.
    `blob_options`: `build_blob` arguments replacing the defaults (recipients, chunks, data_type,
    overrides for malformed blobs), either one dict for every blob or a function of
    (index, player) returning the dict for that player's blob.
    """
    dest_sname = sname if dest_sname is None else dest_sname
    key = rsa_key() if key is None else key
    if kind == "modreal":
        shares = modreal_shares(matrix, plsb, eta, len(players), seed)  # type: Any
        descriptor = modreal_descriptor(shares.nrows, shares.ncols, plsb, eta)
    elif kind == "boolean":
        shares = boolean_shares(matrix, len(players), seed)
        descriptor = boolean_descriptor(shares.nrows, shares.ncols)
    else:
        raise ValueError("kind must be 'modreal' or 'boolean', got %r" % (kind,))

    blobs = []
    for index, (player, chunk) in enumerate(zip(players, shares.chunks())):
        options = {
            "recipients": key,
            "nrows": shares.nrows,
            "ncols": shares.ncols,
            "dtype": kind,
            "headers": headers,
            "data_type": descriptor,
            "chunks": [chunk],
        }
        if callable(blob_options):
            options.update(blob_options(index, player))
        else:
            options.update(blob_options or {})
        path = dataset_path([recipient], PLAINTEXT, dest_sname, player)
        blobs.append(write_blob(root, path, build_blob(**options)))
    transfer = None
    if with_transfer:
        transfer = write_transfer(
            root, recipient, sname, players, SECRET_SHARES, [recipient], dest_sname, PLAINTEXT
        )
    return WrittenDataset(transfer=transfer, blobs=blobs, expected=shares.expected, shares=shares)


def write_plaintext_dataset(
    root: PathLike,
    recipient: str,
    sname: str,
    owner: Union[str, Sequence[str]],
    arrow_ipc_bytes: bytes,
    key=None,
    *,
    dest_owners: Optional[Sequence[str]] = None,
    dest_sname: Optional[str] = None,
    first_chunk: bytes = b"",
    extra_chunks: Sequence[bytes] = (),
    with_transfer: bool = True,
    blob_options: Optional[dict] = None,
) -> WrittenDataset:
    """A plaintext dataset held by `owner` (one name or the origin's owner list) for `recipient`:
    the transfer file and one blob at {dest_owners}/plaintext/{dest_sname}/{smallest owner},
    metadata dtype "arrowdataset", the IPC stream as the second chunk. `blob_options` replace
    `build_blob` arguments."""
    origin_owners = [owner] if isinstance(owner, str) else list(owner)
    dest_owners = [recipient] if dest_owners is None else list(dest_owners)
    dest_sname = sname if dest_sname is None else dest_sname
    key = rsa_key() if key is None else key
    options = {
        "recipients": key,
        "nrows": 0,
        "ncols": 0,
        "dtype": ARROW_DATASET,
        "data_type": byte_buffer_descriptor(),
        "chunks": [first_chunk, arrow_ipc_bytes] + list(extra_chunks),
    }
    options.update(blob_options or {})
    data = build_blob(**options)
    uploader = smallest_owner(origin_owners)
    blob = write_blob(root, dataset_path(dest_owners, PLAINTEXT, dest_sname, uploader), data)
    transfer = None
    if with_transfer:
        transfer = write_transfer(
            root, recipient, sname, origin_owners, PLAINTEXT, dest_owners, dest_sname, PLAINTEXT
        )
    return WrittenDataset(transfer=transfer, blobs=[blob], expected=arrow_ipc_bytes)


def vault_files(root: PathLike) -> List[str]:
    """Every file below `root`, as sorted paths relative to it."""
    return sorted(
        os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names
    )


def vault_contents(root: PathLike) -> dict:
    """Every file below `root` with its bytes (relative path -> bytes): equal before and after
    shows that nothing changed."""
    out = {}
    for name in vault_files(root):
        with open(os.path.join(root, name), "rb") as f:
            out[name] = f.read()
    return out
