#include "bodies/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quenrith::fuzz::fuzz_ocb_pieces(data, size);
}
