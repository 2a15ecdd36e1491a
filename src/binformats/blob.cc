#include "binformats/blob.h"

#include <algorithm>
#include <string>

#include "binformats/byte_cursor.h"
#include "binformats/encrypted_masterkey.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/openssl_handles.h"

namespace quenrith::binformats {
namespace {

constexpr std::string_view kMagic = "VAULT_MAGIC";
constexpr std::size_t kDescriptorSize = 24;
constexpr std::string_view kParseFailure = "failed to parse data: ";
constexpr std::string_view kDeriveFailure = "failed to derive key from master blob secret: ";

// HKDF-Expand output per encrypted field: the 12-byte OCB nonce, then the AES-256 key.
constexpr std::size_t kOkmSize = crypto::kAeadNonceSize + 32;
using Okm = std::array<std::byte, kOkmSize>;
using Info = std::array<std::byte, 16>;

constexpr Info kMetadataInfo = {std::byte{4},
                                {},
                                {},
                                {},
                                {},
                                {},
                                {},
                                {},
                                std::byte{'M'},
                                std::byte{'E'},
                                std::byte{'T'},
                                std::byte{'A'},
                                std::byte{'D'},
                                std::byte{'A'},
                                std::byte{'T'},
                                std::byte{'A'}};

Info chunk_info(std::uint64_t index) {
  Info info{};
  info[8] = static_cast<std::byte>(index & 0xFF);
  return info;
}

crypto::Nonce okm_nonce(const Okm& okm) {
  return std::span<const std::byte, kOkmSize>(okm).first<crypto::kAeadNonceSize>();
}
std::span<const std::byte, 32> okm_key(const Okm& okm) {
  return std::span<const std::byte, kOkmSize>(okm).subspan<crypto::kAeadNonceSize, 32>();
}

// The error is "failed to derive key from master blob secret: {hkdf_error}".
Status derive(const PseudorandomKey& prk, const Info& info, Okm& okm) {
  if (auto status = crypto::hkdf_sha256_expand(prk, info, okm); !status) {
    return fail_with(kDeriveFailure, status.error());
  }
  return {};
}

std::unexpected<std::string> parse_failure(std::string_view description) {
  return fail_with(kParseFailure, description);
}
std::unexpected<std::string> parse_failure(const CursorError& error, std::string_view what) {
  return parse_failure(describe(error, what));
}

// The descriptor's parameters live in its 23-byte window and never run past it.
Result<DataType> parse_data_type(Bytes descriptor) {
  const auto tag = static_cast<std::uint8_t>(descriptor[0]);
  ByteCursor window(descriptor.subspan(1));
  const auto param = [&](std::string_view name) -> Result<std::uint64_t> {
    auto v = window.read_varint();
    if (!v) return parse_failure(v.error(), std::string(name) + " in the data type window");
    return *v;
  };
  switch (tag) {
    case 0:
      return ByteBuffer{};
    case 1: {
      Modreal m;
      auto nrows = param("Modreal nrows");
      if (!nrows) return std::unexpected(std::move(nrows.error()));
      auto ncols = param("Modreal ncols");
      if (!ncols) return std::unexpected(std::move(ncols.error()));
      auto plsb = window.read_signed_varint();
      if (!plsb) return parse_failure(plsb.error(), "Modreal plsb in the data type window");
      auto eta = param("Modreal eta");
      if (!eta) return std::unexpected(std::move(eta.error()));
      m.nrows = *nrows;
      m.ncols = *ncols;
      m.plsb = static_cast<std::int32_t>(static_cast<std::uint32_t>(*plsb));
      m.eta = static_cast<std::uint32_t>(*eta);
      return m;
    }
    case 2: {
      Boolean b;
      auto nrows = param("Boolean nrows");
      if (!nrows) return std::unexpected(std::move(nrows.error()));
      auto ncols = param("Boolean ncols");
      if (!ncols) return std::unexpected(std::move(ncols.error()));
      b.nrows = *nrows;
      b.ncols = *ncols;
      return b;
    }
    case 3:
      return DoublePlaintext{};
    case 4:
      return Modpow2{};
    default:
      return parse_failure("invalid data type tag " + std::to_string(tag) + ", expected 0 to 4");
  }
}

// `count` length-prefixed entries. Each takes at least one byte, so the reservation is bounded by
// the input as well as by kMaxListReservation.
Status read_entries(ByteCursor& cursor, std::uint64_t count, std::string_view what,
                    std::vector<Bytes>& out) {
  out.reserve(std::min<std::uint64_t>({count, cursor.remaining(), kMaxListReservation}));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = cursor.read_varint_prefixed();
    if (!entry) {
      return parse_failure(entry.error(), std::string(what) + " " + std::to_string(i) + " of " +
                                              std::to_string(count));
    }
    out.push_back(*entry);
  }
  return {};
}

}  // namespace

Result<EncryptedBlob> EncryptedBlob::parse(Bytes data) {
  ByteCursor cursor(data);
  auto magic = cursor.take(kMagic.size());
  if (!magic) return parse_failure(magic.error(), "the magic");
  if (!std::equal(magic->begin(), magic->end(), kMagic.begin(), kMagic.end(),
                  [](std::byte b, char c) { return b == static_cast<std::byte>(c); })) {
    return parse_failure("field mismatch: the magic is not \"VAULT_MAGIC\"");
  }

  EncryptedBlob blob;
  auto word0 = cursor.read_u32_le();
  if (!word0) return parse_failure(word0.error(), "header_word0");
  auto word1 = cursor.read_u32_le();
  if (!word1) return parse_failure(word1.error(), "header_word1");
  blob.header_word0 = *word0;
  blob.header_word1 = *word1;

  auto key_count = cursor.read_u8();
  if (!key_count) return parse_failure(key_count.error(), "the master key count");
  if (auto s = read_entries(cursor, *key_count, "master key record", blob.encrypted_masterkeys);
      !s) {
    return std::unexpected(std::move(s.error()));
  }

  auto metadata_length = cursor.read_varint();
  if (!metadata_length) return parse_failure(metadata_length.error(), "the metadata length");
  // Written so that a length near 2^64 cannot wrap when the tag is added.
  const std::uint64_t left = cursor.remaining();
  if (*metadata_length > left || left - *metadata_length < crypto::kAeadTagSize) {
    return parse_failure(
        "more input needed for the encrypted metadata: " + std::to_string(*metadata_length) +
        " + 16 bytes wanted, " + std::to_string(left) + " left");
  }
  blob.encrypted_metadata = *cursor.take(*metadata_length + crypto::kAeadTagSize);

  auto zero = cursor.read_u8();
  if (!zero) return parse_failure(zero.error(), "the zero byte after the encrypted metadata");
  if (*zero != 0) {
    return parse_failure("field mismatch: the byte after the encrypted metadata is " +
                         std::to_string(*zero) + ", expected 0");
  }

  auto descriptor = cursor.take(kDescriptorSize);
  if (!descriptor) return parse_failure(descriptor.error(), "the data type descriptor");
  auto data_type = parse_data_type(*descriptor);
  if (!data_type) return std::unexpected(std::move(data_type.error()));
  blob.data_type = *data_type;

  auto section = cursor.read_varint();
  if (!section) return parse_failure(section.error(), "the chunk section varint");
  auto chunk_start = cursor.read_varint();
  if (!chunk_start) return parse_failure(chunk_start.error(), "chunk_start");
  auto chunk_end = cursor.read_varint();
  if (!chunk_end) return parse_failure(chunk_end.error(), "chunk_end");
  if (*chunk_end < *chunk_start) {
    return parse_failure("invalid chunk range: chunk_end " + std::to_string(*chunk_end) +
                         " is smaller than chunk_start " + std::to_string(*chunk_start));
  }
  blob.encrypted_chunks.chunk_start = *chunk_start;
  blob.encrypted_chunks.chunk_end = *chunk_end;
  if (auto s =
          read_entries(cursor, *chunk_end - *chunk_start, "chunk", blob.encrypted_chunks.chunks);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return blob;
}

Status decrypt_chunk(const PseudorandomKey& prk, std::uint64_t index, Bytes sealed,
                     std::span<std::byte> plaintext) {
  Okm okm;
  const crypto::WipeOnExit wipe(okm);
  if (auto status = derive(prk, chunk_info(index), okm); !status) {
    return fail("failed to derive decryption key for chunk " + std::to_string(index) + ": " +
                status.error());
  }
  constexpr std::string_view kChunkFailure = "Failed to decrypt chunk: ";
  if (sealed.size() < crypto::kAeadTagSize) return fail_with(kChunkFailure, crypto::kAeadError);
  if (auto status =
          crypto::aes256_ocb_decrypt_into(okm_key(okm), okm_nonce(okm), sealed, plaintext);
      !status) {
    return fail_with(kChunkFailure, status.error());
  }
  return {};
}

Result<DecryptedChunks> EncryptedChunks::decrypt(const PseudorandomKey& prk) const {
  DecryptedChunks out;
  out.chunk_start = chunk_start;
  out.chunk_end = chunk_end;
  out.chunks.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Bytes sealed = chunks[i];
    const std::size_t text_size =
        sealed.size() >= crypto::kAeadTagSize ? sealed.size() - crypto::kAeadTagSize : 0;
    Buffer plaintext(sealed.size());
    if (auto status = decrypt_chunk(prk, i, sealed, plaintext.span().first(text_size)); !status) {
      return std::unexpected(std::move(status.error()));
    }
    plaintext.shrink_to(text_size);
    out.chunks.push_back(std::move(plaintext));
  }
  return out;
}

Result<OpenedBlob> EncryptedBlob::open(std::string_view private_key_pem,
                                       std::size_t position) const {
  if (position >= encrypted_masterkeys.size()) {
    return fail("no master key found in position " + std::to_string(position) + " of the blob");
  }
  auto masterkey = EncryptedMasterkey::parse(encrypted_masterkeys[position]);
  if (!masterkey) {
    return fail_with("error while parsing the encrypted master key: ", masterkey.error());
  }
  auto prk = masterkey->decrypt(0, private_key_pem);
  if (!prk) return fail_with("fail to decrypt the master key: ", prk.error());

  Okm okm;
  const crypto::WipeOnExit wipe_okm(okm);
  if (auto status = derive(*prk, kMetadataInfo, okm); !status) {
    return std::unexpected(std::move(status.error()));
  }
  auto metadata_text = crypto::aes256_ocb_decrypt(okm_key(okm), okm_nonce(okm), encrypted_metadata);
  if (!metadata_text) return fail_with("failed to decrypt metadata: ", metadata_text.error());
  auto metadata = Metadata::parse(metadata_text->span());
  if (!metadata) return fail_with("failed to parse metadata: ", metadata.error());

  return OpenedBlob{std::move(*metadata), *prk};
}

Result<Blob> EncryptedBlob::decrypt(std::string_view private_key_pem, std::size_t position) const {
  auto opened = open(private_key_pem, position);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const crypto::WipeOnExit wipe_prk(opened->prk);
  auto chunks = encrypted_chunks.decrypt(opened->prk);
  if (!chunks) return std::unexpected(std::move(chunks.error()));

  Blob blob;
  blob.data_type = data_type;
  blob.metadata = std::move(opened->metadata);
  blob.chunks = std::move(chunks->chunks);
  blob.chunk_start = chunks->chunk_start;
  blob.chunk_end = chunks->chunk_end;
  blob.header_word0 = header_word0;
  blob.header_word1 = header_word1;
  return blob;
}

}  // namespace quenrith::binformats
