// The kind and shape of the matrix a blob holds, as encoded in the blob's 24-byte descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quenrith::binformats {

struct ByteBuffer {
  bool operator==(const ByteBuffer&) const = default;
};
struct Modreal {
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
  std::int32_t plsb = 0;
  std::uint32_t eta = 0;
  bool operator==(const Modreal&) const = default;
};
struct Boolean {
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
  bool operator==(const Boolean&) const = default;
};
struct DoublePlaintext {
  bool operator==(const DoublePlaintext&) const = default;
};
struct Modpow2 {
  bool operator==(const Modpow2&) const = default;
};

// Alternatives in tag order 0..4.
using DataType = std::variant<ByteBuffer, Modreal, Boolean, DoublePlaintext, Modpow2>;

// "ByteBuffer", "Modreal { nrows: 4, ncols: 5, plsb: -20, eta: 3 }", "Boolean { nrows: 1, ncols: 2 }",
// "DoublePlaintext", "Modpow2".
std::string to_string(const DataType& data_type);

}  // namespace quenrith::binformats
