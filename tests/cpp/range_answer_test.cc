// The judgement of one answer to a ranged GET, before any of its body is taken.
#include "platform/storage/range_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenrith::storage {
namespace {

struct Case {
  const char* name;
  long status;
  std::vector<http::Header> headers;
  RangeAsked asked;
  // Accepted: the body's [from, end) and the object's size; otherwise the fault's text.
  std::optional<RangeAnswer> accepted;
  const char* fault = "";
  bool changed = false;
};

const ObjectVersion kPinned{"\"v1\""};

TEST(RangeAnswer, AnswersAreHeldToWhatWasAsked) {
  const std::vector<Case> cases = {
      {"first range",
       206,
       {{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}},
       {.from = 0, .end = 100},
       RangeAnswer{0, 100, 1000, false}},
      {"first range of a small object",
       206,
       {{"content-range", " bytes 0-9/10 "}, {"Content-Length", "10"}},
       {.from = 0, .end = 100},
       RangeAnswer{0, 10, 10, false}},
      {"the rest after a break",
       206,
       {{"Content-Range", "bytes 340-399/1000"}, {"ETag", "\"v1\""}},
       {.from = 340, .end = 400, .size = 1000, .pinned = &kPinned},
       RangeAnswer{340, 400, 1000}},
      {"whole object for the first request",
       200,
       {{"Content-Length", "5000"}},
       {.from = 0, .end = 100, .whole_allowed = true},
       RangeAnswer{0, 5000, 5000, true}},
      {"whole object for a later range",
       200,
       {{"Content-Length", "5000"}},
       {.from = 100, .end = 200, .size = 5000},
       std::nullopt,
       "the store answered a range request with the whole object"},
      {"whole object without a length",
       200,
       {},
       {.from = 0, .end = 100, .whole_allowed = true},
       std::nullopt,
       "the answer does not say the object's length"},
      {"whole object that changed length",
       200,
       {{"Content-Length", "4000"}},
       {.from = 0, .end = 5000, .size = 5000, .whole_allowed = true},
       std::nullopt,
       "the object's length changed between attempts"},
      {"another start",
       206,
       {{"Content-Range", "bytes 101-199/1000"}},
       {.from = 100, .end = 200, .size = 1000},
       std::nullopt,
       "the answer's Content-Range does not match the request"},
      {"more than asked",
       206,
       {{"Content-Range", "bytes 0-999/1000"}},
       {.from = 0, .end = 100},
       std::nullopt,
       "the answer's Content-Range does not match the request"},
      {"less than asked",
       206,
       {{"Content-Range", "bytes 0-49/1000"}},
       {.from = 0, .end = 100},
       std::nullopt,
       "the answer's Content-Range does not match the request"},
      {"another size",
       206,
       {{"Content-Range", "bytes 100-199/2000"}},
       {.from = 100, .end = 200, .size = 1000},
       std::nullopt,
       "the answer's Content-Range does not match the request"},
      {"no Content-Range",
       206,
       {{"Content-Length", "100"}},
       {.from = 0, .end = 100},
       std::nullopt,
       "the answer's Content-Range does not match the request"},
      {"a lying Content-Length",
       206,
       {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "1000000000000000"}},
       {.from = 100, .end = 200, .size = 1000},
       std::nullopt,
       "the answer's Content-Length does not match its Content-Range"},
      {"a short Content-Length",
       206,
       {{"Content-Range", "bytes 100-199/1000"}, {"Content-Length", "99"}},
       {.from = 100, .end = 200, .size = 1000},
       std::nullopt,
       "the answer's Content-Length does not match its Content-Range"},
      {"a 204", 204, {}, {.from = 0, .end = 100}, std::nullopt, "unexpected status 204"},
      {"another version",
       206,
       {{"Content-Range", "bytes 100-199/1000"}, {"ETag", "\"v2\""}},
       {.from = 100, .end = 200, .size = 1000, .pinned = &kPinned},
       std::nullopt,
       "the store answered with version \"v2\", not \"v1\" (it ignored the condition)",
       true},
      {"another version, whole",
       200,
       {{"Content-Length", "1000"}, {"ETag", "\"v2\""}},
       {.from = 0, .end = 1000, .size = 1000, .pinned = &kPinned, .whole_allowed = true},
       std::nullopt,
       "the store answered with version \"v2\", not \"v1\" (it ignored the condition)",
       true},
  };
  for (const Case& c : cases) {
    ObjectVersion version;
    for (const auto& header : c.headers) {
      if (header.name == "ETag") version.token = header.value;
    }
    const auto judged = judge_answer(c.status, c.headers, version, c.asked);
    if (c.accepted) {
      ASSERT_TRUE(judged.has_value()) << c.name << ": " << judged.error().text;
      EXPECT_EQ(judged->from, c.accepted->from) << c.name;
      EXPECT_EQ(judged->end, c.accepted->end) << c.name;
      EXPECT_EQ(judged->size, c.accepted->size) << c.name;
      EXPECT_EQ(judged->whole, c.accepted->whole) << c.name;
    } else {
      ASSERT_FALSE(judged.has_value()) << c.name;
      EXPECT_EQ(judged.error().text, c.fault) << c.name;
      EXPECT_EQ(judged.error().changed, c.changed) << c.name;
    }
  }
}

TEST(RangeAnswer, ContentRangeSyntax) {
  const auto range = parse_content_range("bytes 5-9/10");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 5u);
  EXPECT_EQ(range->last, 9u);
  EXPECT_EQ(range->total, 10u);
  for (const char* bad : {"bytes 5-9/9", "bytes 9-5/10", "bytes */10", "bytes 5-9/*", "5-9/10",
                          "bytes -5-9/10", "bytes 5-9/18446744073709551616", "bytes 5-/10"}) {
    EXPECT_FALSE(parse_content_range(bad).has_value()) << bad;
  }
  EXPECT_EQ(range_text(100, 200), "100-199");
  EXPECT_EQ(range_text(100, std::nullopt), "100-");
}

}  // namespace
}  // namespace quenrith::storage
