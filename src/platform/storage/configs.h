// Backend configurations: created from a settings map (unknown keys ignored), adjusted by the vault
// URI, then built into a Backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage/backend.h"

namespace quenrith::storage {

struct FsConfig {
  std::optional<std::string> root;
  std::optional<std::string> atomic_write_dir;

  static FsConfig from_settings(const Settings& settings);
  // Creates the root with its parents when missing and resolves it to its canonical absolute form.
  // The built backend confines every path to that root: a ".." segment is refused.
  StorageResult<std::unique_ptr<Backend>> build() const;
};

struct S3Config {
  std::optional<std::string> root, bucket, endpoint, region, access_key_id, secret_access_key,
      security_token, role_arn, external_id, server_side_encryption,
      server_side_encryption_aws_kms_key_id, server_side_encryption_customer_algorithm,
      server_side_encryption_customer_key, server_side_encryption_customer_key_md5;
  bool disable_config_load = false;
  bool enable_virtual_host_style = false;

  static S3Config from_settings(const Settings& settings);
  StorageResult<std::unique_ptr<Backend>> build() const;
};

struct GcsConfig {
  std::optional<std::string> root, bucket, endpoint, credential, scope;

  static GcsConfig from_settings(const Settings& settings);
  StorageResult<std::unique_ptr<Backend>> build() const;
};

struct AzureConfig {
  std::optional<std::string> root, container, endpoint, account_name, account_key, sas_token;

  static AzureConfig from_settings(const Settings& settings);
  // Account name, account key or shared access signature, and blob endpoint from an Azure Storage
  // connection string.
  static StorageResult<AzureConfig> from_connection_string(std::string_view text);
  StorageResult<std::unique_ptr<Backend>> build() const;
};

}  // namespace quenrith::storage
