// A forward-only reader over a borrowed byte view: fixed-width little-endian integers, LEB128
// varints and length-prefixed entries. It never reads outside its view; a failed read leaves the
// position unchanged and reports what was missing, and the caller names the field in the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quenrith::binformats {

using Bytes = std::span<const std::byte>;

// Lists read from input reserve at most this many entries up front and grow as entries are read.
inline constexpr std::size_t kMaxListReservation = 4096;

// A varint has at most this many bytes; the last may only contribute bit 63.
inline constexpr std::size_t kMaxVarintBytes = 10;

enum class CursorErrorKind : std::uint8_t {
  Truncated,        // fewer bytes left than the field needs
  VarintTruncated,  // the input ends inside a varint
  VarintOverlong,   // the tenth byte of a varint has its continuation bit set
};

struct CursorError {
  CursorErrorKind kind;
  std::uint64_t wanted = 0;  // Truncated only
  std::uint64_t left = 0;    // Truncated only
};

template <class T>
using CursorResult = std::expected<T, CursorError>;

// "more input needed for {what}: ..." or "malformed varint for {what}: ...".
std::string describe(const CursorError& error, std::string_view what);

class ByteCursor {
 public:
  explicit ByteCursor(Bytes data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // The next `n` bytes as a view into the input.
  CursorResult<Bytes> take(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(truncated(n));
    const Bytes out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  CursorResult<std::uint8_t> read_u8() {
    if (remaining() < 1) return std::unexpected(truncated(1));
    return static_cast<std::uint8_t>(data_[pos_++]);
  }

  CursorResult<std::uint16_t> read_u16_le() {
    if (remaining() < 2) return std::unexpected(truncated(2));
    const auto v = static_cast<std::uint16_t>(byte_at(0) | (byte_at(1) << 8));
    pos_ += 2;
    return v;
  }

  CursorResult<std::uint32_t> read_u32_le() {
    if (remaining() < 4) return std::unexpected(truncated(4));
    const std::uint32_t v = byte_at(0) | (byte_at(1) << 8) | (byte_at(2) << 16) |
                            (static_cast<std::uint32_t>(byte_at(3)) << 24);
    pos_ += 4;
    return v;
  }

  // Unsigned LEB128, at most 10 bytes; the tenth contributes only its lowest bit, as bit 63.
  CursorResult<std::uint64_t> read_varint() {
    std::size_t length = 0;
    auto value = accumulate_varint(length);
    if (value) pos_ += length;
    return value;
  }

  // Signed LEB128: accumulated like read_varint, then sign-extended from the top bit of the last
  // group when the groups cover fewer than 64 bits.
  CursorResult<std::int64_t> read_signed_varint() {
    std::size_t length = 0;
    auto value = accumulate_varint(length);
    if (!value) return std::unexpected(value.error());
    pos_ += length;
    std::uint64_t v = *value;
    const std::size_t bits = 7 * length;
    if (bits < 64 && ((v >> (bits - 1)) & 1) != 0) v |= ~std::uint64_t{0} << bits;
    return static_cast<std::int64_t>(v);
  }

  // An unsigned varint length, then that many bytes.
  CursorResult<Bytes> read_varint_prefixed() { return read_prefixed(&ByteCursor::read_varint); }

  // A 16-bit little-endian length, then that many bytes.
  CursorResult<Bytes> read_u16_prefixed() { return read_prefixed(&ByteCursor::read_u16_le); }

 private:
  // A length read by `read_length`, then that many bytes; on failure the cursor stays put.
  template <class Length>
  CursorResult<Bytes> read_prefixed(CursorResult<Length> (ByteCursor::*read_length)()) {
    const std::size_t start = pos_;
    auto length = (this->*read_length)();
    if (!length) return std::unexpected(length.error());
    auto entry = take(*length);
    if (!entry) pos_ = start;
    return entry;
  }

  std::uint32_t byte_at(std::size_t i) const { return static_cast<std::uint32_t>(data_[pos_ + i]); }

  CursorError truncated(std::uint64_t wanted) const {
    return {CursorErrorKind::Truncated, wanted, remaining()};
  }

  CursorResult<std::uint64_t> accumulate_varint(std::size_t& length) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      if (i >= remaining()) return std::unexpected(CursorError{CursorErrorKind::VarintTruncated});
      const auto b = static_cast<std::uint8_t>(data_[pos_ + i]);
      if (i == kMaxVarintBytes - 1) {
        if ((b & 0x80) != 0) {
          return std::unexpected(CursorError{CursorErrorKind::VarintOverlong});
        }
        value |= static_cast<std::uint64_t>(b & 1) << 63;
        length = kMaxVarintBytes;
        return value;
      }
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        length = i + 1;
        return value;
      }
    }
    return std::unexpected(CursorError{CursorErrorKind::VarintOverlong});  // not reached
  }

  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace quenrith::binformats
