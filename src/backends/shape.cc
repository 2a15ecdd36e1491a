/*
 * Checks a share blob's data type and first-chunk size before any decoding. check_share_kind
 * admits only Modreal and Boolean types. check_shape bounds rows and columns by the configured
 * limits, and check_column_budget ties the column count to the chunk's byte count.
 * check_boolean_chunk chains the shape check, the exact byte-length check and the column budget,
 * stopping at the first failure.
 */
#include "backends/shape.h"

#include <cstring>
#include <string>

#include "backends/limits.h"
#include "backends/messages.h"
#include "backends/mr64_codec.h"
#include "lib/result.h"

namespace quenrith::backends {
namespace {

// Bytes per Boolean column, ceil(nrows / 8), computed without the overflow of nrows + 7: 17 rows
// give 2 + 1 = 3 bytes, 16 give 2, and 0 give 0.
std::uint64_t column_bytes(std::uint64_t nrows) { return nrows / 8 + (nrows % 8 != 0 ? 1 : 0); }

}  // namespace

Status check_share_kind(const binformats::DataType& type) {
  if (std::holds_alternative<binformats::ByteBuffer>(type)) {
    return fail(std::string(kByteBufferShare));
  }
  if (!std::holds_alternative<binformats::Modreal>(type) &&
      !std::holds_alternative<binformats::Boolean>(type)) {
    return fail_with(kUnsupportedType, binformats::to_string(type));
  }
  return {};
}

Status check_shape(std::uint64_t nrows, std::uint64_t ncols) {
  if (ncols > kMaxColumns) {
    return fail("a matrix of " + std::to_string(ncols) + " columns is more than the " +
                std::to_string(kMaxColumns) + " columns supported");
  }
  if (nrows > kMaxRows) {
    return fail("a matrix of " + std::to_string(nrows) + " rows is more than the " +
                std::to_string(kMaxRows) + " rows supported");
  }
  return {};
}

Status check_column_budget(std::uint64_t ncols, std::size_t chunk_size) {
  // The subtraction runs only once ncols exceeds kFreeColumns, so it cannot wrap: with ncols =
  // kFreeColumns + 5, a 4-byte chunk fails and a 5-byte chunk passes.
  if (ncols > kFreeColumns && ncols - kFreeColumns > chunk_size) {
    return fail("a matrix of " + std::to_string(ncols) + " columns over " +
                std::to_string(chunk_size) + " bytes of data has more columns than its data can hold");
  }
  return {};
}

Status check_boolean_chunk(const binformats::Boolean& type, std::size_t chunk_size) {
  QUENRITH_TRY_VOID(check_shape(type.nrows, type.ncols));
  const std::uint64_t col_bytes = column_bytes(type.nrows);
  // ncols * col_bytes > size, without overflowing the product.
  if (col_bytes != 0 && type.ncols > chunk_size / col_bytes) {
    return fail("data length " + std::to_string(chunk_size) + " is too short for a BMatrix of " +
                std::to_string(type.nrows) + " rows and " + std::to_string(type.ncols) +
                " columns");
  }
  return check_column_budget(type.ncols, chunk_size);
}

}  // namespace quenrith::backends
