/*
 * Keeps the out-of-order bytes of one range. hold copies arriving bytes into fixed blocks taken
 * from a BlockPool, and placed records bytes the sink already wrote in place. Both append to a
 * queue of segments, which front and consume then drain in order. The pool counts the held bytes
 * of every range that uses it and recycles blocks through a spare list. The same pool must
 * therefore be passed to hold, consume and clear of one RangeArrivals, since each adjusts that
 * count by what it adds or drops.
 */
#include "platform/storage/held_bytes.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenrith::storage {

std::unique_ptr<std::byte[]> BlockPool::take() {
  // Blocks come uninitialised: front only exposes bytes that hold has already written.
  if (spare_.empty()) return std::make_unique_for_overwrite<std::byte[]>(kHeldBlockBytes);
  std::unique_ptr<std::byte[]> block = std::move(spare_.back());
  spare_.pop_back();
  return block;
}

void BlockPool::give_back(std::unique_ptr<std::byte[]> block) {
  spare_.push_back(std::move(block));
}

void RangeArrivals::hold(BlockPool& pool, std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  // Consecutive held runs merge into one segment, and a new one starts only after a placed
  // segment, so held and placed segments alternate.
  if (segments_.empty() || segments_.back().placed) segments_.push_back({});
  segments_.back().length += bytes.size();
  held_bytes_ += bytes.size();
  pool.held_ += bytes.size();
  while (!bytes.empty()) {
    // Where the next byte goes, counted from the start of the first block.
    const std::size_t end = from_ + static_cast<std::size_t>(held_bytes_ - bytes.size());
    if (end == blocks_.size() * kHeldBlockBytes) blocks_.push_back(pool.take());
    const std::size_t at = end - (blocks_.size() - 1) * kHeldBlockBytes;
    const std::size_t n = std::min(kHeldBlockBytes - at, bytes.size());
    std::memcpy(blocks_.back().get() + at, bytes.data(), n);
    bytes = bytes.subspan(n);
  }
}

void RangeArrivals::placed(std::uint64_t n) {
  if (n == 0) return;
  // Placed runs merge like held ones; they take no block and leave the held counts unchanged.
  if (segments_.empty() || !segments_.back().placed) segments_.push_back({.placed = true});
  segments_.back().length += n;
}

RangeArrivals::Front RangeArrivals::front() const {
  if (segments_.empty()) return {};
  const Segment& first = segments_.front();
  if (first.placed) return {.placed = first.length};
  // Only the first block's bytes are returned, so a held segment running past that block is handed
  // over in several front and consume rounds.
  const std::size_t in_block =
      static_cast<std::size_t>(std::min<std::uint64_t>(kHeldBlockBytes - from_, first.length));
  return {.bytes = {blocks_.front().get() + from_, in_block}};
}

void RangeArrivals::consume(BlockPool& pool, std::uint64_t n) {
  Segment& first = segments_.front();
  first.length -= n;
  const bool placed = first.placed;
  // The segment's kind is read before pop_front, which invalidates the reference.
  if (first.length == 0) segments_.pop_front();
  if (placed) return;
  held_bytes_ -= n;
  pool.held_ -= n;
  from_ += static_cast<std::size_t>(n);
  // A block is given back once its last byte went, or once nothing held is left in it.
  while (!blocks_.empty() && (from_ >= kHeldBlockBytes || held_bytes_ == 0)) {
    pool.give_back(std::move(blocks_.front()));
    blocks_.pop_front();
    // With nothing held left, the next hold starts at the top of a fresh block; otherwise the
    // offset carries into the next block.
    from_ = held_bytes_ == 0 ? 0 : from_ - kHeldBlockBytes;
  }
}

void RangeArrivals::clear(BlockPool& pool) {
  // The pool's count drops by exactly this range's share, leaving other ranges' held bytes
  // counted.
  pool.held_ -= held_bytes_;
  for (auto& block : blocks_) pool.give_back(std::move(block));
  blocks_.clear();
  segments_.clear();
  from_ = 0;
  held_bytes_ = 0;
}

}  // namespace quenrith::storage
