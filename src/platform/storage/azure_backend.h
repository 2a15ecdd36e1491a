// The Azure Blob Storage backend: Get Blob (whole or by byte ranges pinned to the blob's ETag) and
// Delete Blob of the Blob service REST API over the shared cloud request path, authorised with the
// account's Shared Key (signed afresh for every attempt), a shared access signature appended to the
// query, or nothing (public containers).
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
#include "platform/storage/cloud_backend.h"
#include "platform/storage/configs.h"

namespace quenrith::storage {

class AzureBackend final : public CloudBackend {
 public:
  // Checks and resolves `config` (container, endpoint, credentials, root). The container may carry
  // further segments ("box/sub"): they become a blob-name prefix in front of the root. Errors are
  // ConfigInvalid with the endpoint and container as context and never quote a credential.
  static StorageResult<std::unique_ptr<AzureBackend>> create(
      const AzureConfig& config, http::RetryPolicy retry = {},
      const http::ClientOptions& client = {});

  std::string_view service() const override { return "azblob"; }

  // The URL of the blob at `path` (below the root), without any signature.
  std::string blob_url(std::string_view path) const;

  http::Request object_request(std::string_view method, const std::string& path) const override;
  std::optional<StorageError> refuse(std::string_view method,
                                     const std::string& path) const override;
  StorageResult<void> sign(http::Request& request) override;
  StorageError refused(const http::Response& response, std::string_view method) const override;
  std::string_view missing_credentials_hint() const override;
  StorageError located(StorageError error) const override;
  // Removes any credential text from a message that came from elsewhere.
  std::string redact(std::string text) const override;
  // Content-MD5, which a whole-blob read carries when the blob has one.
  std::optional<crypto::Md5Digest> whole_object_md5(const http::Response& response) const override;
  // 501, or the codes UnsupportedHeader and NotImplemented (an emulator or gateway that takes
  // no If-Match on Delete Blob).
  bool refuses_condition(const http::Response& response) const override;

 private:
  enum class Auth { Anonymous, SharedKey, Sas };

  AzureBackend(http::Client client, http::RetryPolicy retry)
      : CloudBackend(std::move(client), std::move(retry)) {}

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
