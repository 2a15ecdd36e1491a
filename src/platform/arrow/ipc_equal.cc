// Equality of array values, as pyarrow's array equality has it: the test that decides whether the
// dictionaries of concatenated parts are kept or unified.
//
// Work is proportional to the values compared: runs of valid values are compared as ranges, and
// values that take no bytes (null arrays, zero-width values, children of no length) cost nothing
// per value.
#include <cstring>
#include <map>
#include <utility>

#include "platform/arrow/ipc_internal.h"

namespace quenrith::arrow::ipc {
namespace {

// IEEE values as numbers: NaN equals nothing, not even itself; 0.0 equals -0.0.
bool floats_equal(const void* a, std::int64_t i, const void* b, std::int64_t j,
                  std::int64_t width) {
  switch (width) {
    case 2: {
      const auto x = load<std::uint16_t>(a, i);
      const auto y = load<std::uint16_t>(b, j);
      // A half-precision value is NaN when its exponent bits are all ones and its mantissa is
      // nonzero; infinity has a zero mantissa, so it is not caught here.
      const auto nan = [](std::uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0; };
      if (nan(x) || nan(y)) return false;
      // Equal bit patterns, or both zeros of either sign: once the sign bit is masked off, the OR
      // is zero only when both values are ±0, e.g. 0x8000 | 0x0000 gives 0x8000, which masks to 0,
      // so they count as equal.
      return x == y || ((x | y) & 0x7FFF) == 0;
    }
    case 4:
      // Native comparison already gives NaN != NaN and 0.0 == -0.0.
      return load<float>(a, i) == load<float>(b, j);
    default:
      return load<double>(a, i) == load<double>(b, j);
  }
}

// Keeps a cache of dictionary-pair results that lasts for one values_equal call, so nested and
// repeated runs reuse it.
class Comparer {
 public:
  explicit Comparer(const std::map<std::int64_t, DictionaryType>& dictionaries)
      : dictionaries_(dictionaries) {}

  // Starts are relative to the arrays' offsets.
  bool equal(const TypePlan& plan, const ArrayData& a, std::int64_t a_start, const ArrayData& b,
             std::int64_t b_start, std::int64_t length) {
    // Every value of a null array is null, so any two ranges of it match.
    if (length == 0 || plan.layout == Layout::Null) return true;
    const std::int64_t ai = a.offset + a_start;
    const std::int64_t bi = b.offset + b_start;
    // Unions have no validity bitmap; their buffers[0] holds type codes, so they skip the validity
    // scan below.
    if (plan.layout == Layout::SparseUnion || plan.layout == Layout::DenseUnion) {
      return unions(plan, a, ai, b, bi, length);
    }
    // Runs of values valid in both; a value valid in one only is a difference.
    const void* va = a.buffers[0].data;
    const void* vb = b.buffers[0].data;
    // With neither bitmap present the whole range is valid and is compared as a single run.
    if (va == nullptr && vb == nullptr) return valid_run(plan, a, ai, b, bi, length);
    // `run` counts the valid positions just before k; a null at k flushes them as one range.
    std::int64_t run = 0;
    for (std::int64_t k = 0; k < length; ++k) {
      const bool x = va == nullptr || get_bit(va, ai + k);
      const bool y = vb == nullptr || get_bit(vb, bi + k);
      if (x != y) return false;
      if (x) {
        ++run;
        continue;
      }
      // The run ending at k - 1 starts at k - run, e.g. k = 5 and run = 3 covers positions 2, 3
      // and 4.
      if (run > 0 && !valid_run(plan, a, ai + k - run, b, bi + k - run, run)) return false;
      run = 0;
    }
    // Flushes a run that reaches the end of the range.
    return run == 0 || valid_run(plan, a, ai + length - run, b, bi + length - run, run);
  }

 private:
  // Values [ai, ai + length) of `a` and [bi, ...) of `b` (absolute), all valid.
  bool valid_run(const TypePlan& plan, const ArrayData& a, std::int64_t ai, const ArrayData& b,
                 std::int64_t bi, std::int64_t length) {
    // Dictionary-encoded fields compare indices and dictionaries, not their raw values buffer.
    if (plan.dictionary_id) return dictionary(plan, a, ai, b, bi, length);
    switch (plan.layout) {
      case Layout::Bool:
        for (std::int64_t k = 0; k < length; ++k) {
          if (get_bit(a.buffers[1].data, ai + k) != get_bit(b.buffers[1].data, bi + k)) {
            return false;
          }
        }
        return true;
      case Layout::Fixed: {
        // Zero-width values take no bytes, so they match at no cost.
        if (plan.width == 0) return true;
        const auto* x = static_cast<const std::byte*>(a.buffers[1].data);
        const auto* y = static_cast<const std::byte*>(b.buffers[1].data);
        // Floats go one by one because byte equality would call NaNs with equal bits equal and ±0
        // unequal.
        if (plan.floating) {
          for (std::int64_t k = 0; k < length; ++k) {
            if (!floats_equal(x, ai + k, y, bi + k, plan.width)) return false;
          }
          return true;
        }
        // All other fixed-width values match exactly when their bytes do; offsets are scaled by
        // the byte width.
        return std::memcmp(x + ai * plan.width, y + bi * plan.width,
                           static_cast<std::size_t>(length * plan.width)) == 0;
      }
      case Layout::Binary:
        return binary<std::int32_t>(a, ai, b, bi, length);
      case Layout::LargeBinary:
        return binary<std::int64_t>(a, ai, b, bi, length);
      case Layout::List:
        return list<std::int32_t>(plan, a, ai, b, bi, length);
      case Layout::LargeList:
        return list<std::int64_t>(plan, a, ai, b, bi, length);
      case Layout::FixedList:
        // Each value owns `width` consecutive child slots, so the child range is scaled, e.g.
        // start 3 with width 4 becomes child start 12 and length 4 * length.
        return plan.width == 0 || equal(plan.children[0], *a.children[0], ai * plan.width,
                                        *b.children[0], bi * plan.width, length * plan.width);
      case Layout::Struct:
        for (std::size_t c = 0; c < plan.children.size(); ++c) {
          if (!equal(plan.children[c], *a.children[c], ai, *b.children[c], bi, length)) {
            return false;
          }
        }
        return true;
      // Layouts not handled above compare as equal.
      default:
        return true;
    }
  }

  template <class O>
  static bool binary(const ArrayData& a, std::int64_t ai, const ArrayData& b, std::int64_t bi,
                     std::int64_t length) {
    // Each value's size is the difference of consecutive offsets, so the offsets buffer is read at
    // k + 1 too.
    const void* oa = a.buffers[1].data;
    const void* ob = b.buffers[1].data;
    const auto* da = static_cast<const char*>(a.buffers[2].data);
    const auto* db = static_cast<const char*>(b.buffers[2].data);
    for (std::int64_t k = 0; k < length; ++k) {
      const O x = load<O>(oa, ai + k);
      const O y = load<O>(ob, bi + k);
      const O size = load<O>(oa, ai + k + 1) - x;
      if (load<O>(ob, bi + k + 1) - y != size) return false;
      // Empty values skip memcmp, so a data buffer is only read when there are bytes to compare.
      if (size != 0 && std::memcmp(da + x, db + y, static_cast<std::size_t>(size)) != 0) {
        return false;
      }
    }
    return true;
  }

  // Lists of equal lengths, then their values as one range.
  template <class O>
  bool list(const TypePlan& plan, const ArrayData& a, std::int64_t ai, const ArrayData& b,
            std::int64_t bi, std::int64_t length) {
    const void* oa = a.buffers[1].data;
    const void* ob = b.buffers[1].data;
    for (std::int64_t k = 0; k < length; ++k) {
      // All list lengths are checked first; once they match, both child ranges line up and one
      // recursive comparison covers them.
      if (load<O>(oa, ai + k + 1) - load<O>(oa, ai + k) !=
          load<O>(ob, bi + k + 1) - load<O>(ob, bi + k)) {
        return false;
      }
    }
    const O first_a = load<O>(oa, ai);
    const O first_b = load<O>(ob, bi);
    // The child range runs from the first list's start offset to the end offset of the last list.
    return equal(plan.children[0], *a.children[0], first_a, *b.children[0], first_b,
                 load<O>(oa, ai + length) - first_a);
  }

  bool unions(const TypePlan& plan, const ArrayData& a, std::int64_t ai, const ArrayData& b,
              std::int64_t bi, std::int64_t length) {
    const bool dense = plan.layout == Layout::DenseUnion;
    // Maps each type code to its child index; codes not in type_codes fall back to child 0.
    std::int8_t child_of_code[128];
    std::memset(child_of_code, 0, sizeof child_of_code);
    for (std::size_t i = 0; i < plan.children.size(); ++i) {
      child_of_code[plan.type_codes[i]] = static_cast<std::int8_t>(i);
    }
    const auto* ca = static_cast<const std::int8_t*>(a.buffers[0].data);
    const auto* cb = static_cast<const std::int8_t*>(b.buffers[0].data);
    for (std::int64_t k = 0; k < length; ++k) {
      // Different type codes at a position make the values unequal.
      if (ca[ai + k] != cb[bi + k]) return false;
      const int c = child_of_code[ca[ai + k]];
      // A dense union finds the child position in its offsets buffer; in a sparse union the child
      // lines up with the parent position.
      const std::int64_t x = dense ? load<std::int32_t>(a.buffers[1].data, ai + k) : ai + k;
      const std::int64_t y = dense ? load<std::int32_t>(b.buffers[1].data, bi + k) : bi + k;
      // Each value goes through equal for one position, so the child's own nulls are respected.
      if (!equal(plan.children[c], *a.children[c], x, *b.children[c], y, 1)) return false;
    }
    return true;
  }

  // Dictionary-encoded values: equal indices and equal dictionaries.
  bool dictionary(const TypePlan& plan, const ArrayData& a, std::int64_t ai, const ArrayData& b,
                  std::int64_t bi, std::int64_t length) {
    const void* x = a.buffers[1].data;
    const void* y = b.buffers[1].data;
    for (std::int64_t k = 0; k < length; ++k) {
      // Indices are compared as numbers read at the plan's width and signedness.
      if (load_index(x, ai + k, plan.width, plan.index_signed) !=
          load_index(y, bi + k, plan.width, plan.index_signed)) {
        return false;
      }
    }
    const ArrayData* da = a.dictionary.get();
    const ArrayData* db = b.dictionary.get();
    // Two missing dictionaries match; a missing dictionary never matches a present one.
    if (da == nullptr || db == nullptr) return da == db;
    if (da->length != db->length) return false;
    // Once for each pair of dictionaries, however many runs of indices point into them.
    auto [known, added] = dictionaries_equal_.try_emplace({da, db}, false);
    if (added) {
      // The dictionary is compared in full with the plan the schema gives for this dictionary id.
      known->second = equal(dictionaries_.at(*plan.dictionary_id).plan, *da, 0, *db, 0, da->length);
    }
    return known->second;
  }

  const std::map<std::int64_t, DictionaryType>& dictionaries_;
  std::map<std::pair<const ArrayData*, const ArrayData*>, bool> dictionaries_equal_;
};

}  // namespace

// Builds a fresh Comparer each call, so cached dictionary results do not carry over between calls;
// the starts are relative to each array's offset.
bool values_equal(const TypePlan& plan, const std::map<std::int64_t, DictionaryType>& dictionaries,
                  const ArrayData& a, std::int64_t a_start, const ArrayData& b,
                  std::int64_t b_start, std::int64_t length) {
  return Comparer(dictionaries).equal(plan, a, a_start, b, b_start, length);
}

}  // namespace quenrith::arrow::ipc
