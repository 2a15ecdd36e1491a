#include "backends/share_accumulator.h"

#include <cstring>
#include <string>

#include "backends/mr64_codec.h"
#include "backends/shape.h"

namespace quenrith::backends {
namespace {

// The first chunk, decrypted, inside the blob buffer.
using Plaintext = std::span<const std::byte>;

std::string conversion_failure(std::string_view message) {
  return "failed to convert blob to matrix: " + std::string(message);
}

// Checks that `chunk` decodes as the blob's data type, with the same messages as to_xor_backend,
// without decoding it.
Status check_convertible(const binformats::DataType& type, std::optional<Plaintext> chunk) {
  if (auto kind = check_share_kind(type); !kind) return kind;
  if (!chunk) return fail("the blob holds no data chunk");
  if (const auto* modreal = std::get_if<binformats::Modreal>(&type)) {
    if (auto shape = check_shape(modreal->nrows, modreal->ncols); !shape) return shape;
    // Decoding into nothing checks the width, the element count and the chunk's length.
    auto checked = decompress_mr64_add(*chunk, modreal->nrows, modreal->ncols, modreal->eta, {});
    if (!checked) return fail_with("failed to decompress mr64: ", checked.error());
    return check_column_budget(modreal->ncols, chunk->size());
  }
  return check_boolean_chunk(std::get<binformats::Boolean>(type), chunk->size());
}

// How many entries (words or bytes) the share of this blob has: what `add` compares.
std::size_t share_entries_of_blob(const binformats::DataType& type, Plaintext chunk) {
  if (const auto* modreal = std::get_if<binformats::Modreal>(&type)) {
    return static_cast<std::size_t>(modreal->nrows * modreal->ncols);
  }
  return chunk.size();
}

}  // namespace

Status ShareAccumulator::add_blob(Buffer blob, std::string_view private_key_pem,
                                  std::size_t position) {
  auto encrypted = binformats::EncryptedBlob::parse(blob.span());
  if (!encrypted) return fail_with("failed to parse encrypted blob: ", encrypted.error());
  auto opened = encrypted->open(private_key_pem, position);
  if (!opened) return fail_with("failed to decrypt blob: ", opened.error());

  // Every chunk is authenticated, as a full decryption would; only the first is used. The
  // plaintext overwrites the ciphertext in the blob's own buffer.
  std::optional<Plaintext> first;
  const auto& chunks = encrypted->encrypted_chunks.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const binformats::Bytes sealed = chunks[i];
    std::byte* at = blob.data() + (sealed.data() - blob.data());
    const std::size_t size = sealed.size() >= 16 ? sealed.size() - 16 : 0;
    if (auto ok = binformats::decrypt_chunk(opened->prk, i, sealed, {at, size}); !ok) {
      return fail_with("failed to decrypt blob: ", ok.error());
    }
    if (i == 0) first = Plaintext(at, size);
  }

  const binformats::DataType& type = encrypted->data_type;
  if (auto convertible = check_convertible(type, first); !convertible) {
    return fail(conversion_failure(convertible.error()));
  }
  const Plaintext chunk = *first;

  if (!sum_) {
    auto backend = decode_share(type, chunk);
    if (!backend) return fail(conversion_failure(backend.error()));
    sum_ = XorMatrix{std::move(*backend), std::move(opened->metadata)};
    return {};
  }

  const bool is_words = std::holds_alternative<binformats::Modreal>(type);
  if (is_words != std::holds_alternative<Mr64Matrix>(sum_->backend)) {
    return fail("cannot add matrices of different types");
  }
  const std::size_t have = share_entries_of_blob(type, chunk);
  if (auto fits = check_share_fits(have, *sum_); !fits) return fits;
  if (is_words) {
    const auto& modreal = std::get<binformats::Modreal>(type);
    auto words = std::get<Mr64Matrix>(sum_->backend).words();
    if (auto added = decompress_mr64_add(chunk, modreal.nrows, modreal.ncols, modreal.eta, words);
        !added) {
      return fail(conversion_failure("failed to decompress mr64: " + added.error()));
    }
    return {};
  }
  BMatrix& bits = std::get<BMatrix>(sum_->backend);
  std::byte* acc = bits.data.data();
  for (std::size_t i = 0; i < bits.data.size(); ++i) acc[i] ^= chunk[i];
  return {};
}

}  // namespace quenrith::backends
