"""Share payloads: the compressed mr64 layout and the column-packed Boolean layout."""

from __future__ import annotations

import numpy as np

BLOCK_SIZE = 32  # four little-endian 64-bit words, lane 0 first


def mr64_block_count(n: int, eta: int) -> int:
    """W = ceil(G * eta / 64) blocks for N elements, G = ceil(N / 4)."""
    groups = -(-n // 4)
    return -(-(groups * eta) // 64)


def pack_mr64(values, eta: int, filler: int = 0) -> bytes:
    """Packs eta-bit elements (uint64, already reduced to eta bits, element order) into exactly
    W blocks: value g of lane j is element 4g + j, each lane a gap-free LSB-first bit stream.

    `filler` is the value of the 1 to 3 padding elements of the last group.
    """
    if not 1 <= eta <= 64:
        raise ValueError("eta must be 1 to 64, got %d" % eta)
    values = np.asarray(values, dtype=np.uint64).ravel()
    n = values.size
    if n == 0:
        return b""
    groups = -(-n // 4)
    if eta < 64:
        limit = np.uint64(1 << eta)
        if np.any(values >= limit) or not 0 <= filler < (1 << eta):
            raise ValueError("value wider than eta = %d bits" % eta)
    lanes = np.full(groups * 4, filler, dtype=np.uint64)
    lanes[:n] = values
    lanes = lanes.reshape(groups, 4)  # row g holds value g of each lane

    words = np.zeros((mr64_block_count(n, eta), 4), dtype=np.uint64)
    start = np.arange(groups, dtype=np.uint64) * np.uint64(eta)  # first stream bit of value g
    word = (start >> np.uint64(6)).astype(np.intp)
    offset = start & np.uint64(63)

    # Values never share bits, so OR-ing every piece into its word assembles the stream. Pieces
    # landing in the same word are adjacent (word is non-decreasing), hence reduceat.
    low = lanes << offset[:, None]
    firsts = np.flatnonzero(np.r_[True, word[1:] != word[:-1]])
    words[word[firsts]] |= np.bitwise_or.reduceat(low, firsts, axis=0)

    # A value that runs past its word's top bit continues in the next word; at most one value
    # crosses each word boundary.
    crossing = offset + np.uint64(eta) > np.uint64(64)
    if np.any(crossing):
        high = lanes[crossing] >> (np.uint64(64) - offset[crossing])[:, None]
        words[word[crossing] + 1] |= high
    return words.astype("<u8").tobytes()


def pack_boolean(matrix) -> bytes:
    """Column-major bit packing of an (nrows, ncols) Boolean matrix: column c takes
    ceil(nrows / 8) bytes from byte c * col_bytes, row r is bit r % 8 (LSB first) of byte
    c * col_bytes + r // 8; unused high bits are zero."""
    matrix = np.asarray(matrix, dtype=bool)
    if matrix.ndim != 2:
        raise ValueError("expected a 2-dimensional matrix")
    return np.packbits(matrix.T, axis=1, bitorder="little").tobytes()
