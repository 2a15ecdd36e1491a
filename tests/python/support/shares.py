"""Secret shares of a plaintext matrix, with the exact values a correct pull returns."""

from __future__ import annotations

import dataclasses
from typing import List, Optional

import numpy as np

from .packing import pack_boolean, pack_mr64


def _mask(eta: int) -> np.uint64:
    return np.uint64((1 << eta) - 1)


def column_major(matrix) -> np.ndarray:
    """Elements of an (nrows, ncols) matrix in storage order: element k is row k % nrows of
    column k // nrows."""
    matrix = np.asarray(matrix)
    if matrix.ndim != 2:
        raise ValueError("expected a 2-dimensional matrix")
    return matrix.ravel(order="F")


def fixed_point(matrix, plsb: int, eta: int) -> np.ndarray:
    """round(x * 2^-plsb) (ties to even) of each element in column-major order, as eta-bit
    two's-complement values in uint64. Raises if a value does not fit in eta signed bits."""
    if not 1 <= eta <= 64:
        raise ValueError("eta must be 1 to 64, got %d" % eta)
    scaled = np.rint(np.ldexp(column_major(np.asarray(matrix, dtype=np.float64)), -plsb))
    bound = float(1 << (eta - 1))
    inside = (scaled >= -bound) & (scaled < bound)  # NaN fails both
    if not np.all(inside):
        raise ValueError("values do not fit in %d signed bits at plsb %d" % (eta, plsb))
    return scaled.astype(np.int64).view(np.uint64) & _mask(eta)


def signed_values(values, eta: int) -> np.ndarray:
    """eta-bit two's-complement values (uint64) read as signed int64."""
    # Move the sign bit to bit 63, then shift back arithmetically.
    words = np.asarray(values, dtype=np.uint64) << np.uint64(64 - eta)
    return words.view(np.int64) >> np.int64(64 - eta)

def split_additive(values, eta: int, players: int, rng: np.random.Generator) -> List[np.ndarray]:
    """`players` arrays of uniform eta-bit values whose sum modulo 2^eta is `values`.

    The decoded words are value << (64 - eta), so adding the words modulo 2^64 adds the values
    modulo 2^eta.
    """
    if players < 1:
        raise ValueError("need at least one player")
    values = np.asarray(values, dtype=np.uint64)
    mask = _mask(eta)
    shares = [rng.bit_generator.random_raw(values.size).astype(np.uint64) & mask
              for _ in range(players - 1)]
    last = values.copy()
    for share in shares:
        last -= share  # wraps modulo 2^64; the mask reduces it modulo 2^eta
    shares.append(last & mask)
    return shares


def split_xor(matrix, players: int, rng: np.random.Generator) -> List[np.ndarray]:
    """`players` Boolean matrices whose exclusive or is `matrix`."""
    if players < 1:
        raise ValueError("need at least one player")
    matrix = np.asarray(matrix, dtype=bool)
    shares = [rng.integers(0, 2, size=matrix.shape).astype(bool) for _ in range(players - 1)]
    last = matrix.copy()
    for share in shares:
        last ^= share
    shares.append(last)
    return shares


@dataclasses.dataclass
class ModrealShares:
    nrows: int
    ncols: int
    plsb: int
    eta: int
    values: np.ndarray  # eta-bit elements, column-major, uint64
    shares: List[np.ndarray]  # one per player, same layout as values
    expected: np.ndarray  # (nrows, ncols) float64: signed value * 2^plsb

    def chunks(self, filler: int = 0) -> List[bytes]:
        """Each player's first chunk in the mr64 layout."""
        return [pack_mr64(share, self.eta, filler) for share in self.shares]


@dataclasses.dataclass
class BooleanShares:
    nrows: int
    ncols: int
    shares: List[np.ndarray]  # one (nrows, ncols) bool matrix per player
    expected: np.ndarray  # (nrows, ncols) bool

    def chunks(self) -> List[bytes]:
        return [pack_boolean(share) for share in self.shares]


def _rng(seed) -> np.random.Generator:
    return seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)


def modreal_shares(matrix, plsb: int, eta: int, players: int = 2, seed=None) -> ModrealShares:
    """Fixed-point shares of a float (nrows, ncols) matrix. `expected` is exact: it is computed
    from the encoded values, not from the input floats."""
    matrix = np.asarray(matrix, dtype=np.float64)
    nrows, ncols = matrix.shape
    values = fixed_point(matrix, plsb, eta)
    return modreal_shares_of_values(values, nrows, ncols, plsb, eta, players, seed)


def modreal_shares_of_values(
    values, nrows: int, ncols: int, plsb: int, eta: int, players: int = 2, seed=None
) -> ModrealShares:
    """Shares of given eta-bit elements (column-major uint64)."""
    values = np.asarray(values, dtype=np.uint64).ravel()
    if values.size != nrows * ncols:
        raise ValueError("%d values for a %d x %d matrix" % (values.size, nrows, ncols))
    shares = split_additive(values, eta, players, _rng(seed))
    expected = np.ldexp(signed_values(values, eta).astype(np.float64), plsb)
    return ModrealShares(
        nrows=nrows,
        ncols=ncols,
        plsb=plsb,
        eta=eta,
        values=values,
        shares=shares,
        expected=expected.reshape(ncols, nrows).T,
    )


def boolean_shares(matrix, players: int = 2, seed=None) -> BooleanShares:
    matrix = np.asarray(matrix, dtype=bool)
    if matrix.ndim != 2:
        raise ValueError("expected a 2-dimensional matrix")
    nrows, ncols = matrix.shape
    shares = split_xor(matrix, players, _rng(seed))
    return BooleanShares(nrows=nrows, ncols=ncols, shares=shares, expected=matrix.copy())
