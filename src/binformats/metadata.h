// The metadata document stored encrypted in every blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/result.h"

namespace quenrith::binformats {

// The most encrypted metadata a blob may claim (without its tag), as for the transfer file. The
// document is a few counts, a type name and at most 2^20 column names: far below this, unless the
// names average over 60 bytes. The limit keeps a length field that claims gigabytes (a sparse file
// takes no disk) from making every pull gather and decrypt them before the tag can fail.
inline constexpr std::uint64_t kMaxMetadataSize = std::uint64_t{64} << 20;

struct MetadataInfo {
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;
  std::string dtype;
  std::optional<std::vector<std::string>> headers;  // absent and null both mean no headers
};

struct Metadata {
  MetadataInfo info;

  // Reads the decrypted document (object or array form). The error is the JSON reader's text with
  // " at line L column C"; the document itself is never echoed.
  static Result<Metadata> parse(std::span<const std::byte> json);
};

}  // namespace quenrith::binformats
