/*
 * Checks how an Azure storage configuration becomes a backend: which settings `build()` refuses,
 * which credential mixes it accepts, and the blob URLs the backend forms. Configurations come from
 * hand-set fields or from `AzureConfig::from_connection_string`, and `AzureBackend::create` turns
 * one into a backend. `blob_url` joins the endpoint, the container, the root and a percent-encoded
 * blob name. Every refusal must be `ErrorKind::ConfigInvalid`, and its text must never contain the
 * key it was given.
 */
#include "platform/storage/azure_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/storage/configs.h"

namespace quenrith::storage {
namespace {

// The storage emulator's published development account key.
constexpr std::string_view kDevKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Starts from the development-storage connection string and sets only the container. It uses
// EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void.
AzureConfig dev_config(std::string container) {
  auto config = AzureConfig::from_connection_string("UseDevelopmentStorage=true");
  EXPECT_TRUE(config.has_value());
  config->container = std::move(container);
  return *config;
}

TEST(AzureBackend, BlobUrlsEncodeNamesAndKeepSlashesAndDots) {
  AzureConfig config = dev_config("box/sub");
  // Leading, doubled and trailing slashes in the root collapse, so this root appears in the URL as
  // "/r/oot/".
  config.root = "/r//oot/";
  auto backend = AzureBackend::create(config);
  // gtest builds the streamed message only when the assertion fails, so `error()` is never called
  // on a backend that was created.
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  // The official client encodes the same name the same way.
  EXPECT_EQ((*backend)->blob_url("a b/été/100%/../x~y+z"),
            "http://127.0.0.1:10000/devstoreaccount1/box/sub/r/oot/a%20b/%C3%A9t%C3%A9/100%25/../"
            "x~y%2Bz");
  // A name that is only "/" leaves just the container-and-root prefix, with its trailing slash.
  EXPECT_EQ((*backend)->blob_url("/"), "http://127.0.0.1:10000/devstoreaccount1/box/sub/r/oot/");

  // A container written with a trailing or doubled "/" names the same place.
  auto plain = AzureBackend::create(dev_config("box//"));
  ASSERT_TRUE(plain.has_value());
  // "box//" is trimmed to "box", so no empty path segment follows the container.
  EXPECT_EQ((*plain)->blob_url("k"), "http://127.0.0.1:10000/devstoreaccount1/box/k");
}

TEST(AzureBackend, BuildRefusesBadSettingsWithoutQuotingSecrets) {
  struct Case {
    const char* name;
    AzureConfig config;
    const char* message;
  };
  // Each configuration copies an earlier one and changes a single field, so each one fails exactly
  // one check.
  AzureConfig no_container;
  no_container.endpoint = "https://acct.blob.core.windows.net";
  AzureConfig slashes_only = no_container;
  slashes_only.container = "//";
  AzureConfig no_endpoint;
  no_endpoint.container = "box";
  AzureConfig ftp = no_endpoint;
  ftp.endpoint = "ftp://h";
  // This key has an endpoint and a container but is not base64, and its text contains "SECRET",
  // which the error must not echo.
  AzureConfig bad_key = no_container;
  bad_key.container = "box";
  bad_key.account_key = "SECRET-KEY-TEXT!";
  AzureConfig nameless = bad_key;
  nameless.endpoint = "http://127.0.0.1:10000";
  // The key is valid base64 and the endpoint is a bare host and port. The only fault left is that
  // no account name is set and none can be taken from the endpoint.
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
    // Only a substring match is required, so the message may carry more context around the
    // expected phrase.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  }
}

// The account for Shared Key comes from the first label of the endpoint host, "acct" here, since
// no account name is set.
TEST(AzureBackend, CredentialsChooseTheAuthorisation) {
  // Each configuration builds: Shared Key (account from the endpoint), SAS alone, or anonymous.
  AzureConfig shared;
  shared.container = "box";
  shared.endpoint = "https://acct.blob.core.windows.net";
  shared.account_key = std::string(kDevKey);
  EXPECT_TRUE(shared.build().has_value());

  AzureConfig sas = shared;
  // With the key removed, the SAS token alone has to be enough to authorise.
  sas.account_key.reset();
  sas.sas_token = "?sv=2023-11-03&sig=abc";
  EXPECT_TRUE(sas.build().has_value());

  AzureConfig anonymous = sas;
  anonymous.sas_token.reset();
  // With neither secret set, the configuration still builds as anonymous access.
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
  // BlobEndpoint takes precedence over the protocol and account, so the URL keeps its port 10001
  // and its account path segment.
  EXPECT_EQ((*backend)->blob_url("k"), "http://127.0.0.1:10001/devstoreaccount1/box/k");

  auto suffix = AzureConfig::from_connection_string(
      "DefaultEndpointsProtocol=http;AccountName=acct;SharedAccessSignature=sv=1&sig=x;"
      "EndpointSuffix=example.test");
  ASSERT_TRUE(suffix.has_value()) << suffix.error().to_string();
  // Without a BlobEndpoint, the endpoint is put together from the protocol, the account name,
  // ".blob." and the EndpointSuffix.
  EXPECT_EQ(suffix->endpoint, "http://acct.blob.example.test");
  EXPECT_EQ(suffix->sas_token, "sv=1&sig=x");
  // No AccountKey was given, so the key stays unset and does not become an empty string.
  EXPECT_FALSE(suffix->account_key.has_value());
}

}  // namespace
}  // namespace quenrith::storage
