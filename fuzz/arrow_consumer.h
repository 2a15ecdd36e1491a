// A consumer of record batches that trusts them the way a consumer of the C data interface does:
// it reads every byte the layout of each array promises (validity bits, values, offsets and the
// ranges they point at, children, dictionaries). Reads past the memory behind a buffer are then
// ASan's to report; offsets, indices and type ids that a consumer would follow out of their
// child or dictionary trap here. Used on what the IPC stream reader hands out, which promises that
// every such value was checked.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/arrow/array_data.h"

namespace quenrith::fuzz {

class ArrowConsumer {
 public:
  // Checks that the schema and the columns agree in count and that every column has the batch's
  // row count, then walks each column from depth 0.
  void consume(const arrow::RecordBatch& batch) {
    const auto& fields = batch.schema().fields;
    check(fields.size() == batch.columns().size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      check(batch.columns()[i]->length == batch.num_rows());
      array(fields[i], *batch.columns()[i], 0);
    }
    // The empty asm takes sink_ as an operand, so the compiler must keep every XOR that fed it and
    // cannot drop the reads.
    asm volatile("" : : "r"(sink_));
  }

 private:
  // Traps instead of returning, so a broken promise stops the run at the exact check.
  static void check(bool ok) {
    if (!ok) __builtin_trap();
  }

  // Buffer i must exist and be non-null, because a consumer would dereference it.
  const std::uint8_t* buffer(const arrow::ArrayData& a, std::size_t i) {
    check(i < a.buffers.size() && a.buffers[i].data != nullptr);
    return static_cast<const std::uint8_t*>(a.buffers[i].data);
  }

  // XORs bytes [begin, end) into sink_; under ASan any byte past the buffer's allocation is
  // reported here, and begin >= end reads nothing.
  void read(const std::uint8_t* bytes, std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) sink_ ^= bytes[i];
  }

  // Offsets of entries [offset, offset + length], checked non-decreasing and within `limit`.
  template <class Offset>
  std::vector<std::int64_t> offsets(const arrow::ArrayData& a, std::int64_t limit) {
    const auto* raw = buffer(a, 1);
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(a.length) + 1);
    // Reads length + 1 entries, a.offset through a.offset + length inclusive; with offset 2 and
    // length 3 that is entries 2 to 5.
    for (std::int64_t i = a.offset; i <= a.offset + a.length; ++i) {
      Offset v;
      std::memcpy(&v, raw + i * static_cast<std::int64_t>(sizeof v), sizeof v);
      check(v >= 0 && (out.empty() || v >= out.back()));
      // A limit of -1 means no upper bound.
      if (limit >= 0) check(v <= limit);
      out.push_back(static_cast<std::int64_t>(v));
    }
    return out;
  }

  // Bytes per value of a fixed-width format, -1 for any other; "d:38,10" gives 16, "d:76,10,256"
  // gives 32 and "w:5" gives 5.
  static std::int64_t fixed_width(std::string_view f) {
    if (f == "c" || f == "C") return 1;
    if (f == "s" || f == "S" || f == "e") return 2;
    if (f == "i" || f == "I" || f == "f" || f == "tdD" || f == "tts" || f == "ttm" || f == "tiM") {
      return 4;
    }
    if (f == "l" || f == "L" || f == "g" || f == "tdm" || f == "ttu" || f == "ttn" || f == "tiD" ||
        f.starts_with("ts") || f.starts_with("tD")) {
      return 8;
    }
    if (f == "tin") return 16;
    if (f.starts_with("d:")) return f.ends_with(",256") ? 32 : 16;
    if (f.starts_with("w:")) return number(f.substr(2));
    return -1;
  }

  // from_chars stops at the first non-digit ("12,3" gives 12) and leaves n at -1 when no digit
  // starts the text.
  static std::int64_t number(std::string_view text) {
    std::int64_t n = -1;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  }

  // Reads index i as the format's signed or unsigned integer widened to 64 bits: "c" with byte
  // 0xFF gives -1, "C" gives 255; any width but 1, 2 and 4 is read as 8 bytes.
  std::int64_t index_at(const std::uint8_t* raw, std::string_view f, std::int64_t i) {
    const std::int64_t width = fixed_width(f);
    std::int64_t v = 0;
    switch (width) {
      case 1:
        v = f == "c" ? static_cast<std::int8_t>(raw[i]) : raw[i];
        break;
      case 2: {
        std::int16_t s;
        std::memcpy(&s, raw + 2 * i, 2);
        v = f == "s" ? s : static_cast<std::uint16_t>(s);
        break;
      }
      case 4: {
        std::int32_t s;
        std::memcpy(&s, raw + 4 * i, 4);
        v = f == "i" ? s : static_cast<std::uint32_t>(s);
        break;
      }
      default: {
        std::int64_t s;
        std::memcpy(&s, raw + 8 * i, 8);
        v = s;
        break;
      }
    }
    return v;
  }

  void array(const arrow::Field& field, const arrow::ArrayData& a, int depth) {
    // The depth cap bounds the recursion through children and dictionaries.
    check(depth <= 64);
    check(a.length >= 0 && a.offset >= 0 && a.null_count >= -1 && a.null_count <= a.length);
    const std::string_view f = field.format;
    const std::int64_t end = a.offset + a.length;
    // "n" and "+u..." arrays get no validity read here; elsewhere a null buffer 0 means every slot
    // is valid. With offset 5 and length 10, end is 15 and bytes 0 and 1 are read.
    if (f != "n" && !f.starts_with("+u") && !a.buffers.empty() && a.buffers[0].data != nullptr) {
      read(static_cast<const std::uint8_t*>(a.buffers[0].data), a.offset / 8, (end + 7) / 8);
    }

    if (field.dictionary) {
      check(a.dictionary != nullptr);
      const auto* raw = buffer(a, 1);
      for (std::int64_t i = a.offset; i < end; ++i) {
        const std::int64_t index = index_at(raw, f, i);
        const bool valid =
            a.buffers[0].data == nullptr ||
            (static_cast<const std::uint8_t*>(a.buffers[0].data)[i / 8] >> (i % 8)) & 1;
        // Only slots whose validity bit is set must index into the dictionary; null slots may hold
        // any value.
        if (valid) check(index >= 0 && index < a.dictionary->length);
      }
      array(*field.dictionary, *a.dictionary, depth + 1);
      return;
    }

    if (f == "n") return;
    if (f == "b") return read(buffer(a, 1), a.offset / 8, (end + 7) / 8);
    if (const std::int64_t width = fixed_width(f); width >= 0) {
      // Values [offset, end) occupy bytes offset * width through end * width.
      return read(buffer(a, 1), a.offset * width, end * width);
    }
    if (f == "z" || f == "u" || f == "Z" || f == "U") {
      const auto o =
          (f == "z" || f == "u") ? offsets<std::int32_t>(a, -1) : offsets<std::int64_t>(a, -1);
      // Only the value bytes between the slice's first and last offsets are read from buffer 2.
      return read(buffer(a, 2), o.front(), o.back());
    }
    if (f == "+l" || f == "+m" || f == "+L") {
      check(a.children.size() == 1 && field.children.size() == 1);
      // Every list or map offset must stay within the child's length; the child is then walked
      // whole.
      const std::int64_t limit = a.children[0]->length;
      f == "+L" ? (void)offsets<std::int64_t>(a, limit) : (void)offsets<std::int32_t>(a, limit);
      return array(field.children[0], *a.children[0], depth + 1);
    }
    if (f.starts_with("+w:")) {
      check(a.children.size() == 1 && field.children.size() == 1);
      // The child needs width entries per row up to end; "+w:3" with end 4 needs 12.
      check(a.children[0]->length >= end * number(f.substr(3)));
      return array(field.children[0], *a.children[0], depth + 1);
    }
    if (f == "+s") {
      check(a.children.size() == field.children.size());
      for (std::size_t c = 0; c < a.children.size(); ++c) {
        check(a.children[c]->length >= end);
        array(field.children[c], *a.children[c], depth + 1);
      }
      return;
    }
    if (f.starts_with("+us:") || f.starts_with("+ud:")) {
      check(a.children.size() == field.children.size());
      std::vector<std::int64_t> codes;
      // Splits the type codes after the four-character prefix at commas, so "+us:0,5" gives {0,
      // 5}.
      for (std::string_view rest = f.substr(4); !rest.empty();) {
        const auto comma = rest.find(',');
        codes.push_back(number(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      check(codes.size() == a.children.size());
      const auto* ids = buffer(a, 0);
      // f[2] is the letter after "+u": 'd' for dense, 's' for sparse.
      const bool dense = f[2] == 'd';
      for (std::int64_t i = a.offset; i < end; ++i) {
        const auto id = static_cast<std::int8_t>(ids[i]);
        std::size_t child = 0;
        while (child < codes.size() && codes[child] != id) ++child;
        check(child < codes.size());
        if (dense) {
          std::int32_t at;
          std::memcpy(&at, buffer(a, 1) + 4 * i, 4);
          // A dense slot's 32-bit offset in buffer 1 must index into the child its type id
          // selects.
          check(at >= 0 && at < a.children[child]->length);
        } else {
          // A sparse slot reads the selected child at the same position, so that child must cover
          // end rows.
          check(a.children[child]->length >= end);
        }
      }
      for (std::size_t c = 0; c < a.children.size(); ++c) {
        array(field.children[c], *a.children[c], depth + 1);
      }
      return;
    }
    check(false);  // a format the reader should never produce
  }

  // XOR of every byte read, kept only so the reads have an observable result.
  std::uint8_t sink_ = 0;
};

}  // namespace quenrith::fuzz
