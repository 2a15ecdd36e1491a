#include "predict/predict.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/storage/storage_handle.h"

namespace quenrith::predict {

std::vector<vault_paths::VaultPath> predict_files_to_download(
    std::string_view player_name, const models::Origin& origin,
    const models::DromletDest& destination) {
  std::vector<vault_paths::VaultPath> plan;
  if (origin.visibility == Visibility::SecretShares) {
    plan.reserve(origin.owners.size());
    for (std::string_view owner : origin.owners) {
      plan.push_back(vault_paths::VaultPath::dataset(destination.visibility, {player_name},
                                                     destination.sname, owner));
    }
    return plan;
  }
  const auto& owners = origin.owners;
  if (owners.empty() || std::ranges::find(owners, player_name) != owners.end()) return plan;
  // string_view compares bytewise (char_traits<char> compares as unsigned char), a proper prefix
  // first; min_element keeps the first of equal names.
  std::string_view uploader = *std::ranges::min_element(owners);
  plan.push_back(vault_paths::VaultPath::dataset(Visibility::Plaintext, destination.owners,
                                                 destination.sname, uploader));
  return plan;
}

namespace {

// Whether two listings are the same dataset path, field by field.
bool same_dataset(const vault_paths::DatasetPath& a, const vault_paths::DatasetPath& b) {
  return a.uploader == b.uploader && a.sname == b.sname && a.visibility == b.visibility &&
         a.recipients == b.recipients;
}

}  // namespace

std::vector<PlannedFile> distinct_files(std::span<const vault_paths::VaultPath> plan) {
  std::vector<PlannedFile> files;
  std::unordered_map<std::string, std::size_t> by_path;  // normalised path -> index in files
  // The listings of a plan differ only in their uploader, and a long plan repeats a few of them:
  // a listing equal to an earlier one is matched on its uploader without rendering its path.
  std::unordered_map<std::string_view, std::size_t> by_uploader;  // -> index in files
  for (const vault_paths::VaultPath& path : plan) {
    const auto* dataset = std::get_if<vault_paths::DatasetPath>(&path.kind());
    if (dataset != nullptr) {
      const auto known = by_uploader.find(dataset->uploader);
      if (known != by_uploader.end()) {
        PlannedFile& file = files[known->second];
        const auto* earlier = std::get_if<vault_paths::DatasetPath>(&file.path.kind());
        if (earlier != nullptr && same_dataset(*dataset, *earlier)) {
          ++file.count;
          continue;
        }
      }
    }
    const auto [at, fresh] =
        by_path.try_emplace(storage::normalize_path(path.to_vault_path()), files.size());
    if (fresh) {
      files.push_back({path, 1});
    } else {
      ++files[at->second].count;
    }
    if (dataset != nullptr) by_uploader.try_emplace(dataset->uploader, at->second);
  }
  return files;
}

}  // namespace quenrith::predict
