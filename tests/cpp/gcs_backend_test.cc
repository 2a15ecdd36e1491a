/*
 * Tests GcsBackend construction without any network traffic: how the configured endpoint, an
 * emulator host passed as the third argument, and the credential sources settle the endpoint and
 * whether requests are anonymous. It also checks how bucket, bucket path, root and key are joined
 * and percent-encoded into one object name in the URL. Finally, it checks that a version taken
 * from response headers pins GET and DELETE requests to that generation.
 */
#include "platform/storage/gcs_backend.h"

#include <gtest/gtest.h>

#include <string>

#include "gcs_service_account.h"
#include "platform/storage/configs.h"

namespace quenrith::storage {
namespace {

using gcs::CredentialSources;
using test_support::service_account_json;

TEST(GcsBackendConfig, EndpointAndCredentialsFollowTheEmulator) {
  GcsConfig config;
  config.bucket = "b";
  const CredentialSources with_key{.setting = service_account_json()};

  auto emulated = GcsBackend::create(config, {}, "127.0.0.1:4443");
  ASSERT_TRUE(emulated.has_value()) << emulated.error().to_string();
  EXPECT_EQ((*emulated)->endpoint(), "http://127.0.0.1:4443");
  EXPECT_TRUE((*emulated)->anonymous());

  // An explicit setting is still used against the emulator, matching the discovery rule.
  auto keyed_emulator = GcsBackend::create(config, with_key, "127.0.0.1:4443");
  ASSERT_TRUE(keyed_emulator.has_value());
  EXPECT_FALSE((*keyed_emulator)->anonymous());

  // A configured endpoint wins over the emulator host, and its trailing slash is dropped.
  config.endpoint = "http://explicit:1/";
  auto explicit_endpoint = GcsBackend::create(config, {}, "127.0.0.1:4443");
  ASSERT_TRUE(explicit_endpoint.has_value());
  EXPECT_EQ((*explicit_endpoint)->endpoint(), "http://explicit:1");

  config.endpoint.reset();
  // With neither endpoint nor emulator, the public storage endpoint is used.
  auto production = GcsBackend::create(config, with_key, std::nullopt);
  ASSERT_TRUE(production.has_value());
  EXPECT_EQ((*production)->endpoint(), "https://storage.googleapis.com");
  EXPECT_FALSE((*production)->anonymous());

  // An endpoint without a scheme is refused as a configuration error.
  config.endpoint = "storage.example";
  auto bad = GcsBackend::create(config, {}, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::ConfigInvalid);
}

TEST(GcsBackendConfig, ObjectNamesAreEncodedWholeBelowBucketPathAndRoot) {
  GcsConfig config;
  // The first bucket segment is the bucket and the rest, with empty segments dropped, prefixes
  // every object, followed by the root. The whole name is then percent-encoded as one path
  // segment, '/' included as %2F, while '..' stays literal.
  config.bucket = "b/x//y/";
  config.root = "/r/";
  config.endpoint = "http://127.0.0.1:1";
  auto backend = GcsBackend::create(config, {}, std::nullopt);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ((*backend)->object_url("a b/é/100%/../t"),
            "http://127.0.0.1:1/storage/v1/b/b/o/x%2Fy%2Fr%2Fa%20b%2F%C3%A9%2F100%25%2F..%2Ft");
  // A key of "/" leaves only the prefix, which ends in an encoded slash.
  EXPECT_EQ((*backend)->object_url("/"), "http://127.0.0.1:1/storage/v1/b/b/o/x%2Fy%2Fr%2F");

  // A bucket that is empty once its slashes are dropped is refused.
  for (const char* bucket : {"", "/", "//"}) {
    config.bucket = bucket;
    auto refused = GcsBackend::create(config, {}, std::nullopt);
    ASSERT_FALSE(refused.has_value()) << bucket;
    EXPECT_EQ(refused.error().kind, ErrorKind::ConfigInvalid);
  }
}

TEST(GcsBackendConfig, ReadsArePinnedToTheGenerationFirstSeen) {
  GcsConfig config;
  config.bucket = "b";
  config.endpoint = "http://127.0.0.1:1";
  auto backend = GcsBackend::create(config, {}, std::nullopt);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  // The version token comes from X-Goog-Generation, not from the ETag.
  const ObjectVersion version =
      (*backend)->version_of({{"ETag", "\"CJ\""}, {"X-Goog-Generation", "1700000000123456"}});
  EXPECT_EQ(version.token, "1700000000123456");
  // A GET carries alt=media before the generation condition; a DELETE carries only the condition.
  http::Request get = (*backend)->object_request("GET", "k");
  (*backend)->pin(get, version);
  EXPECT_EQ(get.url,
            "http://127.0.0.1:1/storage/v1/b/b/o/k?alt=media&ifGenerationMatch=1700000000123456");
  http::Request del = (*backend)->object_request("DELETE", "k");
  (*backend)->pin(del, version);
  EXPECT_EQ(del.url, "http://127.0.0.1:1/storage/v1/b/b/o/k?ifGenerationMatch=1700000000123456");
}

}  // namespace
}  // namespace quenrith::storage
