/*
 * Parses the encrypted blob container and decrypts it. parse_blob_prefix reads the fields before
 * the chunks in order: magic, two header words, master key records, sealed metadata, a zero byte,
 * the data type descriptor and the chunk range. It can work on a prefix of the blob and tells
 * Done, NeedMore or Failed. EncryptedBlob::parse runs it on the whole blob and then collects the
 * length-prefixed chunks as views. open unwraps one master key into an HKDF pseudorandom key, then
 * derives the metadata's key and nonce and decrypts and parses the metadata. decrypt adds the
 * chunks, whose key and nonce come from the low byte of their list position.
 */
#include "binformats/blob.h"

#include <algorithm>
#include <string>

#include "binformats/byte_cursor.h"
#include "binformats/encrypted_masterkey.h"
#include "binformats/messages.h"
#include "lib/result.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/openssl_handles.h"

namespace quenrith::binformats {
namespace {

constexpr std::string_view kMagic = "VAULT_MAGIC";
// One tag byte, then a 23-byte parameter window.
constexpr std::size_t kDescriptorSize = 24;

// HKDF-Expand output per encrypted field: the 12-byte OCB nonce, then the AES-256 key.
constexpr std::size_t kOkmSize = crypto::kAeadNonceSize + 32;
using Okm = std::array<std::byte, kOkmSize>;
using Info = std::array<std::byte, 16>;

// chunk_info leaves byte 0 zero, so this info differs from every chunk's info and the metadata's
// key and nonce come from an info no chunk uses.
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

// Only byte 8 is set, to the low byte of the index, so chunks 1 and 257 get the same info and
// therefore the same key and nonce; ChunkCiphers relies on this by keying its slots on index %
// 256.
Info chunk_info(std::uint64_t index) {
  Info info{};
  info[8] = static_cast<std::byte>(index & 0xFF);
  return info;
}

// Both helpers return views into `okm`, not copies, so every caller keeps its okm alive, and wipes
// it, only after the cipher has been built from these views.
crypto::Nonce okm_nonce(const Okm& okm) {
  return std::span<const std::byte, kOkmSize>(okm).first<crypto::kAeadNonceSize>();
}
std::span<const std::byte, 32> okm_key(const Okm& okm) {
  return std::span<const std::byte, kOkmSize>(okm).subspan<crypto::kAeadNonceSize, 32>();
}

// The error is "failed to derive key from master blob secret: {hkdf_error}".
Status derive(const PseudorandomKey& prk, const Info& info, Okm& okm) {
  // The HKDF error is appended to the derive failure prefix.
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
  // Byte 0 chooses the type; the cursor below sees only bytes 1 to 23.
  const auto tag = static_cast<std::uint8_t>(descriptor[0]);
  ByteCursor window(descriptor.subspan(1));
  const auto param = [&](std::string_view name) -> Result<std::uint64_t> {
    auto v = window.read_varint();
    if (!v) return parse_failure(v.error(), std::string(name) + " in the data type window");
    return *v;
  };
  // Tags 0, 3 and 4 take no parameters. Tag 1 reads nrows, ncols, a signed plsb and eta, in that
  // order. Tag 2 reads nrows and ncols. Window bytes that are not read are ignored.
  switch (tag) {
    case 0:
      return ByteBuffer{};
    case 1: {
      Modreal m;
      QUENRITH_TRY(nrows, param("Modreal nrows"));
      QUENRITH_TRY(ncols, param("Modreal ncols"));
      auto plsb = window.read_signed_varint();
      if (!plsb) return parse_failure(plsb.error(), "Modreal plsb in the data type window");
      QUENRITH_TRY(eta, param("Modreal eta"));
      m.nrows = *nrows;
      m.ncols = *ncols;
      // Keeps the low 32 bits of the signed varint and reads them as a signed 32-bit value.
      m.plsb = static_cast<std::int32_t>(static_cast<std::uint32_t>(*plsb));
      m.eta = static_cast<std::uint32_t>(*eta);
      return m;
    }
    case 2: {
      Boolean b;
      QUENRITH_TRY(nrows, param("Boolean nrows"));
      QUENRITH_TRY(ncols, param("Boolean ncols"));
      b.nrows = *nrows;
      b.ncols = *ncols;
      return b;
    }
    case 3:
      return DoublePlaintext{};
    case 4:
      return Modpow2{};
    default:
      // Any tag from 5 to 255 ends up here.
      return parse_failure("invalid data type tag " + std::to_string(tag) + ", expected 0 to 4");
  }
}

}  // namespace

namespace {

// Reading the fields before the chunks from a prefix of a blob of `total` bytes: a field cut off
// by the end of `available` is only a failure when the blob itself ends before it; then the
// message is the one a parse of the whole blob gives.
class PrefixReader {
 public:
  // `available` is the bytes received so far and `total` is the size the whole blob will have;
  // available may be shorter than total.
  PrefixReader(Bytes available, std::uint64_t total)
      : cursor_(available), available_(available.size()), total_(total) {}

  ByteCursor& cursor() { return cursor_; }
  // Bytes consumed from `available` so far.
  std::size_t position() const { return available_ - cursor_.remaining(); }
  // Counts blob bytes after the cursor, including the ones that have not arrived, so length checks
  // against it give the same answer as a parse of the whole blob.
  std::uint64_t total_left() const { return total_ - position(); }

  // True when `error` is final; false when more of the blob must arrive first.
  bool final(const CursorError& error) const {
    // An overlong varint stays wrong whatever follows, and with the whole blob present every error
    // is final. A truncated varint may still be completed by later bytes. Otherwise the shortfall
    // is compared with the bytes still to come: wanting 100 with 40 left is 60 short, so if only
    // 50 more bytes will arrive the error is final.
    if (error.kind == CursorErrorKind::VarintOverlong || available_ >= total_) return true;
    if (error.kind == CursorErrorKind::VarintTruncated) return false;
    return error.wanted - error.left > total_ - available_;
  }
  // The error as a parse of the whole blob reports it: the bytes still to come count as left.
  CursorError whole(CursorError error) const {
    // E.g. 40 bytes left here and 50 still to arrive report 90 left, as the whole-blob parse
    // would.
    if (error.kind == CursorErrorKind::Truncated) error.left += total_ - available_;
    return error;
  }

 private:
  ByteCursor cursor_;
  std::size_t available_;
  std::uint64_t total_;
};

}  // namespace

// Reads the fields from the start each time it is called. A failure whose message depends on bytes
// not yet seen becomes NeedMore, not Failed.
BlobPrefix parse_blob_prefix(Bytes available, std::uint64_t total) {
  PrefixReader reader(available, total);
  ByteCursor& cursor = reader.cursor();
  BlobPrefix out;
  // A failed read: final, or wait for more bytes.
  const auto stop = [&](const CursorError& error, std::string_view what) {
    if (!reader.final(error)) {
      out.status = BlobPrefix::Status::NeedMore;
    } else {
      out.status = BlobPrefix::Status::Failed;
      out.error = std::string(kParseFailure) + describe(reader.whole(error), what);
    }
    return out;
  };
  // Used for content errors; they are Failed however many bytes are still to come.
  const auto failed = [&](std::string description) {
    out.status = BlobPrefix::Status::Failed;
    out.error = std::string(kParseFailure) + description;
    return out;
  };
  EncryptedBlob& blob = out.blob;

  auto magic = cursor.take(kMagic.size());
  if (!magic) return stop(magic.error(), "the magic");
  // Compares the raw bytes with the characters one by one.
  if (!std::equal(magic->begin(), magic->end(), kMagic.begin(), kMagic.end(),
                  [](std::byte b, char c) { return b == static_cast<std::byte>(c); })) {
    return failed("field mismatch: the magic is not \"VAULT_MAGIC\"");
  }
  auto word0 = cursor.read_u32_le();
  if (!word0) return stop(word0.error(), "header_word0");
  auto word1 = cursor.read_u32_le();
  if (!word1) return stop(word1.error(), "header_word1");
  blob.header_word0 = *word0;
  blob.header_word1 = *word1;

  // One byte, so at most 255 records, which bounds the reservation.
  auto key_count = cursor.read_u8();
  if (!key_count) return stop(key_count.error(), "the master key count");
  blob.encrypted_masterkeys.reserve(*key_count);
  for (std::uint64_t i = 0; i < *key_count; ++i) {
    // Each record is a varint length and then that many bytes; the view excludes the varint.
    auto entry = cursor.read_varint_prefixed();
    if (!entry) {
      return stop(entry.error(), "master key record " + std::to_string(i) + " of " +
                                     std::to_string(*key_count));
    }
    blob.encrypted_masterkeys.push_back(*entry);
  }

  auto metadata_length = cursor.read_varint();
  if (!metadata_length) return stop(metadata_length.error(), "the metadata length");
  // Written so that a length near 2^64 cannot wrap when the tag is added.
  const std::uint64_t left = reader.total_left();
  // Both checks use the blob's total size rather than the bytes at hand, so a metadata length too
  // large for the blob fails at once even when only a prefix has arrived.
  if (*metadata_length > left || left - *metadata_length < crypto::kAeadTagSize) {
    return failed("more input needed for the encrypted metadata: " +
                  std::to_string(*metadata_length) + " + 16 bytes wanted, " +
                  std::to_string(left) + " left");
  }
  if (*metadata_length > kMaxMetadataSize) {
    return failed("encrypted metadata too long: " + std::to_string(*metadata_length) +
                  " bytes claimed, at most " + std::to_string(kMaxMetadataSize) + " allowed");
  }
  // The metadata, the zero byte, the descriptor and the chunk section's three varints.
  out.max_length = std::min(total, reader.position() + *metadata_length + crypto::kAeadTagSize +
                                       1 + kDescriptorSize + 3 * kMaxVarintBytes);
  // The ciphertext and its tag as one view, the form open expects.
  auto metadata = cursor.take(*metadata_length + crypto::kAeadTagSize);
  if (!metadata) return stop(metadata.error(), "the encrypted metadata");
  blob.encrypted_metadata = *metadata;

  auto zero = cursor.read_u8();
  if (!zero) return stop(zero.error(), "the zero byte after the encrypted metadata");
  if (*zero != 0) {
    return failed("field mismatch: the byte after the encrypted metadata is " +
                  std::to_string(*zero) + ", expected 0");
  }

  auto descriptor = cursor.take(kDescriptorSize);
  if (!descriptor) return stop(descriptor.error(), "the data type descriptor");
  // The whole descriptor is present here, so its errors are final and already carry the
  // parse-failure prefix.
  auto data_type = parse_data_type(*descriptor);
  if (!data_type) {
    out.status = BlobPrefix::Status::Failed;
    out.error = std::move(data_type.error());
    return out;
  }
  blob.data_type = *data_type;

  // Read only to move past it; its value is not kept.
  auto section = cursor.read_varint();
  if (!section) return stop(section.error(), "the chunk section varint");
  auto chunk_start = cursor.read_varint();
  if (!chunk_start) return stop(chunk_start.error(), "chunk_start");
  auto chunk_end = cursor.read_varint();
  if (!chunk_end) return stop(chunk_end.error(), "chunk_end");
  // Equal start and end are accepted and mean a blob with no chunks.
  if (*chunk_end < *chunk_start) {
    return failed("invalid chunk range: chunk_end " + std::to_string(*chunk_end) +
                  " is smaller than chunk_start " + std::to_string(*chunk_start));
  }
  blob.encrypted_chunks.chunk_start = *chunk_start;
  blob.encrypted_chunks.chunk_end = *chunk_end;
  out.status = BlobPrefix::Status::Done;
  // The chunk entries begin here, each a varint length and its sealed bytes.
  out.length = reader.position();
  return out;
}

std::string chunk_entry_name(std::uint64_t index, std::uint64_t count) {
  return "chunk " + std::to_string(index) + " of " + std::to_string(count);
}

Result<EncryptedBlob> EncryptedBlob::parse(Bytes data) {
  BlobPrefix prefix = parse_blob_prefix(data, data.size());
  // With available equal to total, PrefixReader::final is always true, so the status here is Done
  // or Failed, never NeedMore.
  if (prefix.status != BlobPrefix::Status::Done) return fail(std::move(prefix.error));
  EncryptedBlob blob = std::move(prefix.blob);
  ByteCursor cursor(data.subspan(prefix.length));
  // Cannot underflow, because parse_blob_prefix rejected chunk_end < chunk_start.
  const std::uint64_t count =
      blob.encrypted_chunks.chunk_end - blob.encrypted_chunks.chunk_start;
  std::vector<Bytes>& chunks = blob.encrypted_chunks.chunks;
  // Each entry takes at least one byte, so the reservation is bounded by the input too.
  chunks.reserve(std::min<std::uint64_t>({count, cursor.remaining(), kMaxListReservation}));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = cursor.read_varint_prefixed();
    // A missing or short entry fails with its name, e.g. "chunk 2 of 5".
    if (!entry) return parse_failure(entry.error(), chunk_entry_name(i, count));
    chunks.push_back(*entry);
  }
  // Bytes after the last announced chunk are not checked.
  return blob;
}

ChunkCiphers::~ChunkCiphers() {
  crypto::wipe(prk_);
  crypto::wipe(nonces_);
}

// The slot is index % 256. On first use the slot's key and nonce are derived, the nonce is kept
// and the cipher is built. Later calls for the same slot only restart the cipher with the kept
// nonce. Example: chunks 3 and 259 share slot 3, so the call for 259 derives nothing.
Result<crypto::OcbDecryptor*> ChunkCiphers::start(std::uint64_t index) {
  const std::size_t slot = static_cast<std::size_t>(index % kKeys);
  std::optional<crypto::OcbDecryptor>& cipher = ciphers_[slot];
  if (!cipher) {
    Okm okm;
    // Wipes okm on every return path, including a failed derivation.
    const crypto::WipeOnExit wipe(okm);
    if (auto status = derive(prk_, chunk_info(index), okm); !status) {
      return fail("failed to derive decryption key for chunk " + std::to_string(index) + ": " +
                  status.error());
    }
    // Kept because okm is wiped when this call returns and restart needs the nonce again.
    std::copy_n(okm.begin(), crypto::kAeadNonceSize, nonces_[slot].begin());
    cipher.emplace(okm_key(okm), okm_nonce(okm));
    // The pointer stays owned by the set, and the next start on the same slot restarts the same
    // decryptor, which is why only one chunk may be in progress at a time.
    return &*cipher;
  }
  cipher->restart(nonces_[slot]);
  return &*cipher;
}

// Derives anew on each call and caches nothing, so it can be const and the returned decryptor is
// independent of the set.
Result<crypto::OcbPieceDecryptor> ChunkCiphers::pieces(std::uint64_t index,
                                                       std::uint64_t text_size) const {
  Okm okm;
  const crypto::WipeOnExit wipe(okm);
  if (auto status = derive(prk_, chunk_info(index), okm); !status) {
    return fail("failed to derive decryption key for chunk " + std::to_string(index) + ": " +
                status.error());
  }
  return crypto::OcbPieceDecryptor(okm_key(okm), okm_nonce(okm), text_size);
}

// Derives the chunk's key the same way as ChunkCiphers, for a single chunk.
Status decrypt_chunk(const PseudorandomKey& prk, std::uint64_t index, Bytes sealed,
                     std::span<std::byte> plaintext) {
  Okm okm;
  const crypto::WipeOnExit wipe(okm);
  if (auto status = derive(prk, chunk_info(index), okm); !status) {
    return fail("failed to derive decryption key for chunk " + std::to_string(index) + ": " +
                status.error());
  }
  // Checked before decrypting, so a chunk shorter than its tag fails the same way whatever the
  // plaintext span is.
  if (sealed.size() < crypto::kAeadTagSize) return fail_with(kChunkFailure, crypto::kAeadError);
  if (auto status =
          crypto::aes256_ocb_decrypt_into(okm_key(okm), okm_nonce(okm), sealed, plaintext);
      !status) {
    return fail_with(kChunkFailure, status.error());
  }
  return {};
}

// Key index i is the chunk's position in the list, counted from zero, and not chunk_start + i.
Result<DecryptedChunks> EncryptedChunks::decrypt(const PseudorandomKey& prk) const {
  DecryptedChunks out;
  out.chunk_start = chunk_start;
  out.chunk_end = chunk_end;
  out.chunks.reserve(chunks.size());
  ChunkCiphers ciphers(prk);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Bytes sealed = chunks[i];
    // The cipher is started before the size check, so a derivation failure is reported before a
    // size failure.
    QUENRITH_TRY(cipher, ciphers.start(i));
    if (sealed.size() < crypto::kAeadTagSize || sealed.size() > crypto::kMaxOcbSealedSize) {
      return fail_with(kChunkFailure, crypto::kAeadError);
    }
    // The blob's bytes stay as they are: the whole blocks are decrypted into the plaintext's own
    // buffer, the last partial one is copied there and decrypted in place. An unverified
    // plaintext goes with its buffer on failure.
    const std::size_t text_size = sealed.size() - crypto::kAeadTagSize;
    // Rounds text_size down to a multiple of 16: with text_size 37, blocks is 32 and 5 bytes are
    // left for finish.
    const std::size_t blocks = text_size & ~(crypto::kAeadTagSize - 1);
    Buffer plaintext(text_size);
    (*cipher)->update(sealed.first(blocks), plaintext.span().first(blocks));
    // The partial block is copied first and then decrypted in place by finish, together with the
    // tag check.
    std::copy_n(sealed.begin() + blocks, text_size - blocks, plaintext.data() + blocks);
    if (auto status = (*cipher)->finish(plaintext.span().subspan(blocks),
                                        sealed.last<crypto::kAeadTagSize>());
        !status) {
      return fail_with(kChunkFailure, status.error());
    }
    out.chunks.push_back(std::move(plaintext));
  }
  return out;
}

// Same errors and same order as the first half of decrypt, so a caller that streams the chunks
// itself reports the same messages.
Result<OpenedBlob> EncryptedBlob::open(const crypto::RsaPrivateKey& private_key,
                                       std::size_t position,
                                       std::span<std::byte> metadata_text) const {
  // Positions count from zero, so the position must be below the number of records.
  if (position >= encrypted_masterkeys.size()) {
    return fail("no master key found in position " + std::to_string(position) + " of the blob");
  }
  auto masterkey = EncryptedMasterkey::parse(encrypted_masterkeys[position]);
  if (!masterkey) {
    return fail_with(kMasterKeyParseFailure, masterkey.error());
  }
  auto prk = masterkey->decrypt(0, private_key);
  if (!prk) return fail_with(kMasterKeyFailure, prk.error());

  Okm okm;
  const crypto::WipeOnExit wipe_okm(okm);
  // The metadata's key and nonce come from kMetadataInfo and the same PRK the chunks use.
  QUENRITH_TRY_VOID(derive(*prk, kMetadataInfo, okm));
  if (auto status = crypto::aes256_ocb_decrypt_into(okm_key(okm), okm_nonce(okm),
                                                    encrypted_metadata, metadata_text);
      !status) {
    return fail_with(kDecryptMetadataFailure, status.error());
  }
  auto metadata = Metadata::parse(metadata_text);
  if (!metadata) return fail_with(kParseMetadataFailure, metadata.error());

  // The PRK goes back to the caller unwiped, since it still has to decrypt the chunks.
  return OpenedBlob{std::move(*metadata), *prk};
}

Result<Blob> EncryptedBlob::decrypt(const crypto::RsaPrivateKey& private_key,
                                    std::size_t position) const {
  // The blob's bytes are read-only here: the metadata needs a buffer of its own.
  const std::size_t sealed = encrypted_metadata.size();
  // A sealed metadata shorter than its tag gets an empty buffer instead of a wrapped size. Parsed
  // blobs always carry the tag bytes.
  Buffer metadata_text(sealed >= crypto::kAeadTagSize ? sealed - crypto::kAeadTagSize : 0);
  QUENRITH_TRY(opened, open(private_key, position, metadata_text.span()));
  // Wipes the PRK when decrypt returns, whether the chunks succeed or fail.
  const crypto::WipeOnExit wipe_prk(opened->prk);
  QUENRITH_TRY(chunks, encrypted_chunks.decrypt(opened->prk));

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
