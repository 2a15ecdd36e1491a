/*
 * Tests parsing and RSA unwrapping of the encrypted masterkey record. The record is a magic, then
 * the ciphertext length and recipient count as varints, a 12-byte nonce, the ciphertext and a
 * 16-byte tag, and then one two-byte length and RSA ciphertext per recipient. Records come from
 * seal_master_secret and encode, often after one field of the MasterkeyRecord is edited. parse
 * returns views into the record, and decrypt takes a recipient index and an RsaPrivateKey loaded
 * from PEM. decrypt_error folds every stage into one string, so a single comparison checks either
 * the unwrapped key's hex or the exact error.
 */
#include "binformats/encrypted_masterkey.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "blob_writer.h"
#include "rsa_keys_fixture.h"

namespace quenrith::binformats {
namespace {

using test_support::ByteVec;

// Copies a parsed view into a ByteVec so EXPECT_EQ can compare it with the field that built the
// record.
ByteVec vec(std::span<const std::byte> b) { return ByteVec(b.begin(), b.end()); }

// Gives "<parsed>" on success, so an unexpectedly valid record fails the comparison with a
// readable value.
std::string parse_error(const ByteVec& record) {
  auto key = EncryptedMasterkey::parse(record);
  return key ? "<parsed>" : key.error();
}

// Keys are generated once per test binary; the 4096- and 4097-bit ones take a few seconds.
class MasterkeyTest : public test_support::RsaKeysTest {
 protected:
  // A fixed 32-byte secret; the offsets in ParseLocatesEveryField rely on its ciphertext also
  // being 32 bytes.
  static ByteVec secret() { return test_support::pattern_bytes(32, 5); }

  // Parse failures get a "parse: " prefix to set them apart from key-loading and decrypt failures.
  // Without a pem, the fixture's pem_ is used, and recipient defaults to entry 0.
  static std::string decrypt_error(const ByteVec& record, std::uint64_t recipient = 0,
                                   const std::string* pem = nullptr) {
    auto parsed = EncryptedMasterkey::parse(record);
    if (!parsed) return "parse: " + parsed.error();
    auto key = crypto::RsaPrivateKey::from_pem(pem != nullptr ? *pem : *pem_);
    if (!key) return key.error();
    auto prk = parsed->decrypt(recipient, *key);
    return prk ? test_support::to_hex(*prk) : prk.error();
  }
};

TEST_F(MasterkeyTest, ParseLocatesEveryField) {
  // Two recipients and nine trailing bytes exercise both the entry loop and the rule that bytes
  // after the last entry are ignored.
  test_support::MasterkeyRecord r = test_support::seal_master_secret(secret(), {key_, other_});
  r.trailing = test_support::pattern_bytes(9, 1);
  const ByteVec record = test_support::encode(r);
  auto key = EncryptedMasterkey::parse(record);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(vec(key->nonce), r.nonce);
  EXPECT_EQ(vec(key->ciphertext), r.ciphertext);
  EXPECT_EQ(vec(key->tag), r.tag);
  ASSERT_EQ(key->recipient_keys.size(), 2u);
  EXPECT_EQ(vec(key->recipient_keys[0]), r.recipients[0]);
  EXPECT_EQ(vec(key->recipient_keys[1]), r.recipients[1]);
  EXPECT_EQ(key->recipient_count, 2u);
  // Views into the record; a 2048-bit key's entry is 256 bytes, length field 00 01.
  EXPECT_EQ(key->nonce.data(), record.data() + 6);
  // 6 + 12 + 32 + 16 = 66, where the first entry's length field starts.
  const std::size_t first_length = 6 + 12 + 32 + 16;
  // 256 is 0x0100, stored low byte first as 00 01.
  EXPECT_EQ(record[first_length], std::byte{0x00});
  EXPECT_EQ(record[first_length + 1], std::byte{0x01});
  EXPECT_EQ(key->recipient_keys[0].data(), record.data() + first_length + 2);

  // Every strict prefix up to the last entry fails; trailing bytes are never needed.
  const std::size_t needed = record.size() - r.trailing.size();
  // n runs from 0, the empty record, to needed - 1, one byte short of the last entry, and every
  // prefix must report a truncation rather than any other error.
  for (std::size_t n = 0; n < needed; ++n) {
    auto prefix = EncryptedMasterkey::parse(std::span(record).first(n));
    ASSERT_FALSE(prefix.has_value()) << n;
    EXPECT_TRUE(prefix.error().starts_with("more input needed for ")) << prefix.error();
  }
  EXPECT_TRUE(EncryptedMasterkey::parse(std::span(record).first(needed)).has_value());
}

TEST(MasterkeyParseTest, Failures) {
  // Builds "EVPK", the ciphertext length a and the recipient count b, then body zero bytes. A
  // 28-byte body is 12 nonce + 0 ciphertext + 16 tag bytes, so with a = 0 it ends exactly after
  // the tag.
  auto record_with = [](std::uint64_t a, std::uint64_t b, std::size_t body) {
    ByteVec out = test_support::from_text("EVPK");
    test_support::put_varint(out, a);
    test_support::put_varint(out, b);
    out.resize(out.size() + body);
    return out;
  };
  // One entry that announces 256 bytes but is followed by only 10.
  ByteVec short_entry = record_with(0, 1, 28);
  test_support::put_u16(short_entry, 256);
  short_entry.resize(short_entry.size() + 10);
  // Only the case of the last magic letter differs, and 40 bytes leave room for the later fields,
  // so only the magic check can fail.
  ByteVec lower_k = test_support::from_text("EVPk");
  lower_k.resize(40);

  // With a = 2^64 - 1, the error echoes the full value against the 8 bytes left after the nonce.
  // With b = 2^64 - 1 and three extra bytes, entry 0 reads length 0 as an empty entry, and failure
  // comes only at entry 1's length.
  const struct {
    ByteVec record;
    const char* error;
  } cases[] = {
      {test_support::from_text("EVPK"),
       "more input needed for the ciphertext length: the data ends inside its varint"},
      {lower_k, "field mismatch: the magic is not \"EVPK\""},
      {test_support::from_text("EVP"), "more input needed for the magic: 4 bytes wanted, 3 left"},
      {record_with(0, 0, 11), "more input needed for the nonce: 12 bytes wanted, 11 left"},
      {record_with(5, 0, 12 + 4), "more input needed for the ciphertext: 5 bytes wanted, 4 left"},
      {record_with(std::numeric_limits<std::uint64_t>::max(), 0, 20),
       "more input needed for the ciphertext: 18446744073709551615 bytes wanted, 8 left"},
      {record_with(0, 0, 12 + 15), "more input needed for the tag: 16 bytes wanted, 15 left"},
      {record_with(0, 1, 28), "more input needed for recipient key 0: 2 bytes wanted, 0 left"},
      {short_entry, "more input needed for recipient key 0: 256 bytes wanted, 10 left"},
      {record_with(0, std::numeric_limits<std::uint64_t>::max(), 28 + 3),
       "more input needed for recipient key 1: 2 bytes wanted, 1 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.record), c.error);
}

TEST_F(MasterkeyTest, UnwrapsToTheHkdfExtractOfTheSecret) {
  const std::string expected = test_support::to_hex(test_support::hkdf_extract(secret()));
  // The tested key comes second, so index 1 must unwrap and entry 0 must fail. The same record is
  // also read with the key as PKCS #1 PEM and, unchanged in result, with 30 trailing bytes.
  test_support::MasterkeyRecord r = test_support::seal_master_secret(secret(), {other_, key_});
  const ByteVec record = test_support::encode(r);
  EXPECT_EQ(decrypt_error(record, 1), expected);
  const std::string pkcs1 = test_support::pkcs1_pem(key_);
  EXPECT_EQ(decrypt_error(record, 1, &pkcs1), expected);
  r.trailing = test_support::pattern_bytes(30, 2);
  EXPECT_EQ(decrypt_error(test_support::encode(r), 1), expected);
  // Entry 0 is for the other key.
  EXPECT_EQ(decrypt_error(record, 0), "failed to decrypt encrypted masterkey: decryption error");
}

TEST_F(MasterkeyTest, EmptyMasterSecret) {
  const ByteVec record = test_support::encode(test_support::seal_master_secret({}, {key_}));
  // The expected value equals the empty-key, empty-message HMAC-SHA256 vector in the digest test.
  EXPECT_EQ(decrypt_error(record),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST_F(MasterkeyTest, RecipientMustHaveAnEntry) {
  // An index equal to the recipient count is rejected, for 0 of 0 and for 2 of 2 entries.
  EXPECT_EQ(decrypt_error(test_support::encode(test_support::seal_master_secret(secret(), {})), 0),
            "Cannot get encrypted key for recipient with id 0 as the encrypted masterkey has only "
            "0 recipients");
  EXPECT_EQ(decrypt_error(
                test_support::encode(test_support::seal_master_secret(secret(), {key_, key_})), 2),
            "Cannot get encrypted key for recipient with id 2 as the encrypted masterkey has only "
            "2 recipients");
}

// An EC key, a passphrase-encrypted PKCS #8 key and non-PEM text each fail while loading the key.
// The encrypted key's message comes from the PKCS #1 attempt; the other two come from PKCS #8.
TEST_F(MasterkeyTest, KeyFilesThatAreNotUsableRsaKeys) {
  const ByteVec record = test_support::encode(test_support::seal_master_secret(secret(), {key_}));
  const std::string ec = test_support::pkcs8_pem(test_support::generate_ec().get());
  EXPECT_EQ(decrypt_error(record, 0, &ec),
            "failed to parse private key as pkcs8: the key is not an RSA key (algorithm "
            "id-ecPublicKey); expected an RSA private key in PEM form: PKCS #8 (BEGIN PRIVATE "
            "KEY) or PKCS #1 (BEGIN RSA PRIVATE KEY)");
  const std::string encrypted = test_support::encrypted_pkcs8_pem(key_);
  EXPECT_EQ(decrypt_error(record, 0, &encrypted),
            "failed to parse private key as pkcs1: PEM type label is \"ENCRYPTED PRIVATE KEY\", "
            "expected \"RSA PRIVATE KEY\"; the key is encrypted with a passphrase: store it "
            "unencrypted, as PKCS #8 (BEGIN PRIVATE KEY) or PKCS #1 (BEGIN RSA PRIVATE KEY)");
  const std::string garbage = "not a key";
  EXPECT_EQ(decrypt_error(record, 0, &garbage),
            "failed to parse private key as pkcs8: no PEM begin line; expected an RSA private key in PEM "
            "form: PKCS #8 (BEGIN PRIVATE KEY) or PKCS #1 (BEGIN RSA PRIVATE KEY)");
}

TEST_F(MasterkeyTest, AnyFlippedBitOfTheGcmFieldsFails) {
  const test_support::MasterkeyRecord r = test_support::seal_master_secret(secret(), {key_});
  const std::string expected =
      "Failed to decrypt encrypted masterkey: authenticated decryption failed";
  for (ByteVec test_support::MasterkeyRecord::*field :
       {&test_support::MasterkeyRecord::nonce, &test_support::MasterkeyRecord::ciphertext,
        &test_support::MasterkeyRecord::tag}) {
    // Bit i % 8 of byte i is flipped, so byte 0 gets 0x01 and byte 9 gets 0x02. Every field here
    // has at least eight bytes, so each bit position is hit, and each tampered record must fail
    // authentication.
    for (std::size_t i = 0; i < (r.*field).size(); ++i) {
      test_support::MasterkeyRecord tampered = r;
      (tampered.*field)[i] ^= static_cast<std::byte>(1u << (i % 8));
      ASSERT_EQ(decrypt_error(test_support::encode(tampered)), expected) << i;
    }
  }
}

TEST_F(MasterkeyTest, WrappingKeyMustBe16Bytes) {
  for (std::size_t size : {0u, 15u, 17u, 32u}) {
    // Sealed with no recipients, then given one entry whose RSA plaintext is size bytes; lengths
    // just below and above 16, plus 0 and 32, are each rejected with the length received.
    test_support::MasterkeyRecord r = test_support::seal_master_secret(secret(), {});
    r.recipients = {test_support::rsa_pkcs1_encrypt(key_, test_support::pattern_bytes(size, 1))};
    EXPECT_EQ(decrypt_error(test_support::encode(r)),
              "failed to decrypt encrypted masterkey: wrapping key must be 16 bytes, got " +
                  std::to_string(size));
  }
}

TEST_F(MasterkeyTest, RecipientEntryWithoutLeadingZeros) {
  test_support::MasterkeyRecord r = test_support::seal_master_secret(secret(), {key_});
  // Re-wrap until the ciphertext starts with a zero byte, then store it without that byte.
  for (unsigned seed = 2; r.recipients[0][0] != std::byte{0} && seed < 100000; ++seed) {
    r = test_support::seal_master_secret(secret(), {key_}, seed);
  }
  ASSERT_EQ(r.recipients[0][0], std::byte{0});
  // Dropping the zero leaves an entry one byte shorter than before, which must still unwrap to the
  // expected key.
  r.recipients[0].erase(r.recipients[0].begin());
  EXPECT_EQ(decrypt_error(test_support::encode(r)),
            test_support::to_hex(test_support::hkdf_extract(secret())));
}

TEST_F(MasterkeyTest, ModulusSizeLimit) {
  // OpenSSL's generator cannot make a 4097-bit modulus, so that key is built from two primes.
  test_support::Pkey big = test_support::rsa_from_primes(2049, 2048);
  test_support::Pkey largest = test_support::generate_rsa(4096);
  const std::string big_pem = test_support::pkcs8_pem(big.get());
  const std::string largest_pem = test_support::pkcs1_pem(largest.get());

  const ByteVec to_big =
      test_support::encode(test_support::seal_master_secret(secret(), {big.get()}));
  EXPECT_EQ(decrypt_error(to_big, 0, &big_pem),
            "failed to decrypt encrypted masterkey: modulus too large");
  const ByteVec to_largest =
      test_support::encode(test_support::seal_master_secret(secret(), {largest.get()}));
  EXPECT_EQ(decrypt_error(to_largest, 0, &largest_pem),
            test_support::to_hex(test_support::hkdf_extract(secret())));
}

}  // namespace
}  // namespace quenrith::binformats
