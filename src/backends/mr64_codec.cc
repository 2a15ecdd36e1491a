#include "backends/mr64_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "backends/messages.h"
#include "lib/result.h"

namespace quenrith::backends {
namespace {

constexpr std::size_t kLanes = 4;
constexpr std::size_t kWordBytes = 8;
constexpr std::size_t kBlockBytes = kLanes * kWordBytes;

inline std::uint64_t load_le64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct Store {
  static void apply(std::uint64_t* out, std::uint64_t v) { *out = v; }
};

// Returns the element count. Everything is checked here, before any allocation or write, so the
// kernels below run without checks.
Result<std::uint64_t> check_shape(std::uint64_t chunk_size, std::uint64_t nrows,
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
    return fail_with(kParseMr64Failure,
                     needed + ", input ended after " + to_string(chunk_size) + " with " +
                         to_string(rest) + " bytes left unread where block " +
                         to_string(available) + " needs " + to_string(kBlockBytes));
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

constexpr std::size_t kTileWords = 512;

// out[first, first + n) receives tile[0, n): added below the frontier, stored from it on.
void apply_tile(const std::uint64_t* tile, std::uint64_t first, std::uint64_t n,
                std::span<std::uint64_t> out, std::uint64_t& frontier) {
  const std::uint64_t end = first + n;
  const std::uint64_t add_end = std::min(end, std::max(first, frontier));
  std::uint64_t* dst = out.data();
  for (std::uint64_t k = first; k < add_end; ++k) dst[k] += tile[k - first];
  if (add_end < end) std::memcpy(dst + add_end, tile + (add_end - first), (end - add_end) * 8);
  frontier = std::max(frontier, end);
}

}  // namespace

Result<std::uint64_t> check_mr64_chunk(std::uint64_t chunk_size, std::uint64_t nrows,
                                       std::uint64_t ncols, std::uint32_t eta) {
  return check_shape(chunk_size, nrows, ncols, eta);
}

Mr64Decoder::Mr64Decoder(std::uint64_t count, std::uint32_t eta, std::uint64_t multiplier)
    : count_(count), multiplier_(multiplier), eta_(eta) {
  const Kernel& kernel = kKernels[eta - 1];
  period_bytes_ = std::size_t{kernel.blocks} * kBlockBytes;
  period_words_ = std::size_t{kernel.groups} * kLanes;
  full_periods_ = count / period_words_;
  const std::uint64_t tail = count - full_periods_ * period_words_;
  const std::uint64_t tail_groups = tail / kLanes + (tail % kLanes != 0);
  tail_bytes_ = static_cast<std::size_t>((tail_groups * eta + 63) / 64) * kBlockBytes;
}

void Mr64Decoder::decode_periods(const std::byte* in, std::uint64_t periods,
                                 std::span<std::uint64_t> out, std::uint64_t& frontier) {
  alignas(64) std::uint64_t tile[kTileWords];
  const Kernel& kernel = kKernels[eta_ - 1];
  const std::uint64_t tile_periods = kTileWords / period_words_;
  for (std::uint64_t p = 0; p < periods; p += tile_periods) {
    const std::uint64_t n = std::min(tile_periods, periods - p);
    kernel.decode(in + p * period_bytes_, n, tile);
    emit(tile, n * period_words_, out, frontier);
  }
  periods_done_ += periods;
}

void Mr64Decoder::scale(std::uint64_t* tile, std::uint64_t n) const {
  if (multiplier_ == 1) return;
  for (std::uint64_t k = 0; k < n; ++k) tile[k] *= multiplier_;  // mod 2^64
}

void Mr64Decoder::emit(std::uint64_t* tile, std::uint64_t n, std::span<std::uint64_t> out,
                       std::uint64_t& frontier) {
  scale(tile, n);
  apply_tile(tile, produced_, n, out, frontier);
  produced_ += n;
}

bool Mr64Decoder::carry(std::span<const std::byte>& bytes, std::size_t until) {
  const std::size_t take = std::min(until - carry_len_, bytes.size());
  std::memcpy(carry_.data() + carry_len_, bytes.data(), take);
  carry_len_ += take;
  bytes = bytes.subspan(take);
  return carry_len_ == until;
}

void Mr64Decoder::feed(std::span<const std::byte> bytes, std::span<std::uint64_t> out,
                       std::uint64_t& frontier) {
  while (!bytes.empty() && produced_ < count_) {
    if (periods_done_ < full_periods_) {
      if (carry_len_ == 0 && bytes.size() >= period_bytes_) {
        const std::uint64_t n =
            std::min<std::uint64_t>(bytes.size() / period_bytes_, full_periods_ - periods_done_);
        decode_periods(bytes.data(), n, out, frontier);
        bytes = bytes.subspan(static_cast<std::size_t>(n) * period_bytes_);
        continue;
      }
      if (carry(bytes, period_bytes_)) {
        carry_len_ = 0;
        decode_periods(carry_.data(), 1, out, frontier);
      }
      continue;
    }
    // The elements after the last full period: fewer than one period, decoded one at a time
    // once all their bytes are here.
    if (carry(bytes, tail_bytes_)) {
      alignas(64) std::uint64_t tile[kTileWords];
      const std::uint64_t rest = count_ - produced_;
      decode_rest<Store>(carry_.data(), 0, rest, eta_, tile);
      emit(tile, rest, out, frontier);
    }
  }
}

void Mr64Decoder::decode_piece(std::uint64_t offset, std::span<const std::byte> bytes,
                               TileSink& sink) const {
  const std::uint64_t tail_start = full_periods_ * period_bytes_;
  if (offset >= tail_start + tail_bytes_) return;
  if (offset % period_bytes_ != 0) {
    throw std::invalid_argument("an mr64 piece must start at a period of the lanes");
  }
  alignas(64) std::uint64_t tile[kTileWords];
  const Kernel& kernel = kKernels[eta_ - 1];
  const std::uint64_t first_period = offset / period_bytes_;
  const std::uint64_t periods = std::min<std::uint64_t>(
      bytes.size() / period_bytes_, full_periods_ - std::min(first_period, full_periods_));
  const std::uint64_t tile_periods = kTileWords / period_words_;
  for (std::uint64_t p = 0; p < periods; p += tile_periods) {
    const std::uint64_t n = std::min(tile_periods, periods - p);
    kernel.decode(bytes.data() + p * period_bytes_, n, tile);
    const std::uint64_t words = n * period_words_;
    scale(tile, words);
    sink.add(tile, (first_period + p) * period_words_, static_cast<std::size_t>(words));
  }
  const std::uint64_t rest = count_ - full_periods_ * period_words_;
  if (rest == 0 || first_period + periods != full_periods_) return;
  const std::uint64_t at = tail_start - offset;
  if (bytes.size() < at + tail_bytes_) return;  // not this piece's to decode
  decode_rest<Store>(bytes.data() + at, 0, rest, eta_, tile);
  scale(tile, rest);
  sink.add(tile, full_periods_ * period_words_, static_cast<std::size_t>(rest));
}

Result<Buffer> decompress_mr64(std::span<const std::byte> chunk, std::uint64_t nrows,
                               std::uint64_t ncols, std::uint32_t eta) {
  QUENRITH_TRY(elements, check_shape(chunk.size(), nrows, ncols, eta));
  const std::uint64_t n = *elements;
  if (n == 0) return Buffer();

  Buffer words;
  try {
    words = Buffer(static_cast<std::size_t>(n) * kWordBytes);
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate " + std::to_string(n * kWordBytes) + " bytes for a matrix of " +
                std::to_string(n) + " elements");
  }
  std::uint64_t frontier = 0;
  Mr64Decoder(n, eta).feed(chunk, {reinterpret_cast<std::uint64_t*>(words.data()), n}, frontier);
  return words;
}

Status decompress_mr64_add(std::span<const std::byte> chunk, std::uint64_t nrows,
                           std::uint64_t ncols, std::uint32_t eta,
                           std::span<std::uint64_t> accumulator) {
  QUENRITH_TRY(elements, check_shape(chunk.size(), nrows, ncols, eta));
  if (accumulator.size() > *elements) {
    return fail("cannot add a matrix of " + std::to_string(*elements) +
                " elements into an accumulator of " + std::to_string(accumulator.size()));
  }
  std::uint64_t frontier = accumulator.size();
  Mr64Decoder(accumulator.size(), eta).feed(chunk, accumulator, frontier);
  return {};
}

}  // namespace quenrith::backends
