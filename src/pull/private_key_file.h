// Reading the recipient's private key file from the local file system.
#pragma once

#include <string>

#include "lib/result.h"

namespace quenrith::pull {

// Key files are a few kilobytes; anything beyond this is not a key and is refused rather than read.
inline constexpr std::size_t kMaxPrivateKeyFileSize = 1 << 20;

// The whole file, or the operating system's description of the failure ("... (os error N)").
Result<std::string> read_private_key_file(const std::string& path);

}  // namespace quenrith::pull
