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
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(to_hex(*digest), v.digest) << "'" << v.input << "'";
  }
}

}  // namespace
}  // namespace quenrith::crypto
