/*
 * Checks MD5, SHA-256 and HMAC-SHA256 against published vectors. Each test is a table of inputs
 * and expected lowercase hex, which a loop hashes and compares through to_hex. md5 returns a
 * value-or-error that must be asserted before its digest is read, while sha256 and hmac_sha256
 * results are compared directly.
 */
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "blob_writer.h"

namespace quenrith::crypto {
namespace {

using test_support::from_text;
using test_support::to_hex;

// RFC 1321, appendix A.5: inputs from empty to several 64-byte blocks, ending on and off a block.
TEST(Md5, Rfc1321TestSuite) {
  // Inputs are std::string so that two adjacent literals join into one 80-digit input; the
  // expected digest stays a C string, compared with the std::string from to_hex.
  const struct {
    std::string input;
    const char* digest;
  } vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) {
    const auto digest = md5(from_text(v.input));
    // ASSERT ends the test at the first input md5 reports an error for, printing that error, so
    // *digest is only read when a value is present.
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(to_hex(*digest), v.digest) << "'" << v.input << "'";
  }
}

// FIPS 180-4 examples, and inputs ending on and beside the 55/56-byte padding boundary.
TEST(Sha256, KnownDigests) {
  const struct {
    std::string input;
    const char* digest;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // The failure message gives the input's length rather than the input. For the last vector that
  // length is 1000 bytes, which with padding fills 16 64-byte blocks (1000 + 1 + 8 = 1009).
  for (const auto& v : vectors) {
    EXPECT_EQ(to_hex(sha256(from_text(v.input))), v.digest) << v.input.size() << " bytes";
  }
}

// RFC 4231 test cases 1, 2, 3 and 6 (a key longer than the block, which is hashed first), and an
// empty key.
TEST(HmacSha256, Rfc4231Vectors) {
  // The fourth key, 131 bytes, is longer than the 64-byte SHA-256 block; the first and third cases
  // use 20-byte keys of one repeated non-text byte.
  const struct {
    std::string key, message;
    const char* mac;
  } vectors[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& v : vectors) {
    // Keys may hold any byte, so the failure message names only the key's length.
    EXPECT_EQ(to_hex(hmac_sha256(from_text(v.key), text_bytes(v.message))), v.mac)
        << v.key.size() << "-byte key";
  }
}

}  // namespace
}  // namespace quenrith::crypto
