// decompress_mr64 with any shape: the input's first byte is eta, then nrows and ncols as LEB128,
// then the chunk. A decoded matrix is checked against a plain bit-by-bit decoder, the fused
// decode-and-add against the decode, and the stream decoder fed in pieces (their size taken from
// eta) against both, once adding and once storing a multiple.
#include <algorithm>
#include <cstring>

#include "backends/mr64_codec.h"
#include "bodies/fuzz_bodies.h"
#include "fuzz_support.h"

namespace {

using quenrith::binformats::ByteCursor;

// Element k is value k / 4 of lane k % 4; lane j's bit i is bit i % 64 of the little-endian word at
// byte 32 * (i / 64) + 8 * j.
std::uint64_t reference_element(std::span<const std::byte> chunk, std::uint64_t k,
                                std::uint32_t eta) {
  const std::uint64_t lane = k % 4;
  const std::uint64_t first = (k / 4) * eta;
  std::uint64_t value = 0;
  for (std::uint32_t b = 0; b < eta; ++b) {
    const std::uint64_t bit = first + b;
    const std::size_t byte = 32 * (bit / 64) + 8 * lane + (bit % 64) / 8;
    const auto octet = static_cast<std::uint8_t>(chunk[byte]);
    value |= static_cast<std::uint64_t>((octet >> (bit % 8)) & 1) << b;
  }
  return eta == 64 ? value : value << (64 - eta);
}

}  // namespace

int quenrith::fuzz::fuzz_mr64(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor(quenrith::fuzz::as_bytes(data, size));
  const std::uint32_t eta = cursor.at_end() ? 0 : *cursor.read_u8();
  const std::uint64_t nrows = quenrith::fuzz::take_varint(cursor);
  const std::uint64_t ncols = quenrith::fuzz::take_varint(cursor);
  const auto chunk = *cursor.take(cursor.remaining());

  auto decoded = quenrith::backends::decompress_mr64(chunk, nrows, ncols, eta);
  if (!decoded) return 0;
  const std::size_t n = decoded->size() / 8;
  if (n != nrows * ncols) __builtin_trap();
  std::span<std::uint64_t> words(reinterpret_cast<std::uint64_t*>(decoded->data()), n);
  for (std::size_t k = 0; k < n; ++k) {
    if (words[k] != reference_element(chunk, k, eta)) __builtin_trap();
  }

  quenrith::Buffer sum(decoded->size());
  if (n != 0) std::memcpy(sum.data(), decoded->data(), decoded->size());
  std::span<std::uint64_t> acc(reinterpret_cast<std::uint64_t*>(sum.data()), n);
  if (!quenrith::backends::decompress_mr64_add(chunk, nrows, ncols, eta, acc)) __builtin_trap();
  for (std::size_t k = 0; k < n; ++k) {
    if (acc[k] != 2 * words[k]) __builtin_trap();
  }

  // Pieces of 1 to 97 bytes, added into the sum so far: three times the words.
  const std::size_t piece = 1 + (data[0] * 7u) % 97;
  std::uint64_t frontier = n;
  quenrith::backends::Mr64Decoder decoder(n, eta);
  for (std::size_t at = 0; at < chunk.size(); at += piece) {
    decoder.feed(chunk.subspan(at, std::min(piece, chunk.size() - at)), acc, frontier);
  }
  if (!decoder.done()) __builtin_trap();
  for (std::size_t k = 0; k < n; ++k) {
    if (acc[k] != 3 * words[k]) __builtin_trap();
  }

  // A share listed m times: stored once, scaled by m mod 2^64 (m from the first byte, odd or even,
  // small or wrapping).
  const std::uint64_t m = data[0] & 1 ? 0x9e3779b97f4a7c15u * data[0] : data[0] / 2u;
  std::uint64_t none = 0;
  quenrith::backends::Mr64Decoder scaled(n, eta, m);
  for (std::size_t at = 0; at < chunk.size(); at += piece) {
    scaled.feed(chunk.subspan(at, std::min(piece, chunk.size() - at)), acc, none);
  }
  if (!scaled.done()) __builtin_trap();
  for (std::size_t k = 0; k < n; ++k) {
    if (acc[k] != m * words[k]) __builtin_trap();
  }
  return 0;
}
