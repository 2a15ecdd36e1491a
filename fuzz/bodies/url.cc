// The URL parser a vault URI goes through.
#include "platform/url/url.h"

#include <string_view>

#include "bodies/fuzz_bodies.h"

int quenrith::fuzz::fuzz_url(const std::uint8_t* data, std::size_t size) {
  (void)quenrith::url::parse({reinterpret_cast<const char*>(data), size});
  return 0;
}
