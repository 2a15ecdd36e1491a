// The metadata document behind a blob's first tag.
#include "binformats/metadata.h"

#include "bodies/fuzz_bodies.h"
#include "fuzz_support.h"

int quenrith::fuzz::fuzz_metadata(const std::uint8_t* data, std::size_t size) {
  (void)quenrith::binformats::Metadata::parse(quenrith::fuzz::as_bytes(data, size));
  return 0;
}
