/*
 * Tests TransferDesc::parse, which reads a JSON document holding an origin record and a
 * "dromlet-dest" record, each written as an object or as a positional array. On success the string
 * fields are string_views into the input text, so each test keeps that text alive while it reads
 * the result. On failure the result carries an error string. error_of and message_of turn a result
 * into comparable text: message_of strips the position suffix so schema cases compare only the
 * message, while one test checks the positions themselves. The cases cover unknown keys, the
 * optional origin sname, array forms, odd but accepted content, schema errors and deep nesting.
 */
#include "models/transfer_desc.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quenrith::models {
namespace {

using Names = std::vector<std::string_view>;

// A full, valid document used by the first test; the error table appends text to it or cuts off
// its last character.
constexpr std::string_view kExample =
    R"({"origin": {"owners": ["p1", "p2", "p3"], "visibility": "secret-shares"},
 "dromlet-dest": {"owners": ["r"], "sname": "d", "visibility": "plaintext"}})";

// The smallest valid origin, with no sname; kDest below must carry one, since a destination
// without "sname" is refused with "missing field `sname`".
constexpr std::string_view kOrigin = R"({"owners": ["p1"], "visibility": "plaintext"})";
constexpr std::string_view kDest = R"({"owners": ["r"], "sname": "d", "visibility": "plaintext"})";

// Pastes both pieces verbatim into the object form, so either piece may be malformed for error
// cases; document("7", dest) gives {"origin": 7, "dromlet-dest": {...}}.
std::string document(std::string_view origin, std::string_view dest) {
  std::string text = R"({"origin": )";
  text += origin;
  text += R"(, "dromlet-dest": )";
  text += dest;
  text += "}";
  return text;
}

// A text that parses yields "<parsed>", so an expected error that never happens fails the
// comparison with a visible marker instead of an empty string.
std::string error_of(std::string_view text) {
  auto desc = TransferDesc::parse(text);
  return desc ? std::string("<parsed>") : desc.error();
}

// The part of a message before " at line".
std::string message_of(std::string_view text) {
  // If " at line " is absent, find returns npos and substr keeps the whole string, so "<parsed>"
  // passes through unchanged.
  std::string e = error_of(text);
  return e.substr(0, e.find(" at line "));
}

// True only when the view's whole range lies inside text's buffer; the tests use this to show the
// fields borrow from the input and are not copies.
bool points_into(std::string_view view, std::string_view text) {
  return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
}

TEST(TransferDesc, ParsesTheExampleWithViewsIntoTheText) {
  // A std::string copy, so points_into checks against this buffer and not against the literal.
  const std::string text(kExample);
  auto desc = TransferDesc::parse(text);
  ASSERT_TRUE(desc) << desc.error();
  EXPECT_EQ(desc->origin.owners, (Names{"p1", "p2", "p3"}));
  EXPECT_EQ(desc->origin.visibility, Visibility::SecretShares);
  EXPECT_EQ(desc->origin.sname, std::nullopt);
  EXPECT_EQ(desc->dromlet_dest.owners, (Names{"r"}));
  EXPECT_EQ(desc->dromlet_dest.sname, "d");
  EXPECT_EQ(desc->dromlet_dest.visibility, Visibility::Plaintext);
  for (auto name : desc->origin.owners) EXPECT_TRUE(points_into(name, text));
  EXPECT_TRUE(points_into(desc->dromlet_dest.owners[0], text));
  EXPECT_TRUE(points_into(desc->dromlet_dest.sname, text));
}

// Each extra member goes in at the top level, inside origin and inside the destination. The values
// include nested containers, escapes and numbers. "Origin" differs from a real key only in case,
// and it is skipped as unknown rather than matched.
TEST(TransferDesc, UnknownKeysAreSkippedAtEveryLevel) {
  const std::string_view extras[] = {
      R"("x": 1)", R"("comment": {"a": [1, {"b": null}], "c": "\n"})", R"("Origin": "not the key")",
      R"("list": [[], {}, true, -2.5e3])"};
  for (auto extra : extras) {
    const std::string e(extra);
    const std::string texts[] = {
        "{" + e + R"(, "origin": )" + std::string(kOrigin) + R"(, "dromlet-dest": )" +
            std::string(kDest) + "}",
        document(R"({"owners": ["p1"], )" + e + R"(, "visibility": "plaintext"})", kDest),
        document(kOrigin,
                 R"({"owners": ["r"], "sname": "d", "visibility": "plaintext", )" + e + "}"),
    };
    for (const auto& text : texts) {
      auto desc = TransferDesc::parse(text);
      ASSERT_TRUE(desc) << text << ": " << desc.error();
      EXPECT_EQ(desc->origin.owners, (Names{"p1"}));
      EXPECT_EQ(desc->dromlet_dest.sname, "d");
    }
  }
}

TEST(TransferDesc, OriginSnameIsOptional) {
  struct Case {
    std::string_view origin;
    std::optional<std::string_view> sname;
  };
  // In the object form an absent or null sname gives nullopt. In the array form the third element
  // must be present and is either null or a string.
  const Case cases[] = {
      {R"({"owners": [], "visibility": "plaintext"})", std::nullopt},
      {R"({"owners": [], "visibility": "plaintext", "sname": null})", std::nullopt},
      {R"({"sname": "s", "owners": [], "visibility": "plaintext"})", "s"},
      {R"([[], "plaintext", null])", std::nullopt},
      {R"([[], "plaintext", "s"])", "s"},
  };
  for (const auto& c : cases) {
    const std::string text = document(c.origin, kDest);  // the views point into it
    auto desc = TransferDesc::parse(text);
    ASSERT_TRUE(desc) << c.origin << ": " << desc.error();
    EXPECT_EQ(desc->origin.sname, c.sname) << c.origin;
  }
}

// Array elements follow each record's own order: origin is owners, visibility, sname, while the
// destination is owners, sname, visibility. In the object form the keys may come in any order, as
// the third text shows by putting dromlet-dest first.
TEST(TransferDesc, ArrayFormsFollowDeclarationOrder) {
  const std::string_view texts[] = {
      R"([{"owners": ["a", "b"], "visibility": "secret-shares", "sname": "o"},
          {"owners": ["r"], "sname": "d", "visibility": "plaintext"}])",
      R"([[["a", "b"], "secret-shares", "o"], [["r"], "d", "plaintext"]])",
      R"({"dromlet-dest": [["r"], "d", "plaintext"],
          "origin": [["a", "b"], "secret-shares", "o"]})",
  };
  for (auto text : texts) {
    auto desc = TransferDesc::parse(text);
    ASSERT_TRUE(desc) << text << ": " << desc.error();
    EXPECT_EQ(desc->origin.owners, (Names{"a", "b"}));
    EXPECT_EQ(desc->origin.visibility, Visibility::SecretShares);
    EXPECT_EQ(desc->origin.sname, "o");
    EXPECT_EQ(desc->dromlet_dest.owners, (Names{"r"}));
    EXPECT_EQ(desc->dromlet_dest.sname, "d");
    EXPECT_EQ(desc->dromlet_dest.visibility, Visibility::Plaintext);
  }
}

TEST(TransferDesc, AcceptsWhatOnlyThePullDriverRefuses) {
  // Empty and duplicate owners, empty names, secret-shared destination, escaped keys.
  auto desc = TransferDesc::parse(
      R"({"orig\u0069n": {"owners": ["", "p", "p"], "visibility": "plaintext"},
          "dromlet\u002ddest": {"owners": [], "sname": "", "visibility": "secret-shares"}} )"
      "\n\t\r ");
  ASSERT_TRUE(desc) << desc.error();
  EXPECT_EQ(desc->origin.owners, (Names{"", "p", "p"}));
  EXPECT_TRUE(desc->dromlet_dest.owners.empty());
  EXPECT_EQ(desc->dromlet_dest.sname, "");
  EXPECT_EQ(desc->dromlet_dest.visibility, Visibility::SecretShares);
}

TEST(TransferDesc, SchemaErrors) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const std::string origin(kOrigin);
  const std::string dest(kDest);
  const Case cases[] = {
      // Records of the wrong shape.
      {"[" + origin + "]", "invalid length 1, expected struct TransferDesc with 2 elements"},
      {"[]", "invalid length 0, expected struct TransferDesc with 2 elements"},
      {"[" + origin + "," + dest + ", 1]", "trailing characters"},
      {document(R"([["p"], "plaintext"])", dest),
       "invalid length 2, expected struct Origin with 3 elements"},
      {document(origin, R"([["r"], "d"])"),
       "invalid length 2, expected struct DromletDest with 3 elements"},
      {document(origin, R"([["r"], "d", "plaintext", "x"])"), "trailing characters"},
      {R"("x")", R"(invalid type: string "x", expected struct TransferDesc)"},
      {"3", "invalid type: integer `3`, expected struct TransferDesc"},
      {"1.5", "invalid type: floating point `1.5`, expected struct TransferDesc"},
      {"null", "invalid type: null, expected struct TransferDesc"},
      {"true", "invalid type: boolean `true`, expected struct TransferDesc"},
      {document("7", dest), "invalid type: integer `7`, expected struct Origin"},
      {document(origin, "\"d\""), R"(invalid type: string "d", expected struct DromletDest)"},
      // Missing and duplicated keys.
      {"{}", "missing field `origin`"},
      {R"({"origin": )" + origin + "}", "missing field `dromlet-dest`"},
      {R"({"dromlet-dest": )" + dest + "}", "missing field `origin`"},
      {R"({"Origin": )" + origin + R"(, "dromlet-dest": )" + dest + "}", "missing field `origin`"},
      {document(origin, R"({"owners": ["r"], "visibility": "plaintext"})"),
       "missing field `sname`"},
      {document("{}", dest), "missing field `owners`"},
      {document(R"({"owners": []})", dest), "missing field `visibility`"},
      {document(origin, "{}"), "missing field `owners`"},
      {document(origin, R"({"owners": [], "sname": "d"})"), "missing field `visibility`"},
      {R"({"origin": )" + origin + R"(, "origin": )" + origin + "}", "duplicate field `origin`"},
      {R"({"origin": )" + origin + R"(, "orig\u0069n": 1})", "duplicate field `origin`"},
      {document(R"({"sname": null, "sname": null})", dest), "duplicate field `sname`"},
      {document(origin, R"({"owners": [], "owners": []})"), "duplicate field `owners`"},
      // Lists, names and visibility.
      {document(R"({"owners": "p1", "visibility": "plaintext"})", dest),
       R"(invalid type: string "p1", expected a sequence)"},
      {document(R"({"owners": null, "visibility": "plaintext"})", dest),
       "invalid type: null, expected a sequence"},
      {document(R"({"owners": {}, "visibility": "plaintext"})", dest),
       "invalid type: map, expected a sequence"},
      {document(R"({"owners": ["p\u0031"], "visibility": "plaintext"})", dest),
       R"(invalid type: string "p1", expected a borrowed string)"},
      {document(R"({"owners": [1], "visibility": "plaintext"})", dest),
       "invalid type: integer `1`, expected a borrowed string"},
      {document(R"({"owners": [["p"]], "visibility": "plaintext"})", dest),
       "invalid type: sequence, expected a borrowed string"},
      {document(origin, R"({"owners": [], "sname": "d\/e", "visibility": "plaintext"})"),
       R"(invalid type: string "d/e", expected a borrowed string)"},
      {document(origin, R"({"owners": [], "sname": null, "visibility": "plaintext"})"),
       "invalid type: null, expected a borrowed string"},
      {document(R"({"owners": [], "visibility": "plaintext", "sname": 5})", dest),
       "invalid type: integer `5`, expected a borrowed string"},
      {document(R"({"owners": [], "visibility": "Plaintext"})", dest),
       "Invalid visibility: Plaintext"},
      {document(origin, R"({"owners": [], "sname": "d", "visibility": "secret_shares"})"),
       "Invalid visibility: secret_shares"},
      {document(R"({"owners": [], "visibility": ""})", dest), "Invalid visibility: "},
      {document(R"({"owners": [], "visibility": "plain\u0074ext"})", dest),
       R"(invalid type: string "plaintext", expected a borrowed string)"},
      {document(R"({"owners": [], "visibility": true})", dest),
       "invalid type: boolean `true`, expected a borrowed string"},
      // The document itself.
      {std::string(kExample) + " {}", "trailing characters"},
      {std::string(kExample) + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {std::string(kExample.substr(0, kExample.size() - 1)), "EOF while parsing an object"},
      {document(R"({"owners": [], "visibility": "plaintext", "junk": [1,]})", dest),
       "trailing comma"},
      {document("{\"owners\": [\"\xff\"], \"visibility\": \"plaintext\"}", dest),
       "invalid UTF-8 in string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(c.text), c.message) << c.text;
  }
}

TEST(TransferDesc, ErrorsCarryThePositionWhereReadingStopped) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"origin": {"owners": [], "visibility": "Plaintext"}})",
       "Invalid visibility: Plaintext at line 1 column 52"},
      {"{\"origin\": {\"owners\": [], \"visibility\": \"plaintext\"}\n}",
       "missing field `dromlet-dest` at line 2 column 2"},
      {"{\n  \"origin\": [[], \"plaintext\", null],\n  \"origin\": 2}",
       "duplicate field `origin` at line 3 column 12"},
      {"[\n  {}]", "missing field `owners` at line 2 column 5"},
      {"[[[], \"plaintext\", null]]",
       "invalid length 1, expected struct TransferDesc with 2 elements at line 1 column 26"},
      {"{\"origin\": {\"owners\": [\"a\", \"b\\u0063\"]}}",
       "invalid type: string \"bc\", expected a borrowed string at line 1 column 38"},
      {"{} {}", "missing field `origin` at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// 100,000 open brackets inside a skipped value hit a depth limit and produce an error. Only the
// prefix is compared, because the column depends on where that limit stops reading.
TEST(TransferDesc, HostileNestingInASkippedValueFailsCleanly) {
  std::string text = R"({"x": )";
  text += std::string(100'000, '[');
  EXPECT_TRUE(error_of(text).starts_with("recursion limit exceeded at line 1 column ")) << text;
}

}  // namespace
}  // namespace quenrith::models
