// The URL parser a vault URI goes through.
#include <string_view>

#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quenrith::url::parse({reinterpret_cast<const char*>(data), size});
  return 0;
}
