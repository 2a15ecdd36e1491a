#include "garbage_collector/garbage_collector.h"

namespace quenrith::garbage_collector {

std::optional<std::string> DsGarbageCollector::clean_dataset_blobs() {
  for (const fs::VaultPath& path : paths_) {
    auto deleted = vault_.delete_file(path);
    if (!deleted) {
      return "failed to delete file " + path.to_vault_path() +
             " from vault: " + deleted.error().message;
    }
  }
  return std::nullopt;
}

}  // namespace quenrith::garbage_collector
