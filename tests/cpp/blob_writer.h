// Test-only writer of encrypted blobs, master key records and RSA key files.
//
// It is built straight from the format with OpenSSL primitives chosen to differ from the reader's
// (HKDF from one-shot HMAC, encryption rather than decryption), so a fault in the reader is not
// mirrored here.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::test_support {

using ByteVec = std::vector<std::byte>;

// Every OpenSSL call in this header goes through here. On failure it prints OpenSSL's error queue
// to stderr, which also empties it, and then throws. A test therefore stops at the step named by
// `what` instead of failing later on a confusing result.
inline void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("test writer: ") + what);
  }
}

// Hex digits; spaces may separate groups.
inline ByteVec from_hex(std::string_view hex) {
  // Maps one hex character to 0–15. Any other character throws, so a typo in a test vector fails
  // loudly.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  ByteVec out;
  // -1 means no high nibble is pending; otherwise it holds the first digit of the byte being
  // built.
  int high = -1;
  for (char c : hex) {
    // Spaces are skipped anywhere, even between the two digits of one byte, so "0A ff" and "0 Aff"
    // both give {0x0a, 0xff}.
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::byte>(high * 16 + nibble(c)));
      high = -1;
    }
  }
  // A digit still pending at the end means an odd count, as in "abc".
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Output is lower-case with no separators, and from_hex reads it back unchanged.
inline std::string to_hex(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bytes) {
    out.push_back(kDigits[std::to_integer<int>(b) >> 4]);
    out.push_back(kDigits[std::to_integer<int>(b) & 15]);
  }
  return out;
}

// Copies each char as one byte with no terminator, so "EVPK" gives exactly four bytes.
inline ByteVec from_text(std::string_view text) {
  ByteVec out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
  return out;
}

inline ByteVec pattern_bytes(std::size_t n, unsigned seed) {
  ByteVec out(n);
  // The output is deterministic: the same n and seed always give the same bytes, and different
  // seeds start the 32-bit state at different points.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    // One 32-bit linear congruential step, wrapping modulo 2^32. Only the top byte of the state is
    // kept, because its low bits repeat after short cycles.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::byte>(x >> 24);
  }
  return out;
}

inline void append(ByteVec& out, std::span<const std::byte> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Little-endian base-128: seven bits per byte, with the high bit set on every byte but the last.
// 300 gives 0xAC 0x02, and 0 gives the single byte 0x00.
inline void put_varint(ByteVec& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

// Little-endian, so 0x1234 is written as 0x34 0x12.
inline void put_u16(ByteVec& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}

inline void put_u32(ByteVec& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
}

inline const unsigned char* uc(std::span<const std::byte> b) {
  return reinterpret_cast<const unsigned char*>(b.data());
}

// ---- HKDF-SHA-256 from HMAC (RFC 5869).

inline ByteVec hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> data) {
  // When a span is empty its data() may be null, so kEmpty gives HMAC a valid pointer; the length
  // passed with it stays 0.
  ByteVec out(32);
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // This succeeds only if HMAC returned a result and wrote the full 32-byte SHA-256 output.
  check(HMAC(EVP_sha256(), key.empty() ? &kEmpty : uc(key), static_cast<int>(key.size()),
             data.empty() ? &kEmpty : uc(data), data.size(),
             reinterpret_cast<unsigned char*>(out.data()), &len) != nullptr &&
            len == 32,
        "HMAC");
  return out;
}

// HKDF-Extract with no salt, which HKDF defines as zero bytes as long as the hash output (here
// 32).
inline ByteVec hkdf_extract(std::span<const std::byte> ikm) {
  return hmac_sha256(ByteVec(32), ikm);
}

// Builds T(1), T(2), … where T(i) = HMAC(prk, T(i-1) | info | i) and T(0) is empty, then cuts the
// concatenation to `length`. The 44 bytes seal_field asks for take two blocks (64 bytes), trimmed
// to 44.
inline ByteVec hkdf_expand(std::span<const std::byte> prk, std::span<const std::byte> info,
                           std::size_t length) {
  ByteVec okm;
  ByteVec t;
  for (unsigned counter = 1; okm.size() < length; ++counter) {
    ByteVec input = t;
    append(input, info);
    input.push_back(static_cast<std::byte>(counter));
    t = hmac_sha256(prk, input);
    append(okm, t);
  }
  okm.resize(length);
  return okm;
}

inline ByteVec metadata_info() {
  // Sixteen bytes in all: the value 4, seven zero bytes, then the eight ASCII bytes of METADATA.
  ByteVec info = {std::byte{4}, {}, {}, {}, {}, {}, {}, {}};
  append(info, from_text("METADATA"));
  return info;
}

inline ByteVec chunk_info(std::uint64_t index) {
  // Sixteen bytes, all zero except byte 8, which holds the index modulo 256; index 3 puts 0x03
  // there.
  ByteVec info(16);
  info[8] = static_cast<std::byte>(index % 256);
  return info;
}

// ---- Authenticated encryption.

inline ByteVec aead_seal(const EVP_CIPHER* cipher, std::span<const std::byte> key,
                         std::span<const std::byte> nonce, std::span<const std::byte> plaintext,
                         ByteVec* tag_out) {
  // Shared by the OCB and GCM sealers. It runs one encryption pass, then either appends the
  // 16-byte tag to the ciphertext or hands it back through tag_out.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  check(ctx != nullptr, "cipher ctx");
  // The cipher is chosen first with no key or nonce, because the nonce length must be set before
  // the nonce itself is given; the next init supplies both.
  check(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1, "init");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1,
        "ivlen");
  check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, uc(key), uc(nonce)) == 1, "key");
  // Leaves room for the ciphertext plus 16 bytes, cut back to the plaintext length once the tag
  // has been read.
  ByteVec out(plaintext.size() + 16);
  int len = 0;
  int total = 0;
  // An empty plaintext skips the update entirely; the final call still yields a tag over nothing.
  if (!plaintext.empty()) {
    check(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                            uc(plaintext), static_cast<int>(plaintext.size())) == 1,
          "update");
    total = len;
  }
  check(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total,
                            &len) == 1,
        "final");
  total += len;
  // Both modes keep the length of the plaintext, so any other total means OpenSSL wrote an
  // unexpected amount.
  check(static_cast<std::size_t>(total) == plaintext.size(), "length");
  ByteVec tag(16);
  // The tag can only be read after the final call.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1, "tag");
  out.resize(plaintext.size());
  if (tag_out != nullptr) {
    *tag_out = tag;
  } else {
    append(out, tag);
  }
  return out;
}

// Ciphertext followed by its 16-byte tag.
inline ByteVec ocb_seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                        std::span<const std::byte> plaintext) {
  // The key length picks the AES variant: 16 bytes gives AES-128, 24 bytes AES-192, and any other
  // length AES-256-OCB.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ocb()
                             : key.size() == 24 ? EVP_aes_192_ocb()
                                                : EVP_aes_256_ocb();
  return aead_seal(cipher, key, nonce, plaintext, nullptr);
}

// Sealed field for `plaintext` under HKDF-Expand(prk, info) as the format splits it.
inline ByteVec seal_field(std::span<const std::byte> prk, std::span<const std::byte> info,
                          std::span<const std::byte> plaintext) {
  // The 44 expanded bytes split into a 12-byte nonce (bytes 0–11) and a 32-byte AES-256 key (bytes
  // 12–43). The result is 16 bytes longer than the plaintext, so 100 bytes of metadata seal to
  // 116.
  const ByteVec okm = hkdf_expand(prk, info, 44);
  return ocb_seal(std::span(okm).subspan(12, 32), std::span(okm).first(12), plaintext);
}

// This is AES-128-GCM, so `key` must be 16 bytes. Unlike ocb_seal, the tag goes into `tag` rather
// than onto the ciphertext.
inline ByteVec gcm_seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                        std::span<const std::byte> plaintext, ByteVec& tag) {
  return aead_seal(EVP_aes_128_gcm(), key, nonce, plaintext, &tag);
}

// ---- RSA keys.

struct PkeyFree {
  // These deleters let unique_ptr own OpenSSL objects, so they are still freed when check throws
  // partway through a function.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Pkey generate_rsa(unsigned bits) {
  Pkey key(EVP_RSA_gen(bits));
  check(key != nullptr, "RSA key generation");
  return key;
}

// A P-256 EC key; parts_of throws on it because it has no RSA parameters.
inline Pkey generate_ec() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

inline Bn bn_from_word(std::uint64_t w) {
  Bn bn(BN_new());
  check(bn && BN_set_word(bn.get(), w) == 1, "BN_set_word");
  return bn;
}

inline Bn bn_from_hex(const char* hex) {
  BIGNUM* bn = nullptr;
  // BN_hex2bn allocates the number and returns how many hex digits it used, or 0 on failure.
  check(BN_hex2bn(&bn, hex) != 0, "BN_hex2bn");
  return Bn(bn);
}

inline Bn bn_copy(const BIGNUM* b) {
  Bn bn(BN_dup(b));
  check(bn != nullptr, "BN_dup");
  return bn;
}

// OpenSSL allocates a new BIGNUM for the parameter, which the returned Bn owns. The parameter name
// doubles as the error text.
inline Bn get_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
  return Bn(bn);
}

// An RSA key from its parts, consistent or not: OpenSSL checks none of them here, which lets
// tests build keys outside our limits.
struct RsaParts {
  // Each part is owned here. rsa_from_parts takes them by const reference, so the same RsaParts
  // can be changed and used again.
  Bn n, e, d, p, q, dp, dq, qinv;
};

inline Pkey rsa_from_parts(const RsaParts& parts) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  check(bld != nullptr, "param builder");
  // All eight parts go in, so the result is a full private key with CRT values. If any push fails,
  // the whole call throws with one message.
  check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, parts.n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, parts.e.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, parts.d.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, parts.p.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, parts.q.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, parts.dp.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, parts.dq.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, parts.qinv.get()) ==
                1,
        "push RSA parts");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  check(params != nullptr, "params");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  // The context is made for RSA by name rather than from an existing key, so the new key takes its
  // values only from the params.
  check(ctx != nullptr && EVP_PKEY_fromdata_init(ctx.get()) == 1, "fromdata init");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1, "fromdata");
  return Pkey(key);
}

// Reads all eight RSA parameters and throws if any is absent, as with an EC key or a public-only
// key.
inline RsaParts parts_of(const EVP_PKEY* key) {
  return {
      get_bn(key, OSSL_PKEY_PARAM_RSA_N),         get_bn(key, OSSL_PKEY_PARAM_RSA_E),
      get_bn(key, OSSL_PKEY_PARAM_RSA_D),         get_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
      get_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2),   get_bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
      get_bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), get_bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// A genuine two-prime key whose modulus has exactly `p_bits + q_bits` bits (OpenSSL's own key
// generation rounds odd sizes down).
inline Pkey rsa_from_primes(int p_bits, int q_bits) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn p(BN_new()), q(BN_new()), n(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new()),
      p1(BN_new()), q1(BN_new()), phi(BN_new());
  Bn e = bn_from_word(65537);
  // Primes are drawn with their top two bits set, so the product has the full bit count.
  check(BN_generate_prime_ex2(p.get(), p_bits, 0, nullptr, nullptr, nullptr, ctx.get()) == 1 &&
            BN_generate_prime_ex2(q.get(), q_bits, 0, nullptr, nullptr, nullptr, ctx.get()) == 1,
        "primes");
  // Computes n = p·q, φ = (p−1)(q−1), d = e⁻¹ mod φ, dp = d mod (p−1), dq = d mod (q−1) and qinv =
  // q⁻¹ mod p. If e shares a factor with φ the inverse fails, and the call throws instead of
  // drawing new primes.
  check(BN_mul(n.get(), p.get(), q.get(), ctx.get()) == 1 &&
            BN_sub(p1.get(), p.get(), BN_value_one()) == 1 &&
            BN_sub(q1.get(), q.get(), BN_value_one()) == 1 &&
            BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) == 1 &&
            BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) != nullptr &&
            BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) == 1 &&
            BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) == 1 &&
            BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) != nullptr,
        "key arithmetic");
  // With p_bits 1025 and q_bits 1024 the modulus must have exactly 2049 bits.
  check(BN_num_bits(n.get()) == p_bits + q_bits, "modulus size");
  return rsa_from_parts({std::move(n), std::move(e), std::move(d), std::move(p), std::move(q),
                         std::move(dp), std::move(dq), std::move(qinv)});
}

// BIO_get_mem_data gives a pointer into the BIO's own buffer, plus its length. The string copies
// those bytes so they outlive the BIO.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
inline BioPtr mem_bio() { return BioPtr(BIO_new(BIO_s_mem()), BIO_free); }

// "PRIVATE KEY" (PKCS #8).
inline std::string pkcs8_pem(EVP_PKEY* key) {
  auto bio = mem_bio();
  // With no cipher and no password, the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PKCS #8 PEM");
  return bio_text(bio.get());
}

// "RSA PRIVATE KEY" (PKCS #1).
inline std::string pkcs1_pem(EVP_PKEY* key) {
  auto bio = mem_bio();
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "PKCS #1 PEM");
  return bio_text(bio.get());
}

// "ENCRYPTED PRIVATE KEY".
inline std::string encrypted_pkcs8_pem(EVP_PKEY* key) {
  auto bio = mem_bio();
  // The password is fixed, and its length is passed separately as 6, so changing the text means
  // changing that count too.
  char password[] = "secret";
  check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password, 6, nullptr,
                                      nullptr) == 1,
        "encrypted PKCS #8 PEM");
  return bio_text(bio.get());
}

inline ByteVec rsa_encrypt(EVP_PKEY* key, std::span<const std::byte> message, int padding) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1,
        "RSA encrypt init");
  std::size_t len = 0;
  // The first call has no output buffer and only reports the largest possible output, which is the
  // modulus size in bytes. The second call writes the ciphertext and sets len to the real length.
  check(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, uc(message), message.size()) == 1, "size");
  ByteVec out(len);
  check(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, uc(message),
                         message.size()) == 1,
        "RSA encrypt");
  out.resize(len);
  return out;
}

// RSAES-PKCS1-v1_5 encryption.
inline ByteVec rsa_pkcs1_encrypt(EVP_PKEY* key, std::span<const std::byte> message) {
  return rsa_encrypt(key, message, RSA_PKCS1_PADDING);
}

// Raw RSA on a k-byte block, for hand-made encryption blocks.
inline ByteVec rsa_raw_encrypt(EVP_PKEY* key, std::span<const std::byte> block) {
  // With no padding, the input must be exactly the modulus size and, read as a number, smaller
  // than the modulus; OpenSSL refuses anything else.
  return rsa_encrypt(key, block, RSA_NO_PADDING);
}

// ---- Master key records.

struct MasterkeyRecord {
  // The defaults fix the sizes encode writes: a 12-byte nonce and a 16-byte tag, both zero.
  ByteVec nonce = ByteVec(12);
  ByteVec ciphertext;
  ByteVec tag = ByteVec(16);
  // Holds one RSA-encrypted wrapping key per recipient, each written with a two-byte length.
  std::vector<ByteVec> recipients;
  // Written raw after the last recipient; empty by default.
  ByteVec trailing;
};

// Layout: "EVPK", a varint ciphertext length, a varint recipient count, the nonce, ciphertext and
// tag, then each recipient as a u16 length followed by its bytes. A 32-byte ciphertext with two
// 256-byte entries starts E V P K 0x20 0x02, and each entry is preceded by 0x00 0x01.
inline ByteVec encode(const MasterkeyRecord& r) {
  ByteVec out = from_text("EVPK");
  put_varint(out, r.ciphertext.size());
  put_varint(out, r.recipients.size());
  append(out, r.nonce);
  append(out, r.ciphertext);
  append(out, r.tag);
  for (const auto& entry : r.recipients) {
    put_u16(out, static_cast<std::uint16_t>(entry.size()));
    append(out, entry);
  }
  append(out, r.trailing);
  return out;
}

// The master secret under a fresh wrapping key, which is RSA-encrypted to each recipient.
inline MasterkeyRecord seal_master_secret(std::span<const std::byte> master_secret,
                                          const std::vector<EVP_PKEY*>& recipients,
                                          unsigned seed = 1) {
  MasterkeyRecord r;
  // The wrapping key and the nonce come from the seed (seed and seed + 100, so they differ), which
  // makes the GCM part reproducible. The RSA entries are not reproducible, because PKCS #1 v1.5
  // encryption pads with random bytes.
  const ByteVec wrapping_key = pattern_bytes(16, seed);
  r.nonce = pattern_bytes(12, seed + 100);
  // GCM writes the tag into r.tag, so the ciphertext stays the same length as the secret.
  r.ciphertext = gcm_seal(wrapping_key, r.nonce, master_secret, r.tag);
  for (EVP_PKEY* key : recipients) r.recipients.push_back(rsa_pkcs1_encrypt(key, wrapping_key));
  return r;
}

// ---- Blobs.

struct BlobLayout {
  // Every field is written exactly as it stands, so a test can set any one of them to a value the
  // format does not allow.
  ByteVec magic = from_text("VAULT_MAGIC");
  std::uint32_t header_word0 = 0;
  std::uint32_t header_word1 = 0;
  std::vector<ByteVec> masterkeys;
  ByteVec sealed_metadata = ByteVec(16);  // its length varint is size - 16
  std::byte zero{0};
  ByteVec descriptor = ByteVec(24);
  std::uint64_t section = 0;
  std::uint64_t chunk_start = 0;
  std::uint64_t chunk_end = 0;  // chunk_start + sealed_chunks.size() unless a test says otherwise
  std::vector<ByteVec> sealed_chunks;
  ByteVec trailing;
};

inline ByteVec encode(const BlobLayout& b) {
  ByteVec out = b.magic;
  put_u32(out, b.header_word0);
  put_u32(out, b.header_word1);
  // The record count takes a single byte.
  out.push_back(static_cast<std::byte>(b.masterkeys.size()));
  for (const auto& record : b.masterkeys) {
    put_varint(out, record.size());
    append(out, record);
  }
  // The metadata length leaves out its 16-byte tag, while each chunk length below includes it.
  // sealed_metadata must hold at least 16 bytes for this unsigned subtraction to stay in range.
  put_varint(out, b.sealed_metadata.size() - 16);
  append(out, b.sealed_metadata);
  out.push_back(b.zero);
  append(out, b.descriptor);
  put_varint(out, b.section);
  put_varint(out, b.chunk_start);
  put_varint(out, b.chunk_end);
  for (const auto& chunk : b.sealed_chunks) {
    put_varint(out, chunk.size());
    append(out, chunk);
  }
  append(out, b.trailing);
  return out;
}

// A blob whose master secret is wrapped for `recipients`, with sealed metadata and chunks.
inline BlobLayout seal_blob(std::span<const std::byte> master_secret,
                            const std::vector<EVP_PKEY*>& recipients,
                            std::span<const std::byte> metadata_json,
                            const std::vector<ByteVec>& chunks) {
  BlobLayout b;
  b.masterkeys.push_back(encode(seal_master_secret(master_secret, recipients)));
  // One pseudo-random key feeds every field; only the info string differs between the metadata and
  // each chunk.
  const ByteVec prk = hkdf_extract(master_secret);
  b.sealed_metadata = seal_field(prk, metadata_info(), metadata_json);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Chunk i is sealed under chunk_info(i), counting from 0 to match chunk_start, which stays 0.
    b.sealed_chunks.push_back(seal_field(prk, chunk_info(i), chunks[i]));
  }
  // Because chunk_start is 0, chunk_end equals the chunk count: three chunks give 0 and 3, and
  // none give 0 and 0.
  b.chunk_end = chunks.size();
  return b;
}

}  // namespace quenrith::test_support
