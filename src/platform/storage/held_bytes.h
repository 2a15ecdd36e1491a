// What the ranged reader keeps of a range that arrived before the sink could take it in order.
// Each range's bytes are a sequence of segments: bytes the sink placed itself at their offsets
// (ObjectSink::room_at), which need only be announced once their turn comes, and bytes held here,
// in blocks of kHeldBlockBytes taken from a pool that reuses them, so that what is held costs
// what it holds (no growth by doubling, no heap left fragmented).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace quenrith::storage {

inline constexpr std::size_t kHeldBlockBytes = 64 * 1024;

// The blocks of one reader, and the bytes they hold in all.
class BlockPool {
 public:
  std::uint64_t held() const { return held_; }

 private:
  friend class RangeArrivals;
  std::unique_ptr<std::byte[]> take();
  void give_back(std::unique_ptr<std::byte[]> block);

  std::vector<std::unique_ptr<std::byte[]>> spare_;
  std::uint64_t held_ = 0;
};

// The arrived, not yet handed over bytes of one range, in order.
class RangeArrivals {
 public:
  // Appends bytes held in the pool's blocks.
  void hold(BlockPool& pool, std::span<const std::byte> bytes);
  // Appends `n` bytes that went straight to their place in the sink.
  void placed(std::uint64_t n);

  bool empty() const { return segments_.empty(); }
  std::uint64_t held() const { return held_bytes_; }

  // The first segment: either `placed` bytes (then `bytes` is empty), or held bytes, of which
  // `bytes` are the ones in the first block (placed is zero).
  struct Front {
    std::uint64_t placed = 0;
    std::span<const std::byte> bytes;
  };
  Front front() const;
  // Drops the first `n` bytes of the first segment (n <= its size).
  void consume(BlockPool& pool, std::uint64_t n);
  // Drops everything, giving the blocks back.
  void clear(BlockPool& pool);

 private:
  struct Segment {
    std::uint64_t length = 0;
    bool placed = false;
  };
  std::deque<Segment> segments_;
  std::deque<std::unique_ptr<std::byte[]>> blocks_;
  std::size_t from_ = 0;  // offset of the first held byte in blocks_.front()
  std::uint64_t held_bytes_ = 0;
};

}  // namespace quenrith::storage
