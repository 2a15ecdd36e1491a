/*
 * Finds each registered secret in a text, both as written and under every chain of up to two
 * decodings, and replaces the matching spans of the original text with kRedacted. identity wraps
 * the text in a View whose bytes map to themselves. decode applies one percent, JSON or HTML
 * decoding to a View and records, for each output byte, the range of original bytes it came from.
 * redact searches every view for whole secrets and for kMinSecretPiece-long windows of secrets
 * added with pieces. It maps each hit back through its view, then sorts and merges the spans
 * before rebuilding the text.
 */
#include "platform/storage/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>

#include "lib/text.h"
#include "lib/utf8.h"

namespace quenrith::storage {
namespace {

// The text as one decoding sees it: each of its bytes came from the original text's bytes
// [begin[i], end[i]), so that what is found in it can be cut from the original.
struct View {
  // Can be shorter than the original: a three-byte percent escape becomes one byte here.
  std::string text;
  // Parallel to text. begin[i] and end[i] index the caller's original text even in a view decoded
  // twice, because decode copies them from its input view rather than using positions in the
  // input's text.
  std::vector<std::size_t> begin;
  std::vector<std::size_t> end;
};

enum class Decoding : std::uint8_t { PercentPlusSpace, Percent, Json, Html };
constexpr std::array kDecodings = {Decoding::PercentPlusSpace, Decoding::Percent, Decoding::Json,
                                   Decoding::Html};

// The value of the `digits` hexadecimal digits at `at`, if they all are.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
  // A truncated escape at the end, such as "%4", is refused here, and its bytes stay as plain
  // text.
  if (at + digits > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hex_digit_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

bool is_scalar_value(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// A decoded escape: its bytes and how many bytes of the text it took.
struct Escape {
  std::string bytes;
  std::size_t taken = 0;
};

std::optional<Escape> percent_escape(std::string_view text, std::size_t at, bool plus_is_space) {
  // The plus test comes first, so PercentPlusSpace turns "a+b" into "a b" while Percent keeps the
  // plus.
  if (text[at] == '+' && plus_is_space) return Escape{" ", 1};
  if (text[at] != '%') return std::nullopt;
  const auto value = hex_at(text, at + 1, 2);
  if (!value) return std::nullopt;
  // Any byte value can result, so "%C3%A9" yields two separate bytes, one per escape.
  return Escape{std::string(1, static_cast<char>(*value)), 3};
}

std::optional<Escape> json_escape(std::string_view text, std::size_t at) {
  // A backslash at the very end has no kind letter after it and is kept as is.
  if (text[at] != '\\' || at + 1 >= text.size()) return std::nullopt;
  const char kind = text[at + 1];
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  // kFrom and kTo pair by position: "\n" finds 'n' at index 5 and yields kTo[5], a newline.
  if (const std::size_t i = kFrom.find(kind); i != std::string_view::npos) {
    return Escape{std::string(1, kTo[i]), 2};
  }
  if (kind != 'u') return std::nullopt;
  const auto unit = hex_at(text, at + 2, 4);
  if (!unit) return std::nullopt;
  std::uint32_t cp = *unit;
  std::size_t taken = 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate stands for a character only with the low surrogate that follows it.
    if (at + 12 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return std::nullopt;
    const auto low = hex_at(text, at + 8, 4);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    taken = 12;
  } else if (!is_scalar_value(cp)) {
    return std::nullopt;
  }
  Escape out;
  append_utf8(out.bytes, cp);
  out.taken = taken;
  return out;
}

std::optional<Escape> html_escape(std::string_view text, std::size_t at) {
  if (text[at] != '&') return std::nullopt;
  const std::string_view rest = text.substr(at + 1);
  // Only these five names are decoded, and only in lower case with their semicolon, so "&AMP;" and
  // "&amp" stay as written.
  for (const auto& [name, c] : {std::pair<std::string_view, char>{"amp;", '&'},
                                {"lt;", '<'},
                                {"gt;", '>'},
                                {"quot;", '"'},
                                {"apos;", '\''}}) {
    if (rest.starts_with(name)) return Escape{std::string(1, c), 1 + name.size()};
  }
  if (!rest.starts_with('#')) return std::nullopt;
  const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
  std::size_t i = hex ? 2 : 1;
  std::uint32_t cp = 0;
  const std::size_t first_digit = i;
  // Seven digits reach past the largest code point in either base; more are refused.
  for (; i < rest.size() && i - first_digit < 8; ++i) {
    const int digit =
        hex ? hex_digit_value(rest[i]) : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
    if (digit < 0) break;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  // Reading at most eight digits keeps cp within 32 bits. A ninth digit leaves rest[i] a digit
  // rather than ';', so the reference is refused, as is an empty run such as "&#;".
  if (i == first_digit || i >= rest.size() || rest[i] != ';' || !is_scalar_value(cp)) {
    return std::nullopt;
  }
  Escape out;
  append_utf8(out.bytes, cp);
  // The count is '&', then the i bytes of rest up to the last digit, then ';'. For example,
  // "&#x2F;" has i = 4 and takes 6 bytes.
  out.taken = 1 + i + 1;
  return out;
}

View identity(std::string_view text) {
  View view{std::string(text), std::vector<std::size_t>(text.size()),
            std::vector<std::size_t>(text.size())};
  for (std::size_t i = 0; i < text.size(); ++i) {
    view.begin[i] = i;
    view.end[i] = i + 1;
  }
  return view;
}

// `in` decoded once more; std::nullopt when the decoding changes nothing.
std::optional<View> decode(const View& in, Decoding decoding) {
  const std::string_view text = in.text;
  View out;
  out.text.reserve(text.size());
  out.begin.reserve(text.size());
  out.end.reserve(text.size());
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<Escape> escape;
    switch (decoding) {
      case Decoding::PercentPlusSpace:
        escape = percent_escape(text, i, true);
        break;
      case Decoding::Percent:
        escape = percent_escape(text, i, false);
        break;
      case Decoding::Json:
        escape = json_escape(text, i);
        break;
      case Decoding::Html:
        escape = html_escape(text, i);
        break;
    }
    const std::size_t taken = escape ? escape->taken : 1;
    const std::string_view bytes = escape ? std::string_view(escape->bytes) : text.substr(i, 1);
    for (const char c : bytes) {
      out.text.push_back(c);
      out.begin.push_back(in.begin[i]);
      // All bytes from one escape span the whole escape in the original. Example: Percent on
      // "%2541" gives '%' over [0,3), and Percent again on that gives 'A' over [0,5).
      out.end.push_back(in.end[i + taken - 1]);
    }
    changed = changed || escape.has_value();
    i += taken;
  }
  // Dropping unchanged views keeps the same text from being searched twice.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

void SecretRedactor::add(std::string_view secret, bool pieces) {
  if (secret.empty()) return;
  for (Secret& known : secrets_) {
    // A repeated secret is not stored twice. Its pieces flag becomes true if either call asked for
    // pieces, and it never turns back to false.
    if (known.view() == secret) {
      known.pieces = known.pieces || pieces;
      return;
    }
  }
  Secret added{crypto::SecretBytes(secret.size()), pieces};
  std::memcpy(added.bytes.data(), secret.data(), secret.size());
  secrets_.push_back(std::move(added));
}

std::string SecretRedactor::redact(std::string_view text) const {
  if (secrets_.empty() || text.empty()) return std::string(text);

  std::vector<View> views;
  views.push_back(identity(text));
  // The views are the text as given, each decoding that changes it, and each second decoding that
  // changes it again, at most 1 + 4 + 16 = 21. The same decoding may run twice, which catches
  // double percent-encoding.
  for (const Decoding first : kDecodings) {
    auto once = decode(views.front(), first);
    if (!once) continue;
    for (const Decoding second : kDecodings) {
      if (auto twice = decode(*once, second)) views.push_back(std::move(*twice));
    }
    views.push_back(std::move(*once));
  }

  // Every run of kMinSecretPiece characters of the secrets that may be quoted in part.
  std::unordered_set<std::string_view> pieces;
  for (const Secret& secret : secrets_) {
    const std::string_view s = secret.view();
    // The pieces are views into the secrets' own bytes, which live as long as the redactor. A
    // secret of exactly kMinSecretPiece characters gives one piece, itself.
    if (!secret.pieces || s.size() < kMinSecretPiece) continue;
    for (std::size_t i = 0; i + kMinSecretPiece <= s.size(); ++i) {
      pieces.insert(s.substr(i, kMinSecretPiece));
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> found;  // [begin, end) in `text`
  for (const View& view : views) {
    const std::string_view decoded = view.text;
    const auto mark = [&](std::size_t at, std::size_t length) {
      // Maps the decoded run [at, at + length) back to the original, from the begin of its first
      // byte to the end of its last.
      found.emplace_back(view.begin[at], view.end[at + length - 1]);
    };
    for (const Secret& secret : secrets_) {
      const std::string_view s = secret.view();
      for (std::size_t at = decoded.find(s); at != std::string_view::npos;
           at = decoded.find(s, at + 1)) {
        mark(at, s.size());
      }
    }
    if (pieces.empty()) continue;
    // A longer quoted run matches at every window inside it; 14 characters match at three starts,
    // and the merge below joins them.
    for (std::size_t at = 0; at + kMinSecretPiece <= decoded.size(); ++at) {
      if (pieces.contains(decoded.substr(at, kMinSecretPiece))) mark(at, kMinSecretPiece);
    }
  }
  if (found.empty()) return std::string(text);

  std::sort(found.begin(), found.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t begin = found[i].first;
    std::size_t end = found[i].second;
    // A span that starts at or before the current end joins it, so [2,5) and [5,9) become one
    // [2,9) with a single kRedacted.
    for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
    out.append(text.substr(copied, begin - copied)).append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quenrith::storage
