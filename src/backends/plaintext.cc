#include "backends/plaintext.h"

namespace quenrith::backends {

// Reading Arrow IPC streams is not built yet; until it is, plaintext datasets are refused with a
// clear message and nothing on the vault changes.
Result<PlaintextMatrix> PlaintextMatrix::from_blob(std::span<const std::byte>, std::string_view) {
  return fail("plaintext Arrow datasets are not supported by this build yet");
}

}  // namespace quenrith::backends
