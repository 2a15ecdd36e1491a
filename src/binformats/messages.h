// Fixed texts of blob decoding: callers and tests match these; do not reword. Each phrase goes in
// front of the message of the step that failed, so the reader sees the outermost step first. The
// mixed "failed"/"Failed"/"fail" spellings are part of the texts.
#pragma once

#include <string_view>

namespace quenrith::binformats {

// The blob as a whole, in front of everything below.
inline constexpr std::string_view kParseBlobFailure = "failed to parse encrypted blob: ";
inline constexpr std::string_view kDecryptBlobFailure = "failed to decrypt blob: ";

// The blob's fields.
inline constexpr std::string_view kParseFailure = "failed to parse data: ";
inline constexpr std::string_view kMasterKeyParseFailure =
    "error while parsing the encrypted master key: ";

// Unwrapping a master key, with the private key's own failures among them.
inline constexpr std::string_view kMasterKeyFailure = "fail to decrypt the master key: ";
inline constexpr std::string_view kMasterKeyRsaFailure = "failed to decrypt encrypted masterkey: ";
inline constexpr std::string_view kMasterKeyAeadFailure = "Failed to decrypt encrypted masterkey: ";

// Keys derived from the master key, the metadata and the chunks they open.
inline constexpr std::string_view kDeriveFailure = "failed to derive key from master blob secret: ";
inline constexpr std::string_view kDecryptMetadataFailure = "failed to decrypt metadata: ";
inline constexpr std::string_view kParseMetadataFailure = "failed to parse metadata: ";
inline constexpr std::string_view kChunkFailure = "Failed to decrypt chunk: ";

}  // namespace quenrith::binformats
