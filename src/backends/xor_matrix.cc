#include "backends/xor_matrix.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "backends/mr64.h"
#include "backends/shape.h"

namespace quenrith::backends {

Result<XorBackend> to_xor_backend(const binformats::Blob& blob) {
  if (auto kind = check_share_kind(blob.data_type); !kind) return fail(kind.error());
  if (blob.chunks.empty()) return fail("the blob holds no data chunk");
  return decode_share(blob.data_type, blob.chunks.front().span());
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
  if (auto fits = check_share_fits(entry_count(other.backend), *this); !fits) return fits;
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
