// The Boolean share matrix: nrows and ncols as LEB128 from the input's front, the rest is the
// chunk. A chunk that fits its shape decodes, converts to Boolean columns and is consumed whole.
#include "backends/shape.h"
#include "backends/xor_matrix.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenrith::binformats::ByteCursor cursor(quenrith::fuzz::as_bytes(data, size));
  quenrith::binformats::Boolean type;
  type.nrows = quenrith::fuzz::take_varint(cursor);
  type.ncols = quenrith::fuzz::take_varint(cursor);
  const auto chunk = *cursor.take(cursor.remaining());

  auto share = quenrith::backends::decode_share(type, chunk);
  if (!share) return 0;
  auto batch = quenrith::backends::BMatrix::to_plaintext(
      std::move(std::get<quenrith::backends::BMatrix>(*share)), {});
  if (batch) quenrith::fuzz::consume(*batch);
  return 0;
}
