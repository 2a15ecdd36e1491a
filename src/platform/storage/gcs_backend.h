// The Google Cloud Storage backend over the JSON API: media download
// (GET {endpoint}/storage/v1/b/{bucket}/o/{object}?alt=media, whole or by byte ranges pinned to the
// object's generation) and object delete over the shared cloud request path, with an OAuth 2.0
// access token fetched on first use and kept for the backend's lifetime (one pull).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/buffer.h"
#include "platform/http/environment.h"
#include "platform/http/http_client.h"
#include "platform/http/retry.h"
#include "platform/storage/backend.h"
#include "platform/storage/cloud_backend.h"
#include "platform/storage/configs.h"
#include "platform/storage/gcs_auth.h"
#include "platform/storage/redaction.h"

namespace quenrith::storage {

class GcsBackend final : public CloudBackend {
 public:
  // Resolves `config` with the environment `env`: STORAGE_EMULATOR_HOST gives the endpoint when
  // "endpoint" is not set, and credentials are discovered as gcs_auth.h describes. The bucket may
  // carry further segments ("b/x"): they become an object-name prefix in front of the root.
  static StorageResult<std::unique_ptr<GcsBackend>> create(const GcsConfig& config,
                                                           const http::EnvLookup& env,
                                                           http::RetryPolicy retry = {});
  // The same with the sources given explicitly (tests).
  static StorageResult<std::unique_ptr<GcsBackend>> create(const GcsConfig& config,
                                                           const gcs::CredentialSources& sources,
                                                           std::optional<std::string> emulator_host,
                                                           http::RetryPolicy retry = {},
                                                           const http::ClientOptions& client = {});

  std::string_view service() const override { return "gcs"; }

  // The object's URL (without "?alt=media").
  std::string object_url(std::string_view path) const;
  const std::string& endpoint() const { return endpoint_; }
  bool anonymous() const { return std::holds_alternative<gcs::Anonymous>(credential_); }

  http::Request object_request(std::string_view method, const std::string& path) const override;
  std::optional<StorageError> refuse(std::string_view method,
                                     const std::string& path) const override;
  // Adds the bearer token, fetched at the first call.
  StorageResult<void> sign(http::Request& request) override;
  StorageError refused(const http::Response& response, std::string_view method) const override;
  std::string_view missing_credentials_hint() const override;
  StorageError located(StorageError error) const override;
  // Every credential sent so far (a user's client secret and refresh token, the signed assertion
  // and its signature, the access token), in any form a service may echo it: see redaction.h.
  std::string redact(std::string text) const override;
  // Pinned by generation: ifGenerationMatch in the query.
  void pin(http::Request& request, const ObjectVersion& version) const override;
  ObjectVersion version_of(const std::vector<http::Header>& headers) const override;
  // The object's metadata, of its generation alone (the JSON API documents no HEAD).
  http::Request version_request(const std::string& path) const override;
  StorageResult<ObjectVersion> answered_version(const http::Response& response) const override;
  // The "md5=" of x-goog-hash (composite objects have none), unless the object is stored
  // compressed: then the hash is of the stored gzip bytes while the body is served decompressed.
  std::optional<crypto::Md5Digest> whole_object_md5(const http::Response& response) const override;

 private:
  GcsBackend(http::Client client, http::RetryPolicy retry)
      : CloudBackend(std::move(client), std::move(retry)) {}

  // The bearer token, fetched at the first call.
  StorageResult<std::string_view> access_token();

  std::string endpoint_;
  std::string bucket_;       // as configured, for error context
  std::string bucket_name_;  // the first segment: the service's bucket
  std::string prefix_;       // "" or segments ending in "/"
  std::string scope_;
  gcs::Credential credential_;
  bool emulator_ = false;  // STORAGE_EMULATOR_HOST set: only the "credential" setting counts
  std::optional<std::string> token_;
  SecretRedactor secrets_;
};

}  // namespace quenrith::storage
