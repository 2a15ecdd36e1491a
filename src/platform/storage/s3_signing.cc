/*
 * Builds the AWS Signature Version 4 Authorization header for S3 requests. authorization drives
 * the chain: credential_scope sets the date/region/service scope, canonical_request joins method,
 * URI, canonical_query and canonical_headers with the payload hash, string_to_sign hashes that
 * under the scope, and signature derives a per-day key from the secret by chained HMAC-SHA256.
 * Nothing is stored between calls; one amz_date is passed to all three steps so they agree.
 */
#include "platform/storage/s3_signing.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/text.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/http/uri_encoding.h"

namespace quenrith::storage::s3 {
namespace {

// Lower-case hex, two characters per byte, high nibble first: for 0x3A, v >> 4 = 3 and v & 0x0F =
// 10, giving "3a".
std::string hex(std::span<const std::byte> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::byte b : bytes) {
    const auto v = std::to_integer<unsigned>(b);
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0x0F]);
  }
  return out;
}

// Trims and collapses runs of spaces, as the canonical form asks.
std::string trim_all(std::string_view value) {
  // Only space and tab count as blanks. For "  a \t b  " the ends trim to "a \t b", then the tab
  // and second space are dropped because the output already ends in a space, giving "a b".
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (space(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::byte> data) { return hex(crypto::sha256(data)); }

std::string sha256_hex(std::string_view text) { return sha256_hex(crypto::text_bytes(text)); }

// Splits on '&' and skips empty pieces, so "a=1&&b" yields two pairs; each name and value passes
// through percent_decode and then http::percent_encode before sorting.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Without '=', substr(0, npos) takes the whole piece as the name and the value is empty, so
    // "b" is written back as "b=".
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    pairs.emplace_back(http::percent_encode(percent_decode(name)),
                       http::percent_encode(percent_decode(value)));
  }
  // std::pair ordering sorts by name, then value, bytewise; duplicates are kept, so "b=2&a=&a"
  // becomes "a=&a=&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

CanonicalHeaders canonical_headers(std::span<const http::Header> headers) {
  std::vector<std::pair<std::string, std::string>> lowered;
  lowered.reserve(headers.size());
  for (const http::Header& header : headers) {
    std::string name;
    name.reserve(header.name.size());
    for (const char c : header.name) name.push_back(ascii_lower(c));
    lowered.emplace_back(std::move(name), trim_all(header.value));
  }
  // Stable: values of a repeated header keep the order in which they are sent.
  std::stable_sort(lowered.begin(), lowered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    // A repeated name extends the previous line: "X-A: 1" then "x-a: 2" gives "x-a:1,2\n", and
    // signed_names gets "x-a" once because only the first of each name is appended there.
    const bool repeat = i > 0 && lowered[i].first == lowered[i - 1].first;
    if (repeat) {
      out.text.pop_back();  // the previous line's "\n"
      out.text.append(",").append(lowered[i].second).append("\n");
      continue;
    }
    out.text.append(lowered[i].first).append(":").append(lowered[i].second).append("\n");
    if (!out.signed_names.empty()) out.signed_names.push_back(';');
    out.signed_names.append(lowered[i].first);
  }
  return out;
}

std::string canonical_request(const SigningRequest& request) {
  const CanonicalHeaders headers = canonical_headers(request.headers);
  std::string out;
  out.append(request.method).append("\n");
  out.append(request.canonical_uri.empty() ? std::string_view("/") : request.canonical_uri)
      .append("\n");
  out.append(canonical_query(request.query)).append("\n");
  // headers.text already ends in a newline, so this adds the blank line between the header block
  // and the signed names.
  out.append(headers.text).append("\n");
  out.append(headers.signed_names).append("\n");
  out.append(request.payload_hash);
  return out;
}

std::string credential_scope(std::string_view amz_date, std::string_view region,
                             std::string_view service) {
  std::string scope(amz_date.substr(0, 8));
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  return scope;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request) {
  std::string out(kSigningAlgorithm);
  out.append("\n").append(amz_date).append("\n").append(scope).append("\n");
  out.append(sha256_hex(canonical_request));
  return out;
}

std::string signature(const SigningKey& key, std::string_view amz_date,
                      std::string_view string_to_sign) {
  std::string secret = "AWS4";
  const crypto::WipeOnExit wipe_secret(secret);
  secret.append(key.secret_access_key);
  const auto hmac = [](std::span<const std::byte> key, std::string_view message) {
    return crypto::hmac_sha256(key, crypto::text_bytes(message));
  };
  // The chain starts from "AWS4" plus the secret keyed on the date part only, then folds in
  // region, service and "aws4_request"; only the final HMAC over string_to_sign leaves the
  // function, as hex.
  crypto::Sha256Digest date_key = hmac(crypto::text_bytes(secret), amz_date.substr(0, 8));
  const crypto::WipeOnExit wipe_date(date_key);
  crypto::Sha256Digest region_key = hmac(date_key, key.region);
  const crypto::WipeOnExit wipe_region(region_key);
  crypto::Sha256Digest service_key = hmac(region_key, key.service);
  const crypto::WipeOnExit wipe_service(service_key);
  crypto::Sha256Digest signing_key = hmac(service_key, "aws4_request");
  const crypto::WipeOnExit wipe_signing(signing_key);
  return hex(hmac(signing_key, string_to_sign));
}

std::string authorization(const SigningRequest& request, const SigningKey& key,
                          std::string_view amz_date) {
  // The scope is computed once for both the string to sign and Credential; canonical_headers is
  // recomputed from the same headers for SignedHeaders, so it yields the names canonical_request
  // signed.
  const std::string scope = credential_scope(amz_date, key.region, key.service);
  const std::string to_sign = string_to_sign(amz_date, scope, canonical_request(request));
  std::string out(kSigningAlgorithm);
  out.append(" Credential=").append(key.access_key_id).append("/").append(scope);
  out.append(", SignedHeaders=").append(canonical_headers(request.headers).signed_names);
  out.append(", Signature=").append(signature(key, amz_date, to_sign));
  return out;
}

std::string amz_date(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // 17 bytes hold the 16 characters of "YYYYMMDDTHHMMSSZ" plus the terminator; gmtime_r gives UTC,
  // as the Z states.
  char text[17] = {};
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace quenrith::storage::s3
