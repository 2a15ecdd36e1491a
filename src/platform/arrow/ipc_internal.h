// Pieces of the IPC stream reader shared by its source files; not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// Maps use List; dictionary-encoded fields use Fixed for their indices.
enum class Layout : std::uint8_t {
  Null,
  Bool,
  Fixed,
  Binary,
  LargeBinary,
  List,
  LargeList,
  FixedList,
  Struct,
  SparseUnion,
  DenseUnion,
};

// Values the reader checks, as pyarrow's full validation does: a decimal's precision, a time of
// day, a date in milliseconds that is a whole number of days. Other values are not checked
// against their type's range, as nothing reads memory by them.
enum class ValueRange : std::uint8_t { Any, Decimal, TimeOfDay, WholeDays };

// What loading and checking one field needs, parallel to its Field.
struct TypePlan {
  std::string name;  // for messages
  Layout layout = Layout::Null;
  std::int64_t width = 0;  // Fixed: bytes per value; FixedList: values per list
  bool utf8 = false;
  bool floating = false;  // Fixed holding IEEE floats: equal as numbers, not as bytes
  // Fixed fixed-size binaries and decimals: their values buffer is read even for no values (as
  // pyarrow reads it), where other fixed-width values are not looked at.
  bool fixed_binary = false;
  ValueRange range = ValueRange::Any;
  // Decimal: the precision; TimeOfDay and WholeDays: the units in a day.
  std::int64_t range_limit = 0;
  std::vector<std::int8_t> type_codes;  // unions: the code of each child
  std::vector<TypePlan> children;
  // Dictionary-encoded: the indices' width and signedness; the values are dictionary `id`.
  std::optional<std::int64_t> dictionary_id;
  bool index_signed = false;
};

struct DictionaryType {
  std::shared_ptr<const Field> field;  // the value type, as exported beside the indices
  TypePlan plan;
  // Dense number of the id, in the order the schema's fields end: a dictionary whose values hold
  // dictionary-encoded fields has a higher slot than theirs.
  std::size_t slot = 0;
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
// come back without their dictionaries: see attach_dictionaries. The data of a `dictionary` batch
// has as many values as its field node says: its own length is not used (nor by pyarrow).
Result<std::vector<std::shared_ptr<ArrayData>>> load_record_batch(
    const fb::RecordBatch& batch, std::span<const TypePlan> plans, fb::MetadataVersion version,
    const Body& body, Decompressor& decompressor, bool dictionary);

// Which arrays stand for the same dictionary: a version of a dictionary read with deltas is a
// prefix of its longest version, and arrays that are prefixes of one array are compared and
// unified as that array, once. Arrays not listed are their own root.
using DictionaryRoots = std::map<const ArrayData*, const ArrayData*>;

// Concatenates ranges of arrays of one type into new buffers, allocated once at their final size.
// `budget` is the number of bytes the new buffers (and the tables of a dictionary unification) may
// take; it is reduced by what they take, so that lengths no bytes back (null arrays, empty structs)
// cannot ask for outsized bitmaps.
//
// Dictionary-encoded arrays either all have their dictionaries attached, or none has (a dictionary
// and its deltas, before their own nested dictionaries are attached): then their indices are
// copied as they are. Attached dictionaries are combined as pyarrow combines them: when every
// part's dictionary equals the first's (as values: NaN equals nothing, 0.0 equals -0.0), the first
// is kept and the indices are copied; otherwise the values of the dictionaries are unified in order
// of first appearance (flat value types, compared as bytes, a null kept once), or, for nested value
// types, the dictionaries are concatenated; the indices are rewritten, in a wider integer type of
// the same signedness when the result has more values than the field's index type can number:
// `field`'s format (the index type) is then updated. `field` may be null for arrays without
// attached dictionaries.
class Concatenation {
 public:
  Concatenation(const std::map<std::int64_t, DictionaryType>& dictionaries,
                const DictionaryRoots* roots, std::int64_t& budget)
      : dictionaries_(dictionaries), roots_(roots), budget_(budget) {}

  // Values [start, start + length) of an array, `start` counted from the array's offset.
  struct Range {
    const ArrayData* array;
    std::int64_t start;
    std::int64_t length;
  };

  Result<std::shared_ptr<ArrayData>> run(const TypePlan& plan, Field* field,
                                         std::span<const Range> ranges);

  // Whole arrays.
  Result<std::shared_ptr<ArrayData>> run(const TypePlan& plan, Field* field,
                                         std::span<const std::shared_ptr<ArrayData>> parts);

 private:
  const std::map<std::int64_t, DictionaryType>& dictionaries_;
  const DictionaryRoots* roots_;
  std::int64_t& budget_;
};

// Whether values [a_start, a_start + length) of `a` equal those from `b_start` of `b`, as pyarrow's
// array equality has them: validity first, nothing under a null compared, floats as numbers (NaN
// equals nothing, 0.0 equals -0.0), dictionary-encoded values by their indices and dictionaries.
// Starts are relative to the arrays' offsets; the ranges must lie inside the arrays.
bool values_equal(const TypePlan& plan, const std::map<std::int64_t, DictionaryType>& dictionaries,
                  const ArrayData& a, std::int64_t a_start, const ArrayData& b,
                  std::int64_t b_start, std::int64_t length);

// Checks each index of a dictionary-encoded array that is not null against a dictionary of
// `size` values.
Status check_indices(const TypePlan& plan, const ArrayData& array, std::int64_t size);

// The dictionary batches read so far. Each part is one dictionary batch; a part that is not a
// delta starts a new generation. A version of a dictionary is a generation's first part up to
// some later part of it: after `event` dictionary batches had been read (of any id), the version of
// a slot is its last part read by then, back to that part's generation start.
class DictionaryLog {
 public:
  explicit DictionaryLog(std::size_t slots) : slots_(slots) {}

  // Adds the part a dictionary batch for `slot` brought; false for a delta before any dictionary.
  bool add(std::size_t slot, bool delta, std::shared_ptr<ArrayData> values);
  std::uint64_t events() const { return events_; }

  struct Version {
    std::size_t first = 0;  // index of the generation's first part
    std::size_t last = 0;   // index of the version's last part
  };
  // The version of `slot` after `event` dictionary batches, or std::nullopt if it had none.
  std::optional<Version> version(std::size_t slot, std::uint64_t event) const;

  struct Part {
    std::shared_ptr<ArrayData> values;
    std::uint64_t event;           // dictionary batches read before this one
    std::size_t generation_start;  // index of its generation's first part
    std::int64_t length_through;   // values from the generation's start up to this part
  };
  const std::vector<Part>& parts(std::size_t slot) const { return slots_[slot]; }

 private:
  std::vector<std::vector<Part>> slots_;
  std::uint64_t events_ = 0;
};

// A record batch as loaded, its dictionary-encoded arrays without their dictionaries, and the
// point of the stream it was read at.
struct LoadedBatch {
  std::vector<std::shared_ptr<ArrayData>> columns;
  std::int64_t length = 0;
  std::uint64_t dictionary_event = 0;  // DictionaryLog::events() when it was read
  std::size_t position = 0;            // byte offset of its message, for error messages
};

// Gives the loaded batches their dictionaries: each dictionary version any of them (or any
// dictionary they use) needs is built once, concatenating its generation's parts up to the longest
// version used; shorter versions are prefixes of it, listed in `roots`. Indices are checked against
// the version of their batch (nested dictionaries: against the version at the last batch using the
// dictionary that holds them). Returns each batch's columns with dictionaries attached.
Result<std::vector<std::vector<std::shared_ptr<ArrayData>>>> attach_dictionaries(
    const StreamSchema& schema, const DictionaryLog& log, std::span<const LoadedBatch> batches,
    DictionaryRoots& roots, std::int64_t& budget);

// Element `index` of an array of T at `base`, which need not be aligned for T.
template <class T>
T load(const void* base, std::int64_t index) {
  T value;
  std::memcpy(&value, static_cast<const std::byte*>(base) + index * std::int64_t{sizeof(T)},
              sizeof(T));
  return value;
}

// Stores element `index` of an array of T at `base`, which need not be aligned for T.
template <class T>
void store(std::byte* base, std::int64_t index, T value) {
  std::memcpy(base + index * std::int64_t{sizeof(T)}, &value, sizeof(T));
}

// Element `index` of an integer array of `width` bytes and the given signedness, widened.
inline std::int64_t load_index(const void* base, std::int64_t index, std::int64_t width,
                               bool is_signed) {
  switch (width) {
    case 1:
      return is_signed ? load<std::int8_t>(base, index) : load<std::uint8_t>(base, index);
    case 2:
      return is_signed ? load<std::int16_t>(base, index) : load<std::uint16_t>(base, index);
    case 4:
      return is_signed ? load<std::int32_t>(base, index) : load<std::uint32_t>(base, index);
    default:
      return static_cast<std::int64_t>(load<std::uint64_t>(base, index));
  }
}

// Bit `index` of a bitmap, least significant bit first.
inline bool get_bit(const void* bits, std::int64_t index) {
  return (static_cast<std::uint8_t>(static_cast<const std::byte*>(bits)[index / 8]) >>
          (index % 8)) &
         1;
}

// Number of set bits among the first `length` bits of `bits` (least significant bit first).
std::int64_t count_set_bits(const std::byte* bits, std::int64_t length);

// 64 zero bytes, 64-byte aligned: the address given for empty buffers, which consumers may expect
// to be non-null (an empty offsets buffer reads as one zero offset).
const void* empty_buffer_address();

}  // namespace quenrith::arrow::ipc
