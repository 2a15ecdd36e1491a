/*
 * Decides, from the status and headers of one 2xx answer, whether its body can stand for the bytes
 * a RangeAsked describes. judge_answer checks the version first. It takes a 200 only as the whole
 * object from byte zero with a known length. It takes a 206 only when its Content-Range starts at
 * the asked byte, ends where the request or the object ends, and agrees with any Content-Length
 * sent. Each refusal is an AnswerFault: changed marks another version, and every other refusal is
 * a contradiction of the request.
 */
#include "platform/storage/range_answer.h"

#include <algorithm>
#include <charconv>

#include "lib/text.h"

namespace quenrith::storage {
namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so trailing characters, an empty text, a sign or a value past
  // the uint64 range all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> header_of(const std::vector<http::Header>& headers,
                                          std::string_view name) {
  for (const http::Header& header : headers) {
    // Header names match without regard to ASCII case, and the first match wins.
    if (ascii_iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::unexpected<AnswerFault> contradiction(std::string text) {
  return std::unexpected(AnswerFault{.changed = false, .text = std::move(text)});
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = trim_ascii_space(text);
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parse_u64(text.substr(0, dash));
  const auto last = parse_u64(text.substr(dash + 1, slash - dash - 1));
  const auto total = parse_u64(text.substr(slash + 1));
  // first <= last < total must hold, so an empty object can never carry an accepted Content-Range.
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string range_text(std::uint64_t begin, std::optional<std::uint64_t> end) {
  std::string out = std::to_string(begin) + "-";
  // Example: begin 10 with end 20 gives "10-19"; an end at or before begin gives "10-", as when
  // the end is unknown.
  if (end && *end > begin) out += std::to_string(*end - 1);
  return out;
}

std::expected<RangeAnswer, AnswerFault> judge_answer(long status,
                                                     const std::vector<http::Header>& headers,
                                                     const ObjectVersion& version,
                                                     const RangeAsked& asked) {
  // A store that ignored If-Match answers with the object as it is now: its bytes must not mix
  // with those of the version read so far.
  if (asked.pinned != nullptr && !asked.pinned->token.empty() && !version.token.empty() &&
      version.token != asked.pinned->token) {
    return std::unexpected(AnswerFault{.changed = true,
                                       .text = "the store answered with version " + version.token +
                                               ", not " + asked.pinned->token +
                                               " (it ignored the condition)"});
  }
  // A missing or unparsable Content-Length leaves has_length false and length zero; the 206 branch
  // tells those apart through length_header.
  const auto length_header = header_of(headers, "Content-Length");
  const auto parsed_length =
      length_header ? parse_u64(trim_ascii_space(*length_header)) : std::nullopt;
  const bool has_length = parsed_length.has_value();
  const std::uint64_t length = parsed_length.value_or(0);
  if (status == 200) {
    // A 200 stands only for a request from byte zero that allowed it, since the object's start
    // must not be taken for a later range.
    if (!asked.whole_allowed || asked.from != 0) {
      return contradiction("the store answered a range request with the whole object");
    }
    // Example: with asked.size 5000 from an earlier answer, a Content-Length of 4800 is refused;
    // with no size yet, the Content-Length becomes the object's length.
    if (!has_length || (asked.size && length != *asked.size)) {
      return contradiction(asked.size ? "the object's length changed between attempts"
                                      : "the answer does not say the object's length");
    }
    return RangeAnswer{.from = 0, .end = length, .size = length, .whole = true};
  }
  if (status != 206) return contradiction("unexpected status " + std::to_string(status));
  const auto header = header_of(headers, "Content-Range");
  // Example: asked from 100 to 200 of a 150-byte object, only "bytes 100-149/150" passes, since
  // the expected end is cut to min(200, 150).
  const auto range = header ? parse_content_range(*header) : std::nullopt;
  // Exactly the bytes asked for, cut only by the object's end.
  if (!range || range->first != asked.from || (asked.size && range->total != *asked.size) ||
      range->last + 1 != std::min(asked.end, range->total)) {
    return contradiction("the answer's Content-Range does not match the request");
  }
  // The length the transfer is held to is the range's: a Content-Length that says more (or less)
  // contradicts it.
  if (length_header && (!has_length || length != range->last - range->first + 1)) {
    return contradiction("the answer's Content-Length does not match its Content-Range");
  }
  // end is exclusive: one past Content-Range's last byte.
  return RangeAnswer{.from = range->first, .end = range->last + 1, .size = range->total};
}

}  // namespace quenrith::storage
