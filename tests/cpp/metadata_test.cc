/*
 * Tests Metadata::parse, which reads bytes holding JSON into an info record with nrows, ncols,
 * dtype and optional headers. The cases accept the top level and the info value either as an
 * object with named keys or as a positional array, mixed freely, with unknown keys skipped. The
 * helpers turn text into a byte span and reduce failures to strings; message_of drops the " at
 * line" suffix so most cases compare only the wording. Unlike the reader's default mode, these
 * messages carry the kind and position of a bad value but not the value itself, which the last
 * test checks.
 */
#include "binformats/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenrith::binformats {
namespace {

using Headers = std::optional<std::vector<std::string>>;

Result<Metadata> parse(std::string_view text) {
  // std::as_bytes views the characters as const std::byte, which is the input type Metadata::parse
  // takes; no terminator is needed because the size is passed.
  return Metadata::parse(std::as_bytes(std::span(text.data(), text.size())));
}

std::string error_of(std::string_view text) {
  auto m = parse(text);
  // "<parsed>" marks success, so a case that expected an error shows a readable mismatch.
  return m ? std::string("<parsed>") : m.error();
}

std::string message_of(std::string_view text) {
  std::string e = error_of(text);
  // If the suffix is absent, find returns npos and substr keeps the whole message, so messages
  // without a position still compare.
  return e.substr(0, e.find(" at line "));
}

std::string with_info(std::string_view info) {
  // Wraps an info value in the outer object form, so type cases only need to spell out the info
  // part.
  std::string text = R"({"info": )";
  text += info;
  text += "}";
  return text;
}

TEST(Metadata, ReadsTheObjectForm) {
  auto m = parse(
      R"({"info": {"nrows": 3, "ncols": 2, "dtype": "arrowdataset", "headers": ["a", "b"]}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->info.nrows, 3u);
  EXPECT_EQ(m->info.ncols, 2u);
  EXPECT_EQ(m->info.dtype, "arrowdataset");
  // Headers is optional<vector<string>>, so headers that are present compare as an engaged
  // optional even when the list is empty.
  EXPECT_EQ(m->info.headers, (Headers{{"a", "b"}}));
}

TEST(Metadata, HeadersAbsentNullOrEmpty) {
  struct Case {
    std::string_view text;
    Headers headers;
  };
  // An absent headers key and an explicit null both give nullopt, while [] gives an engaged empty
  // list. Key order does not matter, as the row with headers first shows. In the array form the
  // fourth element plays the headers role.
  const Case cases[] = {
      {R"({"info": {"nrows": 1, "ncols": 1, "dtype": "x"}})", std::nullopt},
      {R"({"info": {"nrows": 1, "ncols": 1, "dtype": "x", "headers": null}})", std::nullopt},
      {R"({"info": {"headers": null, "nrows": 1, "ncols": 1, "dtype": "x"}})", std::nullopt},
      {R"({"info": {"nrows": 1, "ncols": 1, "dtype": "x", "headers": []}})",
       Headers{std::vector<std::string>{}}},
      {R"([[1, 1, "x", null]])", std::nullopt},
      {R"([[1, 1, "x", []]])", Headers{std::vector<std::string>{}}},
      {R"([[1, 1, "x", ["c"]]])", Headers{{"c"}}},
  };
  for (const auto& c : cases) {
    auto m = parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(m->info.headers, c.headers) << c.text;
  }
}

TEST(Metadata, ArrayFormsAndUnknownKeys) {
  // Array positions are nrows, ncols, dtype, headers. Unknown keys are skipped along with any
  // nested values, and whitespace or a trailing newline around the document is allowed.
  const std::string_view texts[] = {
      R"([[3, 2, "x", null]])",
      R"([{"nrows": 3, "ncols": 2, "dtype": "x"}])",
      R"({"info": [3, 2, "x", null]})",
      R"({"version": 2, "info": {"comment": {"x": [1]}, "nrows": 3, "ncols": 2, "dtype": "x"},
          "more": [null, true, "s"]})",
      "{\"info\": {\"ncols\": 2, \"dtype\": \"x\", \"nrows\": 3}}\n",
      " \t\r\n[[3,2,\"x\",null]] \t\r\n",
  };
  for (auto text : texts) {
    auto m = parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error();
    EXPECT_EQ(m->info.nrows, 3u);
    EXPECT_EQ(m->info.ncols, 2u);
    EXPECT_EQ(m->info.dtype, "x");
    EXPECT_EQ(m->info.headers, std::nullopt);
  }
}

TEST(Metadata, StringsAreDecoded) {
  // Escapes are decoded in dtype and in each header, including a surrogate pair, so strings are
  // not limited to escape-free text.
  auto m = parse(R"([[0, 0, "arrow\u0064ataset", ["a\"b", "\u00e9\t", "\ud83d\ude00"]]])");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->info.dtype, "arrowdataset");
  EXPECT_EQ(m->info.headers, (Headers{{"a\"b", "\xC3\xA9\t", "\xF0\x9F\x98\x80"}}));
}

TEST(Metadata, IntegersAreUnsigned64Bit) {
  auto max = parse(R"([[18446744073709551615, 0, "x", null]])");
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->info.nrows, std::numeric_limits<std::uint64_t>::max());

  struct Case {
    std::string_view info;
    std::string_view message;
  };
  // These messages name only the kind of the value found; out-of-range values are reported as
  // "negative integer" or "integer out of range" rather than with their digits.
  const Case cases[] = {
      {R"({"nrows": -1, "ncols": 2, "dtype": "x"})",
       "invalid value: negative integer, expected u64"},
      {R"({"nrows": 1.0, "ncols": 2, "dtype": "x"})", "invalid type: floating point, expected u64"},
      {R"({"nrows": 1e3, "ncols": 2, "dtype": "x"})", "invalid type: floating point, expected u64"},
      {R"({"nrows": "3", "ncols": 2, "dtype": "x"})", "invalid type: string, expected u64"},
      {R"({"nrows": null, "ncols": 2, "dtype": "x"})", "invalid type: null, expected u64"},
      {R"({"nrows": 3, "ncols": 18446744073709551616, "dtype": "x"})",
       "invalid value: integer out of range, expected u64"},
      {R"({"nrows": 3, "ncols": 2, "dtype": 5})", "invalid type: integer, expected a string"},
      {R"({"nrows": 3, "ncols": 2, "dtype": "x", "headers": "a"})",
       "invalid type: string, expected a sequence"},
      {R"({"nrows": 3, "ncols": 2, "dtype": "x", "headers": {}})",
       "invalid type: map, expected a sequence"},
      {R"({"nrows": 3, "ncols": 2, "dtype": "x", "headers": ["a", 1]})",
       "invalid type: integer, expected a string"},
      {R"({"nrows": 3, "ncols": 2, "dtype": "x", "headers": [null]})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(with_info(c.info)), c.message) << c.info;
}

TEST(Metadata, StructuralErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Unlike the reader, which accepts repeated keys, Metadata rejects a repeated field at either
  // level. With several fields missing, nrows is reported first. Keys are case-sensitive, so
  // "Info" counts as an unknown key. The array form needs exactly four info elements and one
  // top-level element; an extra element is reported as trailing characters rather than as a length
  // error.
  const Case cases[] = {
      {R"({"info": {"nrows": 1, "ncols": 1, "dtype": "x", "dtype": "x"}})",
       "duplicate field `dtype`"},
      {R"({"info": {"nrows": 1, "ncols": 1, "dtype": "x", "headers": null, "headers": null}})",
       "duplicate field `headers`"},
      {R"({"info": [1, 1, "x", null], "info": [1, 1, "x", null]})", "duplicate field `info`"},
      {R"({"info": {"ncols": 1, "dtype": "x"}})", "missing field `nrows`"},
      {R"({"info": {"nrows": 1, "dtype": "x"}})", "missing field `ncols`"},
      {R"({"info": {"nrows": 1, "ncols": 1, "headers": []}})", "missing field `dtype`"},
      {R"({"info": {}})", "missing field `nrows`"},
      {R"({"Info": {"nrows": 1, "ncols": 1, "dtype": "x"}})", "missing field `info`"},
      {"{}", "missing field `info`"},
      {R"([[3, 2, "x"]])", "invalid length 3, expected struct MetadataInfo with 4 elements"},
      {R"([[]])", "invalid length 0, expected struct MetadataInfo with 4 elements"},
      {R"([[3, 2, "x", null, 1]])", "trailing characters"},
      {"[]", "invalid length 0, expected struct Metadata with 1 element"},
      {R"([[3, 2, "x", null], 1])", "trailing characters"},
      {R"({"info": "x"})", "invalid type: string, expected struct MetadataInfo"},
      {"null", "invalid type: null, expected struct Metadata"},
      {"7", "invalid type: integer, expected struct Metadata"},
      {"[[3, 2, \"x\", null]]\n[]", "trailing characters"},
      {"[[3, 2, \"x\", null]] x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[[3, 2, \"x\", null]", "EOF while parsing a list"},
      {"[[3, 2, \"\xC3\x28\", null]]", "invalid UTF-8 in string"},
      {R"({"info": [3, 2, "x", null], "extra": [1, 2,]})", "trailing comma"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(Metadata, ErrorsGiveThePositionButNeverTheDocument) {
  EXPECT_EQ(error_of("{\"info\": {\n  \"nrows\": \"SECRET\"}}"),
            "invalid type: string, expected u64 at line 2 column 20");
  EXPECT_EQ(error_of("{\"info\": {\"nrows\": 1, \"ncols\": 1}\n}"),
            "missing field `dtype` at line 1 column 34");

  const std::string_view texts[] = {
      R"({"info": {"nrows": "SECRET", "ncols": 1, "dtype": "x"}})",
      R"({"info": {"nrows": 1, "ncols": 1, "dtype": ["SECRET"]}})",
      R"({"info": {"nrows": 1, "ncols": 1, "dtype": "x", "headers": "SECRET"}})",
      R"({"info": "SECRET"})",
      R"("SECRET")",
      R"({"info": {"nrows": -31337, "ncols": 1, "dtype": "x"}})",
      R"({"info": {"nrows": 31337.5, "ncols": 1, "dtype": "x"}})",
      R"({"info": {"nrows": 313370000000000000000000, "ncols": 1, "dtype": "x"}})",
      R"({"info": {"nrows": true, "ncols": 1, "dtype": "x"}})",
      R"({"SECRET": 1})",
      R"({"info": [1, 1, "x", null]} SECRET)",
  };
  // Every text must fail, and no message may contain the marked text, the digits, or the boolean
  // literal, whether the value is malformed, unknown or trailing.
  for (auto text : texts) {
    const std::string e = error_of(text);
    EXPECT_NE(e, "<parsed>") << text;
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    EXPECT_EQ(e.find("31337"), std::string::npos) << e;
    EXPECT_EQ(e.find("true"), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace quenrith::binformats
