#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "blob_writer.h"
#include "ocb_vectors.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/rsa.h"

namespace quenrith::crypto {
namespace {

using test_support::aes256_key;
using test_support::ByteVec;
using test_support::counting_bytes;
using test_support::from_hex;
using test_support::kAes256Ocb;
using test_support::kRfc7253;
using test_support::rfc7253_key;
using test_support::stepped_bytes;
using test_support::to_hex;

Nonce nonce_of(const ByteVec& v) { return std::span<const std::byte>(v).first<kAeadNonceSize>(); }

// ---- AES-OCB

TEST(OcbTest, Rfc7253SamplesDecryptWithAes128) {
  const ByteVec key = rfc7253_key();
  for (const auto& v : kRfc7253) {
    SCOPED_TRACE(v.nonce);
    const ByteVec nonce = from_hex(v.nonce);
    const ByteVec sealed = from_hex(v.sealed);
    ByteVec out(v.plaintext_size);
    ASSERT_TRUE(ocb_decrypt(key, nonce_of(nonce), sealed, out).has_value());
    EXPECT_EQ(out, counting_bytes(v.plaintext_size));

    // The same in place.
    ByteVec work = sealed;
    ASSERT_TRUE(ocb_decrypt(key, nonce_of(nonce), work, std::span(work).first(v.plaintext_size))
                    .has_value());
    EXPECT_EQ(ByteVec(work.begin(), work.begin() + v.plaintext_size),
              counting_bytes(v.plaintext_size));
  }
}

TEST(OcbTest, Aes256MatchesIndependentImplementation) {
  const ByteVec key = aes256_key();
  const auto key32 = std::span<const std::byte>(key).first<32>();
  for (const auto& v : kAes256Ocb) {
    SCOPED_TRACE(v.nonce);
    const ByteVec nonce = from_hex(v.nonce);
    const ByteVec sealed = from_hex(v.sealed);
    auto plaintext = aes256_ocb_decrypt(key32, nonce_of(nonce), sealed);
    ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
    EXPECT_EQ(ByteVec(plaintext->data(), plaintext->data() + plaintext->size()),
              stepped_bytes(v.plaintext_size));

    ByteVec work = sealed;
    ASSERT_TRUE(aes256_ocb_decrypt_into(key32, nonce_of(nonce), work,
                                        std::span(work).first(v.plaintext_size))
                    .has_value());
    EXPECT_EQ(ByteVec(work.begin(), work.begin() + v.plaintext_size),
              stepped_bytes(v.plaintext_size));
  }
}

// One decryptor opens field after field under its key, each with its own nonce: in pieces of
// whole blocks (in place or into another buffer), then the rest with the tag. A field that failed
// or was left unfinished leaves nothing behind for the next.
TEST(OcbTest, DecryptorRestartsUnderItsKey) {
  const ByteVec key = aes256_key();
  const auto key32 = std::span<const std::byte>(key).first<32>();
  std::size_t piece = 0;
  bool in_place = true;
  const auto open = [&](OcbDecryptor& d, ByteVec sealed) -> std::string {
    const std::size_t text = sealed.size() - kAeadTagSize;
    const std::size_t blocks = text & ~(kAeadTagSize - 1);
    ByteVec out = in_place ? ByteVec() : ByteVec(sealed.size());
    std::span<std::byte> plain = in_place ? std::span(sealed) : std::span(out);
    for (std::size_t at = 0; at < blocks; at += piece) {
      const std::size_t n = std::min(piece, blocks - at);
      if (in_place) {
        d.update(std::span(sealed).subspan(at, n));
      } else {
        d.update(std::span<const std::byte>(sealed).subspan(at, n), plain.subspan(at, n));
      }
    }
    std::copy(sealed.begin() + blocks, sealed.begin() + text, plain.begin() + blocks);
    const ByteVec tag(sealed.end() - kAeadTagSize, sealed.end());
    auto status = d.finish(plain.subspan(blocks, text - blocks),
                           std::span<const std::byte>(tag).first<kAeadTagSize>());
    if (!status) return status.error();
    return to_hex(plain.first(text));
  };
  const ByteVec first_nonce = from_hex(kAes256Ocb[0].nonce);
  for (const auto& [piece_size, place] : {std::pair{16, true}, {32, true}, {16, false}}) {
    piece = piece_size;
    in_place = place;
    SCOPED_TRACE(testing::Message() << piece << (in_place ? " in place" : " apart"));
    OcbDecryptor d(key32, nonce_of(first_nonce));
    for (int round = 0; round < 2; ++round) {
      for (const auto& v : kAes256Ocb) {
        const ByteVec nonce = from_hex(v.nonce);
        const ByteVec sealed = from_hex(v.sealed);
        if (round > 0 || &v != &kAes256Ocb[0]) d.restart(nonce_of(nonce));
        EXPECT_EQ(open(d, sealed), to_hex(stepped_bytes(v.plaintext_size))) << v.nonce;

        // A tampered field fails, and one abandoned after a block is dropped by the next start.
        ByteVec tampered = sealed;
        tampered[0] ^= std::byte{1};
        d.restart(nonce_of(nonce));
        EXPECT_EQ(open(d, tampered), std::string(kAeadError)) << v.nonce;
        if (sealed.size() >= 2 * kAeadTagSize) {
          ByteVec partial = sealed;
          d.restart(nonce_of(nonce));
          d.update(std::span(partial).first(kAeadTagSize));
        }
      }
      d.restart(nonce_of(first_nonce));
      EXPECT_EQ(open(d, from_hex(kAes256Ocb[0].sealed)), "");
    }
  }
}

TEST(OcbTest, AnyFlippedBitFailsAndZeroesTheOutput) {
  const ByteVec key = aes256_key();
  const auto key32 = std::span<const std::byte>(key).first<32>();
  const auto& v = kAes256Ocb[2];
  const ByteVec nonce = from_hex(v.nonce);
  const ByteVec sealed = from_hex(v.sealed);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    ByteVec tampered = sealed;
    tampered[i] ^= std::byte{0x01};
    ByteVec out(v.plaintext_size, std::byte{0xAA});
    auto status = aes256_ocb_decrypt_into(key32, nonce_of(nonce), tampered, out);
    ASSERT_FALSE(status.has_value()) << "byte " << i;
    EXPECT_EQ(status.error(), kAeadError);
    EXPECT_EQ(out, ByteVec(v.plaintext_size)) << "unverified plaintext left behind";
  }
  ByteVec other_nonce = nonce;
  other_nonce[11] ^= std::byte{0x80};
  EXPECT_FALSE(aes256_ocb_decrypt(key32, nonce_of(other_nonce), sealed).has_value());
}

TEST(OcbTest, FieldShorterThanTagFails) {
  const ByteVec key = aes256_key();
  const ByteVec nonce(12);
  for (std::size_t size : {0, 1, 15}) {
    auto r = aes256_ocb_decrypt(std::span<const std::byte>(key).first<32>(), nonce_of(nonce),
                                ByteVec(size));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kAeadError);
  }
}

TEST(OcbTest, MisusedOutputSpansAreProgrammingErrors) {
  const ByteVec key = aes256_key();
  const auto key32 = std::span<const std::byte>(key).first<32>();
  const ByteVec nonce(12);
  ByteVec work(64);
  // Output shifted by one byte into its own input.
  EXPECT_THROW((void)aes256_ocb_decrypt_into(key32, nonce_of(nonce), std::span(work).first(48),
                                             std::span(work).subspan(1, 32)),
               std::invalid_argument);
  ByteVec out(10);
  EXPECT_THROW(
      (void)aes256_ocb_decrypt_into(key32, nonce_of(nonce), std::span(work).first(48), out),
      std::invalid_argument);
  EXPECT_THROW((void)ocb_decrypt(ByteVec(20), nonce_of(nonce), work, std::span(work).first(48)),
               std::invalid_argument);

  OcbDecryptor d(key32, nonce_of(nonce));
  EXPECT_THROW(d.update(std::span(work).first(17)), std::invalid_argument);
  const std::span<const std::byte> in = std::span(work).first(32);
  EXPECT_THROW(d.update(in, std::span(work).subspan(16, 32)), std::invalid_argument);
  EXPECT_THROW(d.update(in, std::span(work).subspan(32, 16)), std::invalid_argument);
}

// ---- AES-128-GCM: test cases 1 to 3 of McGrew and Viega's GCM paper.

TEST(GcmTest, PublishedVectorsDecrypt) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72 "
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e "
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };
  for (const auto& c : cases) {
    const ByteVec key = from_hex(c.key), nonce = from_hex(c.nonce),
                  ciphertext = from_hex(c.ciphertext), tag = from_hex(c.tag);
    const auto key16 = std::span<const std::byte>(key).first<16>();
    const auto tag16 = std::span<const std::byte>(tag).first<16>();
    ByteVec out(ciphertext.size());
    ASSERT_TRUE(aes128_gcm_decrypt(key16, nonce_of(nonce), ciphertext, tag16, out).has_value());
    EXPECT_EQ(out, from_hex(c.plaintext));

    ByteVec bad_tag = tag;
    bad_tag[15] ^= std::byte{0x01};
    auto status = aes128_gcm_decrypt(key16, nonce_of(nonce), ciphertext,
                                     std::span<const std::byte>(bad_tag).first<16>(), out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), kAeadError);
  }
}

// ---- HKDF-SHA-256: RFC 5869 test cases 1 to 3.

TEST(HkdfTest, ExtractWithoutSaltMatchesRfc5869Case3) {
  const ByteVec ikm(22, std::byte{0x0b});
  EXPECT_EQ(to_hex(hkdf_sha256_extract(ikm)),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  // Empty input keying material is allowed: HMAC-SHA-256 under a zero key of the empty string.
  EXPECT_EQ(to_hex(hkdf_sha256_extract({})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HkdfTest, ExpandMatchesRfc5869) {
  struct Case {
    const char* prk;
    ByteVec info;
    const char* okm;
  };
  ByteVec info1, info2;
  for (int b = 0xf0; b <= 0xf9; ++b) info1.push_back(static_cast<std::byte>(b));
  for (int b = 0xb0; b <= 0xff; ++b) info2.push_back(static_cast<std::byte>(b));
  const Case cases[] = {
      {"077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5", info1,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244", info2,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6 "
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const ByteVec expected = from_hex(c.okm);
    ByteVec okm(expected.size());
    ASSERT_TRUE(hkdf_sha256_expand(from_hex(c.prk), c.info, okm).has_value());
    EXPECT_EQ(okm, expected);
  }
}

TEST(HkdfTest, ExpandRefusesMoreThan255Blocks) {
  const ByteVec prk(32, std::byte{1});
  ByteVec okm(kMaxHkdfSha256Output);
  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, okm).has_value());
  ByteVec too_long(kMaxHkdfSha256Output + 1);
  auto status = hkdf_sha256_expand(prk, {}, too_long);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "requested 8161 bytes of output, at most 8160 allowed");
}

// ---- PEM framing

TEST(PemTest, ReadsLabelAndBodyWithLaxWhitespace) {
  const std::string text =
      "Bag Attributes: explanatory text\r\n"
      "-----BEGIN RSA PRIVATE KEY-----\r\n"
      "AAEC\r\n"
      " AwQF Bg==\t\r\n"
      "-----END RSA PRIVATE KEY-----  \r\n\n";
  auto doc = parse_pem(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->label, "RSA PRIVATE KEY");
  EXPECT_EQ(to_hex(doc->der.span()), "00010203040506");
}

TEST(PemTest, MalformedFramingIsRefused) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "no PEM begin line"},
      {"AAEC\n", "no PEM begin line"},
      {"-----BEGIN X-----\nAAEC\n", "missing PEM end line"},
      {"-----BEGIN X----\nAAEC\n-----END X-----\n", "malformed PEM begin line"},
      {"-----BEGIN -X-----\nAAEC\n-----END -X-----\n", "malformed PEM type label"},
      {"-----BEGIN A  B-----\nAAEC\n-----END A  B-----\n", "malformed PEM type label"},
      {"-----BEGIN X-----\nAAEC\n-----END Y-----\n", "PEM end line does not match the begin line"},
      {"-----BEGIN X-----\nAAEC\n-----END X-----\ntrailer\n",
       "unexpected text after the PEM end line"},
      {"-----BEGIN X-----\nAA*C\n-----END X-----\n", "PEM body is not valid base64 (character)"},
      {"-----BEGIN X-----\nAAE\n-----END X-----\n", "PEM body is not valid base64 (length)"},
      {"-----BEGIN X-----\nA===\n-----END X-----\n", "PEM body is not valid base64 (padding)"},
      {"-----BEGIN X-----\nAA=A\n-----END X-----\n", "PEM body is not valid base64 (padding)"},
      {"-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nAAEC\n-----END X-----\n",
       "PEM body is not valid base64 (character)"},
  };
  for (const auto& c : cases) {
    auto doc = parse_pem(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
}

// ---- RSA

class RsaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = test_support::generate_rsa(2048).release();
    other_ = test_support::generate_rsa(2048).release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
  }
  static RsaPrivateKey load(const std::string& pem) {
    auto key = RsaPrivateKey::from_pem(pem);
    if (!key) throw std::runtime_error(key.error());
    return std::move(*key);
  }
  // k-byte encryption block 00 02 PS 00 M with a PS of `ps_size` nonzero bytes.
  static ByteVec block(std::size_t k, std::size_t ps_size, const ByteVec& message) {
    ByteVec em = {std::byte{0}, std::byte{2}};
    for (std::size_t i = 0; i < ps_size; ++i) em.push_back(std::byte{0x5A});
    em.push_back(std::byte{0});
    test_support::append(em, message);
    if (em.size() != k) throw std::logic_error("block size");
    return em;
  }
  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* other_ = nullptr;
};

TEST_F(RsaTest, Pkcs8AndPkcs1FormsOfOneKeyDecryptAlike) {
  const ByteVec message = test_support::pattern_bytes(16, 7);
  const ByteVec ciphertext = test_support::rsa_pkcs1_encrypt(key_, message);
  for (const std::string& pem : {test_support::pkcs8_pem(key_), test_support::pkcs1_pem(key_)}) {
    ASSERT_NE(pem.find("PRIVATE KEY-----"), std::string::npos);
    // Decrypting the same block shows both forms carry the one 2048-bit key.
    const RsaPrivateKey key = load(pem);
    auto plaintext = key.decrypt_pkcs1v15(ciphertext);
    ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
    EXPECT_EQ(ByteVec(plaintext->data(), plaintext->data() + plaintext->size()), message);
  }
}

TEST_F(RsaTest, KeyFormatFailuresNameTheFormTried) {
  const std::string pkcs8 = test_support::pkcs8_pem(key_);
  const std::string pkcs1 = test_support::pkcs1_pem(key_);
  std::string pkcs1_der_as_pkcs8 = pkcs1;
  pkcs1_der_as_pkcs8.replace(pkcs1_der_as_pkcs8.find("RSA PRIVATE KEY"), 15, "PRIVATE KEY");
  pkcs1_der_as_pkcs8.replace(pkcs1_der_as_pkcs8.rfind("RSA PRIVATE KEY"), 15, "PRIVATE KEY");
  std::string pkcs8_der_as_pkcs1 = pkcs8;
  pkcs8_der_as_pkcs1.replace(pkcs8_der_as_pkcs1.find("PRIVATE KEY"), 11, "RSA PRIVATE KEY");
  pkcs8_der_as_pkcs1.replace(pkcs8_der_as_pkcs1.rfind("PRIVATE KEY"), 11, "RSA PRIVATE KEY");
  std::string broken_base64_rsa_label = pkcs1;
  broken_base64_rsa_label[broken_base64_rsa_label.find('\n') + 1] = '*';

  // Every failure ends with what a key file should hold; an encrypted one says so.
  const std::string form =
      "; expected an RSA private key in PEM form: PKCS #8 (BEGIN PRIVATE KEY) or PKCS #1 (BEGIN "
      "RSA PRIVATE KEY)";
  const struct {
    std::string pem;
    std::string error;
  } cases[] = {
      {test_support::pkcs8_pem(test_support::generate_ec().get()),
       "failed to parse private key as pkcs8: the key is not an RSA key (algorithm "
       "id-ecPublicKey)" +
           form},
      {test_support::encrypted_pkcs8_pem(key_),
       "failed to parse private key as pkcs1: PEM type label is \"ENCRYPTED PRIVATE KEY\", "
       "expected \"RSA PRIVATE KEY\"; the key is encrypted with a passphrase: store it "
       "unencrypted, as PKCS #8 (BEGIN PRIVATE KEY) or PKCS #1 (BEGIN RSA PRIVATE KEY)"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "failed to parse private key as pkcs1: PEM type label is \"CERTIFICATE\", expected \"RSA "
       "PRIVATE KEY\"" +
           form},
      // A well-framed "PRIVATE KEY" is never retried as PKCS #1.
      {pkcs1_der_as_pkcs8,
       "failed to parse private key as pkcs8: malformed PKCS #8 private key info" + form},
      {pkcs8_der_as_pkcs1,
       "failed to parse private key as pkcs1: malformed PKCS #1 RSA private key" + form},
      // Broken PEM is a PKCS #8 failure whatever its label.
      {broken_base64_rsa_label,
       "failed to parse private key as pkcs8: PEM body is not valid base64 (character)" + form},
      {"not a key", "failed to parse private key as pkcs8: no PEM begin line" + form},
  };
  for (const auto& c : cases) {
    auto key = RsaPrivateKey::from_pem(c.pem);
    ASSERT_FALSE(key.has_value()) << c.error;
    EXPECT_EQ(key.error(), c.error);
  }
}

TEST_F(RsaTest, KeyLimitsAreCheckedInOrder) {
  using test_support::bn_copy;
  using test_support::bn_from_hex;
  const auto real = test_support::parts_of(key_);
  // 2^4096 + 1: a 4097-bit odd modulus.
  const std::string big_n = "1" + std::string(1023, '0') + "1";
  const std::string even_n = "C" + std::string(510, '0') + "2";  // 2048 bits, even
  const struct {
    std::string n_hex;  // empty: the real modulus
    std::string e_hex;
    const char* error;
  } cases[] = {
      {big_n, "10001", "modulus too large"},
      {big_n, "3", "modulus too large"},
      {"", "10000000000000001", "public exponent too large"},  // 2^64 + 1
      {even_n, "10000000000000001", "public exponent too large"},
      {even_n, "10001", "invalid modulus"},
      {even_n, "4", "invalid modulus"},
      {"3", "5", "invalid modulus"},  // e not below n
      {"", "10000", "invalid exponent"},
      {"", "0", "invalid exponent"},
      {"", "1", "public exponent too small"},
      {"", "200000001", "public exponent too large"},  // 2^33 + 1
      {"", "FFFFFFFFFFFFFFFF", "public exponent too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + std::string(" e=") + c.e_hex);
    test_support::RsaParts parts{
        c.n_hex.empty() ? bn_copy(real.n.get()) : bn_from_hex(c.n_hex.c_str()),
        bn_from_hex(c.e_hex.c_str()),
        bn_copy(real.d.get()),
        bn_copy(real.p.get()),
        bn_copy(real.q.get()),
        bn_copy(real.dp.get()),
        bn_copy(real.dq.get()),
        bn_copy(real.qinv.get())};
    auto pkey = test_support::rsa_from_parts(parts);
    const RsaPrivateKey key = load(test_support::pkcs8_pem(pkey.get()));
    auto status = key.check_limits();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
    auto decrypted = key.decrypt_pkcs1v15(ByteVec(256, std::byte{1}));
    ASSERT_FALSE(decrypted.has_value());
    EXPECT_EQ(decrypted.error(), c.error);
  }
  // The largest accepted exponent, 2^33 - 1, passes the limits.
  test_support::RsaParts edge{bn_copy(real.n.get()),  bn_from_hex("1FFFFFFFF"),
                              bn_copy(real.d.get()),  bn_copy(real.p.get()),
                              bn_copy(real.q.get()),  bn_copy(real.dp.get()),
                              bn_copy(real.dq.get()), bn_copy(real.qinv.get())};
  auto edge_key = test_support::rsa_from_parts(edge);
  EXPECT_TRUE(load(test_support::pkcs8_pem(edge_key.get())).check_limits().has_value());
}

TEST_F(RsaTest, CiphertextIsReadAsAnInteger) {
  const RsaPrivateKey key = load(test_support::pkcs8_pem(key_));
  const ByteVec message = test_support::pattern_bytes(16, 3);
  // Find an encryption whose big-endian form starts with a zero byte, then drop that byte.
  ByteVec ciphertext;
  for (int attempt = 0; attempt < 100000; ++attempt) {
    ciphertext = test_support::rsa_pkcs1_encrypt(key_, message);
    if (ciphertext[0] == std::byte{0}) break;
  }
  ASSERT_EQ(ciphertext[0], std::byte{0});
  for (const ByteVec& entry : {ByteVec(ciphertext.begin() + 1, ciphertext.end()), ciphertext}) {
    auto plaintext = key.decrypt_pkcs1v15(entry);
    ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
    EXPECT_EQ(ByteVec(plaintext->data(), plaintext->data() + plaintext->size()), message);
  }
  // Extra leading zeros still name the same integer.
  ByteVec longer(3);
  test_support::append(longer, ciphertext);
  EXPECT_TRUE(key.decrypt_pkcs1v15(longer).has_value());
}

TEST_F(RsaTest, BadBlocksAndOutOfRangeCiphertextsAreDecryptionErrors) {
  const RsaPrivateKey key = load(test_support::pkcs8_pem(key_));
  const std::size_t k = 256;
  const ByteVec m16 = test_support::pattern_bytes(16, 5);
  const ByteVec n = [&] {
    ByteVec out(k);
    BN_bn2binpad(test_support::get_bn(key_, OSSL_PKEY_PARAM_RSA_N).get(),
                 reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(k));
    return out;
  }();

  ByteVec wrong_type = block(k, k - 19, m16);
  wrong_type[1] = std::byte{1};
  ByteVec nonzero_lead = block(k, k - 19, m16);
  nonzero_lead[0] = std::byte{1};
  ByteVec no_separator(k, std::byte{0x33});
  no_separator[0] = std::byte{0};
  no_separator[1] = std::byte{2};
  ByteVec short_ps = block(k, 7, test_support::pattern_bytes(k - 10, 1));
  for (auto& b : std::span(short_ps).subspan(10)) b |= std::byte{1};  // no later zero byte

  const struct {
    const char* name;
    ByteVec entry;
  } cases[] = {
      {"00 01 block", test_support::rsa_raw_encrypt(key_, wrong_type)},
      {"nonzero first byte", test_support::rsa_raw_encrypt(key_, nonzero_lead)},
      {"no zero separator", test_support::rsa_raw_encrypt(key_, no_separator)},
      {"padding of 7 bytes", test_support::rsa_raw_encrypt(key_, short_ps)},
      {"entry encrypted to another key", test_support::rsa_pkcs1_encrypt(other_, m16)},
      {"c equal to n", n},
      {"c above n", ByteVec(k, std::byte{0xFF})},
      {"entry longer than the modulus", ByteVec(k + 1, std::byte{0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plaintext = key.decrypt_pkcs1v15(c.entry);
    ASSERT_FALSE(plaintext.has_value());
    EXPECT_EQ(plaintext.error(), "decryption error");
  }

  // Eight bytes of padding is the minimum that is accepted.
  ByteVec longest = test_support::pattern_bytes(k - 11, 9);
  for (auto& b : longest) b |= std::byte{1};
  auto plaintext = key.decrypt_pkcs1v15(test_support::rsa_raw_encrypt(key_, block(k, 8, longest)));
  ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
  EXPECT_EQ(ByteVec(plaintext->data(), plaintext->data() + plaintext->size()), longest);
}

TEST_F(RsaTest, InconsistentPrivateKeyIsAnInternalError) {
  const auto real = test_support::parts_of(key_);
  using test_support::bn_copy;
  // A wrong private exponent and CRT values: the private operation cannot map back to c.
  test_support::RsaParts parts{bn_copy(real.n.get()),
                               bn_copy(real.e.get()),
                               test_support::bn_from_word(12345),
                               bn_copy(real.q.get()),
                               bn_copy(real.p.get()),
                               test_support::bn_from_word(3),
                               test_support::bn_from_word(5),
                               test_support::bn_from_word(7)};
  auto broken = test_support::rsa_from_parts(parts);
  const RsaPrivateKey key = load(test_support::pkcs8_pem(broken.get()));
  auto plaintext = key.decrypt_pkcs1v15(test_support::rsa_pkcs1_encrypt(key_, ByteVec(16)));
  ASSERT_FALSE(plaintext.has_value());
  EXPECT_EQ(plaintext.error(), "internal error");
}

}  // namespace
}  // namespace quenrith::crypto
