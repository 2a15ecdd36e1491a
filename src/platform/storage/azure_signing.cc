/*
 * Builds the Shared Key authorisation for Blob service requests. string_to_sign assembles the
 * verb, the eleven standard header values, the canonical x-ms- headers and the canonical resource
 * from split_url's path and decoded query. shared_key_signature MACs that text with the account
 * key, and sign_shared_key appends the resulting Authorization header. The request must already
 * hold its x-ms-date and x-ms-version headers when it is signed. http_date formats times without
 * the locale, and account_from_endpoint derives an account name from an endpoint when none is
 * configured.
 */
#include "platform/storage/azure_signing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base64.h"
#include "platform/crypto/digest.h"
#include "platform/storage/cloud_common.h"

namespace quenrith::storage::azure {
namespace {

// A header value in canonical form: folded lines unfolded, runs of white space outside quotes
// reduced to one space, ends trimmed.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool in_quotes = false;
  // pending_space holds back a space until a non-space character follows, so a run of white space
  // outside quotes becomes one space. Inside quotes each white-space character is kept as it is,
  // because every '"' flips in_quotes. For example `a \t "x  y"  b` becomes `a "x  y" b`.
  bool pending_space = false;
  for (const char c : trim_ascii_space(value)) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (space && !in_quotes) {
      pending_space = true;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    if (c == '"') in_quotes = !in_quotes;
    out.push_back(c);
  }
  return out;
}

// Only the first header whose name matches, ignoring ASCII case, is returned, so a header listed
// twice signs with its first value alone.
const http::Header* find_header(const http::Request& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (ascii_iequals(header.name, name)) return &header;
  }
  return nullptr;
}

}  // namespace

// gmtime_r makes the fields UTC, and the fixed name tables replace strftime, whose names follow
// the locale; the "% 7" and "% 12" keep the table indexes in range.
std::string http_date(std::time_t when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  // Far larger than the 29 characters the format gives for a four-digit year.
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

UrlParts split_url(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = url.find('#', start);
  std::string_view rest = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const std::size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return {"/", {}};
  rest.remove_prefix(slash);
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return {rest, {}};
  std::string_view path = rest.substr(0, question);
  return {path.empty() ? std::string_view("/") : path, rest.substr(question + 1)};
}

std::string string_to_sign(const http::Request& request, std::string_view account_name) {
  static constexpr std::array<std::string_view, 11> kStandardHeaders = {"content-encoding",
                                                                        "content-language",
                                                                        "content-length",
                                                                        "content-md5",
                                                                        "content-type",
                                                                        "date",
                                                                        "if-modified-since",
                                                                        "if-match",
                                                                        "if-none-match",
                                                                        "if-unmodified-since",
                                                                        "range"};

  std::string out = request.method;
  out.push_back('\n');
  // Every one of the eleven headers gives a line in this fixed order, empty when the request lacks
  // it.
  for (const std::string_view name : kStandardHeaders) {
    const http::Header* header = find_header(request, name);
    std::string value =
        header != nullptr ? std::string(trim_ascii_space(header->value)) : std::string();
    // Without a header, a 12-byte body signs as "12". A stated "0" and an absent length both sign
    // as an empty line, so a body-less request signs the same either way.
    if (name == "content-length") {
      // The length the client will send when the caller did not state one.
      if (header == nullptr && !request.body.empty()) value = std::to_string(request.body.size());
      if (value == "0") value.clear();
    }
    out.append(value).push_back('\n');
  }

  std::vector<std::pair<std::string, std::string>> ms_headers;
  for (const auto& header : request.headers) {
    // Names are trimmed and lower-cased before the prefix test, so "X-MS-Date" is included. Values
    // go through canonical_header_value.
    std::string name = ascii_lower(trim_ascii_space(header.name));
    if (!name.starts_with("x-ms-")) continue;
    ms_headers.emplace_back(std::move(name), canonical_header_value(header.value));
  }
  // stable_sort keeps headers with the same name in their request order.
  std::stable_sort(ms_headers.begin(), ms_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : ms_headers)
    out.append(name).append(":").append(value).append("\n");

  const UrlParts parts = split_url(request.url);
  // The canonical resource is "/" + account + the still-encoded path: account "acct" with path
  // "/c/b" gives "/acct/c/b".
  out.push_back('/');
  out.append(account_name).append(parts.path);

  // Query parameters: names lower-cased and decoded, values decoded; repeated names give one
  // line with their values sorted and joined by ",".
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view query = parts.query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items from "a=1&&b=2" are skipped. An item without "=" gets an empty value.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    params.emplace_back(ascii_lower(percent_decode(name)), percent_decode(value));
  }
  // Sorting pairs orders by name, then by value, so repeated names sit together with their values
  // already sorted.
  std::sort(params.begin(), params.end());
  for (std::size_t i = 0; i < params.size();) {
    // Each name opens with "\n", so a request without a query leaves no newline after the
    // resource. "comp=list&Prefix=b&prefix=a" adds "\ncomp:list\nprefix:a,b".
    out.push_back('\n');
    out.append(params[i].first).push_back(':');
    std::size_t j = i;
    for (; j < params.size() && params[j].first == params[i].first; ++j) {
      if (j != i) out.push_back(',');
      out.append(params[j].second);
    }
    i = j;
  }
  return out;
}

std::string shared_key_signature(std::string_view string_to_sign, std::span<const std::byte> key) {
  // `key` is used as given, as raw bytes; the result is the 32-byte MAC in base64.
  const crypto::Sha256Digest mac = crypto::hmac_sha256(key, crypto::text_bytes(string_to_sign));
  return encode_base64(mac);
}

void sign_shared_key(http::Request& request, std::string_view account_name,
                     std::span<const std::byte> key) {
  std::string value = "SharedKey ";
  value.append(account_name).push_back(':');
  value.append(shared_key_signature(string_to_sign(request, account_name), key));
  request.headers.push_back({"Authorization", std::move(value)});
}

std::optional<std::string> account_from_endpoint(std::string_view endpoint) {
  std::size_t start = endpoint.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = endpoint.substr(start);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view first_segment = path.substr(0, path.find('/'));
  if (!first_segment.empty()) return std::string(first_segment);

  // Any user info is cut at the last '@' before the host is examined.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return std::nullopt;  // an IPv6 address names no account
  // The port is dropped before the host is checked.
  const std::string_view host = authority.substr(0, authority.find(':'));
  const std::size_t dot = host.find('.');
  // A host without a dot ("localhost") or one starting with a dot names no account.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view label = host.substr(0, dot);
  // An IPv4 address names no account either.
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::nullopt;
  }
  return std::string(label);
}

}  // namespace quenrith::storage::azure
