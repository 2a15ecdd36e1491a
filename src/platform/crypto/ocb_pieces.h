// AES-OCB decryption (RFC 7253, 12-byte nonce, 16-byte tag, no associated data) of one sealed field
// in pieces that may be decrypted in any order and on several threads at once.
//
// OCB allows it: the offset of block i follows from i alone, and the checksum is the xor of all
// plaintext blocks, so each piece starting at a block boundary yields its plaintext and its share
// of the checksum on its own; finish() xors the shares and checks the tag. The block cipher is
// OpenSSL's AES; only the mode is ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/result.h"
#include "platform/crypto/aead.h"

namespace quenrith::crypto {

inline constexpr std::size_t kOcbBlockSize = 16;

// What decrypting one piece leaves for finish(): which bytes of the field it covered and the xor
// of their plaintext blocks (the last one padded as the mode pads it).
struct OcbPiece {
  std::uint64_t first_block = 0;  // the piece began at byte 16 * first_block of the field
  std::uint64_t size = 0;         // bytes
  std::array<std::byte, kOcbBlockSize> checksum{};
};

// One sealed field's decryption, set up once from its key, nonce and ciphertext size on one thread.
// Holds copies of the key and of the values derived from it, cleansed on destruction; borrows
// nothing.
class OcbPieceDecryptor {
 public:
  // `key` is 16, 24 or 32 bytes (AES-128, -192 or -256; anything else is a programming error,
  // std::invalid_argument); `text_size` is the field's ciphertext size without its tag.
  OcbPieceDecryptor(std::span<const std::byte> key, Nonce nonce, std::uint64_t text_size);
  OcbPieceDecryptor(OcbPieceDecryptor&&) noexcept;
  OcbPieceDecryptor& operator=(OcbPieceDecryptor&&) noexcept;
  ~OcbPieceDecryptor();

  std::uint64_t text_size() const;

  // Decrypts the ciphertext bytes `text`, which begin at byte 16 * first_block of the field, in
  // place. `text` is a multiple of 16 bytes unless it ends the field; a piece reaching past the
  // field, or one ending inside a block before the field's end, is a programming error
  // (std::invalid_argument). Safe to call from several threads at once on disjoint pieces. Nothing
  // decrypted may be used for anything but a result that a failed finish() throws away.
  OcbPiece decrypt_piece(std::uint64_t first_block, std::span<std::byte> text) const;

  // Checks `tag` against the pieces decrypted, given in any order. They must cover the field
  // exactly once (empty pieces aside); anything else is a programming error
  // (std::invalid_argument). Fails with kAeadError.
  Status finish(std::span<const OcbPiece> pieces,
                std::span<const std::byte, kAeadTagSize> tag) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenrith::crypto
