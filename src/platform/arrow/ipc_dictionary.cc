// Dictionaries: concatenation of deltas, attachment to dictionary-encoded arrays, index checks.
//
// Dictionaries are attached only when a record batch is read, each concatenated once however many
// deltas it had; a dictionary whose values are themselves dictionary-encoded gets its own
// dictionaries attached the same way. Schema ids are unique, so this recursion ends.
#include <cstring>
#include <limits>
#include <string>

#include "platform/arrow/ipc_internal.h"

namespace quenrith::arrow::ipc {
namespace {

constexpr std::int64_t kMaxLength = std::int64_t{1} << 62;

std::string str(std::int64_t value) { return std::to_string(value); }

template <class T>
T load(const void* base, std::int64_t index) {
  T value;
  std::memcpy(&value, static_cast<const std::byte*>(base) + index * std::int64_t{sizeof(T)},
              sizeof(T));
  return value;
}

template <class T>
void store(std::byte* base, std::int64_t index, T value) {
  std::memcpy(base + index * std::int64_t{sizeof(T)}, &value, sizeof(T));
}

// Empty parts may have no memory at all, and memcpy / memset may not be given a null pointer even
// for zero bytes.
void copy_bytes(std::byte* to, const void* from, std::size_t size) {
  if (size != 0) std::memcpy(to, from, size);
}

void zero_bytes(std::byte* to, std::size_t size) {
  if (size != 0) std::memset(to, 0, size);
}

bool bit(const void* bits, std::int64_t index) {
  return (static_cast<std::uint8_t>(static_cast<const std::byte*>(bits)[index / 8]) >>
          (index % 8)) &
         1;
}

// Bits [from, from + count) of `source` to [to, to + count) of `target`, which is zeroed.
void copy_bits(const void* source, std::int64_t from, std::byte* target, std::int64_t to,
               std::int64_t count) {
  if (from % 8 == 0 && to % 8 == 0) {
    copy_bytes(target + to / 8, static_cast<const std::byte*>(source) + from / 8,
               static_cast<std::size_t>(count / 8));
    const std::int64_t done = count / 8 * 8;
    from += done;
    to += done;
    count -= done;
  }
  for (std::int64_t i = 0; i < count; ++i) {
    if (bit(source, from + i)) target[(to + i) / 8] |= std::byte{1} << ((to + i) % 8);
  }
}

void set_bits(std::byte* target, std::int64_t to, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    target[(to + i) / 8] |= std::byte{1} << ((to + i) % 8);
  }
}

// A range of an array's logical values.
struct Slice {
  const ArrayData* array;
  std::int64_t offset;  // relative to array->offset
  std::int64_t length;
  std::int64_t start() const { return array->offset + offset; }
};

class Concatenator {
 public:
  explicit Concatenator(std::int64_t& budget) : budget_(budget) {}

  Result<std::shared_ptr<ArrayData>> run(const TypePlan& plan, const std::vector<Slice>& slices) {
    auto out = std::make_shared<ArrayData>();
    for (const Slice& slice : slices) {
      if (slice.length > kMaxLength - out->length) return fail("dictionary is too long");
      out->length += slice.length;
    }
    if (plan.layout == Layout::kNull) {
      out->null_count = out->length;
      return out;
    }
    const bool is_union = plan.layout == Layout::kSparseUnion || plan.layout == Layout::kDenseUnion;
    Status status = is_union ? types(slices, *out) : validity(slices, *out);
    if (!status) return std::unexpected(std::move(status.error()));
    switch (plan.layout) {
      case Layout::kNull:
        break;
      case Layout::kBool:
        status = bools(slices, *out);
        break;
      case Layout::kFixed:
        status = fixed(plan, slices, *out);
        break;
      case Layout::kBinary:
      case Layout::kList:
        status = offsets<std::int32_t>(plan, slices, *out);
        break;
      case Layout::kLargeBinary:
      case Layout::kLargeList:
        status = offsets<std::int64_t>(plan, slices, *out);
        break;
      case Layout::kFixedList: {
        std::vector<Slice> child;
        for (const Slice& s : slices) {
          child.push_back(
              Slice{s.array->children[0].get(), s.start() * plan.width, s.length * plan.width});
        }
        status = add_child(plan.children[0], child, *out);
        break;
      }
      case Layout::kStruct:
      case Layout::kSparseUnion:
        status = same_range_children(plan, slices, *out);
        break;
      case Layout::kDenseUnion:
        status = dense_union(plan, slices, *out);
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

 private:
  Result<std::byte*> allocate(std::int64_t size, ArrayData& out) {
    if (size > budget_)
      return fail("concatenated dictionary would be out of proportion to the stream");
    budget_ -= size;
    Buffer buffer(static_cast<std::size_t>(size));
    std::byte* data = buffer.data();
    out.buffers.push_back(BufferRef{size == 0 ? empty_buffer_address() : data,
                                    size == 0 ? nullptr : share(std::move(buffer))});
    return data;
  }

  Status validity(const std::vector<Slice>& slices, ArrayData& out) {
    bool any = false;
    for (const Slice& s : slices) any = any || s.array->buffers[0].data != nullptr;
    if (!any) {
      out.buffers.push_back(BufferRef{});
      return {};
    }
    const std::int64_t bytes = out.length / 8 + (out.length % 8 != 0);
    auto target = allocate(bytes, out);
    if (!target) return std::unexpected(std::move(target.error()));
    zero_bytes(*target, static_cast<std::size_t>(bytes));
    std::int64_t at = 0;
    for (const Slice& s : slices) {
      if (const void* source = s.array->buffers[0].data) {
        copy_bits(source, s.start(), *target, at, s.length);
      } else {
        set_bits(*target, at, s.length);
      }
      at += s.length;
    }
    out.null_count = out.length - count_set_bits(*target, out.length);
    if (out.null_count == 0) out.buffers.back() = BufferRef{};
    return {};
  }

  Status bools(const std::vector<Slice>& slices, ArrayData& out) {
    const std::int64_t bytes = out.length / 8 + (out.length % 8 != 0);
    auto target = allocate(bytes, out);
    if (!target) return std::unexpected(std::move(target.error()));
    zero_bytes(*target, static_cast<std::size_t>(bytes));
    std::int64_t at = 0;
    for (const Slice& s : slices) {
      copy_bits(s.array->buffers[1].data, s.start(), *target, at, s.length);
      at += s.length;
    }
    return {};
  }

  Status fixed(const TypePlan& plan, const std::vector<Slice>& slices, ArrayData& out) {
    auto target = allocate(out.length * plan.width, out);
    if (!target) return std::unexpected(std::move(target.error()));
    std::byte* at = *target;
    for (const Slice& s : slices) {
      const auto* source = static_cast<const std::byte*>(s.array->buffers[1].data);
      const auto size = static_cast<std::size_t>(s.length * plan.width);
      copy_bytes(at, source + s.start() * plan.width, size);
      at += size;
    }
    return {};
  }

  // Binary and list layouts: rebased offsets, then the data bytes or the child's values.
  template <class O>
  Status offsets(const TypePlan& plan, const std::vector<Slice>& slices, ArrayData& out) {
    const bool binary = plan.layout == Layout::kBinary || plan.layout == Layout::kLargeBinary;
    auto target = allocate((out.length + 1) * std::int64_t{sizeof(O)}, out);
    if (!target) return std::unexpected(std::move(target.error()));
    std::vector<Slice> child;
    std::int64_t at = 0;
    std::int64_t total = 0;
    for (const Slice& s : slices) {
      const void* source = s.array->buffers[1].data;
      const O first = load<O>(source, s.start());
      for (std::int64_t i = 0; i < s.length; ++i) {
        store<O>(*target, at + i, static_cast<O>(total + (load<O>(source, s.start() + i) - first)));
      }
      const O last = load<O>(source, s.start() + s.length);
      at += s.length;
      total += last - first;
      if (total > std::numeric_limits<O>::max()) return fail("concatenated offsets overflow");
      child.push_back(Slice{binary ? s.array : s.array->children[0].get(), first, last - first});
    }
    store<O>(*target, at, static_cast<O>(total));
    if (!binary) return add_child(plan.children[0], child, out);
    auto data = allocate(total, out);
    if (!data) return std::unexpected(std::move(data.error()));
    std::byte* cursor = *data;
    for (const Slice& s : child) {
      copy_bytes(cursor, static_cast<const std::byte*>(s.array->buffers[2].data) + s.offset,
                 static_cast<std::size_t>(s.length));
      cursor += s.length;
    }
    return {};
  }

  Status types(const std::vector<Slice>& slices, ArrayData& out) {
    out.null_count = 0;
    auto target = allocate(out.length, out);
    if (!target) return std::unexpected(std::move(target.error()));
    std::byte* at = *target;
    for (const Slice& s : slices) {
      copy_bytes(at, static_cast<const std::byte*>(s.array->buffers[0].data) + s.start(),
                 static_cast<std::size_t>(s.length));
      at += s.length;
    }
    return {};
  }

  Status same_range_children(const TypePlan& plan, const std::vector<Slice>& slices,
                             ArrayData& out) {
    for (std::size_t c = 0; c < plan.children.size(); ++c) {
      std::vector<Slice> child;
      for (const Slice& s : slices) {
        child.push_back(Slice{s.array->children[c].get(), s.start(), s.length});
      }
      if (auto ok = add_child(plan.children[c], child, out); !ok) return ok;
    }
    return {};
  }

  // Each part keeps its whole children; its offsets move by the lengths of the parts before it.
  Status dense_union(const TypePlan& plan, const std::vector<Slice>& slices, ArrayData& out) {
    auto target = allocate(out.length * 4, out);
    if (!target) return std::unexpected(std::move(target.error()));
    std::int8_t child_of_code[128];
    std::memset(child_of_code, 0, sizeof child_of_code);
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      child_of_code[plan.type_codes[i]] = static_cast<std::int8_t>(i);
    }
    std::vector<std::int64_t> base(plan.children.size(), 0);
    std::int64_t at = 0;
    for (const Slice& s : slices) {
      const auto* codes = static_cast<const std::int8_t*>(s.array->buffers[0].data);
      const void* offsets = s.array->buffers[1].data;
      for (std::int64_t i = 0; i < s.length; ++i) {
        const int child = child_of_code[codes[s.start() + i]];
        const std::int64_t moved = base[child] + load<std::int32_t>(offsets, s.start() + i);
        if (moved > std::numeric_limits<std::int32_t>::max()) {
          return fail("concatenated union offsets overflow");
        }
        store<std::int32_t>(*target, at + i, static_cast<std::int32_t>(moved));
      }
      at += s.length;
      for (std::size_t c = 0; c < base.size(); ++c) base[c] += s.array->children[c]->length;
    }
    for (std::size_t c = 0; c < plan.children.size(); ++c) {
      std::vector<Slice> child;
      for (const Slice& s : slices) {
        child.push_back(Slice{s.array->children[c].get(), 0, s.array->children[c]->length});
      }
      if (auto ok = add_child(plan.children[c], child, out); !ok) return ok;
    }
    return {};
  }

  Status add_child(const TypePlan& plan, const std::vector<Slice>& slices, ArrayData& out) {
    auto child = run(plan, slices);
    if (!child) return std::unexpected(std::move(child.error()));
    out.children.push_back(std::move(*child));
    return {};
  }

  std::int64_t& budget_;
};

bool has_dictionary(const TypePlan& plan) {
  if (plan.dictionary_id) return true;
  for (const TypePlan& child : plan.children) {
    if (has_dictionary(child)) return true;
  }
  return false;
}

template <class I>
Status check_indices_of(const ArrayData& array, std::int64_t size) {
  const void* valid = array.buffers[0].data;
  const void* indices = array.buffers[1].data;
  for (std::int64_t i = array.offset; i < array.offset + array.length; ++i) {
    if (valid != nullptr && !bit(valid, i)) continue;
    const I index = load<I>(indices, i);
    // Compared in the index type's own signedness: no unsigned index is negative.
    if (index < I{0} || static_cast<std::uint64_t>(index) >= static_cast<std::uint64_t>(size)) {
      return fail("index " + std::to_string(index) + " at position " + str(i - array.offset) +
                  " is outside the dictionary of " + str(size) + " values");
    }
  }
  return {};
}

Status check_indices(const TypePlan& plan, const ArrayData& array, std::int64_t size) {
  switch (plan.width) {
    case 1:
      return plan.index_signed ? check_indices_of<std::int8_t>(array, size)
                               : check_indices_of<std::uint8_t>(array, size);
    case 2:
      return plan.index_signed ? check_indices_of<std::int16_t>(array, size)
                               : check_indices_of<std::uint16_t>(array, size);
    case 4:
      return plan.index_signed ? check_indices_of<std::int32_t>(array, size)
                               : check_indices_of<std::uint32_t>(array, size);
    default:
      return plan.index_signed ? check_indices_of<std::int64_t>(array, size)
                               : check_indices_of<std::uint64_t>(array, size);
  }
}

class Attacher {
 public:
  Attacher(const StreamSchema& schema, const DictionaryParts& parts, std::int64_t& budget)
      : schema_(schema), parts_(parts), budget_(budget) {}

  Result<std::shared_ptr<ArrayData>> attach(const TypePlan& plan,
                                            const std::shared_ptr<ArrayData>& array) {
    if (!has_dictionary(plan)) return array;
    auto copy = std::make_shared<ArrayData>(*array);
    if (plan.dictionary_id) {
      auto dictionary = resolve(*plan.dictionary_id);
      if (!dictionary) return dictionary;
      if (auto ok = check_indices(plan, *copy, (*dictionary)->length); !ok) {
        return fail_with("field '" + plan.name + "': ", ok.error());
      }
      copy->dictionary = std::move(*dictionary);
      return copy;
    }
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      auto child = attach(plan.children[i], array->children[i]);
      if (!child) return child;
      copy->children[i] = std::move(*child);
    }
    return copy;
  }

 private:
  Result<std::shared_ptr<ArrayData>> resolve(std::int64_t id) {
    if (auto found = done_.find(id); found != done_.end()) return found->second;
    auto parts = parts_.find(id);
    if (parts == parts_.end() || parts->second.empty()) {
      return fail("no dictionary batch was read for dictionary id " + str(id));
    }
    const DictionaryType& type = schema_.dictionaries.at(id);
    std::shared_ptr<ArrayData> values = parts->second.front();
    if (parts->second.size() > 1) {
      auto joined = concatenate(type.plan, parts->second, budget_);
      if (!joined) return fail_with("dictionary id " + str(id) + ": ", joined.error());
      values = std::move(*joined);
    }
    auto attached = attach(type.plan, values);
    if (!attached) return fail_with("dictionary id " + str(id) + ": ", attached.error());
    done_.emplace(id, *attached);
    return attached;
  }

  const StreamSchema& schema_;
  const DictionaryParts& parts_;
  std::int64_t& budget_;
  std::map<std::int64_t, std::shared_ptr<ArrayData>> done_;
};

}  // namespace

Result<std::shared_ptr<ArrayData>> concatenate(const TypePlan& plan,
                                               std::span<const std::shared_ptr<ArrayData>> parts,
                                               std::int64_t& budget) {
  std::vector<Slice> slices;
  slices.reserve(parts.size());
  for (const auto& part : parts) slices.push_back(Slice{part.get(), 0, part->length});
  return Concatenator(budget).run(plan, slices);
}

Result<std::vector<std::shared_ptr<ArrayData>>> attach_dictionaries(
    const StreamSchema& schema, const DictionaryParts& parts,
    const std::vector<std::shared_ptr<ArrayData>>& columns, std::int64_t& budget) {
  Attacher attacher(schema, parts, budget);
  std::vector<std::shared_ptr<ArrayData>> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto column = attacher.attach(schema.plans[i], columns[i]);
    if (!column) return std::unexpected(std::move(column.error()));
    out.push_back(std::move(*column));
  }
  return out;
}

}  // namespace quenrith::arrow::ipc
