#include "platform/storage/azure_signing.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base64.h"
#include "platform/storage/azure_backend.h"
#include "platform/storage/cloud_common.h"
#include "platform/storage/configs.h"

namespace quenrith::storage {
namespace {

// The storage emulator's published development account key.
constexpr std::string_view kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr std::string_view kDate = "Tue, 03 Dec 2024 10:20:30 GMT";

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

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
  const char* account;
  const char* string_to_sign;
  const char* authorization;
};

TEST(AzureSharedKey, MatchesTheOfficialSigner) {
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
  auto key = decode_secret_base64(kDevKey);
  ASSERT_TRUE(key.has_value());
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(azure::string_to_sign(c.request, c.account), c.string_to_sign);
    http::Request signed_request = c.request;
    azure::sign_shared_key(signed_request, c.account, key->span());
    ASSERT_EQ(signed_request.headers.size(), c.request.headers.size() + 1);
    EXPECT_EQ(signed_request.headers.back().name, "Authorization");
    EXPECT_EQ(signed_request.headers.back().value, c.authorization);
  }
}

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

TEST(AzureSharedKey, SignatureIsHmacOfTheDecodedKey) {
  // RFC 4231 test case 2 (key "Jefe"), base64 of the MAC.
  EXPECT_EQ(azure::shared_key_signature("what do ya want for nothing?", bytes_of("Jefe")),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST(AzureBase64, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string encoded = encode_base64(bytes_of(text));
    auto decoded = decode_secret_base64(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()),
              text);
  }
  EXPECT_EQ(encode_base64(bytes_of("foobar")), "Zm9vYmFy");
  EXPECT_EQ(encode_base64(bytes_of("fo")), "Zm8=");
  for (std::string_view bad :
       {"Zm8", "Zm9=v", "Zm==Zm8=", "Zm9v\n", "Zm9-", "Zh==", "Zm9=", "====", "Z==="}) {
    EXPECT_FALSE(decode_secret_base64(bad).has_value()) << bad;
  }
}

TEST(AzureSigning, HttpDateIsLocaleIndependentRfc1123) {
  EXPECT_EQ(azure::http_date(1733221230), kDate);
  EXPECT_EQ(azure::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(AzureSigning, AccountFromEndpoint) {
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
  EXPECT_EQ(azure::split_url("http://h:1/a/b?x=1&y").path, "/a/b");
  EXPECT_EQ(azure::split_url("http://h:1/a/b?x=1&y").query, "x=1&y");
  EXPECT_EQ(azure::split_url("https://h").path, "/");
  EXPECT_EQ(azure::split_url("https://h?q").path, "/");
  EXPECT_EQ(azure::split_url("https://h?q").query, "q");
}

AzureConfig dev_config(std::string container) {
  auto config = AzureConfig::from_connection_string("UseDevelopmentStorage=true");
  EXPECT_TRUE(config.has_value());
  config->container = std::move(container);
  return *config;
}

TEST(AzureBackend, BlobUrlsEncodeNamesAndKeepSlashesAndDots) {
  AzureConfig config = dev_config("box/sub");
  config.root = "/r//oot/";
  auto backend = AzureBackend::create(config);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  // The official client encodes the same name the same way.
  EXPECT_EQ((*backend)->blob_url("a b/été/100%/../x~y+z"),
            "http://127.0.0.1:10000/devstoreaccount1/box/sub/r/oot/a%20b/%C3%A9t%C3%A9/100%25/../"
            "x~y%2Bz");
  EXPECT_EQ((*backend)->blob_url("/"), "http://127.0.0.1:10000/devstoreaccount1/box/sub/r/oot/");

  // A container written with a trailing or doubled "/" names the same place.
  auto plain = AzureBackend::create(dev_config("box//"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->blob_url("k"), "http://127.0.0.1:10000/devstoreaccount1/box/k");
}

TEST(AzureBackend, BuildRefusesBadSettingsWithoutQuotingSecrets) {
  struct Case {
    const char* name;
    AzureConfig config;
    const char* message;
  };
  AzureConfig no_container;
  no_container.endpoint = "https://acct.blob.core.windows.net";
  AzureConfig slashes_only = no_container;
  slashes_only.container = "//";
  AzureConfig no_endpoint;
  no_endpoint.container = "box";
  AzureConfig ftp = no_endpoint;
  ftp.endpoint = "ftp://h";
  AzureConfig bad_key = no_container;
  bad_key.container = "box";
  bad_key.account_key = "SECRET-KEY-TEXT!";
  AzureConfig nameless = bad_key;
  nameless.endpoint = "http://127.0.0.1:10000";
  nameless.account_key = "c2VjcmV0";

  const Case cases[] = {
      {"no container", no_container, "container is empty"},
      {"container of slashes", slashes_only, "container is empty"},
      {"no endpoint", no_endpoint, "endpoint is empty"},
      {"endpoint not http", ftp, "endpoint must start with http:// or https://"},
      {"key not base64", bad_key, "account key is not valid base64"},
      {"no account name", nameless, "account name is not set and the endpoint does not name one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = c.config.build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, ErrorKind::ConfigInvalid);
    const std::string text = built.error().to_string();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  }
}

TEST(AzureBackend, CredentialsChooseTheAuthorisation) {
  // Each configuration builds: Shared Key (account from the endpoint), SAS alone, or anonymous.
  AzureConfig shared;
  shared.container = "box";
  shared.endpoint = "https://acct.blob.core.windows.net";
  shared.account_key = std::string(kDevKey);
  EXPECT_TRUE(shared.build().has_value());

  AzureConfig sas = shared;
  sas.account_key.reset();
  sas.sas_token = "?sv=2023-11-03&sig=abc";
  EXPECT_TRUE(sas.build().has_value());

  AzureConfig anonymous = sas;
  anonymous.sas_token.reset();
  EXPECT_TRUE(anonymous.build().has_value());
}

TEST(AzureConnectionStringBackend, FieldsReachTheBackend) {
  // A connection string with both secrets and an explicit path-style endpoint builds, and the
  // blob URL follows the endpoint.
  auto config = AzureConfig::from_connection_string(
      "DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=" +
      std::string(kDevKey) +
      ";BlobEndpoint=http://127.0.0.1:10001/devstoreaccount1;SharedAccessSignature=sv=1&sig=x");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  config->container = "box";
  auto backend = AzureBackend::create(*config);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ((*backend)->blob_url("k"), "http://127.0.0.1:10001/devstoreaccount1/box/k");

  auto suffix = AzureConfig::from_connection_string(
      "DefaultEndpointsProtocol=http;AccountName=acct;SharedAccessSignature=sv=1&sig=x;"
      "EndpointSuffix=example.test");
  ASSERT_TRUE(suffix.has_value()) << suffix.error().to_string();
  EXPECT_EQ(suffix->endpoint, "http://acct.blob.example.test");
  EXPECT_EQ(suffix->sas_token, "sv=1&sig=x");
  EXPECT_FALSE(suffix->account_key.has_value());
}

}  // namespace
}  // namespace quenrith::storage
