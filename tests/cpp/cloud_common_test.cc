/*
 * Checks that Base64 text round-trips through the secret decoder, and that any text not in exact
 * canonical form is refused.
 */
#include "platform/storage/cloud_common.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/base64.h"

namespace quenrith::storage {
namespace {

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(SecretBase64, RoundTripsAndRefusesNonCanonicalText) {
  // Lengths 0 to 6 cover every padding case: none, one "=" and two.
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = encode_base64(bytes_of(text));
    auto decoded = decode_secret_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()),
              text);
  }
  EXPECT_EQ(encode_base64(bytes_of("foobar")), "Zm9vYmFy");
  EXPECT_EQ(encode_base64(bytes_of("fo")), "Zm8=");
  // Each of these is refused: missing or misplaced padding, text after padding, a newline, a
  // character outside the standard alphabet, non-zero leftover bits, and padding alone.
  for (std::string_view bad :
       {"Zm8", "Zm9=v", "Zm==Zm8=", "Zm9v\n", "Zm9-", "Zh==", "Zm9=", "====", "Z==="}) {
    EXPECT_FALSE(decode_secret_base64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quenrith::storage
