// The checks a share's first chunk must pass before it is decoded: what a blob's data type must be
// to hold a share, whether its first chunk fits the shape, and the decoding itself.
#pragma once

#include <cstddef>
#include <span>

#include "backends/xor_matrix.h"
#include "binformats/data_type.h"
#include "lib/result.h"

namespace quenrith::backends {

// Modreal and Boolean hold shares; the others get their refusal message.
Status check_share_kind(const binformats::DataType& type);

// Bounds beyond what the bytes present already bound (see limits.h).
Status check_shape(std::uint64_t nrows, std::uint64_t ncols);

// At most kFreeColumns columns, plus one for each byte of the chunk.
Status check_column_budget(std::uint64_t ncols, std::size_t chunk_size);

// A Boolean chunk must hold ncols * ceil(nrows / 8) bytes.
Status check_boolean_chunk(const binformats::Boolean& type, std::size_t chunk_size);

}  // namespace quenrith::backends
