#include "garbage_collector/garbage_collector.h"

#include <variant>

namespace quenrith::garbage_collector {
namespace {

using Outcome = storage::Removal::Outcome;

// How a delete the caller's stop kept from being sent reads, as a stop inside a store's request does.
constexpr std::string_view kInterrupted = "interrupted";

bool is_transfer(const vault_paths::VaultPath& path) {
  return std::holds_alternative<vault_paths::TransferPath>(path.kind());
}

std::string failed_delete(const vault_paths::VaultPath& path, std::string_view cause) {
  std::string message = "failed to delete file " + path.to_vault_path() + " from vault: ";
  message.append(cause);
  return message;
}

// "blob a was left on the vault because it changed after it was read", or the plural.
std::string left_because_changed(const std::vector<const vault_paths::VaultPath*>& changed) {
  std::string names;
  for (const vault_paths::VaultPath* path : changed) {
    if (!names.empty()) names.append(", ");
    names.append(path->to_vault_path());
  }
  if (changed.size() == 1) {
    return "blob " + names +
           " was left on the vault because it changed after it was read (a new version was "
           "uploaded)";
  }
  return "blobs " + names +
         " were left on the vault because they changed after they were read (new versions were "
         "uploaded)";
}

}  // namespace

std::optional<UnconfirmedBlob> DsGarbageCollector::confirm_versions() {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const vault_paths::VaultPath& path = paths_[i];
    // The transfer file is confirmed by its own conditional delete, the commit.
    if (is_transfer(path) || versions_[i].token.empty()) continue;
    auto now = vault_.current_version(path);
    if (!now) {
      if (now.error().not_found) continue;
      return UnconfirmedBlob{.path = path.to_vault_path(),
                             .lookup_error = std::move(now.error().message)};
    }
    if (!now->token.empty() && now->token != versions_[i].token) {
      return UnconfirmedBlob{.path = path.to_vault_path(), .lookup_error = std::nullopt};
    }
  }
  return std::nullopt;
}

CleanOutcome DsGarbageCollector::clean_dataset_blobs() {
  CleanOutcome outcome;
  std::vector<const vault_paths::VaultPath*> changed;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const vault_paths::VaultPath& path = paths_[i];
    // Past the commit a stop ends the deletes: what is left stays on the vault. A backend whose
    // deletes never wait (a file vault) would otherwise never look.
    if (i > 0 && vault_.interrupted()) {
      outcome.message = failed_delete(path, kInterrupted);
      break;
    }
    auto removal = vault_.delete_file_version(path, versions_[i]);
    if (!removal) {
      outcome.message = failed_delete(path, removal.error().message);
      break;
    }
    if (removal->outcome == Outcome::Removed) continue;
    if (is_transfer(path)) {
      if (removal->uncertain) {
        // Our own delete may have been the one that took it: better to deliver (and perhaps
        // deliver twice) than to lose the dataset. The blobs stay.
        outcome.message = failed_delete(
            path, std::string("cannot tell whether another reader pulled the dataset at the same "
                              "time: an attempt of the delete got no clear answer, and then the "
                              "file was ") +
                      (removal->outcome == Outcome::Missing ? "gone" : "another version"));
        break;
      }
      outcome.lost = removal->outcome;
      return outcome;
    }
    // A blob already gone needs no delete; one that changed is someone else's now (replaced
    // after confirm_versions looked at it).
    if (removal->outcome == Outcome::Changed) changed.push_back(&path);
  }
  if (!changed.empty()) {
    const std::string left = left_because_changed(changed);
    outcome.message = outcome.message ? *outcome.message + "; " + left : left;
  }
  return outcome;
}

}  // namespace quenrith::garbage_collector
