// Azure Blob Storage request authorisation with an account's Shared Key, and the small codecs it
// needs. The string to sign follows the Blob service's rules for version 2009-09-19 and later:
// verb, the eleven standard headers (Content-Length empty when zero), the x-ms- headers in
// canonical form, then the canonical resource "/{account}{encoded URL path}" with the query
// parameters, lower-cased and sorted, one per line.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"

namespace quenrith::storage::azure {

// The service version every request states in x-ms-version.
inline constexpr std::string_view kApiVersion = "2023-11-03";

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given UTC time, independent of the process locale.
std::string http_date(std::time_t when);

// The URL's path as sent (still percent-encoded) and its query, without the "?".
struct UrlParts {
  std::string_view path;
  std::string_view query;
};
UrlParts split_url(std::string_view url);

// The text the Shared Key signature covers, for a request whose headers already include x-ms-date
// and x-ms-version. Header names are matched case-insensitively. x-ms- headers are ordered by byte
// value of their lower-cased names: the service's own collation ignores "-", which changes nothing
// for the headers this client sends.
std::string string_to_sign(const http::Request& request, std::string_view account_name);

// base64(HMAC-SHA256(key, string_to_sign)).
std::string shared_key_signature(std::string_view string_to_sign, std::span<const std::byte> key);

// Adds "Authorization: SharedKey {account}:{signature}" to `request`.
void sign_shared_key(http::Request& request, std::string_view account_name,
                     std::span<const std::byte> key);

// The account an endpoint belongs to, for Shared Key when no account name was configured: the
// first path segment of a path-style endpoint (http://127.0.0.1:10000/devstoreaccount1), otherwise
// the first label of a host name that has more than one (acct.blob.core.windows.net). nullopt
// when neither exists.
std::optional<std::string> account_from_endpoint(std::string_view endpoint);

}  // namespace quenrith::storage::azure
