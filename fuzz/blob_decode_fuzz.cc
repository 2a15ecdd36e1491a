// The whole decode of one blob, as a pull does it: parsed, its master key unwrapped with the fixed
// key, metadata and chunks decrypted, the first chunk turned into a share matrix (added into a sum
// twice) and converted to columns; and the same bytes as a plaintext dataset. Built with the AEAD
// tag checks off (QUENRITH_FUZZING_SKIP_AUTH: ciphertext passes through as plaintext), so the
// fuzzer writes the metadata and chunks directly. The share is also decoded by
// XorMatrix::from_blob_data, which must agree with the in-place decoding of the accumulator.
#include <cstring>
#include <variant>

#include "backends/plaintext.h"
#include "backends/share_accumulator.h"
#include "backends/xor_matrix.h"
#include "fuzz_key.h"
#include "fuzz_support.h"

namespace {

using namespace quenrith;

Buffer copy_of(std::span<const std::byte> bytes) {
  Buffer out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::span<const std::byte> entries(const backends::XorBackend& backend) {
  return std::visit([](const auto& m) { return std::span<const std::byte>(m.data.span()); },
                    backend);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto blob = fuzz::as_bytes(data, size);
  const auto key = fuzz::kFuzzKeyPem;

  backends::ShareAccumulator sum;
  const bool first = sum.add_blob(copy_of(blob), key, 0).has_value();
  auto single = backends::XorMatrix::from_blob_data(blob, key, 0);
  if (first != single.has_value()) __builtin_trap();
  if (first) {
    if (!sum.add_blob(copy_of(blob), key, 0)) __builtin_trap();
    backends::XorMatrix twice = std::move(sum).take();
    if (!single->add(*single)) __builtin_trap();
    const auto a = entries(twice.backend), b = entries(single->backend);
    if (twice.backend.index() != single->backend.index() || a.size() != b.size() ||
        (!a.empty() && std::memcmp(a.data(), b.data(), a.size()) != 0)) {
      __builtin_trap();
    }
    auto batch = backends::XorMatrix::to_plaintext(std::move(twice));
    if (batch) fuzz::consume(*batch);
  }

  auto plaintext = backends::PlaintextMatrix::from_blob(blob, key);
  if (plaintext) fuzz::consume(plaintext->batch);
  return 0;
}
