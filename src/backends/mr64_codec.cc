#include "backends/mr64_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <utility>

#if defined(__linux__)
#endif

namespace quenrith::backends {
namespace {

constexpr std::size_t kLanes = 4;
constexpr std::size_t kWordBytes = 8;
constexpr std::size_t kBlockBytes = kLanes * kWordBytes;
constexpr std::string_view kParsePhrase = "failed to parse compressed mr64 matrix: ";

inline std::uint64_t load_le64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct Store {
  static void apply(std::uint64_t* out, std::uint64_t v) { *out = v; }
};
struct Add {
  static void apply(std::uint64_t* out, std::uint64_t v) { *out += v; }
};

// Returns the element count. Everything is checked here, before any allocation or write, so the
// kernels below run without checks.
Result<std::uint64_t> check_shape(std::size_t chunk_size, std::uint64_t nrows,
                                  std::uint64_t ncols, std::uint32_t eta) {
  using std::to_string;
  if (eta < 1 || eta > 64) {
    return fail("element width eta must be 1 to 64 but is " + to_string(eta));
  }
  if (ncols != 0 && nrows > std::numeric_limits<std::uint64_t>::max() / ncols) {
    return fail("a matrix of " + to_string(nrows) + " rows and " + to_string(ncols) +
                " columns has more elements than fit in 64 bits");
  }
  const std::uint64_t n = nrows * ncols;
  const std::uint64_t groups = n / kLanes + (n % kLanes != 0);
  // ceil(groups * eta / 64) without forming groups * eta, which can pass 2^64.
  const std::uint64_t blocks = (groups / 64) * eta + ((groups % 64) * eta + 63) / 64;
  const std::uint64_t available = chunk_size / kBlockBytes;
  if (blocks > available) {
    const std::uint64_t rest = chunk_size % kBlockBytes;
    std::string needed =
        blocks <= std::numeric_limits<std::uint64_t>::max() / kBlockBytes
            ? "needed " + to_string(blocks * kBlockBytes) + " bytes for " + to_string(blocks) +
                  " blocks"
            : "needed " + to_string(blocks) + " blocks of " + to_string(kBlockBytes) + " bytes";
    return fail_with(kParsePhrase, needed + ", input ended after " + to_string(chunk_size) +
                                       " with " + to_string(rest) +
                                       " bytes left unread where block " + to_string(available) +
                                       " needs " + to_string(kBlockBytes));
  }
  // Only reachable where size_t is narrower than 64 bits: W blocks present bound n by 8 bytes
  // per input byte.
  if (n > std::numeric_limits<std::size_t>::max() / kWordBytes) {
    return fail("a matrix of " + to_string(n) + " elements is too large to hold in memory");
  }
  return n;
}

// One value of a lane: stream bits [bit, bit + eta) moved to the top of the word. `block` is the
// block holding stream word bit / 64 of every lane; the next block is read only when the value
// crosses into it, so nothing past the needed blocks is touched.
inline std::uint64_t extract(const std::byte* block, std::size_t lane, unsigned s, unsigned eta) {
  const std::uint64_t lo = load_le64(block + lane * kWordBytes);
  std::uint64_t v = (lo >> s) << (64 - eta);
  if (s + eta > 64) v |= load_le64(block + kBlockBytes + lane * kWordBytes) << (128 - s - eta);
  return v;
}

// The lanes advance together and the bit offset of group g is g * eta mod 64, which repeats
// after kGroups groups that consume exactly kBlocks blocks. Unrolling one such period with
// Eta as a constant leaves only shifts by constants, uniform across the four lanes, which the
// compiler turns into vector code.
template <unsigned Eta>
struct Period {
  static constexpr unsigned kGroups = 64 / std::gcd(Eta, 64u);
  static constexpr unsigned kBlocks = Eta / std::gcd(Eta, 64u);
};

template <unsigned Eta, unsigned G>
inline void decode_group(const std::byte* in, std::uint64_t* out) {
  constexpr unsigned kBit = G * Eta;
  constexpr unsigned kShift = kBit % 64;
  const std::byte* block = in + (kBit / 64) * kBlockBytes;
  for (std::size_t j = 0; j < kLanes; ++j) {
    std::uint64_t v = (load_le64(block + j * kWordBytes) >> kShift) << (64 - Eta);
    if constexpr (kShift + Eta > 64) {
      v |= load_le64(block + kBlockBytes + j * kWordBytes) << (128 - kShift - Eta);
    }
    out[G * kLanes + j] = v;
  }
}

// Decodes `periods` whole periods from `in` into out[0, periods * 4 * kGroups).
template <unsigned Eta>
void decode_periods(const std::byte* in, std::uint64_t periods, std::uint64_t* out) {
  for (std::uint64_t p = 0; p < periods; ++p) {
    [&]<std::size_t... G>(std::index_sequence<G...>) {
      (decode_group<Eta, G>(in, out), ...);
    }(std::make_index_sequence<Period<Eta>::kGroups>());
    in += Period<Eta>::kBlocks * kBlockBytes;
    out += Period<Eta>::kGroups * kLanes;
  }
}

struct Kernel {
  void (*decode)(const std::byte*, std::uint64_t, std::uint64_t*);
  unsigned groups;  // per period
  unsigned blocks;  // per period
};

template <std::size_t... I>
constexpr std::array<Kernel, sizeof...(I)> make_kernels(std::index_sequence<I...>) {
  return {Kernel{&decode_periods<I + 1>, Period<I + 1>::kGroups, Period<I + 1>::kBlocks}...};
}
// Indexed by eta - 1.
constexpr std::array<Kernel, 64> kKernels = make_kernels(std::make_index_sequence<64>());

// Groups [first, full_groups) and the final partial group, one value at a time: at most one
// period's worth, so speed does not matter here.
template <class Op>
void decode_rest(const std::byte* in, std::uint64_t first, std::uint64_t count, unsigned eta,
                 std::uint64_t* out) {
  for (std::uint64_t k = first * kLanes; k < count; ++k) {
    const std::uint64_t bit = (k / kLanes) * eta;
    const std::byte* block = in + (bit / 64) * kBlockBytes;
    Op::apply(out + k, extract(block, k % kLanes, static_cast<unsigned>(bit % 64), eta));
  }
}

// out[0, count) = elements [0, count). The input holds every bit of the first ceil(count / 4)
// groups (checked by check_shape); the filler elements of a last partial group are never written.
void decode_into(const std::byte* in, std::uint64_t count, unsigned eta, std::uint64_t* out) {
  if (eta == 64 && std::endian::native == std::endian::little) {
    // The lanes interleave back into element order: the chunk is the words themselves.
    std::memcpy(out, in, count * kWordBytes);
    return;
  }
  const Kernel& kernel = kKernels[eta - 1];
  const std::uint64_t periods = count / kLanes / kernel.groups;
  kernel.decode(in, periods, out);
  decode_rest<Store>(in, periods * kernel.groups, count, eta, out);
}

// accumulator[0, count) += elements [0, count), through a small stack tile so that the fused add
// shares the store kernels instead of doubling them.
void decode_add(const std::byte* in, std::uint64_t count, unsigned eta, std::uint64_t* acc) {
  constexpr std::size_t kTileWords = 512;
  alignas(64) std::uint64_t tile[kTileWords];
  const Kernel& kernel = kKernels[eta - 1];
  const std::uint64_t period_words = std::uint64_t{kernel.groups} * kLanes;
  const std::uint64_t tile_periods = kTileWords / period_words;
  const std::uint64_t periods = count / period_words;
  for (std::uint64_t p = 0; p < periods; p += tile_periods) {
    const std::uint64_t n = std::min(tile_periods, periods - p);
    kernel.decode(in + p * kernel.blocks * kBlockBytes, n, tile);
    std::uint64_t* dst = acc + p * period_words;
    for (std::size_t i = 0; i < n * period_words; ++i) dst[i] += tile[i];
  }
  decode_rest<Add>(in, periods * kernel.groups, count, eta, acc);
}

}  // namespace

Result<Buffer> decompress_mr64(std::span<const std::byte> chunk, std::uint64_t nrows,
                               std::uint64_t ncols, std::uint32_t eta) {
  auto elements = check_shape(chunk.size(), nrows, ncols, eta);
  if (!elements) return std::unexpected(std::move(elements.error()));
  const std::uint64_t n = *elements;
  if (n == 0) return Buffer();

  Buffer words;
  try {
    words = Buffer(static_cast<std::size_t>(n) * kWordBytes);
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate " + std::to_string(n * kWordBytes) + " bytes for a matrix of " +
                std::to_string(n) + " elements");
  }
  decode_into(chunk.data(), n, eta, reinterpret_cast<std::uint64_t*>(words.data()));
  return words;
}

Status decompress_mr64_add(std::span<const std::byte> chunk, std::uint64_t nrows,
                           std::uint64_t ncols, std::uint32_t eta,
                           std::span<std::uint64_t> accumulator) {
  auto elements = check_shape(chunk.size(), nrows, ncols, eta);
  if (!elements) return std::unexpected(std::move(elements.error()));
  if (accumulator.size() > *elements) {
    return fail("cannot add a matrix of " + std::to_string(*elements) +
                " elements into an accumulator of " + std::to_string(accumulator.size()));
  }
  if (!accumulator.empty()) decode_add(chunk.data(), accumulator.size(), eta, accumulator.data());
  return {};
}

}  // namespace quenrith::backends
