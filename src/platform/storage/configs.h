// Backend configurations: created from a settings map (unknown keys ignored), adjusted by the vault
// URI, then built into a Backend. Cloud builds read what the settings leave open (credentials,
// endpoints, CA bundle) from `env`, the process environment unless a test gives another. Every
// cloud config takes "part_size" (bytes per range request of a large object) and
// "max_connections" (transfers in flight at once) for reads of many objects, and the request
// limits "stall_rate", "stall_time", "deadline_base" and "deadline_rate" (LimitSettings).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/environment.h"
#include "platform/storage/backend.h"
#include "platform/storage/cloud_backend.h"

namespace quenrith::storage {

struct FsConfig {
  std::optional<std::string> root;
  // Refused when set: the store only reads and deletes, so a write setting could have no effect.
  std::optional<std::string> atomic_write_dir;

  static FsConfig from_settings(const Settings& settings);
  // Creates the root with its parents when missing and resolves it to its canonical absolute form.
  // The built backend confines every path to that root: a ".." segment is refused.
  StorageResult<std::unique_ptr<Backend>> build() const;
};

struct S3Config {
  std::optional<std::string> root, bucket, endpoint, region, access_key_id, secret_access_key,
      security_token, server_side_encryption_customer_algorithm,
      server_side_encryption_customer_key, server_side_encryption_customer_key_md5;
  // Refused when set, since none could have an effect: assuming a role is not supported, and
  // server-side encryption settings other than the customer key (SSE-C) concern writes only.
  std::optional<std::string> role_arn, external_id, server_side_encryption,
      server_side_encryption_aws_kms_key_id;
  std::optional<std::string> part_size, max_connections;
  LimitSettings limits;
  bool disable_config_load = false;
  bool enable_virtual_host_style = false;

  static S3Config from_settings(const Settings& settings);
  StorageResult<std::unique_ptr<Backend>> build(const http::EnvLookup& env = {}) const;
};

struct GcsConfig {
  std::optional<std::string> root, bucket, endpoint, credential, scope;
  std::optional<std::string> part_size, max_connections;
  LimitSettings limits;

  static GcsConfig from_settings(const Settings& settings);
  StorageResult<std::unique_ptr<Backend>> build(const http::EnvLookup& env = {}) const;
};

struct AzureConfig {
  std::optional<std::string> root, container, endpoint, account_name, account_key, sas_token;
  std::optional<std::string> part_size, max_connections;
  LimitSettings limits;

  static AzureConfig from_settings(const Settings& settings);
  // Account name, account key or shared access signature, and blob endpoint from an Azure Storage
  // connection string.
  static StorageResult<AzureConfig> from_connection_string(std::string_view text);
  StorageResult<std::unique_ptr<Backend>> build(const http::EnvLookup& env = {}) const;
};

}  // namespace quenrith::storage
