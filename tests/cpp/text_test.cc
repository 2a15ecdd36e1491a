#include "lib/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utf8.h"

namespace quenrith {
namespace {

// Every "%XX" becomes its byte, whatever the byte; a "%" without two hex digits after it stays,
// also at the very end of the text.
TEST(Text, PercentDecode) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/tmp/my%20vault", "/tmp/my vault"},
      {"%41%62", "Ab"},
      {"%c3%A9", "\xC3\xA9"},
      {"%FF%fe", "\xFF\xFE"},
      {"a%00b", "a\0b"s},
      {"a%2Fb%2f", "a/b/"},
      {"%2E%2e", ".."},
      {"100%", "100%"},
      {"%4", "%4"},
      {"x%4", "x%4"},
      {"x%41", "xA"},
      {"%zz%4g%g4", "%zz%4g%g4"},
      {"%%41", "%A"},
      {"%2541", "%41"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// Only ASCII letters fold; bytes above 0x7F (which a locale-aware fold might touch) never do.
TEST(Text, AsciiCaseAndTrim) {
  EXPECT_EQ(ascii_lower("Content-LENGTH \xC3\x89z"), "content-length \xC3\x89z");
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"ETag", "etag", true},  {"x-MS-date", "X-ms-DATE", true},
      {"", "", true},          {"etag", "etags", false},
      {"\xC9", "\xE9", false}, {"[", "{", false},
      {"@", "`", false},       {"Z", "z", true},
      {"a1-", "A1-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;

  EXPECT_EQ(trim_ascii_space(" \t\r\n a b \n\t"), "a b");
  EXPECT_EQ(trim_ascii_space(" \t\r\n"), "");
  EXPECT_EQ(trim_ascii_space("\va\f"), "\va\f");  // vertical tab and form feed are not trimmed
}

TEST(Text, HexDigitValue) {
  constexpr std::string_view kLower = "0123456789abcdef", kUpper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::size_t at =
        kLower.find(c) != std::string_view::npos ? kLower.find(c) : kUpper.find(c);
    EXPECT_EQ(hex_digit_value(c), at == std::string_view::npos ? -1 : static_cast<int>(at)) << b;
  }
}

// Every scalar value encodes to a sequence the validator accepts whole, and surrogates' and
// too-large encodings (written by hand) are refused by both entry points alike.
TEST(Utf8, EncodingAndSequenceLength) {
  std::string out;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    out.clear();
    append_utf8(out, cp);
    const std::size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), expected) << cp;
    ASSERT_EQ(utf8_sequence_length(out, 0), expected) << cp;
    ASSERT_FALSE(find_invalid_utf8(out).has_value()) << cp;
  }
  const struct {
    std::string_view text;
    std::size_t error_length;  // Utf8Error::length for the sequence at 0
  } bad[] = {
      {"\xC0\x80", 1},          // overlong lead
      {"\xE0\x9F\xBF", 1},      // overlong three-byte form
      {"\xED\xA0\x80", 1},      // surrogate
      {"\xF4\x90\x80\x80", 1},  // above U+10FFFF
      {"\xE2\x82\x41", 2},      // third byte not a continuation
      {"\xE2\x82", 0},          // cut off
      {"\x80", 1},              // stray continuation
      {"\xF5\x80\x80\x80", 1},  // no such lead byte
  };
  for (const auto& c : bad) {
    EXPECT_EQ(utf8_sequence_length(c.text, 0), 0u);
    const auto error = find_invalid_utf8(c.text);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->valid_up_to, 0u);
    EXPECT_EQ(error->length, c.error_length);
  }
  // The error's offset is that of the sequence, after valid text before it.
  const auto later = find_invalid_utf8("ab\xC3\xA9\xE2\x82");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->valid_up_to, 4u);
  EXPECT_EQ(later->length, 0u);
  // ASCII is skipped in steps of eight bytes: every bad sequence, after each length of valid text
  // (ASCII or not) across two steps, and followed by ASCII, is found where it starts.
  for (const auto& c : bad) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const bool multibyte : {false, true}) {
        std::string text(before, 'a');
        if (multibyte && before >= 2) text.replace(before / 2 - 1, 2, "\xC3\xA9");
        text += c.text;
        if (c.error_length != 0) text += std::string(9, 'z');  // a cut-off one stays at the end
        const auto error = find_invalid_utf8(text);
        ASSERT_TRUE(error.has_value()) << before;
        EXPECT_EQ(error->valid_up_to, before) << before;
        EXPECT_EQ(error->length, c.error_length) << before;
      }
    }
  }
  for (std::size_t size = 0; size <= 17; ++size) {
    std::string text(size, 'q');
    EXPECT_FALSE(find_invalid_utf8(text).has_value()) << size;
    if (size >= 2) {
      text.replace(size - 2, 2, "\xC3\xA9");
      EXPECT_FALSE(find_invalid_utf8(text).has_value()) << size;
    }
  }
}

}  // namespace
}  // namespace quenrith
