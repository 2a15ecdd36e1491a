#include "predict/predict.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "platform/storage/operator.h"

namespace quenrith::predict {

std::vector<fs::VaultPath> predict_files_to_download(std::string_view player_name,
                                                     const models::Origin& origin,
                                                     const models::DromletDest& destination) {
  std::vector<fs::VaultPath> plan;
  if (origin.visibility == models::Visibility::SecretShares) {
    plan.reserve(origin.owners.size());
    for (std::string_view owner : origin.owners) {
      plan.push_back(fs::VaultPath::dataset(destination.visibility, {player_name},
                                            destination.sname, owner));
    }
    return plan;
  }
  const auto& owners = origin.owners;
  if (owners.empty() || std::ranges::find(owners, player_name) != owners.end()) return plan;
  // string_view compares bytewise (char_traits<char> compares as unsigned char), a proper prefix
  // first; min_element keeps the first of equal names.
  std::string_view uploader = *std::ranges::min_element(owners);
  plan.push_back(fs::VaultPath::dataset(models::Visibility::Plaintext, destination.owners,
                                        destination.sname, uploader));
  return plan;
}

std::vector<PlannedFile> distinct_files(std::span<const fs::VaultPath> plan) {
  std::vector<PlannedFile> files;
  std::unordered_map<std::string, std::size_t> seen;  // normalised path -> index in files
  for (const fs::VaultPath& path : plan) {
    const auto [at, fresh] = seen.try_emplace(storage::normalize_path(path.to_vault_path()),
                                              files.size());
    if (fresh) {
      files.push_back({path, 1});
    } else {
      ++files[at->second].count;
    }
  }
  return files;
}

}  // namespace quenrith::predict
