// The whole decode of one blob, as a pull does it: parsed, its master key unwrapped with the fixed
// key, metadata and chunks decrypted as they stream through the window, the first chunk decoded
// into a sum of shares (the blob added to itself) and converted to columns; and the same bytes as
// a plaintext dataset. The fuzz target links the AEAD with its tag checks off
// (QUENRITH_FUZZING_SKIP_AUTH: ciphertext passes through as plaintext), so the fuzzer writes the
// metadata and chunks directly; the unit tests run this body with the real AEAD. The stream is read
// once in large pieces, once in pieces of 17 bytes and once with every chunk decrypted and decoded
// in pieces on worker threads: all must give the same sum, or the same failure.
#include <array>
#include <cstring>
#include <variant>

#include "backends/plaintext.h"
#include "backends/share_sum.h"
#include "backends/xor_matrix.h"
#include "lib/worker_pool.h"
#include "bodies/fuzz_bodies.h"
#include "fuzz_key.h"
#include "fuzz_support.h"

namespace {

using namespace quenrith;

std::span<const std::byte> entries(const backends::XorBackend& backend) {
  return std::visit([](const auto& m) { return std::span<const std::byte>(m.data.span()); },
                    backend);
}

}  // namespace

int quenrith::fuzz::fuzz_blob_decode(const std::uint8_t* data, std::size_t size) {
  const auto blob = fuzz::as_bytes(data, size);
  const auto& key = fuzz::fuzz_key();
  const std::array<std::span<const std::byte>, 2> twice = {blob, blob};

  static WorkerPool workers(2);
  auto large = backends::ShareSum::from_blobs(twice, key);
  auto small = backends::ShareSum::from_blobs(twice, key, 17);
  const binformats::PieceWorkers every_chunk{.pool = &workers, .min_chunk = 0, .min_boolean_sum = 0};
  auto pieces = backends::ShareSum::from_blobs(twice, key, 100, every_chunk);
  for (const auto* other : {&small, &pieces}) {
    if (large.has_value() != other->has_value()) __builtin_trap();
    if (!large) {
      if (large.error() != other->error()) __builtin_trap();
      continue;
    }
    const auto a = entries(large->backend), b = entries((*other)->backend);
    if (large->backend.index() != (*other)->backend.index() || a.size() != b.size() ||
        (!a.empty() && std::memcmp(a.data(), b.data(), a.size()) != 0)) {
      __builtin_trap();
    }
  }
  if (large) {
    auto batch = backends::XorMatrix::to_plaintext(std::move(*large));
    if (batch) fuzz::consume(*batch);
  }

  auto plaintext = backends::PlaintextMatrix::from_blob(blob, key);
  if (plaintext) fuzz::consume(plaintext->batch);
  return 0;
}
