// OCB decryption in pieces against OpenSSL's own OCB. The input chooses the key (16, 24 or 32
// bytes), the nonce, where the field is cut and whether one bit of it is flipped; the rest is the
// plaintext, sealed by OpenSSL. Every way of cutting it in two, and the chosen cuts in reverse
// order, must give OpenSSL's plaintext and verdict.
#include "platform/crypto/ocb_pieces.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bodies/fuzz_bodies.h"
#include "fuzz_support.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/openssl_handles.h"

namespace {

using quenrith::binformats::ByteCursor;
using quenrith::crypto::kAeadNonceSize;
using quenrith::crypto::kAeadTagSize;
using quenrith::crypto::kOcbBlockSize;
using quenrith::crypto::OcbPiece;
using quenrith::crypto::OcbPieceDecryptor;

// Inputs beyond this many whole blocks are cut at the chosen points only.
constexpr std::uint64_t kEverySplitBlocks = 64;
constexpr std::size_t kMaxCuts = 7;

// `count` bytes from the front of the input, zeros once it is used up.
std::vector<std::byte> take_padded(ByteCursor& cursor, std::size_t count) {
  std::vector<std::byte> out(count);
  const std::size_t n = std::min(count, cursor.remaining());
  if (n != 0) std::memcpy(out.data(), cursor.take(n)->data(), n);
  return out;
}

unsigned take_u8(ByteCursor& cursor) { return cursor.at_end() ? 0 : *cursor.read_u8(); }

unsigned take_u16(ByteCursor& cursor) {
  const unsigned low = take_u8(cursor);
  return low | take_u8(cursor) << 8;
}

// Ciphertext and tag of `plaintext` under OpenSSL's OCB.
std::vector<std::byte> seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                            std::span<const std::byte> plaintext) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ocb()
                             : key.size() == 24 ? EVP_aes_192_ocb()
                                                : EVP_aes_256_ocb();
  quenrith::crypto::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<std::byte> sealed(plaintext.size() + kAeadTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0;
  int final_len = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), out, &len,
                         reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &final_len) == 1 &&
      static_cast<std::size_t>(len + final_len) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()) ==
          1;
  if (!ok) __builtin_trap();
  return sealed;
}

// Decrypts `sealed` in the pieces between `cuts` (block indices, ascending, within the field),
// last piece first; traps unless the plaintext and the verdict are `expected`'s.
void check_pieces(const OcbPieceDecryptor& decryptor, std::vector<std::byte> sealed,
                  const std::vector<std::uint64_t>& cuts, bool expect_ok,
                  std::span<const std::byte> expected) {
  const std::size_t text_size = sealed.size() - kAeadTagSize;
  std::vector<std::size_t> bounds{0};
  for (const auto cut : cuts) bounds.push_back(cut * kOcbBlockSize);
  bounds.push_back(text_size);
  std::vector<OcbPiece> pieces;
  for (std::size_t i = bounds.size() - 1; i-- > 0;) {
    pieces.push_back(
        decryptor.decrypt_piece(bounds[i] / kOcbBlockSize,
                                std::span(sealed).subspan(bounds[i], bounds[i + 1] - bounds[i])));
  }
  const auto tag = std::span<const std::byte>(sealed).subspan(text_size).first<kAeadTagSize>();
  const bool ok = decryptor.finish(pieces, tag).has_value();
  if (ok != expect_ok) __builtin_trap();
  if (ok && !std::equal(expected.begin(), expected.end(), sealed.begin())) __builtin_trap();
}

}  // namespace

int quenrith::fuzz::fuzz_ocb_pieces(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor(quenrith::fuzz::as_bytes(data, size));
  const unsigned mode = take_u8(cursor);
  const std::size_t key_size = 16 + 8 * (mode % 3);
  const auto key = take_padded(cursor, key_size);
  const auto nonce = take_padded(cursor, kAeadNonceSize);
  std::vector<std::uint64_t> cut_choices(take_u8(cursor) % (kMaxCuts + 1));
  for (auto& cut : cut_choices) cut = take_u16(cursor);
  const std::size_t flip_at = take_u16(cursor);
  const auto plaintext = *cursor.take(cursor.remaining());

  auto sealed = seal(key, nonce, plaintext);
  // Mode bit 2: one bit of the ciphertext or tag flipped, which both must refuse.
  const bool tampered = (mode & 4) != 0;
  if (tampered) sealed[flip_at % sealed.size()] ^= static_cast<std::byte>(1u << (mode >> 5));

  const auto nonce12 = std::span<const std::byte>(nonce).first<kAeadNonceSize>();
  std::vector<std::byte> reference(plaintext.size());
  const bool reference_ok =
      quenrith::crypto::ocb_decrypt(key, nonce12, sealed, reference).has_value();
  if (reference_ok == tampered) __builtin_trap();
  if (reference_ok && !std::equal(reference.begin(), reference.end(), plaintext.begin())) {
    __builtin_trap();
  }

  const OcbPieceDecryptor decryptor(key, nonce12, plaintext.size());
  const std::uint64_t blocks = plaintext.size() / kOcbBlockSize;
  for (auto& cut : cut_choices) cut %= blocks + 1;
  std::sort(cut_choices.begin(), cut_choices.end());
  cut_choices.erase(std::unique(cut_choices.begin(), cut_choices.end()), cut_choices.end());
  check_pieces(decryptor, sealed, cut_choices, reference_ok, reference);
  if (blocks <= kEverySplitBlocks) {
    for (std::uint64_t cut = 0; cut <= blocks; ++cut) {
      check_pieces(decryptor, sealed, {cut}, reference_ok, reference);
    }
  }
  return 0;
}
