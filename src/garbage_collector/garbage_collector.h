// Records the vault files a pull consumed and removes them once the result is safely handed over.
//
// Deleting the transfer file is the pull's commit point: it is deleted only if it is still the
// very version the pull read, so of two readers that race for one dataset exactly one commits.
// A reader that loses deletes nothing. Before the commit, confirm_versions makes sure that no blob
// was replaced by a publisher since it was read: a commit then would take the transfer file that
// names the new blobs. Blobs, too, are deleted only in the version that was read: one replaced
// after that look stays on the vault.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/vault_path.h"
#include "lib/pull_log.h"
#include "platform/storage/backend.h"
#include "vault/vault.h"

namespace quenrith::garbage_collector {

// How clean_dataset_blobs ended.
struct CleanOutcome {
  // Set when the transfer file was no longer the one the pull read: Missing (another reader's
  // delete came first) or Changed (it is another version now). Nothing was deleted, and the pull
  // must not deliver its result.
  std::optional<storage::Removal::Outcome> lost;
  // Otherwise, what went wrong, for the one standard-error line: the first failing delete
  // ("failed to delete file {path} from vault: {storage_error}"), and the blobs left on the vault
  // because they changed after they were read.
  std::optional<std::string> message;
};

// A blob that stands in the way of the commit (DsGarbageCollector::confirm_versions).
struct UnconfirmedBlob {
  std::string path;  // as rendered
  // Why its version could not be looked up (the storage layer's text); none when the lookup
  // found another version than the one read.
  std::optional<std::string> lookup_error;
};

class DsGarbageCollector {
 public:
  // `vault` (and `log`, which gets the figures and a record of every lookup and delete where it
  // wants them) are borrowed and must outlive the collector.
  explicit DsGarbageCollector(vault::Vault& vault, PullLog* log = nullptr)
      : vault_(vault), log_(log) {}

  // Registers a file the pull consumed, with the version that was read. Without a version (empty
  // token) its delete cannot be made conditional.
  void collect(vault_paths::VaultPath path, storage::ObjectVersion version = {}) {
    paths_.push_back(std::move(path));
    versions_.push_back(std::move(version));
  }

  // Looks up the version each registered blob with a known version has now, and returns the
  // first in registration order that is another one or whose lookup failed; nothing is deleted.
  // A blob that is gone is passed over (the commit decides: a reader that took the dataset
  // deletes the transfer file first), and so is one whose store gives no version. One request per
  // blob on an object store, all side by side; one stat each on a file vault.
  std::optional<UnconfirmedBlob> confirm_versions();

  // Deletes the registered files, each only in the version that was read. The transfer file
  // comes first, alone; if it was no longer that version, nothing else is deleted (lost). Then the
  // blobs: side by side on an object store, in registration order on a file vault, where the
  // first failing delete stops them, and so does a stop of the vault's interrupt check between
  // deletes ("interrupted"). A blob that changed is left. The message names the first failure in
  // registration order. The list is left as it is.
  CleanOutcome clean_dataset_blobs();

  const std::vector<vault_paths::VaultPath>& paths() const { return paths_; }

 private:
  // Counts one delete's outcome (`removal` null: not attempted) and leaves its record.
  void note_delete(const vault_paths::VaultPath& path, std::size_t index, bool commit,
                   const vault::FileResult<storage::Removal>* removal);

  vault::Vault& vault_;
  PullLog* log_;
  std::vector<vault_paths::VaultPath> paths_;
  std::vector<storage::ObjectVersion> versions_;  // versions_[i] is what was read of paths_[i]
};

}  // namespace quenrith::garbage_collector
