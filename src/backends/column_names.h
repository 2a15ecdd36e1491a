// Names of result columns: the metadata's headers first, then "col{index}".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quenrith::backends {

inline std::string column_name(std::span<const std::string> headers, std::uint64_t column) {
  if (column < headers.size()) return headers[column];
  return "col" + std::to_string(column);
}

}  // namespace quenrith::backends
