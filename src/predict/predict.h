// Which blob files a recipient must fetch to obtain a dataset. No storage access.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fs/vault_path.h"
#include "models/transfer_desc.h"

namespace quenrith::predict {

// Secret-shared origin: one share blob per origin owner, in owner order, addressed to `player_name`.
// Plaintext origin: nothing when the recipient is an origin owner or there are none; otherwise the
// blob of the bytewise-smallest owner, addressed to the destination's owners.
std::vector<vault_paths::VaultPath> predict_files_to_download(
    std::string_view player_name, const models::Origin& origin,
    const models::DromletDest& destination);

// A file of a plan and how many times the plan lists it.
struct PlannedFile {
  vault_paths::VaultPath path;  // its first listing
  std::uint64_t count = 1;
};

// The distinct files of `plan`, in the order of their first listing, each with how many times it
// is listed. Two listings name one file when their paths are equal once normalised as the storage
// layer does (an owner "p1" and one "/p1" address the same object): a file is fetched once
// however many owners name it.
std::vector<PlannedFile> distinct_files(std::span<const vault_paths::VaultPath> plan);

}  // namespace quenrith::predict
