/*
 * Loads an RSA private key from PEM and decrypts RSAES-PKCS1-v1_5 ciphertexts with it. from_pem
 * parses the PEM and chooses PKCS #8 or PKCS #1 by label; both decoders end in key_from_info,
 * which accepts only rsaEncryption keys holding a private exponent, and PKCS #1 bytes are first
 * wrapped into a PrivateKeyInfo. decrypt_pkcs1v15 reruns the public limits, performs raw
 * decryption through the library, re-encrypts the result with the public exponent to confirm it,
 * checks the padding with mask arithmetic and copies out the message. key_failure builds every key
 * error message and empties the library error queue.
 */
#include "platform/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "lib/result.h"
#include "platform/crypto/pem.h"

namespace quenrith::crypto {
namespace {

constexpr std::string_view kPkcs8Failure = "failed to parse private key as pkcs8: ";
constexpr std::string_view kPkcs1Failure = "failed to parse private key as pkcs1: ";
constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kPkcs1Label = "RSA PRIVATE KEY";
constexpr std::string_view kDecryptionError = "decryption error";
// What a key file that does not parse is told it should have been.
constexpr std::string_view kKeyFormHint =
    "; expected an RSA private key in PEM form: PKCS #8 (BEGIN PRIVATE KEY) or PKCS #1 (BEGIN RSA "
    "PRIVATE KEY)";
constexpr std::string_view kEncryptedLabel = "ENCRYPTED PRIVATE KEY";
constexpr std::string_view kEncryptedKeyHint =
    "; the key is encrypted with a passphrase: store it unencrypted, as PKCS #8 (BEGIN PRIVATE "
    "KEY) or PKCS #1 (BEGIN RSA PRIVATE KEY)";

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                 detail::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// A key text that is not a usable RSA private key: the form tried, what was wrong, and a hint.
std::unexpected<std::string> key_failure(std::string_view prefix, std::string_view what,
                                         std::string_view hint = kKeyFormHint) {
  // Empties the library error queue so entries left by the failed parse are not seen by later code
  // that reads it.
  ERR_clear_error();
  std::string message(prefix);
  message.append(what).append(hint);
  return std::unexpected(std::move(message));
}

bool has_private_exponent(const EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  // Reading d as a parameter succeeds only when the key holds the private exponent; the copy is
  // wiped and freed at once since only success matters.
  const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  BN_clear_free(d);
  return ok;
}

// True when `der` is exactly one DER SEQUENCE, nothing before or after it.
bool is_single_sequence(std::span<const std::byte> der) {
  // 0x30 is the DER tag of a SEQUENCE; anything shorter than tag plus length byte fails.
  if (der.size() < 2 || der[0] != std::byte{0x30}) return false;
  std::size_t header = 2;
  std::size_t length = std::to_integer<std::size_t>(der[1]);
  // Long form: the low seven bits count the length octets that follow; bytes 30 82 04 A3 give 2
  // octets, length 0x04A3 = 1187 and header 4, so the input must be exactly 1191 bytes.
  if (length >= 0x80) {
    const std::size_t octets = length - 0x80;
    if (octets == 0 || octets > sizeof(std::size_t) || der.size() < 2 + octets) return false;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) {
      length = (length << 8) | std::to_integer<std::size_t>(der[2 + i]);
    }
    header += octets;
  }
  // Only an exact match passes, so trailing bytes and truncated input both fail.
  return length == der.size() - header;
}

// Turns a PrivateKeyInfo into a key, refusing anything but RSA.
Result<PkeyPtr> key_from_info(const PKCS8_PRIV_KEY_INFO* info, std::string_view prefix) {
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) != 1) {
    return key_failure(prefix, "malformed PKCS #8 private key info");
  }
  // The message names the algorithm when the library knows a short name for it, otherwise
  // "unknown".
  if (const int nid = OBJ_obj2nid(algorithm); nid != NID_rsaEncryption) {
    const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    return key_failure(prefix, std::string("the key is not an RSA key (algorithm ") +
                                   (name != nullptr ? name : "unknown") + ")");
  }
  PkeyPtr key(EVP_PKCS82PKEY(info));
  // A key that converts but lacks a private exponent counts as malformed; the wording depends on
  // which decoder called, judged by its prefix.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA") || !has_private_exponent(key.get())) {
    return key_failure(prefix, prefix == kPkcs1Failure ? "malformed PKCS #1 RSA private key"
                                                       : "malformed RSA private key");
  }
  return key;
}

Result<PkeyPtr> decode_pkcs8(std::span<const std::byte> der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return key_failure(kPkcs8Failure, "malformed PKCS #8 private key info");
  // d2i advances p past what it consumed, so any bytes left after the structure are refused.
  if (p != end) return key_failure(kPkcs8Failure, "unexpected bytes after the private key info");
  return key_from_info(info.get(), kPkcs8Failure);
}

// PKCS #1 RSAPrivateKey goes through the same strict path as PKCS #8: it is wrapped as the
// private key of an rsaEncryption PrivateKeyInfo.
Result<PkeyPtr> decode_pkcs1(std::span<const std::byte> der) {
  // Makes the PKCS #1 input exactly one SEQUENCE with nothing around it before it is wrapped.
  if (!is_single_sequence(der)) {
    return key_failure(kPkcs1Failure, "malformed PKCS #1 RSA private key");
  }
  Pkcs8Ptr info(PKCS8_PRIV_KEY_INFO_new());
  // Allocated with the library allocator because ownership of the buffer passes to the info.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(der.size()));
  if (!info || copy == nullptr) {
    OPENSSL_free(copy);
    // Allocation failure is thrown as bad_alloc rather than returned as a key error.
    throw std::bad_alloc();
  }
  std::memcpy(copy, der.data(), der.size());
  // On success the info owns `copy` and wipes it when freed.
  if (PKCS8_pkey_set0(info.get(), OBJ_nid2obj(NID_rsaEncryption), 0, V_ASN1_NULL, nullptr, copy,
                      static_cast<int>(der.size())) != 1) {
    // When set0 refuses, the buffer is still ours, so it is wiped and freed here.
    OPENSSL_clear_free(copy, der.size());
    throw std::bad_alloc();
  }
  // With the rsaEncryption algorithm and a NULL parameter the wrapped key goes through the same
  // checks as a PKCS #8 key.
  return key_from_info(info.get(), kPkcs1Failure);
}

BignumPtr get_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  // A missing parameter gives null after emptying the error queue; callers report that as "invalid
  // modulus".
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BignumPtr(bn);
}

// Constant-time helpers over values below 2^31.
std::uint32_t ct_is_zero(std::uint32_t x) { return 0u - (((x | (0u - x)) >> 31) ^ 1u); }
// mask must be all ones or all zero: all ones picks a, zero picks b.
std::uint32_t ct_select(std::uint32_t mask, std::uint32_t a, std::uint32_t b) {
  return (mask & a) | (~mask & b);
}
// All ones when a >= b: below 2^31 the wrapped difference has its top bit set exactly when a < b;
// a = 10, b = 10 gives 0 and so all ones, a = 9 gives 0xFFFFFFFF and so zero.
std::uint32_t ct_greater_or_equal(std::uint32_t a, std::uint32_t b) {
  return 0u - (((a - b) >> 31) ^ 1u);
}

// e = 65537 (17 bits, odd) passes every step; e = 1 is odd but has 1 bit and fails as too small;
// an even e fails as invalid before the size checks after it.
Status check_public_limits(const BIGNUM* n, const BIGNUM* e) {
  if (BN_num_bits(n) > kMaxRsaModulusBits) return fail("modulus too large");
  if (BN_num_bits(e) > 64) return fail("public exponent too large");
  if (BN_cmp(e, n) >= 0 || !BN_is_odd(n)) return fail("invalid modulus");
  if (!BN_is_odd(e)) return fail("invalid exponent");
  if (BN_num_bits(e) < 2) return fail("public exponent too small");
  if (BN_num_bits(e) > 33) return fail("public exponent too large");
  return {};
}

}  // namespace

Result<RsaPrivateKey> RsaPrivateKey::from_pem(std::string_view pem) {
  auto document = parse_pem(pem);
  // A PEM framing error is reported under the pkcs8 prefix, with the general key-form hint.
  if (!document) return key_failure(kPkcs8Failure, document.error());
  // The label is compared exactly, so a label differing only in case or spacing falls to the PKCS
  // #1 branch and fails there.
  if (document->label == kPkcs8Label) {
    QUENRITH_TRY(key, decode_pkcs8(document->der.span()));
    return RsaPrivateKey(std::move(*key));
  }
  // Only a label other than "PRIVATE KEY" sends us to PKCS #1.
  if (document->label != kPkcs1Label) {
    // An "ENCRYPTED PRIVATE KEY" label gets the passphrase hint; any other unknown label gets the
    // general one.
    return key_failure(kPkcs1Failure,
                       "PEM type label is \"" + std::string(document->label) + "\", expected \"" +
                           std::string(kPkcs1Label) + "\"",
                       document->label == kEncryptedLabel ? kEncryptedKeyHint : kKeyFormHint);
  }
  QUENRITH_TRY(key, decode_pkcs1(document->der.span()));
  return RsaPrivateKey(std::move(*key));
}

// Reads n and e from the key on each call; a key missing either reports "invalid modulus".
Status RsaPrivateKey::check_limits() const {
  const BignumPtr n = get_bn(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  const BignumPtr e = get_bn(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return fail("invalid modulus");
  return check_public_limits(n.get(), e.get());
}

Result<SecretBytes> RsaPrivateKey::decrypt_pkcs1v15(std::span<const std::byte> ciphertext) const {
  const BignumPtr n = get_bn(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  const BignumPtr e = get_bn(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return fail("invalid modulus");
  QUENRITH_TRY_VOID(check_public_limits(n.get(), e.get()));
  // k is the modulus length in bytes, 256 for a 2048-bit modulus; every block below is k bytes
  // long.
  const std::size_t k = static_cast<std::size_t>(BN_num_bytes(n.get()));

  // A one-byte dummy gives BN_bin2bn a valid pointer for an empty ciphertext, which then reads as
  // zero.
  const unsigned char empty = 0;
  const auto* c_bytes =
      ciphertext.empty() ? &empty : reinterpret_cast<const unsigned char*>(ciphertext.data());
  BignumPtr c(BN_bin2bn(c_bytes, static_cast<int>(ciphertext.size()), nullptr));
  if (!c) throw std::bad_alloc();
  // Values at or above n are refused before any private operation.
  if (BN_cmp(c.get(), n.get()) >= 0) return fail(std::string(kDecryptionError));

  // Raw RSA: the padding is checked below, so the library's own PKCS #1 handling (and with it
  // implicit rejection on newer releases) never comes into play.
  SecretBytes c_block(k);
  SecretBytes em(k);
  // Writes the value back left-padded with zeros to exactly k bytes, the input length raw
  // decryption takes.
  if (BN_bn2binpad(c.get(), reinterpret_cast<unsigned char*>(c_block.data()),
                   static_cast<int>(k)) != static_cast<int>(k)) {
    return fail(std::string(kDecryptionError));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx) throw std::bad_alloc();
  std::size_t em_len = k;
  // With no padding the library returns the raw k-byte value; any failure or shorter output
  // becomes the generic decryption error.
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(em.data()), &em_len,
                       reinterpret_cast<const unsigned char*>(c_block.data()), k) != 1 ||
      em_len != k) {
    ERR_clear_error();
    return fail(std::string(kDecryptionError));
  }

  // m^e mod n must give c back; only an inconsistent private key fails this.
  BnCtxPtr bn_ctx(BN_CTX_new());
  BignumPtr m(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(em.data()), static_cast<int>(k), nullptr));
  BignumPtr check(BN_new());
  if (!bn_ctx || !m || !check) throw std::bad_alloc();
  // Marks the secret value for constant-time handling during the exponentiation.
  BN_set_flags(m.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(check.get(), m.get(), e.get(), n.get(), bn_ctx.get()) != 1) {
    ERR_clear_error();
    return fail("internal error");
  }
  // The comparison is kept and m cleared before any return, so the secret value is wiped on both
  // outcomes.
  const bool consistent = BN_cmp(check.get(), c.get()) == 0;
  BN_clear(m.get());
  if (!consistent) return fail("internal error");
  // Eleven bytes is the smallest block that holds 0x00, 0x02, eight padding bytes and the 0x00
  // separator.
  if (k < 11) return fail(std::string(kDecryptionError));

  // EM = 0x00 || 0x02 || PS (at least 8 nonzero bytes) || 0x00 || M, checked without branching
  // on any byte of EM.
  const auto* block = reinterpret_cast<const unsigned char*>(em.data());
  // good stays all ones only when the first byte is 0x00 and the second is 0x02.
  std::uint32_t good = ct_is_zero(block[0]) & ct_is_zero(block[1] ^ 2u);
  std::uint32_t looking = ~0u;
  std::uint32_t zero_index = 0;
  // Every byte is visited; zero_index keeps the first zero at index 2 or later and looking drops
  // to zero once it is found, so for k = 16 with zeros at 12 and 14, zero_index ends as 12.
  for (std::size_t i = 2; i < k; ++i) {
    const std::uint32_t is_zero = ct_is_zero(block[i]);
    zero_index = ct_select(looking & is_zero, static_cast<std::uint32_t>(i), zero_index);
    looking &= ~is_zero;
  }
  // A block with no zero separator leaves looking all ones, which clears good.
  good &= ~looking;
  // A separator at index 10 or later leaves at least eight padding bytes at indexes 2 to 9;
  // zero_index 9 fails.
  good &= ct_greater_or_equal(zero_index, 2 + 8);
  // This is the only branch, and it depends on the combined result alone.
  if (good == 0) return fail(std::string(kDecryptionError));

  // The message is everything after the separator: k = 256 and zero_index 200 give 55 bytes, and a
  // separator in the last byte gives an empty message.
  const std::size_t message_start = zero_index + 1;
  SecretBytes message(k - message_start);
  std::copy(em.data() + message_start, em.data() + k, message.data());
  return message;
}

}  // namespace quenrith::crypto
