/*
 * Finds the first begin line, checks its label, scans to the first end line, requires that end
 * line to repeat the label with only whitespace after it, then base64-decodes the lines between
 * into wipeable bytes. Both scanning loops in parse_pem share one position that next_line
 * advances, so the body runs from just past the begin line to the start of the end line. The
 * returned label is a view into the input text.
 */
#include "platform/crypto/pem.h"

#include <string>

#include "lib/base64.h"
#include "lib/result.h"

namespace quenrith::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Lets a begin or end line carry spaces or tabs after its closing dashes, so "-----END X-----  "
// still matches.
std::string_view trim_trailing_space(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 7468: printable characters other than '-', single '-' or ' ' allowed between them.
bool is_valid_label(std::string_view label) {
  bool after_separator = true;  // nothing may start the label but a label character
  for (char c : label) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '-' || c == ' ') {
      if (after_separator) return false;
      after_separator = true;
    } else if (u >= 0x21 && u <= 0x7E) {
      after_separator = false;
    } else {
      return false;
    }
  }
  // An empty label passes, and a label ending in '-' or ' ' fails because after_separator is still
  // set; "RSA PRIVATE KEY" passes, "RSA  KEY" fails at its second space.
  return label.empty() || !after_separator;
}

// Splits off the line starting at `pos` (without its line ending) and moves `pos` past it.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  // A lone CR, a lone LF or a CRLF each end a line; the CRLF case swallows the LF so it does not
  // produce an empty line next.
  const std::size_t end = text.find_first_of("\r\n", pos);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
  } else {
    line = text.substr(pos, end - pos);
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return line;
}

Result<SecretBytes> decode_pem_body(std::string_view body) {
  // The buffer is sized before decoding and trimmed by shrink_to to the bytes actually written.
  SecretBytes out(base64_decoded_capacity(body));
  // Lenient about the bits beyond the last byte: the DER inside is checked by whoever reads it.
  const auto written =
      decode_base64(body, out.span(), {.skip_whitespace = true, .allow_trailing_bits = true});
  if (!written) {
    // Padding and trailing-bit errors share one message, and no message quotes the body.
    switch (written.error()) {
      case Base64Error::Character:
        return fail("PEM body is not valid base64 (character)");
      case Base64Error::Length:
        return fail("PEM body is not valid base64 (length)");
      case Base64Error::Padding:
      case Base64Error::TrailingBits:
        return fail("PEM body is not valid base64 (padding)");
    }
  }
  out.shrink_to(*written);
  return out;
}

}  // namespace

Result<PemDocument> parse_pem(std::string_view text) {
  std::size_t pos = 0;
  std::string_view begin_line;
  while (true) {
    // Lines before the begin line are skipped; running out of text without one fails.
    if (pos >= text.size()) return fail("no PEM begin line");
    std::string_view line = next_line(text, pos);
    if (line.starts_with(kBegin)) {
      begin_line = trim_trailing_space(line);
      break;
    }
  }
  // At least "-----BEGIN " plus "-----" (16 characters) is needed: "-----BEGIN X-----" has 17 and
  // gives label "X", while "-----BEGIN -----" gives an empty label.
  if (begin_line.size() < kBegin.size() + kDashes.size() || !begin_line.ends_with(kDashes)) {
    return fail("malformed PEM begin line");
  }
  const std::string_view label =
      begin_line.substr(kBegin.size(), begin_line.size() - kBegin.size() - kDashes.size());
  if (!is_valid_label(label)) return fail("malformed PEM type label");

  // body_end is moved to the start of the end line, so the end line never reaches the decoder.
  const std::size_t body_start = pos;
  std::size_t body_end = pos;
  std::string_view end_line;
  while (true) {
    if (pos >= text.size()) return fail("missing PEM end line");
    const std::size_t line_start = pos;
    std::string_view line = next_line(text, pos);
    if (line.starts_with(kEnd)) {
      body_end = line_start;
      end_line = trim_trailing_space(line);
      break;
    }
  }
  // After trimming, the end line must be exactly "-----END " + label + "-----", so a different
  // label or an extra space before it is rejected.
  if (end_line.size() != kEnd.size() + label.size() + kDashes.size() ||
      end_line.substr(kEnd.size(), label.size()) != label || !end_line.ends_with(kDashes)) {
    return fail("PEM end line does not match the begin line");
  }
  // pos is now past the end line, so a second PEM block after it fails here.
  for (char c : text.substr(pos)) {
    if (!is_space(c)) return fail("unexpected text after the PEM end line");
  }
  QUENRITH_TRY(der, decode_pem_body(text.substr(body_start, body_end - body_start)));
  return PemDocument{label, std::move(*der)};
}

}  // namespace quenrith::crypto
