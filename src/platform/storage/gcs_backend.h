// The Google Cloud Storage backend over the JSON API: media download
// (GET {endpoint}/storage/v1/b/{bucket}/o/{object}?alt=media) and object delete, with an OAuth 2.0
// access token fetched on first use and kept for the backend's lifetime (one pull). One HTTP
// client per backend, so a pull reuses its connections.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/buffer.h"
#include "platform/http/http_client.h"
#include "platform/http/retry.h"
#include "platform/storage/backend.h"
#include "platform/storage/configs.h"
#include "platform/storage/gcs_auth.h"

namespace quenrith::storage {

class GcsBackend final : public Backend {
 public:
  // Resolves `config` with the process environment: STORAGE_EMULATOR_HOST gives the endpoint when
  // "endpoint" is not set, and credentials are discovered as gcs_auth.h describes. The bucket may
  // carry further segments ("b/x"): they become an object-name prefix in front of the root.
  static StorageResult<std::unique_ptr<GcsBackend>> create(const GcsConfig& config,
                                                           http::RetryPolicy retry = {});
  // The same with the sources given explicitly (tests).
  static StorageResult<std::unique_ptr<GcsBackend>> create(const GcsConfig& config,
                                                           const gcs::CredentialSources& sources,
                                                           std::optional<std::string> emulator_host,
                                                           http::RetryPolicy retry = {});

  std::string_view service() const override { return "gcs"; }
  StorageResult<Buffer> read(const std::string& path) override;
  // An object that does not exist counts as deleted.
  StorageResult<void> remove(const std::string& path) override;

  // The object's URL (without "?alt=media").
  std::string object_url(std::string_view path) const;
  const std::string& endpoint() const { return endpoint_; }
  bool anonymous() const { return std::holds_alternative<gcs::Anonymous>(credential_); }
  const http::Counters& counters() const { return client_.counters(); }

 private:
  GcsBackend(http::Client client, http::RetryPolicy retry)
      : client_(std::move(client)), retry_(std::move(retry)) {}

  // The bearer token, fetched at the first call.
  StorageResult<std::string_view> access_token();
  http::Attempted send(std::string method, std::string url, std::string_view token);
  // The error of a request the service refused, after `attempts` tries.
  StorageError response_error(const http::Response& response, std::string_view request,
                              int attempts) const;
  StorageError with_location(StorageError error) const;
  std::string redact(std::string text) const;

  http::Client client_;
  http::RetryPolicy retry_;
  std::string endpoint_;
  std::string bucket_;       // as configured, for error context
  std::string bucket_name_;  // the first segment: the service's bucket
  std::string prefix_;       // "" or segments ending in "/"
  std::string scope_;
  gcs::Credential credential_;
  std::optional<std::string> token_;
};

}  // namespace quenrith::storage
