/*
 * Tests `decode_base64` under three option sets, the order in which it reports faults, round trips
 * through `encode_base64`, and its rule on output size. The `decode` helper sizes its buffer with
 * `base64_decoded_capacity`, decodes into it, then shrinks the string to the count written or
 * returns the error.
 */
#include "lib/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quenrith {
namespace {

// Exactly one of the two members is set.
struct Decoded {
  std::optional<std::string> text;
  std::optional<Base64Error> error;
};

Decoded decode(std::string_view encoded, Base64Options options) {
  // The capacity is an upper bound taken from the encoded text, so the buffer may be longer than
  // the result. "Zg==" writes only one byte.
  std::string out(base64_decoded_capacity(encoded), '\0');
  const auto written =
      decode_base64(encoded, {reinterpret_cast<std::byte*>(out.data()), out.size()}, options);
  if (!written) return {std::nullopt, written.error()};
  // Shrinking to the reported count drops the unused tail of the capacity-sized buffer.
  out.resize(*written);
  return {out, std::nullopt};
}

// The defaults skip no white space and refuse padding characters whose unused bits are set.
constexpr Base64Options kStrict{};
constexpr Base64Options kPem{.skip_whitespace = true, .allow_trailing_bits = true};
constexpr Base64Options kLenientBits{.allow_trailing_bits = true};

TEST(Base64Decode, AcceptsWhatEachOptionAllows) {
  const struct {
    std::string_view encoded;
    Base64Options options;
    std::string_view decoded;
  } cases[] = {
      {"", kStrict, ""},
      {"Zg==", kStrict, "f"},
      {"Zm8=", kStrict, "fo"},
      {"Zm9vYmFy", kStrict, "foobar"},
      // "Zh==" and "Zm9=" set bits beyond the last byte; they read as "f" and "fo".
      {"Zh==", kLenientBits, "f"},
      {"Zm9=", kLenientBits, "fo"},
      {"Zm9v\r\nYmFy\n", kPem, "foobar"},
      {" Zm\t8\v=\f", kPem, "fo"},
      {"Zh==", kPem, "f"},
  };
  for (const auto& c : cases) {
    const Decoded got = decode(c.encoded, c.options);
    ASSERT_TRUE(got.text.has_value()) << c.encoded;
    EXPECT_EQ(*got.text, c.decoded) << c.encoded;
  }
}

// Characters are checked over the whole text first, then the length, counted after any skipped
// white space ("Zm 8" leaves 3), then the padding, then the unused bits. A newline is a bad
// character unless white space is skipped. Padding anywhere but at the very end fails, even when a
// newline splits it.
TEST(Base64Decode, NamesTheFirstFaultInCheckOrder) {
  const struct {
    std::string_view encoded;
    Base64Options options;
    Base64Error error;
  } cases[] = {
      {"Zm9-", kStrict, Base64Error::Character},
      {"Zm9v\n", kStrict, Base64Error::Character},
      {"Zm9v\n", kLenientBits, Base64Error::Character},
      // Characters are checked over the whole text before the length and the padding.
      {"A=A*", kStrict, Base64Error::Character},
      {"Zm8", kStrict, Base64Error::Length},
      {"Zm9=v", kStrict, Base64Error::Length},
      {"Zm 8", kPem, Base64Error::Length},
      {"====", kStrict, Base64Error::Padding},
      {"Z===", kStrict, Base64Error::Padding},
      {"Zm=v", kStrict, Base64Error::Padding},
      {"Zm==Zm8=", kStrict, Base64Error::Padding},
      {"Zm=\n=Zm8=", kPem, Base64Error::Padding},
      {"Zh==", kStrict, Base64Error::TrailingBits},
      {"Zm9=", kStrict, Base64Error::TrailingBits},
      {"Zm9=", Base64Options{.skip_whitespace = true}, Base64Error::TrailingBits},
  };
  for (const auto& c : cases) {
    const Decoded got = decode(c.encoded, c.options);
    ASSERT_TRUE(got.error.has_value()) << c.encoded;
    EXPECT_EQ(*got.error, c.error) << c.encoded;
  }
}

TEST(Base64Decode, RoundTripsEveryLengthAroundAGroup) {
  // Lengths 0 to 6 cover each remainder modulo 3 twice, so every padding form is round-tripped.
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded =
        encode_base64({reinterpret_cast<const std::byte*>(text.data()), text.size()});
    EXPECT_EQ(decode(encoded, kStrict).text, std::string(text)) << encoded;
  }
}

TEST(Base64Decode, RefusesAnOutputSmallerThanTheCapacity) {
  std::array<std::byte, 2> out{};
  // "Zm8=" decodes to just two bytes, yet a two-byte output still throws. The check is made
  // against the capacity, not the decoded size, and the fault is reported by an exception rather
  // than an error value.
  EXPECT_THROW((void)decode_base64("Zm8=", out), std::invalid_argument);
}

}  // namespace
}  // namespace quenrith
