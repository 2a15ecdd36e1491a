// The basic URL parser of the WHATWG URL standard, without a base URL and without a state override.
// The input is handled as UTF-8 bytes: every percent-encode set contains all code points above
// U+007E, so encoding byte by byte gives the same text as encoding code point by code point.
#include "platform/url/url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "lib/text.h"

namespace quenrith::url {
namespace {

// Error texts for fail(); step() returns one as a plain string and run() wraps it, which ends the
// parse.
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";

// The at() helpers return this past the input's end, so each state machine treats end of input as
// one more code point; bytes are read as unsigned char (0 to 255), so no byte can equal it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- percent-encode sets ----

using EncodeSet = bool (*)(unsigned char);

// Example of the byte-by-byte rule: U+00E9, UTF-8 bytes C3 A9, is written as "%C3%A9".
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets nest: fragment and query build on the C0 control set, path on query, and userinfo on
// path, so whatever a path encodes, userinfo encodes too.
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Used only for queries of special schemes; step() picks between this and query_set when the query
// ends.
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  // The range '[' to '^' takes in '[', '\\', ']' and '^'.
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// A byte in the set becomes '%' plus two upper-case hex digits, high nibble first; e.g. a space
// (0x20) in the path set gives "%20".
void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Runs every byte of in through encode_byte with one set; used for opaque hosts and for the
// buffered query.
void encode_all(std::string& out, std::string_view in, EncodeSet set) {
  for (char c : in) encode_byte(out, static_cast<unsigned char>(c), set);
}

// ---- schemes ----

// Default port of a special scheme; -1 for file (special, no port); nullopt when not special.
std::optional<int> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return std::nullopt;
}

// ---- UTF-8 and punycode, for the domain to ASCII step ----

// Decodes UTF-8; an invalid sequence yields U+FFFD, as "UTF-8 decode without BOM" does.
std::vector<char32_t> utf8_decode(std::string_view in) {
  std::vector<char32_t> out;
  // Each input byte yields at most one code point, so this is enough room.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Lead bytes 0x80 to 0xC1 and above 0xF4 leave len at 0, which fails the check below and gives
    // one U+FFFD for that byte.
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A sequence cut off by the end of input fails here, before any byte past the end is read.
    bool ok = len != 0 && i + len <= in.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates; e.g. E0 80 80 decodes to 0,
    // below its minimum 0x800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // Only the lead byte is used up, so the next bytes are decoded afresh; a lone C3 followed by
      // 'a' gives U+FFFD then 'a'.
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

namespace punycode {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMax = 0xFFFFFFFFu;

// Bias adaptation: delta is divided by kDamp for the first code point of a label and by 2 after,
// then divided by 35 while above 455 (35 * 26 / 2), each division adding 36 to the result.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Values 0 to 25 map to 'a' to 'z' and 26 to 35 to '0' to '9'; e.g. 27 gives '1'.
char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Both letter cases are accepted, so decoding ignores case; anything else makes the label invalid.
std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return std::nullopt;
}

// RFC 3492 encoding of one label; nullopt on overflow.
std::optional<std::string> encode(const std::vector<char32_t>& input) {
  // Worked example for "ü" (U+00FC): no basic code points, so no '-'; delta becomes (252 - 128) *
  // 1 = 124, written with thresholds 1, 1, 26 as digits 19, 3, 0, i.e. "tda".
  std::string out;
  for (char32_t cp : input) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  // Each pass finds the smallest code point m not below n, then writes one variable-length integer
  // for each occurrence of m, in input order.
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (char32_t cp : input) {
      if (cp >= n && cp < m) m = cp;
    }
    // Checks that adding (m - n) * (handled + 1) to delta stays within 32 bits before doing it.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t cp : input) {
      // delta counts every code point smaller than n passed so far; wrapping to zero means
      // overflow.
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          // The threshold is bias-relative and clamped to 1 to 26; the same rule appears in
          // decode().
          const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(digit_char(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit_char(q));
        // handled == basic holds only for the first non-basic code point, which selects the kDamp
        // division in adapt().
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// RFC 3492 decoding of one label; nullopt when the text is not valid punycode.
std::optional<std::vector<char32_t>> decode(std::string_view input) {
  std::vector<char32_t> out;
  // Everything before the last '-' is copied as basic code points; with no '-' the whole text is
  // encoded digits.
  const std::size_t dash = input.rfind('-');
  std::size_t pos = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    pos = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    // Each pass reads one variable-length integer into i, weighting digits by w, and stops at the
    // first digit below its threshold.
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      // Input that ends inside an integer is truncated punycode.
      if (pos >= input.size()) return std::nullopt;
      const auto digit = digit_value(input[pos++]);
      if (!digit) return std::nullopt;
      // Both this check and the one on w below catch 32-bit overflow before the add or multiply.
      if (*digit > (kMax - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (*digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    // count is the output length once this code point is inserted.
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMax - n) return std::nullopt;
    // n advances by i / count and i becomes the insert position; for "tda" i is 124 and count 1,
    // so n is 128 + 124 = 252 and U+00FC goes in at position 0.
    n += i / count;
    i %= count;
    // A basic or out-of-range result is rejected, as basic code points belong in the copied
    // prefix.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n < 0x80) return std::nullopt;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return out;
}

}  // namespace punycode

// The part of the UTS #46 mapping that does not need its tables: dots of other scripts, full-width
// ASCII, simple case folding of the Latin-1, Greek and Cyrillic blocks, ignored soft hyphens.
// Returns false for code points that are never valid in a domain.
bool map_code_point(char32_t cp, std::vector<char32_t>& out) {
  if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
    out.push_back('.');
  } else if (cp >= 0xFF01 && cp <= 0xFF5E) {
    // Full-width forms map by a fixed offset: 0xFF21 - 0xFEE0 = 0x41, 'A', which is pushed lowered
    // as 'a'.
    char32_t ascii = cp - 0xFEE0;
    out.push_back(ascii >= 'A' && ascii <= 'Z' ? ascii + 32 : ascii);
  } else if (cp >= 'A' && cp <= 'Z') {
    out.push_back(cp + 32);
  } else if (cp == 0x00AD || cp == 0x200B || cp == 0xFEFF) {
    // Ignored by the mapping.
  } else if ((cp >= 0x80 && cp <= 0xA0) || cp == 0xFFFD || (cp & 0xFFFE) == 0xFFFE ||
             (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) {
    // Returning false makes domain_to_ascii fail the whole host. The 0xFFFE mask matches any code
    // point whose low 16 bits are FFFE or FFFF.
    return false;
  } else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ||
             (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) || (cp >= 0x410 && cp <= 0x42F)) {
    // These three ranges lower by adding 32, e.g. 0x410 becomes 0x430; the range below uses +80.
    out.push_back(cp + 32);
  } else if (cp >= 0x400 && cp <= 0x40F) {
    out.push_back(cp + 80);
  } else {
    out.push_back(cp);
  }
  return true;
}

bool has_xn_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--");
}

// Domain to ASCII with beStrict false.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // Fast path: an all-ASCII domain with no label starting "xn--" is only lowercased, e.g.
  // "Example.COM" becomes "example.com".
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool any_xn = false;
  if (ascii) {
    std::size_t start = 0;
    // The <= test lets a trailing dot produce a final empty label; the loop ends once start passes
    // the size.
    while (start <= domain.size()) {
      std::size_t dot = domain.find('.', start);
      if (dot == std::string_view::npos) dot = domain.size();
      any_xn = any_xn || has_xn_prefix(domain.substr(start, dot - start));
      start = dot + 1;
    }
  }
  if (ascii && !any_xn) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }

  // Otherwise every code point is mapped first; one that cannot be mapped fails the whole domain.
  std::vector<char32_t> mapped;
  for (char32_t cp : utf8_decode(domain)) {
    if (!map_code_point(cp, mapped)) return fail(std::string(kInvalidIdn));
  }
  std::string out;
  std::size_t start = 0;
  // Labels split on '.' after mapping, so the other dots the mapping turns into '.' separate
  // labels too; "a." gives "a" and "".
  while (start <= mapped.size()) {
    std::size_t dot = start;
    while (dot < mapped.size() && mapped[dot] != '.') ++dot;
    std::vector<char32_t> label(mapped.begin() + start, mapped.begin() + dot);
    if (start != 0) out.push_back('.');
    bool label_ascii = true;
    for (char32_t cp : label) label_ascii = label_ascii && cp < 0x80;
    if (label_ascii) {
      std::string text;
      for (char32_t cp : label) text.push_back(ascii_lower(static_cast<char>(cp)));
      if (has_xn_prefix(text)) {
        // An A-label must decode to a label that is not plain ASCII and that the mapping leaves
        // as it is.
        auto decoded = punycode::decode(std::string_view(text).substr(4));
        bool has_non_ascii = false;
        bool valid = decoded.has_value();
        for (std::size_t k = 0; valid && k < decoded->size(); ++k) {
          const char32_t cp = (*decoded)[k];
          std::vector<char32_t> image;
          // A decoded code point counts only if the mapping keeps it as exactly itself and it is
          // not a dot; "xn--tda" decodes to U+00FC, which the mapping leaves alone, so it passes.
          valid = map_code_point(cp, image) && image.size() == 1 && image[0] == cp && cp != '.';
          has_non_ascii = has_non_ascii || cp >= 0x80;
        }
        if (!valid || !has_non_ascii) return fail(std::string(kInvalidIdn));
      }
      out += text;
    } else {
      // Non-ASCII labels are encoded and prefixed, so "ü.com" becomes "xn--tda.com".
      auto encoded = punycode::encode(label);
      if (!encoded) return fail(std::string(kInvalidIdn));
      out += "xn--";
      out += *encoded;
    }
    start = dot + 1;
  }
  // An empty result fails, so an empty domain is never returned.
  if (out.empty()) return fail(std::string(kInvalidIdn));
  return out;
}

// Checked on opaque hosts; forbidden_domain_code_point adds '%', C0 controls and 0x7F for domains.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// parse_host applies this after percent-decoding and domain_to_ascii, so forbidden characters
// written as percent escapes are caught too.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// The IPv4 number parser: decimal, "0x" hex or "0" octal. Values past 2^32 saturate, which the
// caller rejects in any case.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is not a number, so "1..2" fails as IPv4.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix counts as zero: "0x" gives 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned d;
    if (radix == 16 && is_hex(c)) {
      d = static_cast<unsigned>(hex_digit_value(static_cast<char>(c)));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      d = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Capping at 2^40 keeps the 64-bit value from overflowing on long inputs while staying above
    // 2^32, the largest value parse_ipv4 accepts.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part: "" gives one empty part and "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain goes to the IPv4 parser. A trailing empty part from a final dot is
// dropped unless it is the only part; "foo.09" counts, so parse_ipv4 runs and then fails on the
// octal part.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(kInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(std::string(kInvalidIpv4));
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail(std::string(kInvalidIpv4));
  }
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view input) {
  // Pieces start at zero, so those covered by "::" stay zero.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  const auto bad = [] { return fail(std::string(kInvalidIpv6)); };

  // A leading ':' must be part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // compress records the piece index where the zero gap begins.
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return bad();
    if (at(p) == ':') {
      // A second "::" is an error.
      if (compress) return bad();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth is neither ':' nor the end and fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dotted IPv4 tail: p is moved back over the hex digits just read so they are reparsed as
    // decimal, and it needs two free pieces.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A trailing single ':' is an error.
      if (at(p) == kEof) return bad();
    } else if (at(p) != kEof) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Pieces after the gap move to the end; for "1::2", compress is 1 and piece_index 2, so one
    // swap moves 2 to piece 7, giving 1,0,0,0,0,0,0,2.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so only runs of two or more zeros qualify, and the strict > keeps the
  // first of equal runs.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // Zero pieces after the compressed run's start are skipped until a non-zero piece appears.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // At index 0 both colons are needed; elsewhere the previous piece already wrote one.
      // "1:0:0:2:0:0:0:3" serialises as "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    char digits[4];
    int n = 0;
    // Lower-case hex without leading zeros; the do-while writes "0" for a zero piece.
    do {
      digits[n++] = kHex[v & 0xF];
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- host parser ----

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host is IPv6 and its result keeps the brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(kInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts, used for non-special schemes, are only checked and C0-encoded, not lowercased or
  // IDNA-mapped.
  if (is_opaque) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return fail(std::string(kInvalidDomainChar));
      }
    }
    std::string out;
    encode_all(out, input, c0_control_set);
    return out;
  }
  // Domains are percent-decoded, converted to ASCII and checked, then become IPv4 if they end in a
  // number.
  QUENRITH_TRY(ascii, domain_to_ascii(percent_decode(input)));
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail(std::string(kInvalidDomainChar));
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- path helpers ----

bool is_windows_drive_letter(std::string_view s) {
  // '|' is accepted as the separator here; step() rewrites it to ':' for the first file path
  // segment.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// Percent-encoded dots count, in either case, e.g. "%2E".
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// ---- the state machine ----

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Runs the state machine over in_ byte by byte: p_ is the index being stepped, and a state that
// must reread a byte moves p_ back before run() advances it. buffer_ collects the current
// component; the fields from scheme_ on hold the pieces run() assembles.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> run();

 private:
  // Negative or past-end indexes give kEof; p_ reaches -1 when the Scheme state restarts.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < size() ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
                                : kEof;
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  // The text after the current code point.
  std::string_view remaining() const {
    // Empty when the current byte is the last one or the input has ended.
    const std::ptrdiff_t start = p_ + 1;
    return start < size() ? std::string_view(in_).substr(static_cast<std::size_t>(start))
                          : std::string_view();
  }
  bool special() const { return default_port_.has_value(); }
  bool special_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  // For file URLs a lone normalised drive letter such as "C:" is not removed by "..".
  void shorten_path() {
    if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  // One step of the machine; an error ends the parse.
  std::optional<std::string> step(int c);

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;

  std::string scheme_;
  // Set when the scheme ends; special() reads it.
  std::optional<int> default_port_;
  std::string username_, password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::vector<std::string> path_;
  // Engaged only for non-special schemes whose text after ':' does not start with '/'; path_ then
  // stays unused.
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_, fragment_;
};

std::optional<std::string> Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(c)) {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        // The byte is reread in NoScheme, which fails.
        --p_;
      }
      break;

    case State::Scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
      } else if (c == ':') {
        scheme_ = std::move(buffer_);
        buffer_.clear();
        default_port_ = special_default_port(scheme_);
        if (scheme_ == "file") {
          state_ = State::File;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (!remaining().empty() && remaining().front() == '/') {
          state_ = State::PathOrAuthority;
          ++p_;
        } else {
          // E.g. "mailto:a@b" gets the opaque path "a@b".
          opaque_path_.emplace();
          state_ = State::OpaquePath;
        }
      } else {
        buffer_.clear();
        state_ = State::NoScheme;
        // An invalid scheme byte or end of input restarts from index 0 in NoScheme, so input like
        // "abc" without ':' fails as relative.
        p_ = -1;
      }
      break;

    case State::NoScheme:
      // Without a base URL nothing can be resolved.
      return std::string(kRelativeWithoutBase);

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && !remaining().empty() && remaining().front() == '/') {
        ++p_;
      } else {
        --p_;
      }
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
      }
      break;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      break;

    case State::Authority:
      if (c == '@') {
        // A repeated '@' is kept as "%40" in front of the next segment, so "a@b@host" gives
        // username "a%40b".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          // password_token_seen_ persists across '@', so only the first ':' in the whole userinfo
          // splits username from password.
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          encode_byte(password_token_seen_ ? password_ : username_, static_cast<unsigned char>(b),
                      userinfo_set);
        }
        buffer_.clear();
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return std::string(kEmptyHost);
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      break;

    case State::Host:
      // A ':' inside brackets belongs to an IPv6 literal.
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return std::string(kEmptyHost);
        auto host = parse_host(buffer_, !special());
        if (!host) return std::move(host.error());
        host_ = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --p_;
        if (special() && buffer_.empty()) return std::string(kEmptyHost);
        auto host = parse_host(buffer_, !special());
        if (!host) return std::move(host.error());
        host_ = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(static_cast<char>(c));
      }
      break;

    case State::Port:
      if (is_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
      } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer_.empty()) {
          long port = 0;
          for (char d : buffer_) {
            port = port * 10 + (d - '0');
            if (port > 65535) return std::string(kInvalidPort);
          }
          if (default_port_ && *default_port_ == port) {
            port_.reset();
          } else {
            port_ = static_cast<int>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --p_;
      } else {
        // Any other byte, such as a letter, fails.
        return std::string(kInvalidPort);
      }
      break;

    case State::File:
      // File URLs get an empty host before anything else.
      host_ = std::string();
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else {
        state_ = State::Path;
        --p_;
      }
      break;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        state_ = State::Path;
        --p_;
      }
      break;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // The drive letter stays in the buffer and becomes the first path segment.
          state_ = State::Path;
        } else if (buffer_.empty()) {
          host_ = std::string();
          state_ = State::PathStart;
        } else {
          auto host = parse_host(buffer_, false);
          if (!host) return std::move(host.error());
          // "localhost" is stored as the empty host.
          if (*host == "localhost") host->clear();
          host_ = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      break;

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        // Special schemes skip one slash here; any other byte is reread in Path.
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        query_.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        fragment_.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --p_;
      }
      break;

    case State::Path:
      if (c == kEof || special_slash(c) || c == '?' || c == '#') {
        // ".." drops the last segment and, when no slash follows, adds an empty one, so "/a/b/.."
        // becomes "/a/".
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!special_slash(c)) path_.emplace_back();
        } else if (is_single_dot(buffer_)) {
          // "." adds nothing unless it ends the path, so "/a/." becomes "/a/".
          if (!special_slash(c)) path_.emplace_back();
        } else {
          if (scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
            // A first segment "C|" becomes "C:".
            buffer_[1] = ':';
          }
          path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (c == '?') {
          query_.emplace();
          state_ = State::Query;
        } else if (c == '#') {
          fragment_.emplace();
          state_ = State::Fragment;
        }
      } else {
        // Bytes are encoded as they arrive, so the dot checks see "%2e" forms, which is why those
        // helpers accept them.
        encode_byte(buffer_, static_cast<unsigned char>(c), path_set);
      }
      break;

    case State::OpaquePath:
      if (c == '?') {
        query_.emplace();
        state_ = State::Query;
      } else if (c == '#') {
        fragment_.emplace();
        state_ = State::Fragment;
      } else if (c != kEof) {
        encode_byte(*opaque_path_, static_cast<unsigned char>(c), c0_control_set);
      }
      break;

    case State::Query:
      if (c == '#' || c == kEof) {
        // The query is buffered raw and encoded once, since the set depends on whether the scheme
        // is special.
        encode_all(*query_, buffer_, special() ? special_query_set : query_set);
        buffer_.clear();
        if (c == '#') {
          fragment_.emplace();
          state_ = State::Fragment;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      break;

    case State::Fragment:
      if (c != kEof) encode_byte(*fragment_, static_cast<unsigned char>(c), fragment_set);
      break;
  }
  return std::nullopt;
}

Result<Url> Parser::run() {
  while (true) {
    // Stepping goes on through p_ == size(), where at() gives kEof, so every state sees end of
    // input; a state that moves p_ back gets another end step.
    if (auto error = step(at(p_))) return fail(std::move(*error));
    if (p_ >= size()) break;
    ++p_;
  }
  Url url;
  url.scheme = std::move(scheme_);
  url.host = std::move(host_);
  if (opaque_path_) {
    url.path = std::move(*opaque_path_);
  } else {
    std::size_t length = 0;
    for (const auto& segment : path_) length += segment.size() + 1;
    url.path.reserve(length);
    // Each segment gets a leading '/': segments "a" and "" give "/a/", and no segments give "".
    for (const auto& segment : path_) url.path.append("/").append(segment);
  }
  // An empty username or password stays unset.
  if (!username_.empty()) url.username = std::move(username_);
  if (!password_.empty()) url.password = std::move(password_);
  url.port = port_;
  url.query = std::move(query_);
  url.fragment = std::move(fragment_);
  return url;
}

}  // namespace

Result<Url> parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // A new Parser per call, so no state carries from one parse to the next.
  return Parser(std::move(cleaned)).run();
}

}  // namespace quenrith::url
