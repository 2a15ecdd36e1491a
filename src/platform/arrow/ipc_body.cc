// Record batch bodies: field nodes and buffers -> checked ArrayData trees.
//
// Arrays point into the body (zero copy) unless a buffer was compressed or is not 8-byte aligned.
// Everything a consumer of the C data interface relies on is checked here: buffer bounds and
// sizes, null counts against bitmaps, offsets, child lengths, union type ids and offsets, UTF-8.
// Dictionary indices are checked when the dictionaries are attached.
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/utf8.h"
#include "platform/arrow/ipc_internal.h"

namespace quenrith::arrow::ipc {

static_assert(std::endian::native == std::endian::little, "IPC bodies are read in place");

namespace {

// Lengths beyond this are refused before any size arithmetic, which then cannot overflow.
constexpr std::int64_t kMaxLength = std::int64_t{1} << 62;
constexpr std::uintptr_t kBufferAlignment = 8;

std::string str(std::int64_t value) { return std::to_string(value); }

struct Bytes {
  BufferRef ref;
  std::int64_t size = 0;
  const std::byte* data() const { return static_cast<const std::byte*>(ref.data); }
};

// `count` values of `width` bytes fit in `bytes`.
Status require(const Bytes& bytes, std::int64_t count, std::int64_t width, const char* what) {
  if (width == 0 || count <= bytes.size / width) return {};
  return fail(std::string(what) + " buffer of " + str(bytes.size) + " bytes is too short for " +
              str(count) + " values of " + str(width) + " bytes");
}

Status require_bits(const Bytes& bytes, std::int64_t count, const char* what) {
  const std::int64_t need = count / 8 + (count % 8 != 0);
  if (bytes.size >= need) return {};
  return fail(std::string(what) + " bitmap of " + str(bytes.size) + " bytes is too short for " +
              str(count) + " values");
}

// Offsets [0, length] are non-negative, never decrease and end within `limit`.
template <class O>
Status check_offsets(const std::byte* offsets, std::int64_t length, std::int64_t limit,
                     const char* what) {
  O previous = load<O>(offsets, 0);
  if (previous < 0) return fail("first offset " + str(previous) + " is negative");
  for (std::int64_t i = 1; i <= length; ++i) {
    const O current = load<O>(offsets, i);
    if (current < previous) {
      return fail("offset " + str(i) + " (" + str(current) + ") is less than offset " + str(i - 1) +
                  " (" + str(previous) + ")");
    }
    previous = current;
  }
  if (previous > limit) {
    return fail("last offset " + str(previous) + " is beyond the " + str(limit) + " " + what);
  }
  return {};
}

// Each value of a string array is valid UTF-8: the bytes they span are, and no value starts
// inside a character.
template <class O>
Status check_utf8(const std::byte* offsets, std::int64_t length, const std::byte* data) {
  const O first = load<O>(offsets, 0);
  const O last = load<O>(offsets, length);
  const std::string_view text(reinterpret_cast<const char*>(data) + first,
                              static_cast<std::size_t>(last - first));
  if (auto bad = find_invalid_utf8(text)) {
    return fail("invalid UTF-8 at byte " + str(first + static_cast<O>(bad->valid_up_to)) +
                " of the string data");
  }
  for (std::int64_t i = 1; i < length; ++i) {
    const O start = load<O>(offsets, i);
    if (start < last && (static_cast<std::uint8_t>(data[start]) & 0xC0) == 0x80) {
      return fail("string " + str(i) + " starts inside a UTF-8 character");
    }
  }
  return {};
}

// |value| < 10^precision for each precision up to 76, as four 64-bit limbs, least significant
// first.
using Limbs = std::array<std::uint64_t, 4>;
constexpr std::array<Limbs, 77> kPowersOfTen = [] {
  std::array<Limbs, 77> powers{};
  powers[0] = {1, 0, 0, 0};
  for (std::size_t p = 1; p < powers.size(); ++p) {
    unsigned __int128 carry = 0;
    for (std::size_t limb = 0; limb < 4; ++limb) {
      const unsigned __int128 product =
          static_cast<unsigned __int128>(powers[p - 1][limb]) * 10 + carry;
      powers[p][limb] = static_cast<std::uint64_t>(product);
      carry = product >> 64;
    }
  }
  return powers;
}();

// Whether the little-endian two's complement integer of `width` bytes (4 to 32) at `at` has fewer
// than `precision` (1 to 76) decimal digits.
bool fits_precision(const std::byte* at, std::int64_t width, std::int64_t precision) {
  Limbs value{};
  std::memcpy(value.data(), at, static_cast<std::size_t>(width));
  const bool negative = (static_cast<std::uint8_t>(at[width - 1]) & 0x80) != 0;
  if (negative) {
    // Sign-extended to 256 bits, then negated: the magnitude, which for the most negative value
    // is 2^(8 width - 1), still below 2^256.
    auto* bytes = reinterpret_cast<std::uint8_t*>(value.data());
    for (std::int64_t i = width; i < 32; ++i) bytes[i] = 0xFF;
    bool carry = true;
    for (std::uint64_t& limb : value) {
      limb = ~limb + (carry ? 1 : 0);
      carry = carry && limb == 0;
    }
  }
  const Limbs& limit = kPowersOfTen[static_cast<std::size_t>(precision)];
  for (std::size_t limb = 4; limb-- > 0;) {
    if (value[limb] != limit[limb]) return value[limb] < limit[limb];
  }
  return false;
}

// Values that are not null lie in the range `plan` gives: see ValueRange.
Status check_range(const TypePlan& plan, const ArrayData& array) {
  const void* validity = array.buffers[0].data;
  const auto* values = static_cast<const std::byte*>(array.buffers[1].data);
  for (std::int64_t i = 0; i < array.length; ++i) {
    if (validity != nullptr && !get_bit(validity, i)) continue;
    if (plan.range == ValueRange::Decimal) {
      if (!fits_precision(values + i * plan.width, plan.width, plan.range_limit)) {
        return fail("decimal at position " + str(i) + " has more than the precision of " +
                    str(plan.range_limit) + " digits");
      }
      continue;
    }
    const std::int64_t value =
        plan.width == 4 ? load<std::int32_t>(values, i) : load<std::int64_t>(values, i);
    if (plan.range == ValueRange::TimeOfDay && (value < 0 || value >= plan.range_limit)) {
      return fail("value " + str(value) + " at position " + str(i) +
                  " is not a time of day: expected 0 to " + str(plan.range_limit - 1));
    }
    if (plan.range == ValueRange::WholeDays && value % plan.range_limit != 0) {
      return fail("value " + str(value) + " at position " + str(i) +
                  " is not a whole number of days of " + str(plan.range_limit) + " units");
    }
  }
  return {};
}

// Element `index` of a vector of structs, copied out: verification checks the alignment of the
// vector's length, not of its 8-byte-aligned elements.
template <class T>
T element(const flatbuffers::Vector<const T*>& vector, std::int64_t index) {
  T value;
  std::memcpy(&value, vector.Data() + index * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return value;
}

class ArrayLoader {
 public:
  ArrayLoader(const fb::RecordBatch& batch, fb::MetadataVersion version, const Body& body,
              Decompressor& decompressor)
      : nodes_(batch.nodes()),
        buffers_(batch.buffers()),
        version_(version),
        body_(body),
        decompressor_(decompressor) {}

  Status set_compression(const fb::BodyCompression* compression) {
    if (compression == nullptr) return {};
    if (compression->method() != fb::BodyCompressionMethod::Buffer) {
      return fail("unknown body compression method " +
                  str(static_cast<int>(compression->method())));
    }
    if (compression->codec() != fb::CompressionType::Lz4Frame &&
        compression->codec() != fb::CompressionType::Zstd) {
      return fail("unknown compression codec " + str(static_cast<int>(compression->codec())));
    }
    codec_ = compression->codec();
    return {};
  }

  Result<std::shared_ptr<ArrayData>> load(const TypePlan& plan) {
    auto array = load_inner(plan);
    if (!array) return fail_with("field '" + plan.name + "': ", array.error());
    return array;
  }

  Status finish() const {
    const std::int64_t nodes = nodes_ == nullptr ? 0 : nodes_->size();
    const std::int64_t buffers = buffers_ == nullptr ? 0 : buffers_->size();
    if (node_index_ != nodes) {
      return fail("the record batch has " + str(nodes) + " field nodes but its fields use " +
                  str(node_index_));
    }
    // Fewer is possible only by buffers that are not used at the end, which need not be listed.
    if (buffer_index_ < buffers) {
      return fail("the record batch has " + str(buffers) + " buffers but its fields use " +
                  str(buffer_index_));
    }
    return {};
  }

 private:
  Result<std::shared_ptr<ArrayData>> load_inner(const TypePlan& plan) {
    if (nodes_ == nullptr || node_index_ >= static_cast<std::int64_t>(nodes_->size())) {
      return fail("the record batch has too few field nodes (" +
                  str(nodes_ == nullptr ? 0 : nodes_->size()) + ")");
    }
    const auto node = element(*nodes_, node_index_++);
    const std::int64_t length = node.length();
    const std::int64_t nulls = node.null_count();
    if (length < 0) return fail("negative length " + str(length));
    if (length > kMaxLength) {
      return fail(str(length) + " values are more than any stream pays for: at most " +
                  str(kMaxLength));
    }
    // Unions have no validity bitmap and no nulls of their own: their null count is not read (nor
    // by pyarrow). A null array's is its length; pyarrow takes a negative one for not known.
    if (plan.layout == Layout::Null) {
      if (nulls >= 0 && nulls != length) {
        return fail("null count " + str(nulls) + " of a null array is not its length " +
                    str(length));
      }
    } else if (plan.layout != Layout::SparseUnion && plan.layout != Layout::DenseUnion &&
               (nulls < 0 || nulls > length)) {
      return fail("null count " + str(nulls) + " is outside 0 to the length " + str(length));
    }
    auto array = std::make_shared<ArrayData>();
    array->length = length;
    switch (plan.layout) {
      case Layout::Null:
        array->null_count = length;
        break;
      case Layout::Bool:
      case Layout::Fixed:
        QUENRITH_TRY_VOID(load_fixed(plan, *array, nulls));
        break;
      case Layout::Binary:
        QUENRITH_TRY_VOID(load_binary<std::int32_t>(plan, *array, nulls));
        break;
      case Layout::LargeBinary:
        QUENRITH_TRY_VOID(load_binary<std::int64_t>(plan, *array, nulls));
        break;
      case Layout::List:
        QUENRITH_TRY_VOID(load_list<std::int32_t>(plan, *array, nulls));
        break;
      case Layout::LargeList:
        QUENRITH_TRY_VOID(load_list<std::int64_t>(plan, *array, nulls));
        break;
      case Layout::FixedList:
        QUENRITH_TRY_VOID(load_fixed_list(plan, *array, nulls));
        break;
      case Layout::Struct:
        QUENRITH_TRY_VOID(load_struct(plan, *array, nulls));
        break;
      case Layout::SparseUnion:
      case Layout::DenseUnion:
        QUENRITH_TRY_VOID(load_union(plan, *array, nulls));
        break;
    }
    return array;
  }

  Status take_validity(ArrayData& array, std::int64_t nulls) {
    array.null_count = nulls;
    if (nulls == 0) {
      // All valid: the bitmap is not used, and not looked at (nor is it by pyarrow).
      QUENRITH_TRY_VOID(skip_buffer());
      array.buffers.push_back(BufferRef{});
      return {};
    }
    QUENRITH_TRY(bitmap, next_buffer());
    QUENRITH_TRY_VOID(require_bits(*bitmap, array.length, "validity"));
    const std::int64_t valid = count_set_bits(bitmap->data(), array.length);
    if (array.length - valid != nulls) {
      return fail("null count " + str(nulls) + " does not match the validity bitmap, which has " +
                  str(array.length - valid) + " nulls");
    }
    array.buffers.push_back(std::move(bitmap->ref));
    return {};
  }

  Status load_fixed(const TypePlan& plan, ArrayData& array, std::int64_t nulls) {
    QUENRITH_TRY_VOID(take_validity(array, nulls));
    if (array.length == 0 && !plan.fixed_binary) {
      // No values: the buffer is not used, and not looked at (nor by pyarrow).
      QUENRITH_TRY_VOID(skip_buffer());
      array.buffers.push_back(BufferRef{empty_buffer_address(), nullptr});
      return {};
    }
    QUENRITH_TRY(values, next_buffer());
    QUENRITH_TRY_VOID(plan.layout == Layout::Bool
                          ? require_bits(*values, array.length, "values")
                          : require(*values, array.length, plan.width, "values"));
    array.buffers.push_back(std::move(values->ref));
    if (plan.range != ValueRange::Any) return check_range(plan, array);
    return {};
  }

  // The offsets buffer of `length` values. Without values, an empty buffer or the one offset a
  // buffer holds stands for a single zero offset; that offset may lie beyond the data but, as
  // pyarrow's validation requires, not below zero.
  template <class O>
  Result<Bytes> take_offsets(std::int64_t length) {
    QUENRITH_TRY(offsets, next_buffer());
    if (length == 0 && offsets->size == 0) {
      return Bytes{BufferRef{empty_buffer_address(), nullptr}, sizeof(O)};
    }
    QUENRITH_TRY_VOID(require(*offsets, length + 1, sizeof(O), "offsets"));
    if (length == 0) {
      if (const O first = ipc::load<O>(offsets->data(), 0); first < 0) {
        return fail("first offset " + str(first) + " is negative");
      }
      return Bytes{BufferRef{empty_buffer_address(), nullptr}, sizeof(O)};
    }
    return offsets;
  }

  template <class O>
  Status load_binary(const TypePlan& plan, ArrayData& array, std::int64_t nulls) {
    QUENRITH_TRY_VOID(take_validity(array, nulls));
    QUENRITH_TRY(offsets, take_offsets<O>(array.length));
    QUENRITH_TRY(data, next_buffer());
    if (auto ok = check_offsets<O>(offsets->data(), array.length, data->size, "bytes of data");
        !ok) {
      return ok;
    }
    if (plan.utf8) {
      QUENRITH_TRY_VOID(check_utf8<O>(offsets->data(), array.length, data->data()));
    }
    array.buffers.push_back(std::move(offsets->ref));
    array.buffers.push_back(std::move(data->ref));
    return {};
  }

  template <class O>
  Status load_list(const TypePlan& plan, ArrayData& array, std::int64_t nulls) {
    QUENRITH_TRY_VOID(take_validity(array, nulls));
    QUENRITH_TRY(offsets, take_offsets<O>(array.length));
    QUENRITH_TRY(child, load(plan.children.front()));
    if (auto ok = check_offsets<O>(offsets->data(), array.length, (*child)->length,
                                   "values of the child array");
        !ok) {
      return ok;
    }
    array.buffers.push_back(std::move(offsets->ref));
    array.children.push_back(std::move(*child));
    return {};
  }

  Status load_fixed_list(const TypePlan& plan, ArrayData& array, std::int64_t nulls) {
    QUENRITH_TRY_VOID(take_validity(array, nulls));
    QUENRITH_TRY(child, load(plan.children.front()));
    const std::int64_t have = (*child)->length;
    if (plan.width > 0 && array.length > have / plan.width) {
      return fail(str(array.length) + " lists of " + str(plan.width) +
                  " values need more than the " + str(have) + " values of the child array");
    }
    array.children.push_back(std::move(*child));
    return {};
  }

  Status load_struct(const TypePlan& plan, ArrayData& array, std::int64_t nulls) {
    QUENRITH_TRY_VOID(take_validity(array, nulls));
    for (const TypePlan& child_plan : plan.children) {
      QUENRITH_TRY(child, load(child_plan));
      if ((*child)->length < array.length) {
        return fail("child '" + child_plan.name + "' has " + str((*child)->length) +
                    " values, fewer than the struct's " + str(array.length));
      }
      array.children.push_back(std::move(*child));
    }
    return {};
  }

  // Unions have no validity bitmap of their own (before V5 a placeholder buffer was written).
  Status load_union(const TypePlan& plan, ArrayData& array, std::int64_t nulls) {
    const bool dense = plan.layout == Layout::DenseUnion;
    if (version_ < fb::MetadataVersion::V5) {
      // The placeholder of a validity bitmap, which a union cannot have: nulls are refused, as
      // pyarrow refuses them.
      if (nulls != 0) {
        return fail("a union has no validity bitmap, so no null count (" + str(nulls) + ")");
      }
      QUENRITH_TRY_VOID(skip_buffer());
    }
    array.null_count = 0;
    const Bytes none{BufferRef{empty_buffer_address(), nullptr}, 0};
    Bytes types = none;
    Bytes offsets = none;
    if (array.length == 0) {
      // No values: the type ids and offsets are not used, and not looked at (nor by pyarrow).
      for (int i = 0; i < (dense ? 2 : 1); ++i) {
        QUENRITH_TRY_VOID(skip_buffer());
      }
    } else {
      QUENRITH_TRY(taken, next_buffer());
      QUENRITH_TRY_VOID(require(*taken, array.length, 1, "type ids"));
      types = std::move(*taken);
      if (dense) {
        QUENRITH_TRY(taken_offsets, next_buffer());
        QUENRITH_TRY_VOID(require(*taken_offsets, array.length, 4, "offsets"));
        offsets = std::move(*taken_offsets);
      }
    }
    std::int8_t child_of_code[128];
    std::memset(child_of_code, -1, sizeof child_of_code);
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      child_of_code[plan.type_codes[i]] = static_cast<std::int8_t>(i);
    }
    for (const TypePlan& child_plan : plan.children) {
      QUENRITH_TRY(child, load(child_plan));
      if (!dense && (*child)->length < array.length) {
        return fail("child '" + child_plan.name + "' has " + str((*child)->length) +
                    " values, fewer than the sparse union's " + str(array.length));
      }
      array.children.push_back(std::move(*child));
    }
    const auto* codes = reinterpret_cast<const std::int8_t*>(types.data());
    std::int32_t last_offset[128] = {};
    for (std::int64_t i = 0; i < array.length; ++i) {
      const std::int8_t code = codes[i];
      const int child = code < 0 ? -1 : child_of_code[code];
      if (child < 0) return fail("value " + str(i) + " has unknown type id " + str(code));
      if (dense) {
        const std::int32_t offset = ipc::load<std::int32_t>(offsets.data(), i);
        const std::int64_t limit = array.children[child]->length;
        if (offset < 0 || offset >= limit) {
          return fail("value " + str(i) + " has offset " + str(offset) + " outside the " +
                      str(limit) + " values of child " + str(child));
        }
        // A child's values are taken in order, as pyarrow's full validation requires.
        if (offset < last_offset[child]) {
          return fail("value " + str(i) + " has offset " + str(offset) + " before the offset " +
                      str(last_offset[child]) + " of an earlier value of child " + str(child));
        }
        last_offset[child] = offset;
      }
    }
    array.buffers.push_back(std::move(types.ref));
    if (dense) array.buffers.push_back(std::move(offsets.ref));
    return {};
  }

  Status too_few_buffers() const {
    return fail("the record batch has too few buffers (" +
                str(buffers_ == nullptr ? 0 : buffers_->size()) + ")");
  }

  // Passes over a buffer that is not used, without looking at where it lies or whether the
  // batch lists it at all.
  Status skip_buffer() {
    ++buffer_index_;
    return {};
  }

  Result<Bytes> next_buffer() {
    const std::int64_t index = buffer_index_++;
    if (buffers_ == nullptr || index >= static_cast<std::int64_t>(buffers_->size())) {
      return std::unexpected(too_few_buffers().error());
    }
    const auto buffer = element(*buffers_, index);
    const std::int64_t offset = buffer.offset();
    const std::int64_t length = buffer.length();
    const auto body_size = static_cast<std::int64_t>(body_.bytes.size());
    // An empty buffer holds no bytes, wherever it says it lies (pyarrow does not look either).
    if (length == 0) return borrow({});
    if (offset < 0 || length < 0 || offset > body_size || length > body_size - offset) {
      return fail("buffer " + str(index) + " (offset " + str(offset) + ", length " + str(length) +
                  ") lies outside the message body of " + str(body_size) + " bytes");
    }
    auto bytes =
        body_.bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (!codec_ || bytes.empty()) return borrow(bytes);
    if (bytes.size() < sizeof(std::int64_t)) {
      return fail("compressed buffer " + str(index) + " of " + str(length) +
                  " bytes has no room for its length prefix");
    }
    const auto declared = ipc::load<std::int64_t>(bytes.data(), 0);
    const auto payload = bytes.subspan(sizeof(std::int64_t));
    if (declared == -1) return borrow(payload);  // stored as is
    auto decompressed = decompressor_.decompress(*codec_, payload, declared);
    if (!decompressed) return fail_with("buffer " + str(index) + ": ", decompressed.error());
    return owned(std::move(*decompressed));
  }

  Bytes borrow(std::span<const std::byte> bytes) {
    if (bytes.empty()) return Bytes{BufferRef{empty_buffer_address(), nullptr}, 0};
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % kBufferAlignment != 0) {
      Buffer copy(bytes.size());
      std::memcpy(copy.data(), bytes.data(), bytes.size());
      return owned(std::move(copy));
    }
    return Bytes{BufferRef{bytes.data(), body_.owner}, static_cast<std::int64_t>(bytes.size())};
  }

  static Bytes owned(Buffer buffer) {
    if (buffer.empty()) return Bytes{BufferRef{empty_buffer_address(), nullptr}, 0};
    const void* data = buffer.data();
    const auto size = static_cast<std::int64_t>(buffer.size());
    return Bytes{BufferRef{data, share(std::move(buffer))}, size};
  }

  const flatbuffers::Vector<const fb::FieldNode*>* nodes_;
  const flatbuffers::Vector<const fb::Buffer*>* buffers_;
  fb::MetadataVersion version_;
  const Body& body_;
  Decompressor& decompressor_;
  std::optional<fb::CompressionType> codec_;
  std::int64_t node_index_ = 0;
  std::int64_t buffer_index_ = 0;
};

}  // namespace

std::int64_t count_set_bits(const std::byte* bits, std::int64_t length) {
  std::int64_t count = 0;
  const std::int64_t words = length / 64;
  for (std::int64_t i = 0; i < words; ++i) count += std::popcount(load<std::uint64_t>(bits, i));
  for (std::int64_t i = words * 64; i < length; ++i) {
    count += (static_cast<std::uint8_t>(bits[i / 8]) >> (i % 8)) & 1;
  }
  return count;
}

const void* empty_buffer_address() {
  alignas(64) static constexpr std::byte kEmpty[64] = {};
  return kEmpty;
}

Result<std::vector<std::shared_ptr<ArrayData>>> load_record_batch(
    const fb::RecordBatch& batch, std::span<const TypePlan> plans, fb::MetadataVersion version,
    const Body& body, Decompressor& decompressor, bool dictionary) {
  const std::int64_t rows = batch.length();
  if (rows < 0 && !dictionary) return fail("negative record batch length " + str(rows));
  ArrayLoader loader(batch, version, body, decompressor);
  QUENRITH_TRY_VOID(loader.set_compression(batch.compression()));
  std::vector<std::shared_ptr<ArrayData>> columns;
  columns.reserve(plans.size());
  for (const TypePlan& plan : plans) {
    QUENRITH_TRY(column, loader.load(plan));
    if (!dictionary && (*column)->length != rows) {
      return fail("field '" + plan.name + "' has " + str((*column)->length) +
                  " values but the record batch has " + str(rows) + " rows");
    }
    columns.push_back(std::move(*column));
  }
  QUENRITH_TRY_VOID(loader.finish());
  return columns;
}

}  // namespace quenrith::arrow::ipc
