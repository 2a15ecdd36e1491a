// Bounds on shapes read from a blob, beyond what the bytes present already bound.
#pragma once

#include <cstdint>

namespace quenrith::backends {

// Each column costs bookkeeping (a field, an array, a Python object) whatever its length, and a
// matrix with zero rows carries no bytes at all: without a cap a few header bytes could ask for
// billions of columns.
inline constexpr std::uint64_t kMaxColumns = std::uint64_t{1} << 20;

// Columns beyond this many must each be paid for by a byte of share data: a matrix of zero rows
// (or of a few bits a row) could otherwise make a tiny blob cost gigabytes of column bookkeeping.
inline constexpr std::uint64_t kFreeColumns = 4096;

// Arrow lengths are signed 64-bit.
inline constexpr std::uint64_t kMaxRows = std::uint64_t{INT64_MAX};

}  // namespace quenrith::backends
