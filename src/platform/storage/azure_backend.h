// The Azure Blob Storage backend: Get Blob and Delete Blob of the Blob service REST API, authorised
// with the account's Shared Key, a shared access signature appended to the query, or nothing
// (public containers). One HTTP client per backend, so a pull reuses its connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/buffer.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/http/http_client.h"
#include "platform/http/retry.h"
#include "platform/storage/backend.h"
#include "platform/storage/configs.h"

namespace quenrith::storage {

class AzureBackend final : public Backend {
 public:
  // Checks and resolves `config` (container, endpoint, credentials, root). The container may carry
  // further segments ("box/sub"): they become a blob-name prefix in front of the root. Errors are
  // ConfigInvalid with the endpoint and container as context and never quote a credential.
  static StorageResult<std::unique_ptr<AzureBackend>> create(const AzureConfig& config,
                                                             http::RetryPolicy retry = {});

  std::string_view service() const override { return "azblob"; }
  StorageResult<Buffer> read(const std::string& path) override;
  // A blob that does not exist counts as deleted.
  StorageResult<void> remove(const std::string& path) override;

  // The URL of the blob at `path` (below the root), without any signature.
  std::string blob_url(std::string_view path) const;

  const http::Counters& counters() const { return client_.counters(); }

 private:
  enum class Auth { Anonymous, SharedKey, Sas };

  AzureBackend(http::Client client, http::RetryPolicy retry)
      : client_(std::move(client)), retry_(std::move(retry)) {}

  // Builds, authorises and sends one request with retries.
  http::Attempted send(std::string_view method, std::string_view path);
  // The error of a request the service refused, after `attempts` tries.
  StorageError response_error(const http::Response& response, std::string_view request,
                              int attempts) const;
  StorageError with_location(StorageError error) const;
  // Removes any credential text from a message that came from elsewhere.
  std::string redact(std::string text) const;

  http::Client client_;
  http::RetryPolicy retry_;
  std::string endpoint_;        // scheme and authority, plus the account segment of path-style
  std::string container_;       // as configured, for error context
  std::string container_name_;  // the first segment: the service's container
  std::string prefix_;          // "" or segments ending in "/"
  Auth auth_ = Auth::Anonymous;
  std::string account_name_;
  crypto::SecretBytes account_key_;
  std::string sas_token_;  // without "?"
};

}  // namespace quenrith::storage
