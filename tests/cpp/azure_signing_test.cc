/*
 * Checks the Shared Key signing helpers. `string_to_sign` lays out the method, fixed slots for
 * standard headers, the sorted x-ms-* headers, and a canonical resource made from the account, the
 * URL path and the decoded query. `sign_shared_key` signs that string with the decoded account key
 * and appends an Authorization header. `http_date`, `account_from_endpoint` and `split_url` are
 * the smaller pieces it relies on. Requests from `make_request` carry a fixed date and version, so
 * the expected strings and signatures never change.
 */
#include "platform/storage/azure_signing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base64.h"
#include "platform/storage/cloud_common.h"

namespace quenrith::storage {
namespace {

// The storage emulator's published development account key.
constexpr std::string_view kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// This fixed date is also the value `http_date(1733221230)` must produce, which ties the signing
// cases to the date test.
constexpr std::string_view kDate = "Tue, 03 Dec 2024 10:20:30 GMT";

// Views the characters as bytes without copying, so the span is only valid while the viewed string
// lives.
std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The date and version headers always come first, followed by any extra headers in the order
// given. The signer must still sort them, as the third case shows.
http::Request make_request(std::string method, std::string url,
                           std::initializer_list<std::pair<const char*, const char*>> extra = {}) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"x-ms-date", std::string(kDate)});
  request.headers.push_back({"x-ms-version", "2023-11-03"});
  for (const auto& [name, value] : extra) request.headers.push_back({name, value});
  return request;
}

// Expected strings to sign and signatures below were produced once with the official Python SDK
// (azure-storage-blob 12.31.1): an azure.core HttpRequest with the same method, URL and headers was
// passed through azure.storage.blob._shared.authentication.SharedKeyCredentialPolicy.on_request
// with the development account key, and the string it signed and its Authorization header copied.
struct SignedCase {
  const char* name;
  http::Request request;
  // The account goes both into the canonical resource and into the "SharedKey account:" prefix of
  // the header.
  const char* account;
  const char* string_to_sign;
  const char* authorization;
};

TEST(AzureSharedKey, MatchesTheOfficialSigner) {
  // Each string to sign is the verb followed by fixed slots for standard headers. In these cases
  // Content-Length fills the third slot, Content-MD5 the fourth and Content-Type the fifth. For a
  // path-style endpoint the resource is "/" plus the account plus the URL path, which already
  // holds the account, so it appears twice. Query names are sorted and their values decoded
  // ("a%2Fb" becomes "a/b"), and a Content-Length of "0" leaves its slot empty.
  const SignedCase cases[] = {
      {"path-style endpoint names the account twice",
       make_request("GET", "http://127.0.0.1:10000/devstoreaccount1/box/r/secret-shares/d/u"),
       "devstoreaccount1",
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Tue, 03 Dec 2024 10:20:30 GMT\n"
       "x-ms-version:2023-11-03\n/devstoreaccount1/devstoreaccount1/box/r/secret-shares/d/u",
       "SharedKey devstoreaccount1:S+kkUjBZHsfLYa5lUa2QLQr4oVZHRvvtfOb9JbiM+d0="},
      {"encoded path is signed as sent, dot-dot included",
       make_request("DELETE",
                    "https://acct.blob.core.windows.net/box/a%20b/%C3%A9t%C3%A9/100%25/../x"),
       "acct",
       "DELETE\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Tue, 03 Dec 2024 10:20:30 GMT\n"
       "x-ms-version:2023-11-03\n/acct/box/a%20b/%C3%A9t%C3%A9/100%25/../x",
       "SharedKey acct:qCwH6quVx+Gti+y3qQGTZ/4JFCDpFNXtlgCGFvaWTVQ="},
      {"query parameters sorted and decoded, zero length left empty",
       make_request(
           "GET", "https://acct.blob.core.windows.net/box?restype=container&comp=list&prefix=a%2Fb",
           {{"Content-Type", "text/plain"}, {"x-ms-meta-zed", "v"}, {"Content-Length", "0"}}),
       "acct",
       "GET\n\n\n\n\ntext/plain\n\n\n\n\n\n\nx-ms-date:Tue, 03 Dec 2024 10:20:30 GMT\n"
       "x-ms-meta-zed:v\nx-ms-version:2023-11-03\n/acct/box\ncomp:list\nprefix:a/b\n"
       "restype:container",
       "SharedKey acct:rN6a9kcIdUKdMrWlv8VkcDi/nUEYpQ8haaKwrDLBA8k="},
      {"standard headers in their slots",
       make_request(
           "PUT", "http://127.0.0.1:10000/devstoreaccount1/box/k",
           {{"x-ms-blob-type", "BlockBlob"}, {"Content-Length", "11"}, {"Content-MD5", "abc=="}}),
       "devstoreaccount1",
       "PUT\n\n\n11\nabc==\n\n\n\n\n\n\n\nx-ms-blob-type:BlockBlob\n"
       "x-ms-date:Tue, 03 Dec 2024 10:20:30 GMT\nx-ms-version:2023-11-03\n"
       "/devstoreaccount1/devstoreaccount1/box/k",
       "SharedKey devstoreaccount1:e89sAfxWyqNZZ7IR3PrT/CC+pc5UWNtqdf/1ANLK61o="},
  };
  // The signer takes raw key bytes, so the base64 key is decoded once up front.
  auto key = decode_secret_base64(kDevKey);
  ASSERT_TRUE(key.has_value());
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(azure::string_to_sign(c.request, c.account), c.string_to_sign);
    // Signing a copy keeps `c.request` unchanged, so its header count can serve as the baseline
    // below.
    http::Request signed_request = c.request;
    azure::sign_shared_key(signed_request, c.account, key->span());
    // Exactly one header is added, and it comes last.
    ASSERT_EQ(signed_request.headers.size(), c.request.headers.size() + 1);
    EXPECT_EQ(signed_request.headers.back().name, "Authorization");
    EXPECT_EQ(signed_request.headers.back().value, c.authorization);
  }
}

// The x-ms-* names are lower-cased and sorted, and their values trimmed, with runs of white space
// folded to one space outside quotes ("in  quotes" keeps two). Standard headers match in any case
// and are trimmed. With no Content-Length header, the body size 5 fills the slot. "Comp" becomes
// "comp", the repeated b values are sorted and joined as "1,2", and a name without "=" signs as
// "flag:".
TEST(AzureSharedKey, CanonicalisesAsTheServiceDocuments) {
  // Rules the SDK's own requests never exercise: header names in any case and values with folded
  // white space, repeated and upper-case query names, a body without a stated length.
  http::Request request;
  request.method = "PUT";
  request.url = "http://h/acct/c/b?Comp=x&b=2&b=1&flag";
  request.headers = {{"X-MS-Version", "2023-11-03"},
                     {"x-ms-meta-a", "  one \t two  \"in  quotes\"  "},
                     {"X-Ms-Date", std::string(kDate)},
                     {"content-type", " text/plain "}};
  const std::string_view body = "hello";
  request.body = bytes_of(body);
  EXPECT_EQ(azure::string_to_sign(request, "acct"),
            "PUT\n\n\n5\n\ntext/plain\n\n\n\n\n\n\n"
            "x-ms-date:Tue, 03 Dec 2024 10:20:30 GMT\nx-ms-meta-a:one two \"in  quotes\"\n"
            "x-ms-version:2023-11-03\n/acct/acct/c/b\nb:1,2\ncomp:x\nflag:");
}

// Here the key is raw bytes rather than base64, and the result is the MAC encoded in base64.
TEST(AzureSharedKey, SignatureIsHmacOfTheDecodedKey) {
  // RFC 4231 test case 2 (key "Jefe"), base64 of the MAC.
  EXPECT_EQ(azure::shared_key_signature("what do ya want for nothing?", bytes_of("Jefe")),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST(AzureSigning, HttpDateIsLocaleIndependentRfc1123) {
  // Day and month names are fixed English abbreviations and the time is UTC, written with the
  // literal "GMT".
  EXPECT_EQ(azure::http_date(1733221230), kDate);
  EXPECT_EQ(azure::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(AzureSigning, AccountFromEndpoint) {
  // A path segment after the host names the account, and so does the first label of a named host
  // with more labels. A bare IP address, a bracketed IPv6 literal or "localhost" with no path
  // gives no account.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://acct.blob.core.windows.net", "acct"},
      {"https://acct.blob.core.windows.net/", "acct"},
      {"http://127.0.0.1:10000/devstoreaccount1", "devstoreaccount1"},
      {"http://localhost:10000/devstoreaccount1/", "devstoreaccount1"},
      {"http://127.0.0.1:10000", std::nullopt},
      {"http://[::1]:10000", std::nullopt},
      {"http://localhost", std::nullopt},
  };
  for (const auto& [endpoint, account] : cases) {
    EXPECT_EQ(azure::account_from_endpoint(endpoint), account) << endpoint;
  }
}

TEST(AzureSigning, SplitUrl) {
  // The path stops at "?", and the query is everything after it, without the "?".
  EXPECT_EQ(azure::split_url("http://h:1/a/b?x=1&y").path, "/a/b");
  EXPECT_EQ(azure::split_url("http://h:1/a/b?x=1&y").query, "x=1&y");
  // A URL with no path, with or without a query, is given the path "/".
  EXPECT_EQ(azure::split_url("https://h").path, "/");
  EXPECT_EQ(azure::split_url("https://h?q").path, "/");
  EXPECT_EQ(azure::split_url("https://h?q").query, "q");
}

}  // namespace
}  // namespace quenrith::storage
