// The transfer description, then what a pull makes of it before touching the vault: the planned
// blob paths, rendered and normalised.
#include "models/transfer_desc.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bodies/fuzz_bodies.h"
#include "platform/storage/storage_handle.h"
#include "predict/predict.h"

int quenrith::fuzz::fuzz_transfer_desc(const std::uint8_t* data, std::size_t size) {
  auto desc = quenrith::models::TransferDesc::parse({reinterpret_cast<const char*>(data), size});
  if (!desc) return 0;
  for (const auto& path :
       quenrith::predict::predict_files_to_download("alice", desc->origin, desc->dromlet_dest)) {
    (void)quenrith::storage::normalize_path(path.to_vault_path());
  }
  return 0;
}
