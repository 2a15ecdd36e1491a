// Records the vault files a pull consumed and removes them once the result is safely handed over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/vault_path.h"
#include "vault/vault.h"

namespace quenrith::garbage_collector {

class DsGarbageCollector {
 public:
  // `vault` is borrowed and must outlive the collector.
  explicit DsGarbageCollector(vault::Vault& vault) : vault_(vault) {}

  void collect(fs::VaultPath path) { paths_.push_back(std::move(path)); }

  // Deletes the registered files in registration order and stops at the first failure, returning
  // "failed to delete file {path} from vault: {storage_error}". The list is left as it is.
  std::optional<std::string> clean_dataset_blobs();

  const std::vector<fs::VaultPath>& paths() const { return paths_; }

 private:
  vault::Vault& vault_;
  std::vector<fs::VaultPath> paths_;
};

}  // namespace quenrith::garbage_collector
