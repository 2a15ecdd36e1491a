// Pieces of the IPC stream reader shared by its source files; not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/buffer.h"
#include "lib/result.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/ipc_format_generated.h"

struct LZ4F_dctx_s;
struct ZSTD_DCtx_s;

namespace quenrith::arrow::ipc {

// How an array's buffers and children lie in a record batch body and in the C data interface.
// Maps use kList; dictionary-encoded fields use kFixed for their indices.
enum class Layout : std::uint8_t {
  kNull,
  kBool,
  kFixed,
  kBinary,
  kLargeBinary,
  kList,
  kLargeList,
  kFixedList,
  kStruct,
  kSparseUnion,
  kDenseUnion,
};

// What loading and checking one field needs, parallel to its Field.
struct TypePlan {
  std::string name;  // for messages
  Layout layout = Layout::kNull;
  std::int64_t width = 0;  // kFixed: bytes per value; kFixedList: values per list
  bool utf8 = false;
  std::vector<std::int8_t> type_codes;  // unions: the code of each child
  std::vector<TypePlan> children;
  // Dictionary-encoded: the indices' width and signedness; the values are dictionary `id`.
  std::optional<std::int64_t> dictionary_id;
  bool index_signed = false;
};

struct DictionaryType {
  std::shared_ptr<const Field> field;  // the value type, as exported beside the indices
  TypePlan plan;
};

struct StreamSchema {
  Schema schema;
  std::vector<TypePlan> plans;  // one per field of `schema`
  std::map<std::int64_t, DictionaryType> dictionaries;
};

// Decodes a verified Schema message.
Result<StreamSchema> decode_schema(const fb::Schema& schema);

// Buffer-wise decompression of record batch bodies, bounded as the reader's header describes.
class Decompressor {
 public:
  Decompressor();
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;
  ~Decompressor();

  // `payload` is the buffer after its length prefix, `declared` the length the prefix gave.
  Result<Buffer> decompress(fb::CompressionType codec, std::span<const std::byte> payload,
                            std::int64_t declared);

  // Bytes decompressed so far.
  std::uint64_t produced() const { return produced_; }

 private:
  struct Lz4Free {
    void operator()(LZ4F_dctx_s* context) const;
  };
  struct ZstdFree {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  std::unique_ptr<LZ4F_dctx_s, Lz4Free> lz4_;
  std::unique_ptr<ZSTD_DCtx_s, ZstdFree> zstd_;
  std::uint64_t produced_ = 0;
};

// A message body and whatever keeps it alive.
struct Body {
  std::span<const std::byte> bytes;
  const std::shared_ptr<const void>& owner;
};

// Loads and checks the columns of a record batch laid out as `plans`. Dictionary-encoded arrays
// come back without their dictionaries: see attach_dictionaries.
Result<std::vector<std::shared_ptr<ArrayData>>> load_record_batch(const fb::RecordBatch& batch,
                                                                  std::span<const TypePlan> plans,
                                                                  fb::MetadataVersion version,
                                                                  const Body& body,
                                                                  Decompressor& decompressor);

// Concatenates arrays of one type (a dictionary and its deltas) into new buffers. `budget` is the
// number of bytes the new buffers may take; it is reduced by what they take. Lengths that no
// bytes back (null arrays, empty structs) could otherwise ask for outsized bitmaps.
Result<std::shared_ptr<ArrayData>> concatenate(const TypePlan& plan,
                                               std::span<const std::shared_ptr<ArrayData>> parts,
                                               std::int64_t& budget);

// The dictionary batches read so far: for each id, the base dictionary and its deltas in order.
using DictionaryParts = std::map<std::int64_t, std::vector<std::shared_ptr<ArrayData>>>;

// Gives every dictionary-encoded array in `columns` its dictionary (deltas concatenated, nested
// dictionaries attached) after checking each index against it. Returns new array nodes; the
// loaded arrays and the parts are left as they are.
// Concatenation draws on `budget` as above.
Result<std::vector<std::shared_ptr<ArrayData>>> attach_dictionaries(
    const StreamSchema& schema, const DictionaryParts& parts,
    const std::vector<std::shared_ptr<ArrayData>>& columns, std::int64_t& budget);

// Number of set bits among the first `length` bits of `bits` (least significant bit first).
std::int64_t count_set_bits(const std::byte* bits, std::int64_t length);

// 64 zero bytes, 64-byte aligned: the address given for empty buffers, which consumers may expect
// to be non-null (an empty offsets buffer reads as one zero offset).
const void* empty_buffer_address();

}  // namespace quenrith::arrow::ipc
