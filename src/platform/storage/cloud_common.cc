/*
 * Small stand-alone helpers for the cloud backends: checking settings, splitting paths, pulling
 * elements out of a service's XML error document and unescaping them, mapping HTTP statuses to
 * error kinds, building configuration errors and decoding base64 secrets. No state is shared
 * between them.
 */
#include "platform/storage/cloud_common.h"

#include <utility>

#include "lib/base64.h"

namespace quenrith::storage {

// An empty setting counts the same as an absent one.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_http_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// Empty pieces are dropped, so "/a//b/" gives {"a", "b"}. The views point into `text`, so it must
// outlive the result. Using `<=` lets the last piece be taken: for "a/b", slash becomes npos, then
// 3, and "b" is pushed.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Each part from index `first` on is followed by '/': {"a", "b"} from 0 gives "a/b/". A `first`
// past the end gives "".
std::string join_prefix(const std::vector<std::string_view>& parts, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) out.append(parts[i]).push_back('/');
  return out;
}

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.size() > kMaxServiceMessage) {
    return std::string(text.substr(0, kMaxServiceMessage)) + "...";
  }
  return std::string(text);
}

// Matches only a bare `<tag>` with no attributes, and takes its first occurrence. The content
// comes back still escaped.
std::optional<std::string_view> xml_element_raw(std::string_view xml, std::string_view tag) {
  std::string open = "<";
  open.append(tag).push_back('>');
  std::string close = "</";
  close.append(tag).push_back('>');
  const std::size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t content = begin + open.size();
  const std::size_t end = xml.find(close, content);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(content, end - content);
}

// Gives the character and the number of bytes consumed. Only the five named entities match, so
// numeric references stay as text.
std::optional<std::pair<char, std::size_t>> xml_entity(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  if (!text.starts_with('&')) return std::nullopt;
  for (const auto& [entity, c] : kEntities) {
    if (text.starts_with(entity)) return std::pair{c, entity.size()};
  }
  return std::nullopt;
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto entity = xml_entity(s.substr(i))) {
      out.push_back(entity->first);
      i += entity->second;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

ErrorKind kind_of_status(long status) {
  if (status == 404) return ErrorKind::NotFound;
  if (status == 401 || status == 403) return ErrorKind::PermissionDenied;
  return ErrorKind::Unexpected;
}

StorageError build_error(ErrorKind kind, std::string_view service, std::string message) {
  return StorageError(kind, std::move(message))
      .with_operation("build")
      .with_context("service", std::string(service));
}

std::optional<crypto::SecretBytes> decode_secret_base64(std::string_view text) {
  // The decode buffer is sized from the text, then shrunk to the bytes actually written.
  if (text.size() % 4 != 0) return std::nullopt;
  crypto::SecretBytes out(base64_decoded_capacity(text));
  const auto written = decode_base64(text, out.span());
  if (!written) return std::nullopt;
  out.shrink_to(*written);
  return out;
}

}  // namespace quenrith::storage
