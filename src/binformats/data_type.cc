/*
 * Renders a DataType as text by visiting the variant and picking a branch at compile time for each
 * alternative. Modreal and Boolean list their shape fields in the form the header shows, and the
 * other three alternatives give only their name.
 */
#include "binformats/data_type.h"

#include <type_traits>

namespace quenrith::binformats {

std::string to_string(const DataType& data_type) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ByteBuffer>) {
          return "ByteBuffer";
        } else if constexpr (std::is_same_v<T, Modreal>) {
          return "Modreal { nrows: " + std::to_string(v.nrows) +
                 ", ncols: " + std::to_string(v.ncols) + ", plsb: " + std::to_string(v.plsb) +
                 ", eta: " + std::to_string(v.eta) + " }";
        } else if constexpr (std::is_same_v<T, Boolean>) {
          return "Boolean { nrows: " + std::to_string(v.nrows) +
                 ", ncols: " + std::to_string(v.ncols) + " }";
        } else if constexpr (std::is_same_v<T, DoublePlaintext>) {
          return "DoublePlaintext";
        } else {
          // Any alternative without its own branch lands here, so a sixth variant alternative
          // fails to compile until it gets a branch. Without the assert it would silently print as
          // "Modpow2".
          static_assert(std::is_same_v<T, Modpow2>);
          return "Modpow2";
        }
      },
      data_type);
}

}  // namespace quenrith::binformats
