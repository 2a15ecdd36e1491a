// Concatenation of arrays of one type: the parts of a dictionary (a base and its deltas), and the
// record batches of a stream.
//
// Every output buffer is allocated once at its final size, after the sizes of all parts were summed
// with overflow checks and drawn from the budget. Ranges handed in lie inside their arrays (the
// reader checked every offset), so nothing here reads outside a buffer.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "lib/result.h"
#include "platform/arrow/ipc_internal.h"

namespace quenrith::arrow::ipc {
namespace {

// Upper bound on the values one concatenation may hold. run() checks its running sum of part
// lengths against it before anything is allocated, and unify() uses it to bound its table of 8
// bytes per value.
constexpr std::int64_t kMaxLength = std::int64_t{1} << 62;

using Range = Concatenation::Range;

std::string str(std::int64_t value) { return std::to_string(value); }

// Empty parts may have no memory at all, and memcpy / memset may not be given a null pointer even
// for zero bytes.
void copy_bytes(std::byte* to, const void* from, std::size_t size) {
  if (size != 0) std::memcpy(to, from, size);
}

void zero_bytes(std::byte* to, std::size_t size) {
  if (size != 0) std::memset(to, 0, size);
}

// Bytes needed for a bitmap of `bits` bits, rounded up: 9 bits give 1 + 1 = 2 bytes, and 16 bits
// give exactly 2.
std::int64_t bitmap_bytes(std::int64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Bits [from, from + count) of `source` to [to, to + count) of `target`, whose bits there are zero:
// bit by bit up to a byte boundary of the target, then a byte at a time.
void copy_bits(const void* source, std::int64_t from, std::byte* target, std::int64_t to,
               std::int64_t count) {
  // This works in three phases. For example, with to = 5 and count = 20, it copies 3 single bits
  // until `to` reaches 8, then 2 whole bytes, then the 1 remaining bit. Single bits are only ever
  // ORed in, which is why the target must start out zero.
  const auto* src = static_cast<const std::uint8_t*>(source);
  auto* dst = reinterpret_cast<std::uint8_t*>(target);
  for (; count > 0 && to % 8 != 0; ++from, ++to, --count) {
    if (get_bit(src, from)) dst[to / 8] |= static_cast<std::uint8_t>(1u << (to % 8));
  }
  const std::int64_t bytes = count / 8;
  // The source's bit position inside its byte once the target is aligned. When it is zero, both
  // sides sit on byte boundaries and a plain memcpy is enough.
  const int shift = static_cast<int>(from % 8);
  const std::uint8_t* s = src + from / 8;
  std::uint8_t* d = dst + to / 8;
  if (shift == 0) {
    copy_bytes(reinterpret_cast<std::byte*>(d), s, static_cast<std::size_t>(bytes));
  } else {
    // Byte k takes bits of source bytes k and k + 1, both inside the range copied.
    for (std::int64_t k = 0; k < bytes; ++k) {
      // For example, with shift = 3, the low 5 bits of d[k] come from bits 3..7 of s[k] and the
      // high 3 bits from bits 0..2 of s[k + 1]. The uint8 cast drops what is shifted past bit 7.
      // Whole bytes are assigned, not ORed, because the aligned target byte belongs entirely to
      // the copied range.
      d[k] = static_cast<std::uint8_t>((s[k] >> shift) | (s[k + 1] << (8 - shift)));
    }
  }
  from += bytes * 8;
  to += bytes * 8;
  count -= bytes * 8;
  // The trailing bits, fewer than 8, are copied one at a time.
  for (; count > 0; ++from, ++to, --count) {
    if (get_bit(src, from)) dst[to / 8] |= static_cast<std::uint8_t>(1u << (to % 8));
  }
}

// Sets bits [to, to + count) of `target`.
void set_bits(std::byte* target, std::int64_t to, std::int64_t count) {
  // This uses the same phases as copy_bits, but only sets bits, so bits outside [to, to + count)
  // keep their values. That is what lets unify() and validity() mark ranges in a bitmap that is
  // already partly written.
  for (; count > 0 && to % 8 != 0; ++to, --count) target[to / 8] |= std::byte{1} << (to % 8);
  const std::int64_t bytes = count / 8;
  if (bytes > 0) std::memset(target + to / 8, 0xFF, static_cast<std::size_t>(bytes));
  to += bytes * 8;
  count -= bytes * 8;
  for (; count > 0; ++to, --count) target[to / 8] |= std::byte{1} << (to % 8);
}

// Unions have no validity bitmap of their own. Their first buffer holds one type code per slot,
// which is what types() writes.
bool is_union(const TypePlan& plan) {
  return plan.layout == Layout::SparseUnion || plan.layout == Layout::DenseUnion;
}

// Whether the value at `index` (absolute) of an array laid out as `plan` is valid.
bool valid_at(const TypePlan& plan, const ArrayData& array, std::int64_t index) {
  // A Null layout has no valid value, and a union slot always counts as valid here. Otherwise a
  // missing bitmap means every value is valid.
  if (plan.layout == Layout::Null) return false;
  if (is_union(plan)) return true;
  const void* bits = array.buffers[0].data;
  return bits == nullptr || get_bit(bits, index);
}

// Widths 1, 2 and 4 store that many bytes, truncating `value`. Any other width is written as 8
// bytes.
void store_index(std::byte* base, std::int64_t index, std::int64_t width, std::int64_t value) {
  switch (width) {
    case 1:
      return store<std::uint8_t>(base, index, static_cast<std::uint8_t>(value));
    case 2:
      return store<std::uint16_t>(base, index, static_cast<std::uint16_t>(value));
    case 4:
      return store<std::uint32_t>(base, index, static_cast<std::uint32_t>(value));
    default:
      return store<std::uint64_t>(base, index, static_cast<std::uint64_t>(value));
  }
}

// The largest index an integer type of `width` bytes numbers.
std::int64_t max_index(std::int64_t width, bool is_signed) {
  // For example, width 1 signed gives 2^7 - 1 = 127 and unsigned gives 255, while width 8 gives
  // the int64 maximum whatever the sign, because indices are held in int64 here.
  if (width >= 8) return std::numeric_limits<std::int64_t>::max();
  const int bits = static_cast<int>(width * 8) - (is_signed ? 1 : 0);
  return (std::int64_t{1} << bits) - 1;
}

// The format letter for an index of this width: lowercase for signed, uppercase for unsigned, and
// 8 bytes for any width other than 1, 2 or 4. dictionary() writes it into the field only when the
// indices were widened.
std::string index_format(std::int64_t width, bool is_signed) {
  switch (width) {
    case 1:
      return is_signed ? "c" : "C";
    case 2:
      return is_signed ? "s" : "S";
    case 4:
      return is_signed ? "i" : "I";
    default:
      return is_signed ? "l" : "L";
  }
}

// Value types whose dictionaries pyarrow unifies value by value: one buffer of values, no children.
bool unifiable(const TypePlan& plan) {
  // These are the layouts key_of() can turn into byte keys. Dictionaries of any other layout are
  // appended whole in dictionary() instead of unified.
  switch (plan.layout) {
    case Layout::Null:
    case Layout::Bool:
    case Layout::Fixed:
    case Layout::Binary:
    case Layout::LargeBinary:
      return true;
    default:
      return false;
  }
}

// Walks a type plan recursively and builds one ArrayData from the given ranges, pushing buffers in
// layout order. The budget is held by reference, so every allocation, including those for
// children, dictionaries and index maps, draws from one shared count.
class Concatenator {
 public:
  Concatenator(const std::map<std::int64_t, DictionaryType>& dictionaries,
               const DictionaryRoots* roots, std::int64_t& budget)
      : dictionaries_(dictionaries), roots_(roots), budget_(budget) {}

  // Lengths are summed first, each step checked so the total stays at most kMaxLength. Buffer 0
  // (validity, or type codes for unions) is pushed before the layout's own buffers, so buffer
  // order follows the layout. A Null layout returns with no buffers at all.
  Result<std::shared_ptr<ArrayData>> run(const TypePlan& plan, Field* field,
                                         std::span<const Range> ranges) {
    auto out = std::make_shared<ArrayData>();
    for (const Range& r : ranges) {
      if (r.length > kMaxLength - out->length) {
        return fail("the concatenation would be longer than " + str(kMaxLength) + " values");
      }
      out->length += r.length;
    }
    if (plan.layout == Layout::Null) {
      out->null_count = out->length;
      return out;
    }
    QUENRITH_TRY_VOID(is_union(plan) ? types(ranges, *out) : validity(ranges, *out));
    switch (plan.layout) {
      case Layout::Null:
        break;
      case Layout::Bool:
        QUENRITH_TRY_VOID(bools(ranges, *out));
        break;
      case Layout::Fixed:
        // Indices go through dictionary() only when the plan names a dictionary and the first part
        // has one attached. Otherwise they are copied as plain fixed-width values.
        if (plan.dictionary_id && !ranges.empty() && ranges.front().array->dictionary) {
          QUENRITH_TRY_VOID(dictionary(plan, field, ranges, *out));
        } else {
          QUENRITH_TRY_VOID(fixed(plan, ranges, *out));
        }
        break;
      case Layout::Binary:
      case Layout::List:
        QUENRITH_TRY_VOID(offsets<std::int32_t>(plan, field, ranges, *out));
        break;
      case Layout::LargeBinary:
      case Layout::LargeList:
        QUENRITH_TRY_VOID(offsets<std::int64_t>(plan, field, ranges, *out));
        break;
      // A fixed-size list's child values for a range begin at start * width. For example, width 3
      // with a range starting at 2 of length 4 gives child range start 6, length 12.
      case Layout::FixedList: {
        std::vector<Range> child;
        child.reserve(ranges.size());
        for (const Range& r : ranges) {
          child.push_back(
              Range{r.array->children[0].get(), start(r) * plan.width, r.length * plan.width});
        }
        QUENRITH_TRY_VOID(add_child(plan, field, 0, child, *out));
        break;
      }
      // Children of structs and sparse unions line up slot for slot with the parent, so each child
      // is cut to the same ranges as the parent.
      case Layout::Struct:
      case Layout::SparseUnion:
        QUENRITH_TRY_VOID(same_range_children(plan, field, ranges, *out));
        break;
      case Layout::DenseUnion:
        QUENRITH_TRY_VOID(dense_union(plan, field, ranges, *out));
        break;
    }
    return out;
  }

 private:
  // The absolute index of a range's first value: the array's own offset plus the range start.
  // Every buffer read in this class is indexed this way.
  static std::int64_t start(const Range& r) { return r.array->offset + r.start; }

  // Debits the shared budget. Negative sizes and sizes over what remains fail without changing it,
  // so on success the caller's budget reflects every byte handed out.
  Status take(std::int64_t size) {
    if (size < 0 || size > budget_) {
      return fail("the concatenation would be out of proportion to the stream");
    }
    budget_ -= size;
    return {};
  }

  // `count` values of `width` bytes; the product is checked before it is formed.
  Result<std::byte*> allocate(std::int64_t count, std::int64_t width, ArrayData& out) {
    // The product is checked by division before it is formed, so count * width cannot overflow
    // int64. A zero width passes straight through as a zero-byte request.
    if (width != 0 && count > std::numeric_limits<std::int64_t>::max() / width) {
      return fail("the concatenation would be out of proportion to the stream");
    }
    return allocate(count * width, out);
  }

  Result<std::byte*> allocate(std::int64_t size, ArrayData& out) {
    QUENRITH_TRY_VOID(take(size));
    // A zero-byte buffer gets a non-null address and no owner. The null pointer returned to the
    // caller is only ever handed to copy_bytes and zero_bytes with size 0, which skip it.
    if (size == 0) {
      out.buffers.push_back(BufferRef{empty_buffer_address(), nullptr});
      return static_cast<std::byte*>(nullptr);
    }
    Buffer buffer(static_cast<std::size_t>(size));
    std::byte* data = buffer.data();
    out.buffers.push_back(BufferRef{data, share(std::move(buffer))});
    return data;
  }

  // If no part has a bitmap, the output has none and every value is valid. Otherwise the bitmap is
  // zeroed, then each part either contributes its bits or has its range set to ones when it has no
  // bitmap.
  Status validity(std::span<const Range> ranges, ArrayData& out) {
    bool any = false;
    for (const Range& r : ranges) any = any || r.array->buffers[0].data != nullptr;
    if (!any) {
      out.buffers.push_back(BufferRef{});
      return {};
    }
    const std::int64_t bytes = bitmap_bytes(out.length);
    QUENRITH_TRY(target, allocate(bytes, out));
    zero_bytes(*target, static_cast<std::size_t>(bytes));
    std::int64_t at = 0;
    for (const Range& r : ranges) {
      if (const void* source = r.array->buffers[0].data) {
        copy_bits(source, start(r), *target, at, r.length);
      } else {
        set_bits(*target, at, r.length);
      }
      at += r.length;
    }
    // The null count is derived from the bits written: for example, length 10 with 7 set bits
    // gives a null count of 3.
    out.null_count = out.length - count_set_bits(*target, out.length);
    // With no nulls the slot is emptied so readers treat every value as valid. The bytes already
    // drawn from the budget stay drawn.
    if (out.null_count == 0) out.buffers.back() = BufferRef{};
    return {};
  }

  // Boolean values live as bits in buffer 1. The target is zeroed first because copy_bits only ORs
  // its single bits.
  Status bools(std::span<const Range> ranges, ArrayData& out) {
    const std::int64_t bytes = bitmap_bytes(out.length);
    QUENRITH_TRY(target, allocate(bytes, out));
    zero_bytes(*target, static_cast<std::size_t>(bytes));
    std::int64_t at = 0;
    for (const Range& r : ranges) {
      copy_bits(r.array->buffers[1].data, start(r), *target, at, r.length);
      at += r.length;
    }
    return {};
  }

  // Plain byte copy: each part's values start at start(r) * width bytes into its buffer 1, and
  // they are laid end to end in the output.
  Status fixed(const TypePlan& plan, std::span<const Range> ranges, ArrayData& out) {
    QUENRITH_TRY(target, allocate(out.length, plan.width, out));
    std::byte* at = *target;
    for (const Range& r : ranges) {
      const auto* source = static_cast<const std::byte*>(r.array->buffers[1].data);
      const auto size = static_cast<std::size_t>(r.length * plan.width);
      copy_bytes(at, source + start(r) * plan.width, size);
      at += size;
    }
    return {};
  }

  // Binary and list layouts: rebased offsets, then the data bytes or the child's values.
  template <class O>
  Status offsets(const TypePlan& plan, Field* field, std::span<const Range> ranges,
                 ArrayData& out) {
    const bool binary = plan.layout == Layout::Binary || plan.layout == Layout::LargeBinary;
    // A layout with n values needs n + 1 offsets, the last one closing the final value.
    QUENRITH_TRY(target, allocate(out.length + 1, std::int64_t{sizeof(O)}, out));
    std::vector<Range> child;
    child.reserve(ranges.size());
    std::int64_t at = 0;
    std::int64_t total = 0;
    for (const Range& r : ranges) {
      const void* source = r.array->buffers[1].data;
      // Each part's offsets are shifted so its first offset lands on `total`. For example, after a
      // part spanning 0..5 (total 5), a part with offsets 10..14 gets base 5 - 10 = -5, so 10
      // becomes 5 and 14 becomes 9, and total becomes 9.
      const O first = load<O>(source, start(r));
      const O last = load<O>(source, start(r) + r.length);
      // The part's span is compared against the room left under O's maximum, so `total` never
      // exceeds what an offset of type O can hold.
      if (last - first > std::numeric_limits<O>::max() - total) {
        return fail("concatenated offsets overflow");
      }
      const auto base = static_cast<O>(total - first);
      for (std::int64_t i = 0; i < r.length; ++i) {
        store<O>(*target, at + i, static_cast<O>(load<O>(source, start(r) + i) + base));
      }
      at += r.length;
      total += last - first;
      // For binary layouts the child range is a byte range [first, last) of the part's data
      // buffer. For lists it is an element range of the part's child array.
      child.push_back(Range{binary ? r.array : r.array->children[0].get(), first, last - first});
    }
    store<O>(*target, at, static_cast<O>(total));
    // Lists concatenate their child values recursively. Binary layouts copy bytes from buffer 2 of
    // each part into one data buffer sized from `total`.
    if (!binary) return add_child(plan, field, 0, child, out);
    QUENRITH_TRY(data, allocate(total, out));
    std::byte* cursor = *data;
    for (const Range& r : child) {
      copy_bytes(cursor, static_cast<const std::byte*>(r.array->buffers[2].data) + r.start,
                 static_cast<std::size_t>(r.length));
      cursor += r.length;
    }
    return {};
  }

  // One type code byte per slot is copied from each part. Unions carry no null count at this
  // level, so it is set to 0.
  Status types(std::span<const Range> ranges, ArrayData& out) {
    out.null_count = 0;
    QUENRITH_TRY(target, allocate(out.length, out));
    std::byte* at = *target;
    for (const Range& r : ranges) {
      copy_bytes(at, static_cast<const std::byte*>(r.array->buffers[0].data) + start(r),
                 static_cast<std::size_t>(r.length));
      at += r.length;
    }
    return {};
  }

  Status same_range_children(const TypePlan& plan, Field* field, std::span<const Range> ranges,
                             ArrayData& out) {
    std::vector<Range> child(ranges.size());
    for (std::size_t c = 0; c < plan.children.size(); ++c) {
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        child[i] = Range{ranges[i].array->children[c].get(), start(ranges[i]), ranges[i].length};
      }
      QUENRITH_TRY_VOID(add_child(plan, field, c, child, out));
    }
    return {};
  }

  // Each part keeps its whole children; its offsets move by the lengths of the parts before it.
  Status dense_union(const TypePlan& plan, Field* field, std::span<const Range> ranges,
                     ArrayData& out) {
    // Dense union offsets are int32, one per slot. child_of_code maps each type code to its
    // child's index in the plan; codes not listed map to child 0.
    QUENRITH_TRY(target, allocate(out.length, 4, out));
    std::int8_t child_of_code[128];
    std::memset(child_of_code, 0, sizeof child_of_code);
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      child_of_code[plan.type_codes[i]] = static_cast<std::int8_t>(i);
    }
    std::vector<std::int64_t> base(plan.children.size(), 0);
    std::int64_t at = 0;
    for (const Range& r : ranges) {
      const auto* codes = static_cast<const std::int8_t*>(r.array->buffers[0].data);
      const void* offsets = r.array->buffers[1].data;
      for (std::int64_t i = 0; i < r.length; ++i) {
        const int child = child_of_code[codes[start(r) + i]];
        // For example, if child 0 of the first part has length 4, then an offset of 1 into child 0
        // in the second part becomes 5.
        const std::int64_t moved = base[child] + load<std::int32_t>(offsets, start(r) + i);
        if (moved > std::numeric_limits<std::int32_t>::max()) {
          return fail("concatenated union offsets overflow");
        }
        store<std::int32_t>(*target, at + i, static_cast<std::int32_t>(moved));
      }
      at += r.length;
      // After each part, every child's base grows by that part's full child length, because
      // children are kept whole rather than cut to the range.
      for (std::size_t c = 0; c < base.size(); ++c) base[c] += r.array->children[c]->length;
    }
    std::vector<Range> child(ranges.size());
    for (std::size_t c = 0; c < plan.children.size(); ++c) {
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Each part's children are appended in full and in part order, which is exactly the layout
        // the shifted offsets assume.
        child[i] =
            Range{ranges[i].array->children[c].get(), 0, ranges[i].array->children[c]->length};
      }
      QUENRITH_TRY_VOID(add_child(plan, field, c, child, out));
    }
    return {};
  }

  Status add_child(const TypePlan& plan, Field* field, std::size_t index,
                   std::span<const Range> ranges, ArrayData& out) {
    // The field tree is walked in step with the plan. When there is no field, children also get
    // none.
    Field* child_field = field == nullptr ? nullptr : &field->children[index];
    QUENRITH_TRY(child, run(plan.children[index], child_field, ranges));
    out.children.push_back(std::move(*child));
    return {};
  }

  // ---- Dictionaries ----------------------------------------------------------------------------

  struct Group {
    // All dictionaries that share a root (a base and the deltas built on it) form one group. The
    // group's length is the longest one any part uses.
    const ArrayData* root;
    std::int64_t length;  // the longest prefix of `root` any part uses
  };

  // A dictionary not listed in roots_, or every dictionary when roots_ is null, counts as its own
  // root.
  const ArrayData* root_of(const ArrayData* dictionary) const {
    if (roots_ != nullptr) {
      if (auto found = roots_->find(dictionary); found != roots_->end()) return found->second;
    }
    return dictionary;
  }

  // Every part's dictionary equals the first's, as values. Prefixes of one root of one length are
  // one comparison; a NaN makes even a dictionary differ from itself.
  bool all_equal(const TypePlan& values, std::span<const Range> ranges) const {
    // All lengths must match the first. Each root is compared only once, because dictionaries of
    // one root and one length hold the same prefix.
    const ArrayData& first = *ranges.front().array->dictionary;
    std::unordered_set<const ArrayData*> compared;
    for (const Range& r : ranges) {
      const ArrayData& d = *r.array->dictionary;
      if (d.length != first.length) return false;
      if (!compared.insert(root_of(&d)).second) continue;
      if (!values_equal(values, dictionaries_, first, 0, d, 0, first.length)) return false;
    }
    return true;
  }

  // The value at `index` (absolute) of a flat array, as bytes to compare and hash.
  static std::string_view key_of(const TypePlan& plan, const ArrayData& array, std::int64_t index) {
    // Bool keys point into this static array, so the returned view outlives the call. Fixed keys
    // are the value's raw width bytes. Binary keys are the slice between consecutive offsets in
    // buffer 2. Any other layout, including Null, yields an empty key.
    static constexpr char kBits[2] = {0, 1};
    switch (plan.layout) {
      case Layout::Bool:
        return std::string_view(kBits + (get_bit(array.buffers[1].data, index) ? 1 : 0), 1);
      case Layout::Fixed:
        return std::string_view(
            static_cast<const char*>(array.buffers[1].data) + index * plan.width,
            static_cast<std::size_t>(plan.width));
      case Layout::Binary:
      case Layout::LargeBinary: {
        const bool large = plan.layout == Layout::LargeBinary;
        const std::int64_t begin = large ? load<std::int64_t>(array.buffers[1].data, index)
                                         : load<std::int32_t>(array.buffers[1].data, index);
        const std::int64_t end = large ? load<std::int64_t>(array.buffers[1].data, index + 1)
                                       : load<std::int32_t>(array.buffers[1].data, index + 1);
        return std::string_view(static_cast<const char*>(array.buffers[2].data) + begin,
                                static_cast<std::size_t>(end - begin));
      }
      default:
        return {};
    }
  }

  // Unifies flat dictionaries: values in order of first appearance, compared as bytes (NaNs of
  // one bit pattern are one value, 0.0 and -0.0 two), a null kept once. `maps` gets, for each
  // group, the new position of each of its values.
  Result<std::shared_ptr<ArrayData>> unify(const TypePlan& plan, std::span<const Group> groups,
                                           std::vector<std::vector<std::int64_t>>& maps) {
    struct Source {
      const ArrayData* array;
      std::int64_t index;  // absolute
    };
    // sources records where each distinct value was first seen, in order of new position. The keys
    // in positions are views into the input dictionaries, which must stay alive while this runs.
    std::vector<Source> sources;
    std::unordered_map<std::string_view, std::int64_t> positions;
    std::int64_t null_position = -1;
    maps.resize(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const ArrayData& root = *groups[g].root;
      const std::int64_t length = groups[g].length;
      // The table of new positions: 8 bytes a value, however few bytes the values take.
      if (length > kMaxLength / 8) return fail("the concatenation would be out of proportion");
      // The map costs 8 bytes per value: a group of length 1000 draws 8000 bytes from the budget.
      QUENRITH_TRY_VOID(take(length * 8));
      std::vector<std::int64_t>& map = maps[g];
      map.resize(static_cast<std::size_t>(length));
      for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t index = root.offset + i;
        const auto next = static_cast<std::int64_t>(sources.size());
        // The first null takes the next new position, and every later null maps to that same
        // position.
        if (!valid_at(plan, root, index)) {
          if (null_position < 0) {
            null_position = next;
            sources.push_back(Source{&root, index});
          }
          map[static_cast<std::size_t>(i)] = null_position;
          continue;
        }
        // On a repeated key, try_emplace keeps the earlier position, and `next` is not used, so
        // positions stay dense.
        auto [found, added] = positions.try_emplace(key_of(plan, root, index), next);
        if (added) sources.push_back(Source{&root, index});
        map[static_cast<std::size_t>(i)] = found->second;
      }
    }

    auto out = std::make_shared<ArrayData>();
    out->length = static_cast<std::int64_t>(sources.size());
    if (plan.layout == Layout::Null) {
      out->null_count = out->length;
      return out;
    }
    // If the values contain no null, the output has no bitmap. Otherwise every bit is set and then
    // the null's bit is cleared: for example, 5 values with the null at 2 give the bits 11011.
    if (null_position < 0) {
      out->buffers.push_back(BufferRef{});
    } else {
      QUENRITH_TRY(bits, allocate(bitmap_bytes(out->length), *out));
      zero_bytes(*bits, static_cast<std::size_t>(bitmap_bytes(out->length)));
      set_bits(*bits, 0, out->length);
      (*bits)[null_position / 8] &= ~(std::byte{1} << (null_position % 8));
      out->null_count = 1;
    }
    // The null slot yields an empty view. Fixed layouts write zeros for it, Bool leaves its bit at
    // 0, and Binary gives it a zero-length entry.
    const auto value_at = [&](std::int64_t i) {
      const Source& s = sources[static_cast<std::size_t>(i)];
      return i == null_position ? std::string_view() : key_of(plan, *s.array, s.index);
    };
    switch (plan.layout) {
      case Layout::Bool: {
        QUENRITH_TRY(bits, allocate(bitmap_bytes(out->length), *out));
        zero_bytes(*bits, static_cast<std::size_t>(bitmap_bytes(out->length)));
        for (std::int64_t i = 0; i < out->length; ++i) {
          const std::string_view v = value_at(i);
          // A count of 1 makes set_bits set exactly bit i.
          if (!v.empty() && v[0] != 0) set_bits(*bits, i, 1);
        }
        break;
      }
      case Layout::Fixed: {
        QUENRITH_TRY(values, allocate(out->length, plan.width, *out));
        for (std::int64_t i = 0; i < out->length; ++i) {
          std::byte* to = *values + i * plan.width;
          const std::string_view v = value_at(i);
          if (v.empty()) {
            zero_bytes(to, static_cast<std::size_t>(plan.width));
          } else {
            copy_bytes(to, v.data(), v.size());
          }
        }
        break;
      }
      case Layout::Binary:
        QUENRITH_TRY_VOID(gather_binary<std::int32_t>(out->length, value_at, *out));
        break;
      case Layout::LargeBinary:
        QUENRITH_TRY_VOID(gather_binary<std::int64_t>(out->length, value_at, *out));
        break;
      default:
        break;
    }
    return out;
  }

  template <class O, class ValueAt>
  Status gather_binary(std::int64_t length, const ValueAt& value_at, ArrayData& out) {
    // This makes two passes. Sizes are summed first, checked against O's maximum, so both buffers
    // can be allocated at their final sizes. For example, "ab", "" and "xyz" give offsets 0, 2, 2,
    // 5 and 5 data bytes.
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < length; ++i) {
      const auto size = static_cast<std::int64_t>(value_at(i).size());
      if (size > std::numeric_limits<O>::max() - total) {
        return fail("concatenated offsets overflow");
      }
      total += size;
    }
    QUENRITH_TRY(offsets, allocate(length + 1, std::int64_t{sizeof(O)}, out));
    QUENRITH_TRY(data, allocate(total, out));
    std::int64_t at = 0;
    for (std::int64_t i = 0; i < length; ++i) {
      store<O>(*offsets, i, static_cast<O>(at));
      const std::string_view v = value_at(i);
      copy_bytes(*data + at, v.data(), v.size());
      at += static_cast<std::int64_t>(v.size());
    }
    store<O>(*offsets, length, static_cast<O>(at));
    return {};
  }

  // Indices with attached dictionaries; the validity bitmap is already in `out`.
  Status dictionary(const TypePlan& plan, Field* field, std::span<const Range> ranges,
                    ArrayData& out) {
    // std::map::at throws if the plan's dictionary id is not known.
    const DictionaryType& type = dictionaries_.at(*plan.dictionary_id);
    for (const Range& r : ranges) {
      if (r.array->dictionary == nullptr) return fail("a part has no dictionary attached");
    }
    // With one part, or with dictionaries that are all equal, the first dictionary is kept and the
    // indices are copied unchanged.
    if (ranges.size() == 1 || all_equal(type.plan, ranges)) {
      out.dictionary = ranges.front().array->dictionary;
      return fixed(plan, ranges, out);
    }

    // The roots in order of first appearance, and each part's root.
    std::vector<Group> groups;
    std::unordered_map<const ArrayData*, std::size_t> group_of_root;
    std::vector<std::size_t> group_of(ranges.size());
    // Groups are numbered in order of first appearance of their root. group_of records, for each
    // part, the group its indices refer to.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const ArrayData* d = ranges[i].array->dictionary.get();
      auto [found, added] = group_of_root.try_emplace(root_of(d), groups.size());
      if (added) groups.push_back(Group{found->first, 0});
      Group& group = groups[found->second];
      group.length = std::max(group.length, d->length);
      group_of[i] = found->second;
    }

    std::shared_ptr<ArrayData> combined;
    std::vector<std::vector<std::int64_t>> maps;  // unified: the new position of each value
    std::vector<std::int64_t> bases;              // concatenated: where each group starts
    std::shared_ptr<Field> value_field;
    // Unifiable value types get a map from old to new positions for each group. Other types append
    // each group's root prefix and shift indices by where that group starts. The field's
    // dictionary is copied, so changes made during the nested run() are only installed at the end.
    if (unifiable(type.plan)) {
      QUENRITH_TRY(unified, unify(type.plan, groups, maps));
      combined = std::move(*unified);
    } else {
      std::vector<Range> values;
      std::int64_t at = 0;
      for (const Group& g : groups) {
        values.push_back(Range{g.root, 0, g.length});
        bases.push_back(at);
        at += g.length;  // each at most 2^62 and their sum checked by run()
      }
      if (field != nullptr) value_field = std::make_shared<Field>(*field->dictionary);
      QUENRITH_TRY(joined, run(type.plan, value_field.get(), values));
      combined = std::move(*joined);
    }

    std::int64_t width = plan.width;
    // The index type is widened until the largest new index fits. For example, signed 1-byte
    // indices with 200 combined values have a largest index of 199, which is over 127, so the
    // width becomes 2.
    while (combined->length > 0 && combined->length - 1 > max_index(width, plan.index_signed)) {
      width *= 2;
    }
    QUENRITH_TRY(target, allocate(out.length, width, out));
    std::int64_t at = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const Range& r = ranges[i];
      const std::size_t g = group_of[i];
      const void* indices = r.array->buffers[1].data;
      for (std::int64_t k = 0; k < r.length; ++k) {
        std::int64_t value = 0;
        // Null slots are written as index 0, since their value is never read.
        if (valid_at(plan, *r.array, start(r) + k)) {
          const std::int64_t old = load_index(indices, start(r) + k, plan.width, plan.index_signed);
          // An empty `maps` means the append path was taken. For example, with bases {0, 10},
          // index 3 in group 1 becomes 13.
          value = maps.empty() ? bases[g] + old : maps[g][static_cast<std::size_t>(old)];
        }
        store_index(*target, at + k, width, value);
      }
      at += r.length;
    }
    if (field != nullptr) {
      // The format is rewritten only when the indices were widened, and the value field only when
      // it was rebuilt by the append path.
      if (width != plan.width) field->format = index_format(width, plan.index_signed);
      if (value_field) field->dictionary = std::move(value_field);
    }
    out.dictionary = std::move(combined);
    return {};
  }

  // dictionaries_ maps dictionary ids to their value plans. roots_ may be null. budget_ belongs to
  // the caller.
  const std::map<std::int64_t, DictionaryType>& dictionaries_;
  const DictionaryRoots* roots_;
  std::int64_t& budget_;
};

}  // namespace

Result<std::shared_ptr<ArrayData>> Concatenation::run(const TypePlan& plan, Field* field,
                                                      std::span<const Range> ranges) {
  // A fresh Concatenator is made for each call, but the budget is passed by reference, so
  // successive calls keep drawing from the same total.
  return Concatenator(dictionaries_, roots_, budget_).run(plan, field, ranges);
}

Result<std::shared_ptr<ArrayData>> Concatenation::run(
    const TypePlan& plan, Field* field, std::span<const std::shared_ptr<ArrayData>> parts) {
  std::vector<Range> ranges;
  ranges.reserve(parts.size());
  // Whole parts become ranges starting at 0. start() still adds each part's own offset when the
  // buffers are read.
  for (const auto& part : parts) ranges.push_back(Range{part.get(), 0, part->length});
  return run(plan, field, ranges);
}

}  // namespace quenrith::arrow::ipc
