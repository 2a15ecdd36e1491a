// A Vault is one pull's access to a storage root named by a URI: the configured backend behind the
// standard wrapping. Operations block the calling thread until they complete.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "fs/vault_path.h"
#include "lib/buffer.h"
#include "lib/result.h"
#include "platform/storage/backend.h"
#include "platform/storage/operator.h"

namespace quenrith::vault {

class Vault {
 public:
  // Parses the URI (WHATWG rules), picks the backend by scheme, configures it from the environment
  // and the URI. The error is the message that the driver puts behind "bad vault uri: ".
  static Result<std::unique_ptr<Vault>> open(std::string_view vault_uri);

  // Builds a configured backend and finishes it into a Vault.
  static Result<std::unique_ptr<Vault>> from_builder(
      storage::StorageResult<std::unique_ptr<storage::Backend>> built);

  storage::StorageResult<Buffer> read_file(const fs::VaultPath& path);
  storage::StorageResult<void> delete_file(const fs::VaultPath& path);

  // Streams each file into its sink (sinks[i] receives paths[i]), several at once where the
  // store allows; outcomes in the same order.
  std::vector<storage::ReadOutcome> read_files(std::span<const fs::VaultPath> paths,
                                               std::span<storage::ObjectSink* const> sinks,
                                               const storage::InterruptCheck& interrupted = {});

  explicit Vault(storage::Operator op) : operator_(std::move(op)) {}

 private:
  storage::Operator operator_;
};

// Every environment variable named "QUENRITH_CREDS_{key}" as key -> value. Variables whose name or
// value is not valid UTF-8 are skipped.
storage::Settings capture_env_credentials();

}  // namespace quenrith::vault
