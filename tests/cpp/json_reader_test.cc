/*
 * Tests the JSON Reader as a pull parser: each test drives it with begin_object/next_key,
 * begin_array/next_element and typed reads, and checks that every call moves past exactly one
 * value or separator. Failures come back as Status or Result, and their message ends in "at line L
 * column C"; the cases pin down both the wording and that position. Two small helpers check a
 * whole document and turn success into a sentinel string, so expected messages can be compared
 * with EXPECT_EQ. The tests also cover escape decoding, UTF-8 checks in strings, the kMaxDepth
 * nesting bound, and the Echo::KindsOnly mode that keeps values out of messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"

namespace quenrith::json {
namespace {

// Reads one whole document, checking it is well-formed and alone.
Status read_document(std::string_view text) {
  // skip_value parses and checks one value of any kind; expect_end then requires that only
  // whitespace follows, which is why "{} {}" fails with trailing characters at column 4.
  Reader reader(text);
  // The first failure is returned unchanged, so its position stays at the faulty byte rather than
  // moving to the end of the text.
  if (auto s = reader.skip_value(); !s) return s;
  return reader.expect_end();
}

// Success maps to "<no error>", so a case that expected a message shows a readable mismatch
// instead of calling error() on a successful status.
std::string error_of(const Status& s) { return s ? std::string("<no error>") : s.error(); }

// Same sentinel for typed results, so read_u64 and read_borrowed_string failures compare as plain
// strings.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

TEST(JsonReader, WalksADocumentInOrder) {
  const std::string_view text =
      "{\"name\": \"vault\", \"sizes\": [0, 7, 18446744073709551615],\n"
      " \"flags\": [true, false, null], \"nested\": {\"k\": []}}";
  Reader r(text);
  // peek reports the kind of the next value without consuming it, so begin_object afterwards still
  // finds the opening brace.
  ASSERT_EQ(r.peek().value(), ValueKind::Object);
  ASSERT_TRUE(r.begin_object());

  // next_key moves past any separator and returns the decoded key; at a closing brace it returns
  // nullopt instead, as the end of this test shows.
  EXPECT_EQ(r.next_key().value(), "name");
  EXPECT_EQ(r.peek().value(), ValueKind::String);
  EXPECT_EQ(r.read_borrowed_string().value(), "vault");

  EXPECT_EQ(r.next_key().value(), "sizes");
  ASSERT_TRUE(r.begin_array());
  std::vector<std::uint64_t> sizes;
  while (r.next_element().value()) sizes.push_back(r.read_u64().value());
  // The last element is the largest uint64_t value, which shows read_u64 covers the full unsigned
  // range.
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{0, 7, std::numeric_limits<std::uint64_t>::max()}));

  EXPECT_EQ(r.next_key().value(), "flags");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.peek().value(), ValueKind::Boolean);
  EXPECT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.peek().value(), ValueKind::Boolean);
  EXPECT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.peek().value(), ValueKind::Null);
  EXPECT_TRUE(r.read_null());
  // false here means the array's closing bracket is consumed, which leaves the reader inside the
  // object and ready for next_key.
  EXPECT_FALSE(r.next_element().value());

  EXPECT_EQ(r.next_key().value(), "nested");
  // depth counts open containers. Inside the outer object it is 1; skip_value descends into {"k":
  // []} and climbs back out, so it is 1 again afterwards.
  EXPECT_EQ(r.depth(), 1u);
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.depth(), 1u);
  // The nullopt from next_key consumes the outer closing brace, which is why depth falls to 0
  // before expect_end checks that nothing follows.
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_TRUE(r.expect_end());
}

TEST(JsonReader, BorrowedStringsAreViewsIntoTheText) {
  const std::string text = "[\"abc\", \"\", \"h\xC3\xA9\"]";
  Reader r(text);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  const std::string_view abc = r.read_borrowed_string().value();
  EXPECT_EQ(abc, "abc");
  // Offset 2 skips the '[' and the opening quote, so the view points straight into the caller's
  // buffer; text must outlive any view read from it.
  EXPECT_EQ(abc.data(), text.data() + 2);
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_borrowed_string().value(), "");
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_borrowed_string().value(), "h\xC3\xA9");
}

TEST(JsonReader, BorrowedStringRefusesEscapesAndOtherTypes) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"("p\u0031")",
       R"(invalid type: string "p1", expected a borrowed string at line 1 column 10)"},
      {R"("a\"b")",
       R"(invalid type: string "a\"b", expected a borrowed string at line 1 column 7)"},
      {R"("\n")", R"(invalid type: string "\n", expected a borrowed string at line 1 column 5)"},
      {"12", "invalid type: integer `12`, expected a borrowed string at line 1 column 3"},
      {"null", "invalid type: null, expected a borrowed string at line 1 column 5"},
      {"{\"a\":1}", "invalid type: map, expected a borrowed string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    EXPECT_EQ(error_of(r.read_borrowed_string()), c.error) << c.text;
  }
}

TEST(JsonReader, DecodesEveryEscape) {
  Reader r(R"("q\"s\\l\/b\bf\fn\nr\rt\t\u0041\u00e9\u20AC\ud83d\ude00\u0000.")");
  const std::string decoded = r.read_string().value();
  EXPECT_EQ(decoded, std::string("q\"s\\l/b\bf\fn\nr\rt\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") +
                         std::string(1, '\0') + ".");
  // expect_end succeeding shows read_string consumed the closing quote and nothing more.
  EXPECT_TRUE(r.expect_end());
}

TEST(JsonReader, KeysAreDecoded) {
  Reader r(R"({"dromlet\u002ddest": 1, "plain": 2, "\ud83d\ude00": 3})");
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.next_key().value(), "dromlet-dest");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next_key().value(), "plain");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next_key().value(), "\xF0\x9F\x98\x80");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.next_key().value(), std::nullopt);
}

TEST(JsonReader, U64AcceptsOnlyNonNegativeIntegersBelowTwoToThe64) {
  struct Case {
    std::string_view text;
    // The value field is only checked on success cases, so error cases leave it at 0.
    std::string_view error;  // empty: reads `value`
    std::uint64_t value = 0;
  };
  // Malformed numbers give syntax errors before any type check, with the column at the offending
  // byte: "01" fails at column 2 because a leading zero may not be followed by a digit, and "1.e5"
  // fails at column 3, where a fraction digit was required. Well-formed but unsuitable numbers are
  // reported just past the value. "18446744073709551616" is 20 bytes, so it is reported at column
  // 21. "-0" counts as an out-of-range integer, not as zero.
  const Case cases[] = {
      {"0", "", 0},
      {" 42 ", "", 42},
      {"18446744073709551615", "", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 21"},
      {"99999999999999999999999",
       "invalid value: integer `99999999999999999999999`, expected u64"
       " at line 1 column 24"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"-0", "invalid value: integer `-0`, expected u64 at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {"1e3", "invalid type: floating point `1e3`, expected u64 at line 1 column 4"},
      {"2E-1", "invalid type: floating point `2E-1`, expected u64 at line 1 column 5"},
      {"\"3\"", "invalid type: string \"3\", expected u64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 5"},
      {"[3]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-a", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // A fresh reader per case keeps one case's position out of the next; " 42 " passes because
    // read_u64 skips surrounding whitespace and does not call expect_end.
    Reader r(c.text);
    auto v = r.read_u64();
    // An empty expected error selects the success branch; ASSERT_TRUE stops the test before *v is
    // dereferenced on failure.
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(*v, c.value) << c.text;
    } else {
      EXPECT_EQ(error_of(v), c.error) << c.text;
    }
  }
}

TEST(JsonReader, InvalidTypeDescribesTheValueMet) {
  struct Case {
    std::string_view text;
    std::string_view with_values;
    std::string_view kinds_only;
  };
  const Case cases[] = {
      {R"("x")", R"(string "x")", "string"},
      {R"("a\"b\u0009")", R"(string "a\"b\t")", "string"},
      {"3", "integer `3`", "integer"},
      {"-3", "integer `-3`", "integer"},
      {"1.5", "floating point `1.5`", "floating point"},
      {"true", "boolean `true`", "boolean"},
      {"false", "boolean `false`", "boolean"},
      {"null", "null", "null"},
      {"{}", "map", "map"},
      {"[1]", "sequence", "sequence"},
  };
  for (const auto& c : cases) {
    Reader echo(c.text);
    // invalid_type is called without a prior read, so it must inspect the value itself;
    // starts_with is used because the column differs between cases.
    EXPECT_TRUE(echo.invalid_type("a thing").error().starts_with(
        "invalid type: " + std::string(c.with_values) + ", expected a thing at line 1 column "))
        << c.text;
    // Echo::KindsOnly is the second constructor argument; the default mode, used for the echo
    // reader, includes values.
    Reader quiet(c.text, Echo::KindsOnly);
    EXPECT_TRUE(quiet.invalid_type("a thing").error().starts_with(
        "invalid type: " + std::string(c.kinds_only) + ", expected a thing at line 1 column "))
        << c.text;
  }
}

TEST(JsonReader, KindsOnlyNeverShowsValues) {
  // The texts cover a string, a string with an escape, a negative integer, a float with a large
  // exponent, and an integer too large for u64, so every message path that could echo a value is
  // exercised.
  const std::string_view texts[] = {R"("SECRET")", R"("SECRET\n")", "-123456", "1.5e99",
                                    "123456789012345678901234567890"};
  for (auto text : texts) {
    Reader u64(text, Echo::KindsOnly);
    const std::string e1 = error_of(u64.read_u64());
    Reader borrowed(text, Echo::KindsOnly);
    const std::string e2 = error_of(borrowed.read_borrowed_string());
    // Both reads fail on every text, and neither message may contain any fragment of the input
    // values.
    for (const std::string& e : {e1, e2}) {
      EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
      EXPECT_EQ(e.find("123456"), std::string::npos) << e;
      EXPECT_EQ(e.find("99"), std::string::npos) << e;
    }
  }
  // The column is still past the whole value: the literal between its quotes is 10 bytes, giving
  // column 11 even though the value is not shown.
  Reader borrowed(R"("SECRET\n")", Echo::KindsOnly);
  EXPECT_EQ(error_of(borrowed.read_borrowed_string()),
            "invalid type: string, expected a borrowed string at line 1 column 11");
}

TEST(JsonReader, MalformedDocumentsFailWithPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\\", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid hex escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"x\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[1]\r\n[2]", "trailing characters at line 2 column 1"},
      {"[1,\n  @]", "expected value at line 2 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"truefalse", "trailing characters at line 1 column 5"},
      {"[\"\xC3\xA9\", x]", "expected value at line 1 column 8"},  // columns count bytes
      {"{\"a\": [1, {\"b\": [}]}", "expected value at line 1 column 18"},
  };
  for (const auto& c : cases) {
    // Going through read_document exposes both value errors and the trailing-characters errors
    // that only expect_end reports.
    EXPECT_EQ(error_of(read_document(c.text)), c.error) << c.text;
  }
}

TEST(JsonReader, WellFormedDocumentsAreAccepted) {
  // Duplicate keys are accepted at this level because the reader only checks syntax; "-0.0e-0" and
  // "1E+2" check signed zero, the fraction and the exponent sign forms.
  const std::string_view texts[] = {
      "0",
      "-0",
      "-0.0e-0",
      "1E+2",
      "123.456",
      "\"\"",
      "[]",
      "{}",
      " \t\r\n[ ] \t\r\n",
      "[[[]], {}, {\"\": {\"\": []}}]",
      "{\"a\":1,\"a\":2}",
      "[\"\\u0000\", \"\\/\"]",
      "[null,true,false,-1.5e-300]",
  };
  for (auto text : texts) EXPECT_TRUE(read_document(text)) << text;
}

TEST(JsonReader, ValidatesUtf8InStrings) {
  struct Case {
    std::string_view bytes;  // string body
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},               // U+00E9
      {"\xE2\x82\xAC", true},           // U+20AC
      {"\xED\x9F\xBF", true},           // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", true},           // U+E000, first after them
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\x80", false},                  // continuation without lead
      {"\xC0\x80", false},              // overlong NUL
      {"\xC1\xBF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xF0\x80\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xED\xBF\xBF", false},          // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},      //
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},                  //
      {"\xC3", false},                  // cut short by the closing quote
      {"\xE2\x82", false},              //
      {"\xE2\x28\xA1", false},          // bad second byte
  };
  for (const auto& c : cases) {
    // Each body is tried once as an array element and once as an object key, so both the value
    // path and the key path must apply the same UTF-8 checks.
    const std::string value = "[1, \"ab" + std::string(c.bytes) + "\"]";
    const std::string key = "{\"ab" + std::string(c.bytes) + "\": 1}";
    for (const std::string& text : {value, key}) {
      const Status s = read_document(text);
      if (c.valid) {
        EXPECT_TRUE(s) << testing::PrintToString(text) << ": " << error_of(s);
      } else {
        // The position is that of the sequence's first byte.
        const std::size_t column = text.find("ab") + 3;
        EXPECT_EQ(error_of(s), "invalid UTF-8 in string at line 1 column " + std::to_string(column))
            << testing::PrintToString(text);
      }
    }
  }
  // A lone byte of a multi-byte sequence at the very end of the text.
  EXPECT_EQ(error_of(read_document("\"\xE2")), "invalid UTF-8 in string at line 1 column 2");
}

TEST(JsonReader, NestingIsBounded) {
  // Builds depth opening characters, then inner, then depth closing characters, so the nesting is
  // exactly depth levels.
  const auto nested = [](std::size_t depth, char open, std::string_view inner, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly kMaxDepth levels pass. One more fails at column kMaxDepth + 1, which is the bracket
  // that would open the extra level.
  EXPECT_TRUE(read_document(nested(kMaxDepth, '[', "", ']')));
  EXPECT_EQ(error_of(read_document(nested(kMaxDepth + 1, '[', "", ']'))),
            "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));

  // Each object counts as one level just as an array does: kMaxDepth objects pass, and wrapping
  // them in one array goes past the bound.
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(kMaxDepth, '}');
  EXPECT_TRUE(read_document(objects));
  std::string deeper = "[";
  deeper += objects;
  deeper += "]";
  EXPECT_TRUE(error_of(read_document(deeper)).starts_with("recursion limit exceeded at line 1"));

  // A hostile document far deeper than the bound fails quickly rather than overflowing anything.
  EXPECT_TRUE(
      error_of(read_document(std::string(1'000'000, '['))).starts_with("recursion limit exceeded"));

  // The bound counts open containers, so depth may be used up and recovered along a document.
  std::string wide = "[";
  // The outer array plus kMaxDepth - 1 nested levels reaches exactly kMaxDepth twice in one
  // document, which passes only if closing a container releases its level.
  wide += nested(kMaxDepth - 1, '[', "", ']');
  wide += ",";
  wide += nested(kMaxDepth - 1, '[', "", ']');
  wide += "]";
  EXPECT_TRUE(read_document(wide));
}

TEST(JsonReader, SkipValueLeavesTheReaderAfterTheValue) {
  Reader r(R"([{"a": [1, {"b": "\u00e9"}], "c": null}, 5, "end"])");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element().value());
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_u64().value(), 5u);
  ASSERT_TRUE(r.next_element().value());
  EXPECT_EQ(r.read_borrowed_string().value(), "end");
  EXPECT_FALSE(r.next_element().value());
  EXPECT_TRUE(r.expect_end());
}

TEST(JsonReader, DocumentMessagesUseTheCurrentPosition) {
  Reader r("{\n  \"a\": 1\n}");
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(r.next_key().value(), "a");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.position().line, 2u);
  EXPECT_EQ(r.position().column, 9u);
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  EXPECT_EQ(r.error("missing field `b`").error(), "missing field `b` at line 3 column 2");
}

TEST(JsonReader, BeginOnTheWrongKindIsAnInvalidType) {
  // Wrong-kind scalars are consumed so they can be described, so the string is reported after
  // itself at column 4; a wrong-kind container is reported at column 1 without being consumed.
  Reader a("\"x\"");
  EXPECT_EQ(error_of(a.begin_array()),
            "invalid type: string \"x\", expected a sequence at line 1 column 4");
  Reader o("[1]");
  EXPECT_EQ(error_of(o.begin_object()),
            "invalid type: sequence, expected a map at line 1 column 1");
}

}  // namespace
}  // namespace quenrith::json
