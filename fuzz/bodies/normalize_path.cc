// Path normalisation, which every storage operation applies to its path. Whatever the input, the
// result is "/" or a path without a leading "/" and without empty segments.
#include <string>
#include <string_view>

#include "bodies/fuzz_bodies.h"
#include "platform/storage/storage_handle.h"

int quenrith::fuzz::fuzz_normalize_path(const std::uint8_t* data, std::size_t size) {
  const std::string path =
      quenrith::storage::normalize_path({reinterpret_cast<const char*>(data), size});
  if (path.empty()) __builtin_trap();
  if (path != "/" && (path.front() == '/' || path.find("//") != std::string::npos)) {
    __builtin_trap();
  }
  return 0;
}
