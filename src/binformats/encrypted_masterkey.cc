/*
 * Reads the encrypted master key record and unwraps it for one recipient. parse walks a ByteCursor
 * in wire order and keeps views into the record, not copies: the magic, the ciphertext length and
 * recipient count as varints, the fixed-size nonce, the ciphertext, the tag, then one
 * 16-bit-prefixed RSA ciphertext per recipient. Every short read becomes an error that names the
 * field. decrypt needs a value as parse built it. It RSA-unwraps one recipient's 16-byte GCM key,
 * opens the ciphertext into a separate secret buffer, and returns only the HKDF-SHA-256 extract of
 * that secret.
 */
#include "binformats/encrypted_masterkey.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "binformats/messages.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/crypto/rsa.h"

namespace quenrith::binformats {
namespace {

constexpr std::string_view kMagic = "EVPK";
constexpr std::size_t kWrappingKeySize = 16;

// Gives every failed read the same wording through describe, with only the field's name changing.
std::unexpected<std::string> malformed(const CursorError& error, std::string_view what) {
  return fail(describe(error, what));
}

}  // namespace

Result<EncryptedMasterkey> EncryptedMasterkey::parse(Bytes record) {
  ByteCursor cursor(record);
  auto magic = cursor.take(kMagic.size());
  if (!magic) return malformed(magic.error(), "the magic");
  if (!std::equal(magic->begin(), magic->end(), kMagic.begin(), kMagic.end(),
                  [](std::byte b, char c) { return b == static_cast<std::byte>(c); })) {
    return fail("field mismatch: the magic is not \"EVPK\"");
  }
  // The length comes before the count on the wire, although the ciphertext itself only follows the
  // nonce.
  auto ciphertext_length = cursor.read_varint();
  if (!ciphertext_length) return malformed(ciphertext_length.error(), "the ciphertext length");
  auto recipient_count = cursor.read_varint();
  if (!recipient_count) return malformed(recipient_count.error(), "the recipient count");

  EncryptedMasterkey key;
  auto nonce = cursor.take(crypto::kAeadNonceSize);
  if (!nonce) return malformed(nonce.error(), "the nonce");
  key.nonce = *nonce;
  // The claimed length is not compared with the record size first. take fails when fewer bytes
  // remain, so an oversized claim ends as an error on the ciphertext.
  auto ciphertext = cursor.take(*ciphertext_length);
  if (!ciphertext) return malformed(ciphertext.error(), "the ciphertext");
  key.ciphertext = *ciphertext;
  auto tag = cursor.take(crypto::kAeadTagSize);
  if (!tag) return malformed(tag.error(), "the tag");
  key.tag = *tag;

  // Each entry takes at least its 2-byte length, so the bytes left bound the reservation.
  key.recipient_keys.reserve(
      std::min<std::uint64_t>({*recipient_count, cursor.remaining() / 2, kMaxListReservation}));
  // A count larger than the entries present fails on the first missing one. For example, a count
  // of 3 with two entries fails on "recipient key 2".
  for (std::uint64_t i = 0; i < *recipient_count; ++i) {
    auto entry = cursor.read_u16_prefixed();
    if (!entry) return malformed(entry.error(), "recipient key " + std::to_string(i));
    key.recipient_keys.push_back(*entry);
  }
  key.recipient_count = *recipient_count;
  return key;
}

Result<PseudorandomKey> EncryptedMasterkey::decrypt(std::uint64_t recipient_id,
                                                    const crypto::RsaPrivateKey& private_key) const {
  // The first<N>() views below need exactly these sizes. A value not built by parse is a
  // programming error, so it throws instead of returning an error result.
  if (nonce.size() != crypto::kAeadNonceSize || tag.size() != crypto::kAeadTagSize) {
    throw std::logic_error("EncryptedMasterkey fields not as parsed");
  }
  // The bound is the list that was actually read, while the message reports the count as read.
  // After a successful parse the two are equal.
  if (recipient_id >= recipient_keys.size()) {
    return fail("Cannot get encrypted key for recipient with id " + std::to_string(recipient_id) +
                " as the encrypted masterkey has only " + std::to_string(recipient_count) +
                " recipients");
  }
  auto wrapping_key = private_key.decrypt_pkcs1v15(recipient_keys[recipient_id]);
  if (!wrapping_key) return fail_with(kMasterKeyRsaFailure, wrapping_key.error());
  // AES-128 takes exactly 16 key bytes, and first<kWrappingKeySize>() below relies on this check.
  if (wrapping_key->size() != kWrappingKeySize) {
    return fail(std::string(kMasterKeyRsaFailure) + "wrapping key must be 16 bytes, got " +
                std::to_string(wrapping_key->size()));
  }

  // The record stays untouched: the secret is opened into its own buffer.
  crypto::SecretBytes master_secret(ciphertext.size());
  auto opened = crypto::aes128_gcm_decrypt(wrapping_key->span().first<kWrappingKeySize>(),
                                           nonce.first<crypto::kAeadNonceSize>(), ciphertext,
                                           tag.first<crypto::kAeadTagSize>(), master_secret.span());
  if (!opened) return fail_with(kMasterKeyAeadFailure, opened.error());

  return crypto::hkdf_sha256_extract(master_secret.span());
}

}  // namespace quenrith::binformats
