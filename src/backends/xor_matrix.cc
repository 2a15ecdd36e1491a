#include "backends/xor_matrix.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "backends/limits.h"
#include "backends/mr64.h"
#include "backends/mr64_codec.h"

namespace quenrith::backends {
namespace {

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

Result<XorBackend> decode_modreal(const binformats::Modreal& type, std::span<const std::byte> chunk) {
  if (auto shape = check_shape(type.nrows, type.ncols); !shape) return fail(shape.error());
  auto words = decompress_mr64(chunk, type.nrows, type.ncols, type.eta);
  if (!words) return fail_with("failed to decompress mr64: ", words.error());
  return Mr64Matrix{std::move(*words), type.nrows, type.ncols, type.plsb, type.eta};
}

Result<XorBackend> decode_boolean(const binformats::Boolean& type,
                                  std::span<const std::byte> chunk) {
  if (auto shape = check_shape(type.nrows, type.ncols); !shape) return fail(shape.error());
  const std::uint64_t col_bytes = type.nrows / 8 + (type.nrows % 8 != 0 ? 1 : 0);
  // ncols * col_bytes > size, without overflowing the product.
  if (col_bytes != 0 && type.ncols > chunk.size() / col_bytes) {
    return fail("data length " + std::to_string(chunk.size()) + " is too short for a BMatrix of " +
                std::to_string(type.nrows) + " rows and " + std::to_string(type.ncols) +
                " columns");
  }
  Buffer data(chunk.size());
  if (!chunk.empty()) std::memcpy(data.data(), chunk.data(), chunk.size());
  return BMatrix{std::move(data), type.nrows, type.ncols, col_bytes};
}

std::size_t entry_count(const XorBackend& backend) {
  return std::visit([](const auto& m) { return m.data.size(); }, backend);
}

}  // namespace

Result<XorBackend> to_xor_backend(const binformats::Blob& blob) {
  using namespace binformats;
  if (std::holds_alternative<ByteBuffer>(blob.data_type)) {
    return fail("cannot convert ByteBuffer to XOR backend");
  }
  const auto* modreal = std::get_if<Modreal>(&blob.data_type);
  const auto* boolean = std::get_if<binformats::Boolean>(&blob.data_type);
  if (modreal == nullptr && boolean == nullptr) {
    return fail("unsupported data type: " + to_string(blob.data_type));
  }
  if (blob.chunks.empty()) return fail("the blob holds no data chunk");
  const std::span<const std::byte> chunk = blob.chunks.front().span();
  return modreal != nullptr ? decode_modreal(*modreal, chunk) : decode_boolean(*boolean, chunk);
}

Result<XorMatrix> XorMatrix::from_blob_data(std::span<const std::byte> blob,
                                            std::string_view private_key_pem,
                                            std::size_t position) {
  auto encrypted = binformats::EncryptedBlob::parse(blob);
  if (!encrypted) return fail_with("failed to parse encrypted blob: ", encrypted.error());
  auto decrypted = encrypted->decrypt(private_key_pem, position);
  if (!decrypted) return fail_with("failed to decrypt blob: ", decrypted.error());
  auto backend = to_xor_backend(*decrypted);
  if (!backend) return fail_with("failed to convert blob to matrix: ", backend.error());
  return XorMatrix{std::move(*backend), std::move(decrypted->metadata)};
}

Status XorMatrix::add(const XorMatrix& other) {
  if (backend.index() != other.backend.index()) {
    return fail("cannot add matrices of different types");
  }
  const std::size_t have = entry_count(other.backend);
  const std::size_t need = entry_count(backend);
  if (have < need) {
    return fail("cannot add a share of " + std::to_string(have) + " bytes into a matrix of " +
                std::to_string(need) + " bytes");
  }
  if (auto* words = std::get_if<Mr64Matrix>(&backend)) {
    std::span<std::uint64_t> acc = words->words();
    std::span<const std::uint64_t> add = std::get<Mr64Matrix>(other.backend).words();
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += add[i];
  } else {
    BMatrix& bits = std::get<BMatrix>(backend);
    const std::byte* add = std::get<BMatrix>(other.backend).data.data();
    std::byte* acc = bits.data.data();
    for (std::size_t i = 0; i < bits.data.size(); ++i) acc[i] ^= add[i];
  }
  return {};
}

Result<arrow::RecordBatch> XorMatrix::to_plaintext(XorMatrix matrix) {
  static const std::vector<std::string> no_headers;
  const std::vector<std::string>& headers =
      matrix.metadata.info.headers ? *matrix.metadata.info.headers : no_headers;
  if (auto* words = std::get_if<Mr64Matrix>(&matrix.backend)) {
    return mr64_to_plaintext(std::move(*words), headers);
  }
  return BMatrix::to_plaintext(std::move(std::get<BMatrix>(matrix.backend)), headers);
}

}  // namespace quenrith::backends
