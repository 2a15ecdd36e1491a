// The encrypted blob container and its decryption.
//
// An EncryptedBlob is a set of views into the caller's buffer: the caller keeps that buffer alive
// and unchanged until decrypt has returned. A Blob owns all its data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binformats/data_type.h"
#include "binformats/metadata.h"
#include "lib/buffer.h"
#include "lib/result.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/ocb_pieces.h"
#include "platform/crypto/rsa.h"

namespace quenrith::binformats {

using Bytes = std::span<const std::byte>;

// The 32-byte HKDF pseudorandom key obtained from a blob's master secret.
using PseudorandomKey = std::array<std::byte, 32>;

struct DecryptedChunks {
  std::vector<Buffer> chunks;
  std::uint64_t chunk_start = 0;
  std::uint64_t chunk_end = 0;
};

struct EncryptedChunks {
  std::vector<Bytes> chunks;  // each: OCB ciphertext followed by its 16-byte tag
  std::uint64_t chunk_start = 0;
  std::uint64_t chunk_end = 0;

  Result<DecryptedChunks> decrypt(const PseudorandomKey& prk) const;
};

struct Blob {
  DataType data_type;
  Metadata metadata;
  std::vector<Buffer> chunks;
  std::uint64_t chunk_start = 0;
  std::uint64_t chunk_end = 0;
  std::uint32_t header_word0 = 0;
  std::uint32_t header_word1 = 0;
};

// A blob whose master key is unwrapped and whose metadata is read; its chunks are still sealed.
struct OpenedBlob {
  Metadata metadata;
  PseudorandomKey prk;  // wipe when done
};

struct EncryptedBlob {
  DataType data_type;
  std::vector<Bytes> encrypted_masterkeys;  // each record without its length varint
  Bytes encrypted_metadata;                 // L bytes of ciphertext, then the 16-byte tag
  EncryptedChunks encrypted_chunks;
  std::uint32_t header_word0 = 0;
  std::uint32_t header_word1 = 0;

  // Locates the fields of `data`; copies no payload. Error: "failed to parse data: ...".
  static Result<EncryptedBlob> parse(Bytes data);

  // Unwraps master key `position` and decrypts and reads the metadata: the steps of decrypt before
  // the chunks, with the same messages. The metadata is decrypted into `metadata_text`, of
  // encrypted_metadata.size() - 16 bytes: either the ciphertext's own bytes, which their owner
  // lets this overwrite (decryption in place), or a buffer apart from them.
  Result<OpenedBlob> open(const crypto::RsaPrivateKey& private_key, std::size_t position,
                          std::span<std::byte> metadata_text) const;

  // Unwraps master key `position` with the private key, decrypts metadata then chunks.
  Result<Blob> decrypt(const crypto::RsaPrivateKey& private_key, std::size_t position) const;
};

// The fields of a blob before its chunks, read from the first bytes of a blob of `total` bytes.
struct BlobPrefix {
  enum class Status { Done, NeedMore, Failed };
  Status status = Status::NeedMore;
  EncryptedBlob blob;      // Done: every field but the chunk list, as views into `available`
  std::size_t length = 0;  // Done: bytes the fields take, up to the first chunk's length varint
  // NeedMore, once the metadata length is read: the most bytes the fields can take (at most the
  // blob's `total`), so that whoever gathers them can allocate once. 0 before.
  std::uint64_t max_length = 0;
  std::string error;       // Failed: the message a parse of the whole blob gives
};

// NeedMore when `available` ends inside a field that the blob's `total` bytes can still hold.
BlobPrefix parse_blob_prefix(Bytes available, std::uint64_t total);

// How a parse failure names chunk entry `index` of `count`.
std::string chunk_entry_name(std::uint64_t index, std::uint64_t count);

// The chunk ciphers of one blob. A chunk's key and nonce depend on its index mod 256 alone, so each
// of the at most 256 is derived on first use and its cipher kept keyed: a blob of many small chunks
// pays for a derivation and a key schedule per key, not per chunk. The nonces and the copy of the
// pseudorandom key are wiped, and the key schedules cleansed, when the set is destroyed.
class ChunkCiphers {
 public:
  explicit ChunkCiphers(const PseudorandomKey& prk) : prk_(prk) {}
  ~ChunkCiphers();
  ChunkCiphers(const ChunkCiphers&) = delete;
  ChunkCiphers& operator=(const ChunkCiphers&) = delete;

  // The decryptor of chunk `index`, started on a new field: one chunk at a time, as the pointer
  // stays the set's and serves every chunk of the same key. The error is a complete message:
  // "failed to derive decryption key for chunk {i}: ...".
  Result<crypto::OcbDecryptor*> start(std::uint64_t index);

  // Chunk `index`, of `text_size` ciphertext bytes before its tag, decrypted in pieces on any
  // threads. The same errors as start().
  Result<crypto::OcbPieceDecryptor> pieces(std::uint64_t index, std::uint64_t text_size) const;

 private:
  static constexpr std::size_t kKeys = 256;
  PseudorandomKey prk_;
  std::array<std::optional<crypto::OcbDecryptor>, kKeys> ciphers_;
  std::array<std::array<std::byte, crypto::kAeadNonceSize>, kKeys> nonces_{};
};

// Decrypts chunk number `index` (its place in the chunk list; only index mod 256 enters the key)
// under `prk` into `plaintext`, which must be sealed.size() - 16 bytes and either start at
// sealed.data() (decryption in place, overwriting the ciphertext) or not overlap `sealed`. A sealed
// chunk shorter than its 16-byte tag fails whatever `plaintext` is. Errors are complete messages:
// "failed to derive decryption key for chunk {i}: ..." or "Failed to decrypt chunk: ...".
Status decrypt_chunk(const PseudorandomKey& prk, std::uint64_t index, Bytes sealed,
                     std::span<std::byte> plaintext);

}  // namespace quenrith::binformats
