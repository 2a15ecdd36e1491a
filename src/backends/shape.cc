#include "backends/shape.h"

#include <cstring>
#include <string>

#include "backends/limits.h"
#include "backends/mr64_codec.h"

namespace quenrith::backends {
namespace {

std::uint64_t column_bytes(std::uint64_t nrows) { return nrows / 8 + (nrows % 8 != 0 ? 1 : 0); }

}  // namespace

Status check_share_kind(const binformats::DataType& type) {
  if (std::holds_alternative<binformats::ByteBuffer>(type)) {
    return fail("cannot convert ByteBuffer to XOR backend");
  }
  if (!std::holds_alternative<binformats::Modreal>(type) &&
      !std::holds_alternative<binformats::Boolean>(type)) {
    return fail("unsupported data type: " + binformats::to_string(type));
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
  if (ncols > kFreeColumns && ncols - kFreeColumns > chunk_size) {
    return fail("a matrix of " + std::to_string(ncols) + " columns over " +
                std::to_string(chunk_size) + " bytes of data has more columns than its data can hold");
  }
  return {};
}

Status check_boolean_chunk(const binformats::Boolean& type, std::size_t chunk_size) {
  if (auto shape = check_shape(type.nrows, type.ncols); !shape) return shape;
  const std::uint64_t col_bytes = column_bytes(type.nrows);
  // ncols * col_bytes > size, without overflowing the product.
  if (col_bytes != 0 && type.ncols > chunk_size / col_bytes) {
    return fail("data length " + std::to_string(chunk_size) + " is too short for a BMatrix of " +
                std::to_string(type.nrows) + " rows and " + std::to_string(type.ncols) +
                " columns");
  }
  return check_column_budget(type.ncols, chunk_size);
}

Result<XorBackend> decode_share(const binformats::DataType& type, std::span<const std::byte> chunk) {
  if (auto kind = check_share_kind(type); !kind) return fail(kind.error());
  if (const auto* modreal = std::get_if<binformats::Modreal>(&type)) {
    if (auto shape = check_shape(modreal->nrows, modreal->ncols); !shape) return fail(shape.error());
    auto words = decompress_mr64(chunk, modreal->nrows, modreal->ncols, modreal->eta);
    if (!words) return fail_with("failed to decompress mr64: ", words.error());
    if (auto budget = check_column_budget(modreal->ncols, chunk.size()); !budget) {
      return fail(budget.error());
    }
    return Mr64Matrix{std::move(*words), modreal->nrows, modreal->ncols, modreal->plsb,
                      modreal->eta};
  }
  const auto& boolean = std::get<binformats::Boolean>(type);
  if (auto fits = check_boolean_chunk(boolean, chunk.size()); !fits) return fail(fits.error());
  Buffer data(chunk.size());
  if (!chunk.empty()) std::memcpy(data.data(), chunk.data(), chunk.size());
  return BMatrix{std::move(data), boolean.nrows, boolean.ncols, column_bytes(boolean.nrows)};
}

std::size_t entry_count(const XorBackend& backend) {
  if (const auto* words = std::get_if<Mr64Matrix>(&backend)) return words->words().size();
  return std::get<BMatrix>(backend).data.size();
}

Status check_share_fits(std::size_t share_entries, const XorMatrix& sum) {
  const bool words = std::holds_alternative<Mr64Matrix>(sum.backend);
  const std::size_t need = entry_count(sum.backend);
  if (share_entries < need) {
    const char* unit = words ? " words" : " bytes";
    return fail("cannot add a share of " + std::to_string(share_entries) + unit +
                " into a matrix of " + std::to_string(need) + unit);
  }
  return {};
}

}  // namespace quenrith::backends
