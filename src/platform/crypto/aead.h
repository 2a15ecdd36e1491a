// Authenticated decryption: AES in OCB mode (RFC 7253, 12-byte nonce, 16-byte tag, no associated
// data) and AES-128-GCM with its tag stored apart. Every one-shot call sets up its own OpenSSL
// context; an OcbDecryptor keeps its key schedule for the fields it opens one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "lib/buffer.h"
#include "lib/result.h"

namespace quenrith::crypto {

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Sealed OCB fields longer than this are refused (2^36 bytes, far beyond any blob we can hold).
inline constexpr std::uint64_t kMaxOcbSealedSize = std::uint64_t{1} << 36;

// The one description of every authenticated-decryption failure; it deliberately carries no
// detail (wrong key, flipped bit and short input look the same).
inline constexpr std::string_view kAeadError = "authenticated decryption failed";

using Nonce = std::span<const std::byte, kAeadNonceSize>;

// AES-OCB decryption with a 16-, 24- or 32-byte key. `sealed` is the ciphertext followed by its
// 16-byte tag. When sealed.size() >= 16, `plaintext` must be exactly sealed.size() - 16 bytes and
// either start at sealed.data() (in-place decryption) or not overlap `sealed` at all; anything else
// is a programming error (std::invalid_argument). A sealed field shorter than the tag, or a tag
// that does not verify, fails with kAeadError; `plaintext` is then zeroed.
Status ocb_decrypt(std::span<const std::byte> key, Nonce nonce, std::span<const std::byte> sealed,
                   std::span<std::byte> plaintext);

// AEAD_AES_256_OCB_TAGLEN128 into a caller-given span (same aliasing rules as ocb_decrypt).
Status aes256_ocb_decrypt_into(std::span<const std::byte, 32> key, Nonce nonce,
                               std::span<const std::byte> sealed, std::span<std::byte> plaintext);

// AEAD_AES_256_OCB_TAGLEN128 into a new buffer of sealed.size() - 16 bytes owned by the caller.
Result<Buffer> aes256_ocb_decrypt(std::span<const std::byte, 32> key, Nonce nonce,
                                  std::span<const std::byte> sealed);

// AEAD_AES_256_OCB_TAGLEN128 decryption of a sealed field whose bytes arrive in pieces: each
// piece of ciphertext is decrypted in place as it comes, and the tag is checked at the end.
// Nothing decrypted may be used for anything but a result that a failed finish() throws away.
// Fields under the same key follow one another through restart(), which keeps the key schedule.
// The key schedule is cleansed when the decryptor is destroyed.
class OcbDecryptor {
 public:
  OcbDecryptor(std::span<const std::byte, 32> key, Nonce nonce);
  OcbDecryptor(OcbDecryptor&&) noexcept;
  OcbDecryptor& operator=(OcbDecryptor&&) noexcept;
  ~OcbDecryptor();

  // Decrypts the next `text.size()` bytes of ciphertext in place: a multiple of 16 bytes, so that
  // no block is held back between calls (held-back bytes would make in-place output run ahead of
  // its input). Anything else is a programming error (std::invalid_argument).
  void update(std::span<std::byte> text);

  // The same, out of place: `in` decrypted into `out`, of the same size, which either is `in` or
  // does not overlap it (anything else is a programming error).
  void update(std::span<const std::byte> in, std::span<std::byte> out);

  // Decrypts the field's last `rest` bytes (fewer than 16) in place and checks `tag` against the
  // whole field. Fails with kAeadError.
  Status finish(std::span<std::byte> rest, std::span<const std::byte, kAeadTagSize> tag);

  // Starts the next field, under the same key and `nonce`; what was decrypted of the field before
  // (finished, failed or not) counts for nothing.
  void restart(Nonce nonce);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-128-GCM (RFC 5116 AEAD_AES_128_GCM) with empty associated data. `plaintext` must be
// ciphertext.size() bytes and must not overlap `ciphertext` unless it starts at the same address.
// Fails with kAeadError when the tag does not verify; `plaintext` is then zeroed.
Status aes128_gcm_decrypt(std::span<const std::byte, 16> key, Nonce nonce,
                          std::span<const std::byte> ciphertext,
                          std::span<const std::byte, kAeadTagSize> tag,
                          std::span<std::byte> plaintext);

}  // namespace quenrith::crypto
