// Dictionaries: the log of dictionary batches, building each version a record batch uses, index
// checks, attachment to dictionary-encoded arrays.
//
// A version is built once however many batches use it, and shorter versions of one generation
// (a dictionary before some of its deltas) are prefixes of the longest one used, so the memory
// taken stays in proportion to the dictionary batches whatever the number of record batches. A
// dictionary whose values are themselves dictionary-encoded gets its own dictionaries attached
// the same way; schema ids are unique and such dictionaries have lower slots, so this ends.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "lib/result.h"
#include "platform/arrow/ipc_internal.h"

namespace quenrith::arrow::ipc {
namespace {

std::string str(std::int64_t value) { return std::to_string(value); }

template <class I>
Status check_indices_of(const ArrayData& array, std::int64_t size) {
  const void* valid = array.buffers[0].data;
  const void* indices = array.buffers[1].data;
  for (std::int64_t i = array.offset; i < array.offset + array.length; ++i) {
    if (valid != nullptr && !get_bit(valid, i)) continue;
    const I index = load<I>(indices, i);
    // Compared in the index type's own signedness: no unsigned index is negative.
    if (index < I{0} || static_cast<std::uint64_t>(index) >= static_cast<std::uint64_t>(size)) {
      return fail("index " + std::to_string(index) + " at position " + str(i - array.offset) +
                  " is outside the dictionary of " + str(size) + " values");
    }
  }
  return {};
}

// Dictionary ids reachable from `plan` without entering a dictionary's values (each once: the
// schema gives every id to one field).
void collect_ids(const TypePlan& plan, std::vector<std::int64_t>& out) {
  if (plan.dictionary_id) {
    out.push_back(*plan.dictionary_id);
    return;
  }
  for (const TypePlan& child : plan.children) collect_ids(child, out);
}

bool has_dictionary(const TypePlan& plan) {
  if (plan.dictionary_id) return true;
  for (const TypePlan& child : plan.children) {
    if (has_dictionary(child)) return true;
  }
  return false;
}

// Views of `root` cut to the first `lengths[i]` values, for ascending lengths: null counts are
// counted once over the longest, whatever the number of views.
std::vector<std::shared_ptr<ArrayData>> prefixes(const TypePlan& plan,
                                                 const std::shared_ptr<ArrayData>& root,
                                                 const std::vector<std::int64_t>& lengths) {
  std::vector<std::shared_ptr<ArrayData>> out;
  const void* bits = plan.layout == Layout::Null || plan.layout == Layout::SparseUnion ||
                             plan.layout == Layout::DenseUnion
                         ? nullptr
                         : root->buffers[0].data;
  std::int64_t counted = 0;
  std::int64_t valid = 0;
  for (std::int64_t length : lengths) {
    if (length == root->length) {
      out.push_back(root);
      continue;
    }
    auto view = std::make_shared<ArrayData>(*root);
    view->length = length;
    if (plan.layout == Layout::Null) {
      view->null_count = length;
    } else if (bits == nullptr) {
      view->null_count = 0;
    } else {
      for (; counted < length; ++counted) valid += get_bit(bits, root->offset + counted) ? 1 : 0;
      view->null_count = length - valid;
    }
    out.push_back(std::move(view));
  }
  return out;
}

class Attacher {
 public:
  Attacher(const StreamSchema& schema, const DictionaryLog& log, DictionaryRoots& roots,
           std::int64_t& budget)
      : schema_(schema),
        log_(log),
        roots_(roots),
        budget_(budget),
        slot_ids_(schema.dictionaries.size()),
        uses_(schema.dictionaries.size()) {
    for (const auto& [id, type] : schema.dictionaries) slot_ids_[type.slot] = id;
  }

  Result<std::vector<std::vector<std::shared_ptr<ArrayData>>>> run(
      std::span<const LoadedBatch> batches) {
    std::vector<std::int64_t> ids;
    for (const TypePlan& plan : schema_.plans) collect_ids(plan, ids);
    for (const LoadedBatch& batch : batches) {
      for (std::int64_t id : ids) {
        if (auto ok = use(id, batch.dictionary_event); !ok) {
          return fail_with(where(batch), ok.error());
        }
      }
    }
    // What the versions built hold: from the outermost dictionaries inwards.
    for (std::size_t slot = uses_.size(); slot-- > 0;) {
      std::vector<std::int64_t> nested;
      for (const TypePlan& child : type_of(slot).plan.children) collect_ids(child, nested);
      if (nested.empty()) continue;
      for (const auto& [first, use] : uses_[slot]) {
        for (std::int64_t id : nested) {
          if (auto ok = this->use(id, use.event); !ok) {
            return fail_with("dictionary id " + str(slot_ids_[slot]) + ": ", ok.error());
          }
        }
      }
    }
    // Built from the innermost outwards, so that nested versions exist when they are attached.
    for (std::size_t slot = 0; slot < uses_.size(); ++slot) {
      if (auto ok = build(slot); !ok) {
        return fail_with("dictionary id " + str(slot_ids_[slot]) + ": ", ok.error());
      }
    }
    std::vector<std::vector<std::shared_ptr<ArrayData>>> out;
    out.reserve(batches.size());
    for (const LoadedBatch& batch : batches) {
      std::vector<std::shared_ptr<ArrayData>> columns;
      columns.reserve(batch.columns.size());
      for (std::size_t i = 0; i < batch.columns.size(); ++i) {
        auto column = attach(schema_.plans[i], batch.columns[i], batch.dictionary_event);
        if (!column) return fail_with(where(batch), column.error());
        columns.push_back(std::move(*column));
      }
      out.push_back(std::move(columns));
    }
    return out;
  }

 private:
  struct Use {
    std::size_t last = 0;     // the longest version's last part
    std::uint64_t event = 0;  // the latest batch using the generation
    std::vector<std::size_t> lasts;
  };

  static std::string where(const LoadedBatch& batch) {
    return "message at byte " + std::to_string(batch.position) + ": record batch: ";
  }

  const DictionaryType& type_of(std::size_t slot) const {
    return schema_.dictionaries.at(slot_ids_[slot]);
  }

  Status use(std::int64_t id, std::uint64_t event) {
    const std::size_t slot = schema_.dictionaries.at(id).slot;
    auto version = log_.version(slot, event);
    if (!version) return fail("no dictionary batch was read for dictionary id " + str(id));
    Use& use = uses_[slot][version->first];
    use.last = std::max(use.last, version->last);
    use.event = std::max(use.event, event);
    if (use.lasts.empty() || use.lasts.back() != version->last) use.lasts.push_back(version->last);
    return {};
  }

  // Each generation used, concatenated up to its longest version, nested dictionaries attached;
  // every version used a prefix of it.
  Status build(std::size_t slot) {
    const DictionaryType& type = type_of(slot);
    const auto& parts = log_.parts(slot);
    for (const auto& [first, use] : uses_[slot]) {
      std::shared_ptr<ArrayData> root = parts[first].values;
      if (use.last > first) {
        std::vector<std::shared_ptr<ArrayData>> values;
        for (std::size_t i = first; i <= use.last; ++i) values.push_back(parts[i].values);
        QUENRITH_TRY(
            joined,
            Concatenation(schema_.dictionaries, nullptr, budget_).run(type.plan, nullptr, values));
        root = std::move(*joined);
      }
      QUENRITH_TRY(attached, attach(type.plan, root, use.event));
      root = std::move(*attached);
      std::vector<std::size_t> lasts = use.lasts;
      std::sort(lasts.begin(), lasts.end());
      lasts.erase(std::unique(lasts.begin(), lasts.end()), lasts.end());
      std::vector<std::int64_t> lengths;
      for (std::size_t last : lasts) lengths.push_back(parts[last].length_through);
      auto views = prefixes(type.plan, root, lengths);
      for (std::size_t i = 0; i < lasts.size(); ++i) {
        if (views[i] != root) roots_[views[i].get()] = root.get();
        versions_[{slot, lasts[i]}] = std::move(views[i]);
      }
    }
    return {};
  }

  Result<std::shared_ptr<ArrayData>> attach(const TypePlan& plan,
                                            const std::shared_ptr<ArrayData>& array,
                                            std::uint64_t event) {
    if (!has_dictionary(plan)) return array;
    auto copy = std::make_shared<ArrayData>(*array);
    if (plan.dictionary_id) {
      const std::size_t slot = schema_.dictionaries.at(*plan.dictionary_id).slot;
      // Every version looked up here was recorded by use() before it was built.
      const auto version = log_.version(slot, event);
      const std::shared_ptr<ArrayData>& values = versions_.at({slot, version->last});
      if (auto ok = check_indices(plan, *copy, values->length); !ok) {
        return fail_with("field '" + plan.name + "': ", ok.error());
      }
      copy->dictionary = values;
      return copy;
    }
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      QUENRITH_TRY(child, attach(plan.children[i], array->children[i], event));
      copy->children[i] = std::move(*child);
    }
    return copy;
  }

  const StreamSchema& schema_;
  const DictionaryLog& log_;
  DictionaryRoots& roots_;
  std::int64_t& budget_;
  std::vector<std::int64_t> slot_ids_;
  std::vector<std::map<std::size_t, Use>> uses_;  // per slot, by generation start
  std::map<std::pair<std::size_t, std::size_t>, std::shared_ptr<ArrayData>> versions_;
};

}  // namespace

bool DictionaryLog::add(std::size_t slot, bool delta, std::shared_ptr<ArrayData> values) {
  auto& parts = slots_[slot];
  if (delta && parts.empty()) return false;
  const std::size_t index = parts.size();
  const std::size_t start = delta ? parts.back().generation_start : index;
  // Each part's length was checked against 2^62 and a generation's sum is checked when it is
  // concatenated; saturate here so that the prefix lengths never wrap.
  const std::int64_t before = delta ? parts.back().length_through : 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t through = values->length > kMax - before ? kMax : before + values->length;
  parts.push_back(Part{std::move(values), events_++, start, through});
  return true;
}

std::optional<DictionaryLog::Version> DictionaryLog::version(std::size_t slot,
                                                             std::uint64_t event) const {
  const auto& parts = slots_[slot];
  // The parts read before `event` dictionary batches: those with a smaller event number.
  auto after = std::partition_point(parts.begin(), parts.end(),
                                    [event](const Part& part) { return part.event < event; });
  if (after == parts.begin()) return std::nullopt;
  const auto last = static_cast<std::size_t>(after - parts.begin()) - 1;
  return Version{parts[last].generation_start, last};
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

Result<std::vector<std::vector<std::shared_ptr<ArrayData>>>> attach_dictionaries(
    const StreamSchema& schema, const DictionaryLog& log, std::span<const LoadedBatch> batches,
    DictionaryRoots& roots, std::int64_t& budget) {
  return Attacher(schema, log, roots, budget).run(batches);
}

}  // namespace quenrith::arrow::ipc
