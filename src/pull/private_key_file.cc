/*
 * Reads the private key file whole, up to kMaxPrivateKeyFileSize bytes, and turns a failure into
 * text: its own message for an oversized file, otherwise the operating system's description and
 * error number.
 */
#include "pull/private_key_file.h"

#include <cstring>
#include <utility>

#include "lib/file.h"

namespace quenrith::pull {
namespace {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

Result<std::string> read_private_key_file(const std::string& path) {
  // Refused before any read, since a C file name ends at its first nul byte.
  if (path.find('\0') != std::string::npos) return fail("file name contains a nul byte");
  auto text = read_small_file(path, kMaxPrivateKeyFileSize);
  if (!text) {
    if (text.error().kind == FileReadError::Kind::TooLarge) {
      return fail("file is larger than " + std::to_string(kMaxPrivateKeyFileSize) +
                  " bytes, which no private key is");
    }
    return fail(os_error(text.error().os_error));
  }
  return std::move(*text);
}

}  // namespace quenrith::pull
