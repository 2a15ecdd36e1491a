// Which blob files a recipient must fetch to obtain a dataset. No storage access.
#pragma once

#include <string_view>
#include <vector>

#include "fs/vault_path.h"
#include "models/transfer_desc.h"

namespace quenrith::predict {

// Secret-shared origin: one share blob per origin owner, in owner order, addressed to `player_name`.
// Plaintext origin: nothing when the recipient is an origin owner or there are none; otherwise the
// blob of the bytewise-smallest owner, addressed to the destination's owners.
std::vector<fs::VaultPath> predict_files_to_download(std::string_view player_name,
                                                     const models::Origin& origin,
                                                     const models::DromletDest& destination);

}  // namespace quenrith::predict
