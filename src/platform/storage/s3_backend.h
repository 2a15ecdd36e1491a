// The S3 backend: object GET (whole or by byte ranges) and single-object DELETE over the shared
// cloud request path, signed with AWS Signature Version 4 for every attempt (or sent unsigned when
// no credentials are found), path-style or virtual-host-style addressing.
//
// Configuration: the settings map first; unless "disable_config_load" is on, then the AWS
// environment variables and the shared credentials and config files, as the AWS tools read them.
// No instance-metadata or STS look-ups are made: a "role_arn" setting is refused at build, and a
// profile that only names a role, a credential process or SSO is refused too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/buffer.h"
#include "platform/http/environment.h"
#include "platform/http/http_client.h"
#include "platform/http/retry.h"
#include "platform/storage/backend.h"
#include "platform/storage/cloud_backend.h"
#include "platform/storage/configs.h"

namespace quenrith::storage {

inline constexpr std::string_view kS3DefaultRegion = "us-east-1";

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// The customer-provided key headers of SSE-C reads, values as sent (base64 key and MD5).
struct S3CustomerKey {
  std::string algorithm;
  std::string key;
  std::string key_md5;
};

// Everything a built backend needs, resolved from an S3Config and the environment.
struct S3Options {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] of the endpoint
  std::string base_path;  // the endpoint's own path, "" or "/x" without trailing "/"
  std::string region;
  std::string bucket;  // the bucket name alone
  std::string prefix;  // "" or "a/b/": the URI's path after the bucket, then "root"
  bool virtual_host_style = false;
  std::optional<S3Credentials> credentials;  // none: anonymous, unsigned requests
  // Whether the AWS variables and files were looked at (disable_config_load off).
  bool aws_config_read = true;
  std::optional<S3CustomerKey> customer_key;
};

// Reads an environment variable; tests substitute a map.
using http::EnvLookup;
using http::process_env;

// Sections of an AWS shared credentials or config file, with their keys lower-cased. Config-file
// sections "profile NAME" are listed as "NAME"; other prefixed sections ("sso-session x",
// "services x") are dropped.
using AwsProfiles = std::map<std::string, std::map<std::string, std::string>>;
AwsProfiles parse_aws_shared_file(std::string_view text, bool config_file);

// Resolves endpoint, region, bucket and prefix, credentials and SSE-C from `config` and `env`.
// Error texts name settings and files, never their secret values.
StorageResult<S3Options> resolve_s3_options(const S3Config& config, const EnvLookup& env);

class S3Backend final : public CloudBackend {
 public:
  // Seconds since the Unix epoch; requests are signed at this time.
  using Clock = std::function<long long()>;

  static StorageResult<std::unique_ptr<S3Backend>> create(S3Options options,
                                                          const http::ClientOptions& client = {},
                                                          http::RetryPolicy retry = {},
                                                          Clock clock = {});

  std::string_view service() const override { return "s3"; }

  // The object key of a normalised backend path ("/" is the root): prefix followed by the path.
  std::string object_key(const std::string& path) const;

  const S3Options& options() const { return options_; }

  http::Request object_request(std::string_view method, const std::string& path) const override;
  std::optional<StorageError> refuse(std::string_view method,
                                     const std::string& path) const override;
  StorageResult<void> sign(http::Request& request) override;
  bool retry_response(const http::Response& response) const override;
  StorageError refused(const http::Response& response, std::string_view method) const override;
  std::string_view missing_credentials_hint() const override;
  StorageError located(StorageError error) const override;
  // Replaces any credential that a peer echoed back in `text`.
  std::string redact(std::string text) const override;
  bool object_missing(const http::Response& response) const override;
  // 501, or the code NotImplemented under any status (stores that take no If-Match on DELETE).
  bool refuses_condition(const http::Response& response) const override;
  // The ETag, when it is the object's MD5: 32 hex digits in quotes (a multipart upload's has "-N"
  // and is not) of an object stored unencrypted or under S3-managed keys (under KMS or customer
  // keys it is not).
  std::optional<crypto::Md5Digest> whole_object_md5(const http::Response& response) const override;

 private:
  S3Backend(S3Options options, http::Client client, http::RetryPolicy retry, Clock clock)
      : CloudBackend(std::move(client), std::move(retry)),
        options_(std::move(options)),
        clock_(std::move(clock)) {}

  http::Request unsigned_request(std::string_view method, std::string_view key) const;
  void sign_at(http::Request& request, long long unix_seconds) const;

  S3Options options_;
  Clock clock_;
};

// S3Config::build: resolves the options from the process environment and creates the backend.
StorageResult<std::unique_ptr<Backend>> build_s3_backend(const S3Config& config,
                                                         const EnvLookup& env);

}  // namespace quenrith::storage
