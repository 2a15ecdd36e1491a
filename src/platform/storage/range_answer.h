// How the ranged reader judges an answer to one GET before it takes a byte of its body: the
// Content-Range read and held against what was asked, Content-Length against both, a whole-object
// answer accepted only where it can stand for the range, the object's version against the one
// the first answer named. Nothing here touches the network.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/storage/object_sink.h"

namespace quenrith::storage {

// "bytes first-last/total" with first <= last < total.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// The byte range [begin, end) as a message context says it: "begin-(end-1)", or "begin-" while
// the end is unknown.
std::string range_text(std::uint64_t begin, std::optional<std::uint64_t> end);

// What one request of an object asked for.
struct RangeAsked {
  std::uint64_t from = 0;  // first byte asked for
  std::uint64_t end = 0;   // one past the last byte asked for (or past the object's end)
  // The object's length and version, once an earlier answer named them.
  std::optional<std::uint64_t> size;
  const ObjectVersion* pinned = nullptr;  // borrowed for the call; null or empty: none
  // A whole-object answer (200, the store ignoring Range) may stand for this request: only for
  // the object's first bytes, while no earlier answer cut the object into ranges.
  bool whole_allowed = false;
};

// The body an accepted answer carries: bytes [from, end) of an object of `size` bytes.
struct RangeAnswer {
  std::uint64_t from = 0;
  std::uint64_t end = 0;
  std::uint64_t size = 0;
  bool whole = false;  // a 200: the object from its first byte to its last
};

// Why an answer cannot be taken. `changed`: it is about another version of the object than the
// one pinned (a store that ignored the condition); otherwise it contradicts the request.
struct AnswerFault {
  bool changed = false;
  std::string text;
};

// Judges the status and headers of a 2xx answer to `asked`; `version` is the version the answer
// names (empty when it names none).
std::expected<RangeAnswer, AnswerFault> judge_answer(long status,
                                                     const std::vector<http::Header>& headers,
                                                     const ObjectVersion& version,
                                                     const RangeAsked& asked);

}  // namespace quenrith::storage
