// Fixed texts of the share matrices: callers and tests match these; do not reword. A phrase ending
// in ": " goes in front of the message of the step that failed.
#pragma once

#include <string_view>

namespace quenrith::backends {

// Turning a decrypted share into the matrix the shares are summed into.
inline constexpr std::string_view kConvertFailure = "failed to convert blob to matrix: ";
inline constexpr std::string_view kDecompressMr64Failure = "failed to decompress mr64: ";
inline constexpr std::string_view kParseMr64Failure = "failed to parse compressed mr64 matrix: ";
inline constexpr std::string_view kByteBufferShare = "cannot convert ByteBuffer to XOR backend";
inline constexpr std::string_view kUnsupportedType = "unsupported data type: ";

// The summed matrix as Arrow columns.
inline constexpr std::string_view kRecordBatchFailure = "failed to create arrow record batch: ";

// A plaintext dataset's Arrow stream.
inline constexpr std::string_view kOpenStreamFailure = "failed to open arrow stream: ";
inline constexpr std::string_view kReadBatchFailure = "error reading record batch: ";
inline constexpr std::string_view kNoRecordBatch = "no record batch found";

}  // namespace quenrith::backends
