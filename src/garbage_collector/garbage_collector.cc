#include "garbage_collector/garbage_collector.h"

#include <span>
#include <variant>

namespace quenrith::garbage_collector {
namespace {

using Outcome = storage::Removal::Outcome;

// How a delete the caller's stop kept from being sent reads, as a stop inside a store's request
// does.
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

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Removed:
      return "removed";
    case Outcome::Changed:
      return "left, another version now";
    case Outcome::Missing:
      return "already gone";
  }
  return "";
}

}  // namespace

void DsGarbageCollector::note_delete(const vault_paths::VaultPath& path, std::size_t index,
                                     bool commit,
                                     const vault::FileResult<storage::Removal>* removal) {
  if (log_ == nullptr) return;
  const bool removed = removal != nullptr && *removal && (*removal)->outcome == Outcome::Removed;
  const bool gone = removal != nullptr && *removal && (*removal)->outcome == Outcome::Missing;
  if (removed) {
    ++log_->figures().files_deleted;
  } else if (!gone) {
    ++log_->figures().files_left;
  }
  if (!log_->wants(LogChannel::Pull)) return;
  const std::string& version = versions_[index].token;
  std::string outcome;
  if (removal == nullptr) {
    outcome = "not attempted";
  } else if (!*removal) {
    outcome = "failed: " + removal->error().message;
  } else {
    outcome = std::string(outcome_name((*removal)->outcome));
    if ((*removal)->unconditional) outcome += " (unconditionally: the store took no condition)";
    if ((*removal)->uncertain) outcome += " (an earlier attempt got no clear answer)";
  }
  const std::string condition = version.empty() ? "whatever its version" : "if still " + version;
  log_->debug(LogChannel::Pull,
              std::string(commit ? "commit: delete " : "delete ") + path.to_vault_path() + " " +
                  condition + ": " + outcome,
              {{"path", path.to_vault_path()},
               {"commit", static_cast<std::int64_t>(commit)},
               {"version", version},
               {"outcome", outcome}});
}

std::optional<UnconfirmedBlob> DsGarbageCollector::confirm_versions() {
  // The transfer file is confirmed by its own conditional delete, the commit.
  std::vector<vault_paths::VaultPath> blobs;
  std::vector<std::size_t> looked_up;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (is_transfer(paths_[i]) || versions_[i].token.empty()) continue;
    blobs.push_back(paths_[i]);
    looked_up.push_back(i);
  }
  const auto now = vault_.current_versions(blobs);
  if (log_ != nullptr && log_->wants(LogChannel::Pull)) {
    for (std::size_t k = 0; k < now.size(); ++k) {
      const std::size_t i = looked_up[k];
      const std::string found =
          !now[k] ? (now[k].error().not_found ? "gone" : "lookup failed: " + now[k].error().message)
          : now[k]->token.empty() || now[k]->token == versions_[i].token
              ? "still " + versions_[i].token
              : "another version now: " + now[k]->token;
      log_->debug(
          LogChannel::Pull, "version of " + paths_[i].to_vault_path() + ": " + found,
          {{"path", paths_[i].to_vault_path()}, {"version", versions_[i].token}, {"found", found}});
    }
  }
  for (std::size_t k = 0; k < now.size(); ++k) {
    const std::size_t i = looked_up[k];
    if (!now[k]) {
      if (now[k].error().not_found) continue;
      return UnconfirmedBlob{.path = paths_[i].to_vault_path(),
                             .lookup_error = now[k].error().message};
    }
    if (!now[k]->token.empty() && now[k]->token != versions_[i].token) {
      return UnconfirmedBlob{.path = paths_[i].to_vault_path(), .lookup_error = std::nullopt};
    }
  }
  return std::nullopt;
}

CleanOutcome DsGarbageCollector::clean_dataset_blobs() {
  CleanOutcome outcome;
  if (paths_.empty()) return outcome;
  // The commit: the transfer file, alone and first.
  const vault_paths::VaultPath& first = paths_.front();
  auto commit = vault_.delete_file_version(first, versions_.front());
  note_delete(first, 0, is_transfer(first), &commit);
  // What a lost race, a failed commit or a stop keeps from being deleted stays.
  const auto left_from = [this](std::size_t from) {
    for (std::size_t i = from; i < paths_.size(); ++i) note_delete(paths_[i], i, false, nullptr);
  };
  if (!commit) {
    left_from(1);
    outcome.message = failed_delete(first, commit.error().message);
    return outcome;
  }
  if (commit->outcome != Outcome::Removed && is_transfer(first)) {
    if (commit->uncertain) {
      // Our own delete may have been the one that took it: better to deliver (and perhaps
      // deliver twice) than to lose the dataset. The blobs stay.
      outcome.message = failed_delete(
          first, std::string("cannot tell whether another reader pulled the dataset at the same "
                             "time: an attempt of the delete got no clear answer, and then the "
                             "file was ") +
                     (commit->outcome == Outcome::Missing ? "gone" : "another version"));
      left_from(1);
      return outcome;
    }
    outcome.lost = commit->outcome;
    left_from(1);
    return outcome;
  }
  std::vector<const vault_paths::VaultPath*> changed;
  if (commit->outcome == Outcome::Changed) changed.push_back(&first);

  // Past the commit a stop ends the deletes: what is left stays on the vault.
  const auto blobs = std::span(paths_).subspan(1);
  if (!blobs.empty() && vault_.interrupted()) {
    outcome.message = failed_delete(blobs.front(), kInterrupted);
    left_from(1);
    return outcome;
  }
  // Side by side where the store allows; one by one otherwise, stopping at a failure or a stop.
  const auto removals = vault_.delete_file_versions(blobs, std::span(versions_).subspan(1));
  for (std::size_t k = 0; k < removals.size(); ++k)
    note_delete(blobs[k], k + 1, false, &removals[k]);
  left_from(removals.size() + 1);
  for (std::size_t k = 0; k < removals.size(); ++k) {
    if (!removals[k]) {
      if (!outcome.message) outcome.message = failed_delete(blobs[k], removals[k].error().message);
      continue;
    }
    // A blob already gone needs no delete; one that changed is someone else's now (replaced
    // after confirm_versions looked at it).
    if (removals[k]->outcome == Outcome::Changed) changed.push_back(&blobs[k]);
  }
  if (removals.size() < blobs.size() && !outcome.message) {
    outcome.message = failed_delete(blobs[removals.size()], kInterrupted);
  }
  if (!changed.empty()) {
    const std::string left = left_because_changed(changed);
    outcome.message = outcome.message ? *outcome.message + "; " + left : left;
  }
  return outcome;
}

}  // namespace quenrith::garbage_collector
