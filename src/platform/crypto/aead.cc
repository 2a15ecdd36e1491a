/*
 * Decrypts and verifies AES-OCB and AES-128-GCM sealed data through OpenSSL's EVP interface,
 * either in one call (aead_decrypt, behind ocb_decrypt and aes128_gcm_decrypt) or a piece at a
 * time (OcbDecryptor). A tag that does not verify, or sealed input of the wrong size, returns the
 * kAeadError status and, in the one-call path, zeroes the output; a caller's misuse (key size,
 * output size, partial overlap) throws std::invalid_argument, and unexpected OpenSSL failures go
 * to openssl_fault. OcbDecryptor keeps one cipher context: after construction, update takes whole
 * blocks, finish takes the last partial block and the tag, and restart begins the next message
 * with a new nonce. Fuzz builds swap both paths for pass-throughs that always verify.
 */
#include "platform/crypto/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "lib/result.h"
#include "platform/crypto/openssl_handles.h"

namespace quenrith::crypto {
namespace {

// EVP update lengths are ints: larger inputs go in pieces that keep 16-byte block alignment, so
// nothing is buffered between pieces and in-place decryption stays in step.
[[maybe_unused]] constexpr std::size_t kUpdatePiece = std::size_t{1} << 30;

// Output may be the input itself (in place) or lie apart from it. Any other overlap throws: e.g.
// in at 100 size 32 and out at 116 size 32 gives 116 < 132 and 100 < 148, so it throws.
void check_aliasing(std::span<const std::byte> in, std::span<std::byte> out) {
  if (in.empty() || out.empty()) return;
  const auto in_begin = reinterpret_cast<std::uintptr_t>(in.data());
  const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data());
  if (in_begin == out_begin) return;
  if (out_begin < in_begin + in.size() && in_begin < out_begin + out.size()) {
    throw std::invalid_argument("AEAD output partially overlaps its input");
  }
}

Status auth_failure(std::span<std::byte> plaintext) {
  // Clears the OpenSSL error queue, so a failed verification leaves no errors behind for later
  // OpenSSL calls.
  ERR_clear_error();
  // Unverified plaintext must not be mistaken for data.
  if (!plaintext.empty()) std::memset(plaintext.data(), 0, plaintext.size());
  return fail(std::string(kAeadError));
}

#ifdef QUENRITH_FUZZING_SKIP_AUTH
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "QUENRITH_FUZZING_SKIP_AUTH is for fuzz builds only"
#endif
// Fuzz builds only: the ciphertext passes through as the plaintext and every tag verifies, so a
// fuzzer controls what the decoders behind the tags read.
Status aead_decrypt(const EVP_CIPHER*, std::span<const std::byte>, Nonce,
                    std::span<const std::byte> ciphertext, std::span<const std::byte, kAeadTagSize>,
                    std::span<std::byte> plaintext) {
  // memmove tolerates the buffers overlapping, and equal pointers (in place) need no copy.
  if (!ciphertext.empty() && plaintext.data() != ciphertext.data()) {
    std::memmove(plaintext.data(), ciphertext.data(), ciphertext.size());
  }
  return {};
}
#else
// One AEAD decryption with a fresh context. `ciphertext` and `plaintext` have equal sizes.
Status aead_decrypt(const EVP_CIPHER* cipher, std::span<const std::byte> key, Nonce nonce,
                    std::span<const std::byte> ciphertext,
                    std::span<const std::byte, kAeadTagSize> tag, std::span<std::byte> plaintext) {
  // A fresh context per call, so no state is shared between decryptions.
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) {
    openssl_fault("cipher initialisation");
  }
  // The nonce length must be set after the cipher is chosen and before the nonce itself is given.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1) {
    openssl_fault("setting the nonce length");
  }
  // Checked before the key is handed over, because OpenSSL reads as many key bytes as the cipher
  // needs; a mismatch is the caller's error and throws rather than failing verification.
  if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(key.size())) {
    throw std::invalid_argument("AEAD key size does not match the cipher");
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    openssl_fault("setting key and nonce");
  }
  // OpenSSL takes a non-const pointer but only copies the tag.
  std::byte tag_copy[kAeadTagSize];
  std::memcpy(tag_copy, tag.data(), tag.size());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag_copy) != 1) {
    openssl_fault("setting the expected tag");
  }

  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  std::size_t consumed = 0;
  std::size_t written = 0;
  while (consumed < ciphertext.size()) {
    // kUpdatePiece fits in an int and is a whole number of blocks, so e.g. 3 GiB goes in as three
    // 1 GiB updates with nothing held back between them.
    const std::size_t piece = std::min(kUpdatePiece, ciphertext.size() - consumed);
    int out_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + written, &out_len, in + consumed,
                          static_cast<int>(piece)) != 1) {
      // Any update failure is reported as an authentication failure, which also zeroes the
      // plaintext.
      return auth_failure(plaintext);
    }
    consumed += piece;
    written += static_cast<std::size_t>(out_len);
  }
  // The final step may flush a buffered partial block; give it real memory even when the
  // plaintext is empty.
  unsigned char scratch[kAeadTagSize];
  unsigned char* final_out = plaintext.empty() ? scratch : out + written;
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), final_out, &final_len) != 1) return auth_failure(plaintext);
  written += static_cast<std::size_t>(final_len);
  // Decryption must produce exactly one plaintext byte per ciphertext byte; any shortfall is an
  // OpenSSL fault, not bad input.
  if (written != plaintext.size()) openssl_fault("short AEAD output");
  return {};
}
#endif

// The key size picks the AES variant: 16, 24 or 32 bytes for AES-128, -192 or -256. Other sizes
// throw.
const EVP_CIPHER* ocb_cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ocb();
    case 24:
      return EVP_aes_192_ocb();
    case 32:
      return EVP_aes_256_ocb();
    default:
      throw std::invalid_argument("AES-OCB key must be 16, 24 or 32 bytes");
  }
}

}  // namespace

// Sealed input is the ciphertext followed by the tag. A size outside [kAeadTagSize,
// kMaxOcbSealedSize] comes from the data and fails as authentication, while a wrong plaintext size
// is the caller's misuse and throws.
Status ocb_decrypt(std::span<const std::byte> key, Nonce nonce, std::span<const std::byte> sealed,
                   std::span<std::byte> plaintext) {
  const EVP_CIPHER* cipher = ocb_cipher_for(key.size());
  if (sealed.size() < kAeadTagSize || sealed.size() > kMaxOcbSealedSize) {
    return auth_failure(plaintext);
  }
  const std::size_t text_size = sealed.size() - kAeadTagSize;
  if (plaintext.size() != text_size) {
    throw std::invalid_argument("AES-OCB output must be the sealed size less the tag");
  }
  const auto ciphertext = sealed.first(text_size);
  check_aliasing(ciphertext, plaintext);
  const auto tag = sealed.subspan(text_size).first<kAeadTagSize>();
  return aead_decrypt(cipher, key, nonce, ciphertext, tag, plaintext);
}

Status aes256_ocb_decrypt_into(std::span<const std::byte, 32> key, Nonce nonce,
                               std::span<const std::byte> sealed, std::span<std::byte> plaintext) {
  return ocb_decrypt(key, nonce, sealed, plaintext);
}

Result<Buffer> aes256_ocb_decrypt(std::span<const std::byte, 32> key, Nonce nonce,
                                  std::span<const std::byte> sealed) {
  // Checked before the buffer is allocated, so a short or oversized input allocates nothing;
  // ocb_decrypt repeats the check.
  if (sealed.size() < kAeadTagSize || sealed.size() > kMaxOcbSealedSize) {
    return fail(std::string(kAeadError));
  }
  Buffer plaintext(sealed.size() - kAeadTagSize);
  QUENRITH_TRY_VOID(ocb_decrypt(key, nonce, sealed, plaintext.span()));
  return plaintext;
}

#ifdef QUENRITH_FUZZING_SKIP_AUTH
// Fuzz builds only: the ciphertext is the plaintext and every tag verifies (see aead_decrypt).
struct OcbDecryptor::Impl {};
OcbDecryptor::OcbDecryptor(std::span<const std::byte, 32>, Nonce) : impl_(std::make_unique<Impl>()) {}
void OcbDecryptor::update(std::span<std::byte>) {}
void OcbDecryptor::update(std::span<const std::byte> in, std::span<std::byte> out) {
  if (!in.empty() && in.data() != out.data()) std::memmove(out.data(), in.data(), in.size());
}
void OcbDecryptor::restart(Nonce) {}
Status OcbDecryptor::finish(std::span<std::byte>, std::span<const std::byte, kAeadTagSize>) {
  return {};
}
#else
// The context keeps the key schedule across messages, so restart need not set the key again.
struct OcbDecryptor::Impl {
  CipherCtxPtr ctx;
  // Set by update and reset only by restart; finish reports it as an authentication failure.
  bool failed = false;  // an update failed: the field cannot verify
};

OcbDecryptor::OcbDecryptor(std::span<const std::byte, 32> key, Nonce nonce)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_ocb(), nullptr, nullptr, nullptr) != 1) {
    openssl_fault("cipher initialisation");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
      1) {
    openssl_fault("setting the nonce length");
  }
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    openssl_fault("setting key and nonce");
  }
}

// Must be called between messages: finish leaves the context finalised.
void OcbDecryptor::restart(Nonce nonce) {
  // A new nonce alone makes OpenSSL begin a new message; the key schedule stays.
  if (EVP_DecryptInit_ex(impl_->ctx.get(), nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    openssl_fault("setting the nonce");
  }
  impl_->failed = false;
}

void OcbDecryptor::update(std::span<std::byte> text) { update(text, text); }

void OcbDecryptor::update(std::span<const std::byte> in, std::span<std::byte> out) {
  // Whole blocks keep OpenSSL from holding bytes back, so each piece's output lands at the same
  // offset as its input.
  if (in.size() % kAeadTagSize != 0) {
    throw std::invalid_argument("OCB pieces before the last must be whole blocks");
  }
  if (out.size() != in.size()) throw std::invalid_argument("OCB output must match its input");
  check_aliasing(in, out);
  const auto* from = reinterpret_cast<const unsigned char*>(in.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  std::size_t done = 0;
  // After one failed update the rest of the input is skipped and left as is; the failure is
  // reported by finish.
  while (done < in.size() && !impl_->failed) {
    const std::size_t piece = std::min(kUpdatePiece, in.size() - done);
    int out_len = 0;
    if (EVP_DecryptUpdate(impl_->ctx.get(), to + done, &out_len, from + done,
                          static_cast<int>(piece)) != 1) {
      impl_->failed = true;
    }
    done += piece;
  }
}

Status OcbDecryptor::finish(std::span<std::byte> rest,
                            std::span<const std::byte, kAeadTagSize> tag) {
  // The rest must be shorter than a block; whole blocks go through update.
  if (rest.size() >= kAeadTagSize) throw std::invalid_argument("OCB rest must be a partial block");
  if (impl_->failed) return fail(std::string(kAeadError));
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  // A partial block is held by the cipher and comes out of the final step.
  unsigned char out[kAeadTagSize];
  int out_len = 0;
  if (!rest.empty() &&
      EVP_DecryptUpdate(ctx, out, &out_len, reinterpret_cast<const unsigned char*>(rest.data()),
                        static_cast<int>(rest.size())) != 1) {
    ERR_clear_error();
    return fail(std::string(kAeadError));
  }
  std::byte tag_copy[kAeadTagSize];
  std::memcpy(tag_copy, tag.data(), tag.size());
  // The tag is set only after all data, just before the final step checks it.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag_copy) !=
      1) {
    openssl_fault("setting the expected tag");
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx, out + out_len, &final_len) != 1) {
    ERR_clear_error();
    return fail(std::string(kAeadError));
  }
  // The final step must yield exactly the rest's length; otherwise it is an OpenSSL fault.
  if (static_cast<std::size_t>(out_len + final_len) != rest.size()) openssl_fault("short AEAD output");
  if (!rest.empty()) std::memcpy(rest.data(), out, rest.size());
  // The stack copy of the plaintext is wiped, whether or not `rest` was empty.
  OPENSSL_cleanse(out, sizeof out);
  return {};
}
#endif

// Defined here, where Impl is complete, so that unique_ptr<Impl> can be moved and destroyed.
OcbDecryptor::OcbDecryptor(OcbDecryptor&&) noexcept = default;
OcbDecryptor& OcbDecryptor::operator=(OcbDecryptor&&) noexcept = default;
OcbDecryptor::~OcbDecryptor() = default;

// GCM takes the tag separately rather than after the ciphertext; the output must be exactly the
// ciphertext's size, and the key is always 16 bytes.
Status aes128_gcm_decrypt(std::span<const std::byte, 16> key, Nonce nonce,
                          std::span<const std::byte> ciphertext,
                          std::span<const std::byte, kAeadTagSize> tag,
                          std::span<std::byte> plaintext) {
  if (plaintext.size() != ciphertext.size()) {
    throw std::invalid_argument("AES-GCM output must be the ciphertext size");
  }
  check_aliasing(ciphertext, plaintext);
  return aead_decrypt(EVP_aes_128_gcm(), key, nonce, ciphertext, tag, plaintext);
}

}  // namespace quenrith::crypto
