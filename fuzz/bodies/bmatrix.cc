// The Boolean share matrix: nrows and ncols as LEB128 from the input's front, the rest is the
// chunk. A chunk that fits its shape is decoded as a pull does (handed over in pieces, added to
// itself: all bits cancel), converted to Boolean columns and consumed whole.
#include <array>

#include "backends/share_sum.h"
#include "backends/xor_matrix.h"
#include "bodies/fuzz_bodies.h"
#include "fuzz_support.h"

int quenrith::fuzz::fuzz_bmatrix(const std::uint8_t* data, std::size_t size) {
  using quenrith::backends::ShareSum;
  quenrith::binformats::ByteCursor cursor(quenrith::fuzz::as_bytes(data, size));
  quenrith::binformats::Boolean type;
  type.nrows = quenrith::fuzz::take_varint(cursor);
  type.ncols = quenrith::fuzz::take_varint(cursor);
  const auto chunk = *cursor.take(cursor.remaining());

  const std::array<ShareSum::DecryptedShare, 2> twice = {ShareSum::DecryptedShare{type, {chunk}},
                                                         ShareSum::DecryptedShare{type, {chunk}}};
  auto sum = ShareSum::from_decrypted(twice, 7);
  if (!sum) return 0;
  const auto& bits = std::get<quenrith::backends::BMatrix>(sum->backend).data;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits.data()[i] != std::byte{0}) __builtin_trap();
  }
  auto batch = quenrith::backends::BMatrix::to_plaintext(
      std::move(std::get<quenrith::backends::BMatrix>(sum->backend)), {});
  if (batch) quenrith::fuzz::consume(*batch);
  return 0;
}
