// Reading a whole IPC stream: every record batch as one. Each layout is concatenated from batches
// of uneven lengths (bitmaps of later batches start mid-byte, some batches have no rows) and
// checked value by value against the batches read one at a time, through a plain renderer of
// values; dictionaries are combined by the rules pyarrow's concatenation follows; lengths that no
// bytes back cannot make the concatenation allocate out of proportion; names and metadata that are
// not UTF-8 are refused.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc_stream_builder.h"
#include "lib/utf8.h"
#include "platform/arrow/ipc_reader.h"

namespace quenrith::arrow {
namespace {

using namespace test_support;
using std::nullopt;
using std::optional;

// ---------------------------------------------------------------------------------------------
// A plain renderer of values: what each row holds, as text.

// Strings joined by append (g++ 12 warns wrongly about operator+ on short literals at -O3).
template <class... T>
std::string cat(const T&... parts) {
  // Appends each part in order into one string, so cat("'", s, "'") gives a quote, s, then a
  // quote. Every part must be something std::string::append accepts: a std::string, a string_view
  // or a C string.
  std::string out;
  (out.append(parts), ...);
  return out;
}

template <class T>
T at(const void* base, std::int64_t index) {
  // Element `index` of an array of T that starts at `base`. It is read through memcpy, so the
  // buffer need not be aligned for T. The byte offset is computed in 64 bits, so
  // at<std::int32_t>(p, 3) reads bytes 12 to 15 and large indices do not wrap.
  T value;
  std::memcpy(&value, static_cast<const std::byte*>(base) + index * std::int64_t{sizeof(T)},
              sizeof(T));
  return value;
}

bool bit_at(const void* bits, std::int64_t index) {
  // Bits are numbered from the least significant bit of each byte, as Arrow's bitmaps are: index
  // 10 is bit 2 of byte 1. The index is taken as non-negative.
  return (static_cast<const std::uint8_t*>(bits)[index / 8] >> (index % 8)) & 1;
}

std::int64_t integer_at(std::string_view format, const void* values, std::int64_t i) {
  // The width comes from the first letter of the format: c/C are 8-bit, s/S 16-bit and i/I 32-bit,
  // with capitals unsigned. Any other letter, such as l, is read as eight signed bytes. Unsigned
  // values widen without a sign, so a 'C' byte of 255 gives 255. Both integer columns and
  // dictionary indices come through here, because a dictionary field's own format is its index
  // type.
  switch (format[0]) {
    case 'c':
      return at<std::int8_t>(values, i);
    case 'C':
      return at<std::uint8_t>(values, i);
    case 's':
      return at<std::int16_t>(values, i);
    case 'S':
      return at<std::uint16_t>(values, i);
    case 'i':
      return at<std::int32_t>(values, i);
    case 'I':
      return at<std::uint32_t>(values, i);
    default:
      return at<std::int64_t>(values, i);
  }
}

std::string hex(const void* data, std::int64_t size) {
  // Two lowercase digits per byte, in memory order. On a little-endian host the double 1.0
  // therefore reads "000000000000f03f". Floats are shown this way so that the sign of -0.0 and NaN
  // bits stay visible to the dictionary cases.
  std::string out;
  for (std::int64_t i = 0; i < size; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto b = static_cast<const std::uint8_t*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<int> union_codes(std::string_view format) {
  // The type codes of a union format such as "+us:5,2" follow its four-character prefix. This
  // gives {5, 2} for that example.
  std::vector<int> codes;
  std::string_view rest = format.substr(4);
  while (!rest.empty()) {
    int code = 0;
    // from_chars stops at the comma. The next step drops the digits it read, then the comma,
    // unless the list has ended.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    codes.push_back(code);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.empty()) rest.remove_prefix(1);
  }
  return codes;
}

// Value `i` (counted from the array's offset) of an array of type `field`.
std::string render(const Field& field, const ArrayData& array, std::int64_t i) {
  // j is an index into the buffers themselves. They begin at the array's start, not at its slice,
  // so the array's offset is added to i here and nowhere else for this array.
  const std::int64_t j = array.offset + i;
  const std::string_view f = field.format;
  const bool is_union = f.starts_with("+u");
  if (f == "n") return "null";
  // Union layouts keep their type codes in buffers[0], so that buffer must not be read as a
  // bitmap. For every other layout a null bitmap pointer means that no value is null.
  if (!is_union && array.buffers[0].data != nullptr && !bit_at(array.buffers[0].data, j)) {
    return "null";
  }
  if (field.dictionary) {
    // The field's format is the index type and buffers[1] holds the indices. The value comes from
    // the dictionary array at that index, and the recursive call adds the dictionary's own offset,
    // not this array's.
    return render(*field.dictionary, *array.dictionary, integer_at(f, array.buffers[1].data, j));
  }
  if (f == "b") return bit_at(array.buffers[1].data, j) ? "true" : "false";
  // Utf8/binary (u, z) have 32-bit offsets and their large forms (U, Z) have 64-bit ones. Value j
  // spans data[offsets[j], offsets[j+1]). The first offset need not be zero, so begin is used as
  // it is. Quotes set an empty value ('') apart from null.
  if (f == "u" || f == "z" || f == "U" || f == "Z") {
    const bool large = f == "U" || f == "Z";
    const std::int64_t begin = large ? at<std::int64_t>(array.buffers[1].data, j)
                                     : at<std::int32_t>(array.buffers[1].data, j);
    const std::int64_t end = large ? at<std::int64_t>(array.buffers[1].data, j + 1)
                                   : at<std::int32_t>(array.buffers[1].data, j + 1);
    return cat("'",
               std::string_view(static_cast<const char*>(array.buffers[2].data) + begin,
                                static_cast<std::size_t>(end - begin)),
               "'");
  }
  if (f.starts_with("w:")) {
    // "w:3" is fixed-size binary of 3 bytes. Value j is the 3 bytes at byte j * 3, shown as hex.
    const int width = std::stoi(std::string(f.substr(2)));
    return hex(static_cast<const std::byte*>(array.buffers[1].data) + j * width, width);
  }
  // Floats (f is four bytes, g is eight) are rendered as raw bytes, for the reason given at hex.
  if (f == "f") return hex(static_cast<const std::byte*>(array.buffers[1].data) + j * 4, 4);
  if (f == "g") return hex(static_cast<const std::byte*>(array.buffers[1].data) + j * 8, 8);
  // Renders child values begin to end-1 as "[a, b]". Each k is passed as is, because the recursive
  // call adds the child array's own offset.
  auto list = [&](std::int64_t begin, std::int64_t end) {
    std::string out = "[";
    for (std::int64_t k = begin; k < end; ++k) {
      if (k > begin) out += ", ";
      out += render(field.children[0], *array.children[0], k);
    }
    return out + "]";
  };
  // Lists and maps share 32-bit offsets. A map's child is its entries struct, so each entry
  // renders as "{key: …, value: …}".
  if (f == "+l" || f == "+m") {
    return list(at<std::int32_t>(array.buffers[1].data, j),
                at<std::int32_t>(array.buffers[1].data, j + 1));
  }
  if (f == "+L") {
    return list(at<std::int64_t>(array.buffers[1].data, j),
                at<std::int64_t>(array.buffers[1].data, j + 1));
  }
  // A fixed-size list "+w:2" has no offsets: value j covers child values 2j and 2j + 1.
  if (f.starts_with("+w:")) {
    const int size = std::stoi(std::string(f.substr(3)));
    return list(j * size, (j + 1) * size);
  }
  if (f == "+s") {
    std::string out = "{";
    for (std::size_t c = 0; c < field.children.size(); ++c) {
      if (c > 0) out += ", ";
      // Each child is rendered at j, which already has the parent's offset added. The child's own
      // offset is then added inside the call.
      out += field.children[c].name + ": " + render(field.children[c], *array.children[c], j);
    }
    return out + "}";
  }
  if (is_union) {
    // The child is the position of the row's type code in the format's list: for "+us:5,2", code 2
    // picks child 1. A dense union ('d' as the third letter) reads the child's index from its
    // 32-bit offsets in buffers[1]. A sparse union uses j, since every child is as long as the
    // union. The result reads "2:'…'".
    const std::vector<int> codes = union_codes(f);
    const auto code = at<std::int8_t>(array.buffers[0].data, j);
    std::size_t c = 0;
    while (codes[c] != code) ++c;
    const std::int64_t k = f[2] == 'd' ? at<std::int32_t>(array.buffers[1].data, j) : j;
    return std::to_string(code) + ":" + render(field.children[c], *array.children[c], k);
  }
  // Every remaining format is an integer type.
  return std::to_string(integer_at(f, array.buffers[1].data, j));
}

std::vector<std::string> rows_of(const RecordBatch& batch) {
  // One string per row, with each column's rendering followed by "; ". A row of an int and a
  // dictionary string reads "7; 'b'; ".
  std::vector<std::string> rows;
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    std::string row;
    for (std::size_t c = 0; c < batch.columns().size(); ++c) {
      row += render(batch.schema().fields[c], *batch.columns()[c], r) + "; ";
    }
    rows.push_back(row);
  }
  return rows;
}

// Every array of the tree, children and dictionaries included, has the null count its bitmap
// gives.
void expect_null_counts(const Field& field, const ArrayData& array) {
  // The Null type counts every value as null. Unions and arrays with no bitmap expect zero.
  // Otherwise the unset bits of this array's own slice are counted.
  std::int64_t nulls = 0;
  if (field.format == "n") {
    nulls = array.length;
  } else if (!field.format.starts_with("+u") && array.buffers[0].data != nullptr) {
    for (std::int64_t r = 0; r < array.length; ++r) {
      nulls += !bit_at(array.buffers[0].data, array.offset + r);
    }
  }
  EXPECT_EQ(array.null_count, nulls) << field.name << " " << field.format;
  // Recurses with the same field/array pairing that render uses, so nested and dictionary arrays
  // are checked too.
  for (std::size_t c = 0; c < field.children.size(); ++c) {
    expect_null_counts(field.children[c], *array.children[c]);
  }
  if (field.dictionary) expect_null_counts(*field.dictionary, *array.dictionary);
}

void expect_null_counts(const RecordBatch& batch) {
  // Checks each column of the batch against its field in the schema.
  for (std::size_t c = 0; c < batch.columns().size(); ++c) {
    expect_null_counts(batch.schema().fields[c], *batch.columns()[c]);
  }
}

Result<std::optional<RecordBatch>> read_all(std::span<const std::byte> bytes) {
  // A failure to open is prefixed with "open: ". An empty optional from read_all means the stream
  // held no record batch, as NoBatchOrABadEnding shows.
  auto reader = IpcStreamReader::open(bytes, nullptr);
  if (!reader) return fail_with("open: ", reader.error());
  return reader->read_all();
}

// The rows of each batch as next() reads them, one after the other.
std::vector<std::string> rows_one_by_one(std::span<const std::byte> bytes) {
  // The reference that read_all is compared against: each batch is read and rendered alone.
  auto reader = IpcStreamReader::open(bytes, nullptr);
  EXPECT_TRUE(reader) << reader.error();
  std::vector<std::string> rows;
  // The loop ends on the first failed read or on the empty optional that next() returns at the end
  // of the stream.
  while (reader) {
    auto batch = reader->next();
    EXPECT_TRUE(batch) << batch.error();
    if (!batch || !*batch) break;
    auto more = rows_of(**batch);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Columns of a record batch body, nested as their fields are.

struct Col {
  // Nodes in depth-first order, one for each array of the column's tree, and buffers in the same
  // order. An empty Bytes stands for an absent buffer, which batch_of writes with absent().
  std::vector<fb::FieldNode> nodes;
  std::vector<Bytes> buffers;  // empty: absent
  std::int64_t length = 0;
};

// The validity bitmap of `valid` (empty when every value is valid) and the null count.
std::pair<Bytes, std::int64_t> validity(const std::vector<bool>& valid) {
  // Sets bit i for each valid value, least significant bit first. {true, false, true} gives the
  // byte 0x05 and one null. The bitmap is cleared when nothing is null, so its buffer becomes
  // absent.
  std::int64_t nulls = 0;
  Bytes bitmap((valid.size() + 7) / 8, std::byte{0});
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bitmap[i / 8] |= std::byte{1} << (i % 8);
    nulls += !valid[i];
  }
  if (nulls == 0) bitmap.clear();
  return {bitmap, nulls};
}

template <class T>
Col fixed_col(const std::vector<optional<T>>& values) {
  // Null slots still take sizeof(T) bytes, filled with T{}, so value i stays at byte i *
  // sizeof(T). Values are copied in host byte order. The column has one node {n, nulls} and two
  // buffers: the bitmap, then the values.
  std::vector<bool> valid;
  Bytes data;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    const T value = v.value_or(T{});
    const auto* p = reinterpret_cast<const std::byte*>(&value);
    data.insert(data.end(), p, p + sizeof(T));
  }
  auto [bitmap, nulls] = validity(valid);
  const auto n = static_cast<std::int64_t>(values.size());
  return Col{{{n, nulls}}, {bitmap, data}, n};
}

Col bool_col(const std::vector<optional<bool>>& values) {
  // The values are packed into a second bitmap by reusing validity(). When every value is true
  // that helper returns no bytes, so all-set bytes take its place and the values buffer is still
  // written.
  std::vector<bool> valid;
  std::vector<bool> set;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    set.push_back(v.value_or(false));
  }
  auto [bitmap, nulls] = validity(valid);
  auto [bits_of, unset] = validity(set);
  // With zero rows this assigns zero bytes, so that buffer stays empty.
  if (bits_of.empty()) bits_of.assign((values.size() + 7) / 8, std::byte{0xFF});
  const auto n = static_cast<std::int64_t>(values.size());
  return Col{{{n, nulls}}, {bitmap, bits_of}, n};
}

Col fixed_binary_col(int width, const std::vector<optional<std::string>>& values) {
  // A null is filled with `width` zero bytes. Each valid string is taken to have exactly `width`
  // bytes, so that value i starts at byte i * width.
  std::vector<bool> valid;
  Bytes data;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    const std::string s = v.value_or(std::string(static_cast<std::size_t>(width), '\0'));
    const Bytes b = text(s);
    data.insert(data.end(), b.begin(), b.end());
  }
  auto [bitmap, nulls] = validity(valid);
  const auto n = static_cast<std::int64_t>(values.size());
  return Col{{{n, nulls}}, {bitmap, data}, n};
}

// `skip` bytes before the first value: offsets need not start at zero.
template <class O>
Col string_col(const std::vector<optional<std::string>>& values, std::size_t skip = 0) {
  // The data starts with `skip` filler bytes and offsets[0] is skip, so the first value begins
  // there. A null adds no bytes. With {"ab", null, "c"} and skip 0, the offsets are 0, 2, 2, 3
  // over "abc".
  std::vector<bool> valid;
  std::vector<O> offsets = {static_cast<O>(skip)};
  std::string data(skip, '#');
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    data += v.value_or("");
    offsets.push_back(static_cast<O>(data.size()));
  }
  auto [bitmap, nulls] = validity(valid);
  Bytes offset_bytes(offsets.size() * sizeof(O));
  std::memcpy(offset_bytes.data(), offsets.data(), offset_bytes.size());
  const auto n = static_cast<std::int64_t>(values.size());
  return Col{{{n, nulls}}, {bitmap, offset_bytes, text(data)}, n};
}

// Lists of the given sizes (null: a null list of no values) over `child`, from its value `skip`.
template <class O>
Col list_col(const std::vector<optional<int>>& sizes, const Col& child, int skip = 0) {
  // Offsets start at `skip` and grow by each size, with a null adding none. The last offset must
  // equal the child's length, so the child holds skip plus the sum of the sizes. Sizes {2, null,
  // 1} with skip 0 give offsets 0, 2, 2, 3 over a child of 3.
  std::vector<bool> valid;
  std::vector<O> offsets = {static_cast<O>(skip)};
  for (const auto& size : sizes) {
    valid.push_back(size.has_value());
    offsets.push_back(static_cast<O>(offsets.back() + size.value_or(0)));
  }
  EXPECT_EQ(offsets.back(), child.length);
  auto [bitmap, nulls] = validity(valid);
  Bytes offset_bytes(offsets.size() * sizeof(O));
  std::memcpy(offset_bytes.data(), offsets.data(), offset_bytes.size());
  const auto n = static_cast<std::int64_t>(sizes.size());
  Col out{{{n, nulls}}, {bitmap, offset_bytes}, n};
  // The child's nodes and buffers follow the list's own, as the depth-first order of a batch body
  // requires.
  out.nodes.insert(out.nodes.end(), child.nodes.begin(), child.nodes.end());
  out.buffers.insert(out.buffers.end(), child.buffers.begin(), child.buffers.end());
  return out;
}

// A struct, or a fixed-size list when `per_value` > 1: validity, then the children.
Col parent_col(const std::vector<bool>& valid, const std::vector<Col>& children) {
  // A parent has one node and only a bitmap buffer, followed by each child's nodes and buffers in
  // order. A fixed-size list is built by passing one child that holds size × n values.
  auto [bitmap, nulls] = validity(valid);
  const auto n = static_cast<std::int64_t>(valid.size());
  Col out{{{n, nulls}}, {bitmap}, n};
  for (const Col& child : children) {
    out.nodes.insert(out.nodes.end(), child.nodes.begin(), child.nodes.end());
    out.buffers.insert(out.buffers.end(), child.buffers.begin(), child.buffers.end());
  }
  return out;
}

// A sparse union, or a dense one given `offsets`.
Col union_col(const std::vector<std::int8_t>& codes,
              const std::optional<std::vector<std::int32_t>>& offsets,
              const std::vector<Col>& children) {
  // A union node always records zero nulls and carries no bitmap. Its first buffer holds one byte
  // of type code per row and, for a dense union, 32-bit offsets follow. memcpy is skipped for
  // empty vectors.
  const auto n = static_cast<std::int64_t>(codes.size());
  Bytes code_bytes(codes.size());
  if (!codes.empty()) std::memcpy(code_bytes.data(), codes.data(), codes.size());
  Col out{{{n, 0}}, {code_bytes}, n};
  if (offsets) {
    Bytes offset_bytes(offsets->size() * 4);
    if (!offsets->empty()) std::memcpy(offset_bytes.data(), offsets->data(), offset_bytes.size());
    out.buffers.push_back(offset_bytes);
  }
  for (const Col& child : children) {
    out.nodes.insert(out.nodes.end(), child.nodes.begin(), child.nodes.end());
    out.buffers.insert(out.buffers.end(), child.buffers.begin(), child.buffers.end());
  }
  return out;
}

// Every value is null and no buffer is written.
Col null_col(std::int64_t n) { return Col{{{n, n}}, {}, n}; }

Body body_of(std::initializer_list<Bytes> buffers) {
  // An empty Bytes is written as an absent buffer; the others are added in order.
  Body out;
  for (const Bytes& b : buffers) {
    if (b.empty()) {
      out.absent();
    } else {
      out.add(b);
    }
  }
  return out;
}

Batch batch_of(std::int64_t length, const std::vector<Col>& columns) {
  // The columns' nodes and buffers are laid end to end in column order, each empty buffer turning
  // into absent().
  Batch b{length, {}, {}};
  for (const Col& c : columns) {
    b.nodes.insert(b.nodes.end(), c.nodes.begin(), c.nodes.end());
    for (const Bytes& buffer : c.buffers) {
      if (buffer.empty()) {
        b.body.absent();
      } else {
        b.body.add(buffer);
      }
    }
  }
  return b;
}

F typed(std::string name, fb::Type type, std::function<Offset<void>(FlatBufferBuilder&)> params,
        std::vector<F> children = {}) {
  // Gathers a name, a type tag, a callback that writes the type's parameters and the children into
  // one field description.
  return F{std::move(name), type, std::move(params), std::move(children)};
}
F large_utf8_f(std::string name) {
  return typed(name, fb::Type::LargeUtf8, [](auto& b) { return fb::CreateLargeUtf8(b).Union(); });
}
F large_list_f(std::string name, F child) {
  return typed(name, fb::Type::LargeList, [](auto& b) { return fb::CreateLargeList(b).Union(); },
               {std::move(child)});
}
F null_f(std::string name) {
  return typed(name, fb::Type::Null, [](auto& b) { return fb::CreateNull(b).Union(); });
}
F double_f(std::string name) {
  return typed(name, fb::Type::FloatingPoint,
               [](auto& b) { return fb::CreateFloatingPoint(b, fb::Precision::Double).Union(); });
}
F fixed_binary_f(std::string name, int width) {
  return typed(name, fb::Type::FixedSizeBinary,
               [=](auto& b) { return fb::CreateFixedSizeBinary(b, width).Union(); });
}
F map_f(std::string name, F key, F value) {
  // Arrow's map layout wants non-nullable entries and keys, so both are marked here before the
  // entries struct is wrapped.
  key.nullable = false;
  F entries = struct_f("entries", {std::move(key), std::move(value)});
  entries.nullable = false;
  return typed(name, fb::Type::Map, [](auto& b) { return fb::CreateMap(b).Union(); },
               {std::move(entries)});
}

// ---------------------------------------------------------------------------------------------
// Whole streams

TEST(IpcReadAll, OneBatchIsReadInPlace) {
  // A dictionary, the batch, then a delta the batch does not see: the stream is read to its end,
  // the batch points into the stream and keeps the dictionary it was written with.
  Stream s;
  // Column x holds plain integers. Column d is dictionary-encoded with dictionary id 0.
  s.message(schema_message({int_f("x"), dict_f("d", utf8_f(""), 0)}));
  s.dictionary(0, false, strings_batch({"a", "b"}));
  // Indices 1, 0 and null against the dictionary {"a", "b"} render as 'b', 'a' and null.
  s.batch(batch_of(
      3, {fixed_col<std::int32_t>({7, nullopt, 9}), fixed_col<std::int8_t>({1, 0, nullopt})}));
  // A delta that comes after the only batch: the stream is still read to its end, but the batch
  // keeps the two values it was written against.
  s.dictionary(0, true, strings_batch({"c"}));
  s.end();
  auto batch = read_all(s.bytes);
  ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error());
  EXPECT_EQ(rows_of(**batch), (std::vector<std::string>{"7; 'b'; ", "null; 'a'; ", "9; null; "}));
  EXPECT_EQ((**batch).columns()[1]->dictionary->length, 2);
  // Tells whether a pointer lies within the stream's bytes. With one batch nothing is copied, so
  // every buffer and the dictionary's data must point into the stream.
  const auto inside = [&](const void* p) {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= s.bytes.data() && b < s.bytes.data() + s.bytes.size();
  };
  for (const auto& column : (**batch).columns()) {
    for (const BufferRef& buffer : column->buffers) {
      if (buffer.data != nullptr) {
        EXPECT_TRUE(inside(buffer.data));
      }
    }
  }
  EXPECT_TRUE(inside((**batch).columns()[1]->dictionary->buffers[2].data));
  export_and_release(**batch);
}

TEST(IpcReadAll, NoBatchOrABadEnding) {
  Stream schema_only;
  schema_only.message(schema_message({int_f("x")})).end();
  // A schema and the end of the stream with no batch: the read succeeds and gives an empty
  // optional.
  auto none = read_all(schema_only.bytes);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  const Batch one = batch_of(2, {fixed_col<std::int32_t>({1, 2})});
  Stream two;
  two.message(schema_message({int_f("x")})).batch(one).batch(one);
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // Dropping the last 4 bytes leaves the second batch's body of two int32s, 8 bytes, with only 4
  // of them present.
  Bytes cut(two.bytes.begin(), two.bytes.end() - 4);
  Bytes schema_again = Stream(two).message(schema_message({int_f("x")})).bytes;
  Bytes garbage = two.bytes;
  // Four words after the last batch are read as one more message, and its metadata does not parse.
  const Bytes junk = le<std::uint32_t>({0xFFFFFFFF, 8, 0x12345678, 0x9ABCDEF0});
  garbage.insert(garbage.end(), junk.begin(), junk.end());
  const std::vector<Case> cases = {
      {cut, "body of 8 bytes but only 4 bytes are left"},
      {schema_again, "unexpected second Schema message"},
      {garbage, "malformed message metadata"},
  };
  // Every refusal must also start with the byte position of the message that caused it.
  for (const Case& c : cases) {
    auto result = read_all(c.bytes);
    ASSERT_FALSE(result) << c.error;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_TRUE(result.error().starts_with("message at byte ")) << result.error();
  }
}

// One stream per layout family, four batches of 3, 0, 5 and 9 rows.
struct LayoutCase {
  // `column(batch, rows)` builds the column of batch number `batch`. The batch number moves where
  // nulls fall, so each batch differs.
  std::string name;
  F field;
  std::function<Col(int batch, int rows)> column;
};

std::vector<LayoutCase> layout_cases() {
  // Null where (i + k) % 3 == 0: for batch 0, rows 0 and 3 are null and the others hold i.
  const auto opt = [](int k, int i) { return (i + k) % 3 == 0 ? nullopt : optional<int>(i); };
  // Null where (i * 7 + k) % 4 == 0, or else (i + k) % 4 copies of one letter. Some valid strings
  // are therefore empty, which tests '' apart from null.
  const auto word = [](int k, int i) -> optional<std::string> {
    if ((i * 7 + k) % 4 == 0) return nullopt;
    return std::string(static_cast<std::size_t>((i + k) % 4), static_cast<char>('a' + i % 26));
  };
  auto words = [word](int k, int n) {
    std::vector<optional<std::string>> out;
    for (int i = 0; i < n; ++i) out.push_back(word(k, i));
    return out;
  };
  auto ints = [opt](int k, int n) {
    std::vector<optional<std::int32_t>> out;
    for (int i = 0; i < n; ++i) out.push_back(opt(k, i));
    return out;
  };
  auto bytes = [](int n) {
    std::vector<optional<std::int8_t>> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::int8_t>(i * 3 - 7));
    return out;
  };
  auto valid = [](int k, int n) {
    std::vector<bool> out;
    for (int i = 0; i < n; ++i) out.push_back((i + k) % 4 != 1);
    return out;
  };
  // A null list where (i + k) % 5 == 2, or else i % 3 values, so empty lists occur as well.
  auto sizes = [](int k, int n) {
    std::vector<optional<int>> out;
    for (int i = 0; i < n; ++i) out.push_back((i + k) % 5 == 2 ? nullopt : optional<int>(i % 3));
    return out;
  };
  // The number of child values the sizes need, with nulls counted as zero, as list_col's check
  // expects.
  auto total = [](const std::vector<optional<int>>& s) {
    int sum = 0;
    for (const auto& v : s) sum += v.value_or(0);
    return sum;
  };
  return {
      {"int32", int_f("v"), [=](int k, int n) { return fixed_col<std::int32_t>(ints(k, n)); }},
      {"bool", bool_f("v"),
       [=](int k, int n) {
         std::vector<optional<bool>> v;
         for (int i = 0; i < n; ++i) {
           v.push_back((i + k) % 3 == 1 ? nullopt : optional<bool>((i * k) % 2 == 0));
         }
         return bool_col(v);
       }},
      {"double", double_f("v"),
       [=](int k, int n) {
         std::vector<optional<double>> v;
         for (int i = 0; i < n; ++i) v.push_back(i % 2 ? optional<double>(i * 0.5 - k) : nullopt);
         return fixed_col<double>(v);
       }},
      {"fixed size binary", fixed_binary_f("v", 3),
       [=](int k, int n) {
         std::vector<optional<std::string>> v;
         for (int i = 0; i < n; ++i) {
           v.push_back(i % 4 == k % 4 ? nullopt : optional<std::string>(std::to_string(100 + i)));
         }
         return fixed_binary_col(3, v);
       }},
      {"utf8", utf8_f("v"), [=](int k, int n) { return string_col<std::int32_t>(words(k, n)); }},
      {"utf8 from byte 3", utf8_f("v"),
       [=](int k, int n) { return string_col<std::int32_t>(words(k, n), 3); }},
      {"large utf8", large_utf8_f("v"),
       [=](int k, int n) { return string_col<std::int64_t>(words(k, n)); }},
      {"list", list_f("v", int_f("item", 8)),
       [=](int k, int n) {
         const auto s = sizes(k, n);
         return list_col<std::int32_t>(s, fixed_col<std::int8_t>(bytes(total(s))));
       }},
      {"list from value 2", list_f("v", list_f("item", int_f("item", 8))),
       [=](int k, int n) {
         const auto s = sizes(k, n);
         // The outer offsets start at 2, so the inner lists number total(s) + 2. The inner offsets
         // start at 1, so their bytes number total(inner) + 1.
         const auto inner = sizes(k + 1, total(s) + 2);
         return list_col<std::int32_t>(
             s, list_col<std::int32_t>(inner, fixed_col<std::int8_t>(bytes(total(inner) + 1)), 1),
             2);
       }},
      {"large list of strings", large_list_f("v", utf8_f("item")),
       [=](int k, int n) {
         const auto s = sizes(k, n);
         return list_col<std::int64_t>(s, string_col<std::int32_t>(words(k, total(s))));
       }},
      {"fixed size list", fixed_list_f("v", 2, int_f("item")),
       [=](int k, int n) {
         // Two values per list: the child holds 2n int32s and has its own nulls.
         return parent_col(valid(k, n), {fixed_col<std::int32_t>(ints(k + 1, 2 * n))});
       }},
      {"struct", struct_f("v", {int_f("a"), utf8_f("b"), null_f("c")}),
       [=](int k, int n) {
         return parent_col(valid(k, n), {fixed_col<std::int32_t>(ints(k, n)),
                                         string_col<std::int32_t>(words(k, n)), null_col(n)});
       }},
      {"map", map_f("v", utf8_f("key"), int_f("value")),
       [=](int k, int n) {
         const auto s = sizes(k, n);
         const int m = total(s);
         std::vector<optional<std::string>> keys;
         // Keys are all valid and unique ("k0", "k1", …), and every entry is valid, since map
         // entries and keys may not be null.
         for (int i = 0; i < m; ++i) keys.push_back(cat("k", std::to_string(i)));
         return list_col<std::int32_t>(
             s, parent_col(std::vector<bool>(static_cast<std::size_t>(m), true),
                           {string_col<std::int32_t>(keys), fixed_col<std::int32_t>(ints(k, m))}));
       }},
      {"sparse union", union_f("v", fb::UnionMode::Sparse, {5, 2}, {int_f("i"), utf8_f("s")}),
       [=](int k, int n) {
         std::vector<std::int8_t> codes;
         // Codes 5 and 2 are mixed in each batch. The children of a sparse union each hold n
         // values.
         for (int i = 0; i < n; ++i) codes.push_back((i + k) % 3 ? 5 : 2);
         return union_col(
             codes, nullopt,
             {fixed_col<std::int32_t>(ints(k, n)), string_col<std::int32_t>(words(k, n))});
       }},
      {"dense union", union_f("v", fb::UnionMode::Dense, {0, 1}, {bool_f("b"), utf8_f("s")}),
       [=](int k, int n) {
         std::vector<std::int8_t> codes;
         std::vector<std::int32_t> offsets;
         int counts[2] = {0, 0};
         for (int i = 0; i < n; ++i) {
           // Each row's offset is the running count of its child, so each child holds only its own
           // values. For batch 0, row 0 is child 0 at 0, row 1 is child 1 at 0 and row 2 is child
           // 0 at 1.
           const int c = (i * 5 + k) % 2;
           codes.push_back(static_cast<std::int8_t>(c));
           offsets.push_back(counts[c]++);
         }
         std::vector<optional<bool>> flags;
         for (int i = 0; i < counts[0]; ++i) flags.push_back(i % 3 != 1);
         return union_col(codes, offsets,
                          {bool_col(flags), string_col<std::int32_t>(words(k, counts[1]))});
       }},
      {"null", null_f("v"), [](int, int n) { return null_col(n); }},
  };
}

TEST(IpcConcatenate, EveryLayoutValueForValue) {
  // The batches hold 3 + 0 + 5 + 9 = 17 rows. The second batch is empty, and the third and fourth
  // begin at row 3 and row 8, so their bits land in the middle of a byte of the joined bitmaps.
  const std::vector<int> lengths = {3, 0, 5, 9};
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.message(schema_message({int_f("row"), c.field}));
    int row = 0;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      std::vector<optional<std::int32_t>> rows;
      // The row column numbers rows 0 to 16 across batches, so any reordering or loss shows in the
      // rendered rows.
      for (int i = 0; i < lengths[k]; ++i) rows.push_back(row++);
      s.batch(batch_of(lengths[k],
                       {fixed_col<std::int32_t>(rows), c.column(static_cast<int>(k), lengths[k])}));
    }
    s.end();
    auto batch = read_all(s.bytes);
    ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error());
    EXPECT_EQ((**batch).num_rows(), 17);
    const std::vector<std::string> expected = rows_one_by_one(s.bytes);
    ASSERT_EQ(expected.size(), 17u);
    EXPECT_EQ(rows_of(**batch), expected);
    expect_null_counts(**batch);
    // The joined field keeps the format the schema gave it.
    EXPECT_EQ((**batch).schema().fields[1].format,
              IpcStreamReader::open(s.bytes, nullptr)->schema().fields[1].format);
    export_and_release(**batch);
  }
}

TEST(IpcConcatenate, SchemaWithoutFieldsAddsRowCounts) {
  Stream s;
  s.message(schema_message({}));
  // A batch with no columns still counts its rows: 5 + 0 + 7 = 12.
  s.batch(Batch{5, {}, {}}).batch(Batch{0, {}, {}}).batch(Batch{7, {}, {}});
  auto batch = read_all(s.bytes);
  ASSERT_TRUE(batch && *batch);
  EXPECT_EQ((**batch).num_rows(), 12);
}

// ---------------------------------------------------------------------------------------------
// Dictionaries across batches

Batch values_batch(const Col& values) { return batch_of(values.length, {values}); }

struct DictionaryStep {
  // Either a dictionary batch with its values, possibly as a delta, or a record batch of int8
  // indices.
  bool dictionary = false;  // a dictionary batch (else a record batch of indices)
  bool delta = false;
  Col col;
};
// Wraps a column of dictionary values as a dictionary step, a replacement unless `delta` is set.
DictionaryStep dictionary_of(Col values, bool delta = false) {
  return DictionaryStep{true, delta, std::move(values)};
}
// A record batch of int8 indices into the current dictionary; a null index is a null row.
DictionaryStep indices(const std::vector<optional<std::int8_t>>& values) {
  return DictionaryStep{false, false, fixed_col<std::int8_t>(values)};
}
// Strings with 32-bit offsets, the value type of most dictionary cases.
Col strings(const std::vector<optional<std::string>>& values) {
  return string_col<std::int32_t>(values);
}

struct DictionaryCase {
  // `dictionary` is the combined dictionary, each value rendered. `index_format` is the index type
  // the joined field must end with, int8 unless a case needs wider indices.
  std::string name;
  F values;
  std::vector<DictionaryStep> steps;
  std::vector<std::string> dictionary;  // the combined dictionary, rendered
  std::string index_format = "c";
  bool rows_kept = true;  // false where equal dictionaries hide a value's sign
};

std::string render_all(const Field& field, const ArrayData& array) {
  // Each value rendered and followed by a space, in the form the expected dictionaries are joined
  // into.
  std::string out;
  for (std::int64_t i = 0; i < array.length; ++i) out += render(field, array, i) + " ";
  return out;
}

TEST(IpcConcatenate, DictionariesCombineAsPyarrowCombinesThem) {
  const auto dbl = [](std::vector<optional<double>> v) { return fixed_col<double>(v); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two dictionaries of 100 distinct strings each, both used by indices 0 to 99. Unified, they
  // give 200 values, more than int8 indices can number, so that case expects 16-bit indices ("s").
  std::vector<optional<std::int8_t>> hundred;
  std::vector<optional<std::string>> first_hundred;
  std::vector<optional<std::string>> second_hundred;
  for (int i = 0; i < 100; ++i) {
    hundred.push_back(static_cast<std::int8_t>(i));
    first_hundred.push_back(std::to_string(i));
    second_hundred.push_back(std::to_string(i + 100));
  }
  std::vector<std::string> two_hundred;
  // The expected unified dictionary: '0' to '199', the first replacement's values and then the
  // second's.
  for (int i = 0; i < 200; ++i) two_hundred.push_back(cat("'", std::to_string(i), "'"));
  // In "0.0 equals -0.0" the combined dictionary keeps 0.0, so the second batch's row no longer
  // shows -0.0, and that case does not compare rows.
  const std::vector<DictionaryCase> cases = {
      {"deltas: the longest version",
       utf8_f(""),
       {dictionary_of(strings({"a", "b"})), indices({0, 1}), dictionary_of(strings({"c"}), true),
        indices({2, nullopt}), dictionary_of(strings({"d"}), true), indices({3})},
       {"'a'", "'b'", "'c'", "'d'"}},
      {"equal replacements keep duplicates",
       utf8_f(""),
       {dictionary_of(strings({"a", "a", nullopt})), indices({0, 2}),
        dictionary_of(strings({"a", "a", nullopt})), indices({1})},
       {"'a'", "'a'", "null"}},
      {"replacements are unified in order of first appearance",
       utf8_f(""),
       {dictionary_of(strings({"b", "a", "b"})), indices({2, 1}),
        dictionary_of(strings({"c", "a"})), indices({0, 1, nullopt}), dictionary_of(strings({})),
        indices({nullopt})},
       {"'b'", "'a'", "'c'"}},
      {"deltas with duplicates are unified",
       utf8_f(""),
       {dictionary_of(strings({"x", "x"})), indices({1}), dictionary_of(strings({"y", "x"}), true),
        indices({2, 3})},
       {"'x'", "'y'"}},
      {"a null in differing dictionaries is kept once",
       utf8_f(""),
       {dictionary_of(strings({nullopt, "a"})), indices({0, 1}),
        dictionary_of(strings({"b", nullopt})), indices({1, 0})},
       {"null", "'a'", "'b'"}},
      {"NaN differs from itself",
       double_f(""),
       {dictionary_of(dbl({nan, nan})), indices({0, 1}), indices({1})},
       {hex(&nan, 8)}},
      {"0.0 equals -0.0, then the first is kept",
       double_f(""),
       {dictionary_of(dbl({0.0})), indices({0}), dictionary_of(dbl({-0.0})), indices({0})},
       {"0000000000000000"},
       "c",
       false},
      {"-0.0 and 0.0 are two values when unified",
       double_f(""),
       {dictionary_of(dbl({0.0, 1.0})), indices({0}), dictionary_of(dbl({-0.0})), indices({0})},
       {"0000000000000000", "000000000000f03f", "0000000000000080"}},
      {"more values than the index type numbers: wider indices",
       utf8_f(""),
       {dictionary_of(strings(first_hundred)), indices(hundred),
        dictionary_of(strings(second_hundred)), indices(hundred)},
       two_hundred,
       "s"},
      {"nested values are concatenated",
       list_f("", int_f("item", 8)),
       {dictionary_of(list_col<std::int32_t>({1, 0}, fixed_col<std::int8_t>({5}))), indices({1}),
        dictionary_of(list_col<std::int32_t>({2, nullopt}, fixed_col<std::int8_t>({6, 7}))),
        indices({0, 1})},
       {"[5]", "[]", "[6, 7]", "null"}},
  };
  for (const DictionaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    // Each case has a single dictionary-encoded column with id 0 and the case's value type.
    s.message(schema_message({dict_f("d", c.values, 0)}));
    for (const DictionaryStep& step : c.steps) {
      if (step.dictionary) {
        // Dictionary steps become dictionary batches with id 0; the others become record batches
        // of indices.
        s.dictionary(0, step.delta, values_batch(step.col));
      } else {
        s.batch(values_batch(step.col));
      }
    }
    auto batch = read_all(s.bytes);
    ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error());
    // Rows read from the joined batch must match those read batch by batch, unless the case says
    // equal values hide a sign.
    if (c.rows_kept) {
      EXPECT_EQ(rows_of(**batch), rows_one_by_one(s.bytes));
    }
    const Field& field = (**batch).schema().fields[0];
    const ArrayData& column = *(**batch).columns()[0];
    std::string expected;
    for (const std::string& v : c.dictionary) expected += v + " ";
    // The combined dictionary must match the expected values in order, and the index type must
    // match the expected format.
    EXPECT_EQ(render_all(*field.dictionary, *column.dictionary), expected);
    EXPECT_EQ(field.format, c.index_format);
    expect_null_counts(**batch);
    export_and_release(**batch);
  }
}

TEST(IpcConcatenate, DictionariesInsideNestedTypesAndDictionaries) {
  // list<dictionary<int8, utf8>> replaced between batches, and a dictionary whose struct values
  // hold a dictionary-encoded field: both dictionaries replaced between batches.
  const F inner = dict_f("tag", utf8_f(""), 1);
  // Dictionary id 0 has struct values, and their "tag" child is itself encoded with dictionary id
  // 1. The list items use id 2.
  const F outer = dict_f("d", struct_f("", {int_f("n"), inner}), 0);
  Stream s;
  s.message(schema_message({list_f("l", dict_f("item", utf8_f(""), 2)), outer}));
  // Each call replaces all three dictionaries, none as deltas, then writes one batch of lists of
  // item indices beside the outer indices.
  auto step = [&](std::vector<optional<std::string>> items, std::vector<optional<std::string>> tags,
                  Col outer_values, std::vector<optional<int>> sizes,
                  std::vector<optional<std::int8_t>> item_indices,
                  std::vector<optional<std::int8_t>> outer_indices) {
    s.dictionary(2, false, values_batch(strings(items)));
    s.dictionary(1, false, values_batch(strings(tags)));
    s.dictionary(0, false, values_batch(outer_values));
    s.batch(batch_of(static_cast<std::int64_t>(sizes.size()),
                     {list_col<std::int32_t>(sizes, fixed_col<std::int8_t>(item_indices)),
                      fixed_col<std::int8_t>(outer_indices)}));
  };
  // The first batch's list holds items 1 and 0, 'q' and 'p', then a null list. Its outer index 1
  // gives n 2 with tag index 0, which is 'red'.
  step({"p", "q"}, {"red", "blue"},
       parent_col({true, true}, {fixed_col<std::int32_t>({1, 2}), fixed_col<std::int8_t>({1, 0})}),
       {2, nullopt}, {1, 0}, {1, nullopt});
  // In the second replacement the second struct value is null, and both tag indices point at its
  // one tag.
  step({"q", "r"}, {"green"},
       parent_col({true, false}, {fixed_col<std::int32_t>({3, 4}), fixed_col<std::int8_t>({0, 0})}),
       {0, 1, 1}, {1, 0}, {0, 1, 0});
  auto batch = read_all(s.bytes);
  ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error());
  // Items {p, q} and then {q, r} unify in order of first appearance into p, q, r, so the second
  // batch's indices must be remapped.
  EXPECT_EQ(rows_of(**batch), rows_one_by_one(s.bytes));
  const ArrayData& items = *(**batch).columns()[0]->children[0];
  EXPECT_EQ(render_all(*(**batch).schema().fields[0].children[0].dictionary, *items.dictionary),
            "'p' 'q' 'r' ");
  expect_null_counts(**batch);
  export_and_release(**batch);
}

TEST(IpcConcatenate, ManyDeltasBuildOneDictionary) {
  // Each batch sees one more value: every batch's dictionary is a prefix of the last one, which
  // serves them all with the indices as they are.
  Stream s;
  // The indices are 16-bit here, and with 300 values the combined dictionary still fits them.
  s.message(schema_message({dict_f("d", utf8_f(""), 0, 16)}));
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    // The first dictionary batch is a replacement and every later one a delta, so batch i sees
    // values v0 to vi.
    s.dictionary(0, i > 0, values_batch(strings({cat("v", std::to_string(i))})));
    // Each batch points at its newest value and at v0. Every earlier dictionary is a prefix of the
    // last, so the indices stay as written.
    s.batch(values_batch(fixed_col<std::int16_t>({static_cast<std::int16_t>(i), 0})));
    expected.push_back(cat("'v", std::to_string(i), "'; "));
    expected.push_back("'v0'; ");
  }
  auto batch = read_all(s.bytes);
  ASSERT_TRUE(batch && *batch) << (batch ? "no batch" : batch.error());
  EXPECT_EQ(rows_of(**batch), expected);
  EXPECT_EQ((**batch).columns()[0]->dictionary->length, 300);
  EXPECT_EQ((**batch).schema().fields[0].format, "s");
}

// ---------------------------------------------------------------------------------------------
// Bounds

// Each is refused as its batch is read, before anything is concatenated: lengths must be paid for
// by bytes (kIpcValuesPerByte). The concatenation's own bounds stay behind that; one is reached in
// IpcDictionary.ChecksIndicesAndOrder.
TEST(IpcConcatenate, LengthsNoBytesBackAreBounded) {
  // 2^40, which is 1099511627776 in the expected messages.
  const std::int64_t huge = std::int64_t{1} << 40;
  struct Case {
    std::string name;
    Stream stream;
    std::string error;
  };
  std::vector<Case> cases;
  {
    // A bitmap for 2^40 struct values that have none.
    Stream s;
    s.message(schema_message({struct_f("s", {})}));
    // A valid first batch of 8 struct values. The second claims 2^40 values with one absent buffer
    // and no bytes.
    s.batch(batch_of(8, {parent_col({true, false, true, true, true, true, true, true}, {})}));
    s.batch(Batch{huge, {{huge, 0}}, body_of({{}})});
    cases.push_back(
        {"bitmap", s, "field 's': 1099511627776 values are more than the stream pays for"});
  }
  {
    // 3 × 2^60 null values per batch. The Null type has no buffers, so only the length is there to
    // check, and the error quotes one batch's length.
    const std::int64_t big = std::int64_t{3} << 60;
    Stream s;
    s.message(schema_message({null_f("n")}));
    s.batch(Batch{big, {{big, big}}, {}}).batch(Batch{big, {{big, big}}, {}});
    cases.push_back(
        {"length", s, "field 'n': 3458764513820540928 values are more than the stream pays"});
  }
  {
    // A batch with the largest int64 row count, followed by one more row.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    Stream s;
    s.message(schema_message({}));
    s.batch(Batch{max, {}, {}}).batch(Batch{1, {}, {}});
    cases.push_back({"rows", s, "9223372036854775807 rows are more than the stream pays for"});
  }
  {
    // Lists of 2^31 - 1 null values each: their offsets cannot be joined in 32 bits.
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    Stream s;
    s.message(schema_message({list_f("l", null_f("item"))}));
    // One list over 2^31 - 1 null items, with offsets 0 and 2^31 - 1. Written twice, the joined
    // offsets would need twice that, beyond 32 bits.
    Batch b{1, {{1, 0}, {most, most}}, body_of({{}, le<std::int32_t>({0, most})})};
    s.batch(b).batch(b);
    cases.push_back(
        {"offsets", s, "field 'l': field 'item': 2147483647 values are more than the stream"});
  }
  {
    // Dictionaries of null values of two lengths are unified through a table of their size.
    Stream s;
    s.message(schema_message({dict_f("d", null_f(""), 0)}));
    // The dictionaries hold 2^40 and then 2^40 + 1 null values. The second is a replacement, so
    // the two would have to be unified, and the error names dictionary batch 0.
    s.dictionary(0, false, Batch{huge, {{huge, huge}}, {}})
        .batch(values_batch(fixed_col<std::int8_t>({0})));
    s.dictionary(0, false, Batch{huge + 1, {{huge + 1, huge + 1}}, {}});
    s.batch(values_batch(fixed_col<std::int8_t>({0})));
    cases.push_back(
        {"unification", s, "dictionary batch 0: its 1099511627776 values are more than the"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stream must be refused with an error that contains the expected text.
    auto result = read_all(c.stream.bytes);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

// ---------------------------------------------------------------------------------------------
// Text that is not UTF-8

TEST(IpcSchemaText, NamesAndMetadataMustBeUtf8) {
  // After "ab" comes a byte that starts a two-byte sequence, followed by '(' instead of a
  // continuation byte, so the first bad byte is at offset 2.
  const std::string bad = "ab\xC3(";
  struct Case {
    std::string name;
    std::function<Offset<fb::Schema>(FlatBufferBuilder&)> schema;
    std::string error;
  };
  // Writes an 8-bit signed integer field, or a struct field when children are given, with the
  // given name and metadata.
  auto field = [](FlatBufferBuilder& b, const std::string& name,
                  std::vector<Offset<fb::KeyValue>> metadata = {},
                  std::vector<Offset<fb::Field>> children = {}) {
    auto type = children.empty() ? fb::CreateInt(b, 8, true).Union() : fb::CreateStruct_(b).Union();
    return fb::CreateField(b, b.CreateString(name), true,
                           children.empty() ? fb::Type::Int : fb::Type::Struct_, type, 0,
                           b.CreateVector(children), b.CreateVector(metadata));
  };
  // Writes one metadata entry from a key and a value.
  auto kv = [](FlatBufferBuilder& b, const std::string& k, const std::string& v) {
    return fb::CreateKeyValue(b, b.CreateString(k), b.CreateString(v));
  };
  const std::vector<Case> cases = {
      {"field name",
       [&](FlatBufferBuilder& b) {
         std::vector<Offset<fb::Field>> fields = {field(b, "ok"), field(b, bad)};
         return fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
       },
       "schema: the name of field 1 is not valid UTF-8 (invalid byte at offset 2)"},
      {"child name",
       [&](FlatBufferBuilder& b) {
         auto child = field(b, bad);
         std::vector<Offset<fb::Field>> fields = {field(b, "outer", {}, {child})};
         return fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
       },
       "schema: field 'outer': the name of field 0 is not valid UTF-8"},
      {"field metadata key",
       [&](FlatBufferBuilder& b) {
         std::vector<Offset<fb::Field>> fields = {field(b, "x", {kv(b, "k", "v"), kv(b, bad, "")})};
         return fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
       },
       "schema: field 'x': field metadata key 1 is not valid UTF-8"},
      {"field metadata value",
       [&](FlatBufferBuilder& b) {
         std::vector<Offset<fb::Field>> fields = {field(b, "x", {kv(b, "k", bad)})};
         return fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
       },
       "schema: field 'x': field metadata key 0 ('k') has a value that is not valid UTF-8"},
      {"schema metadata",
       [&](FlatBufferBuilder& b) {
         // A schema metadata key whose first byte already fails, as the expected offset 0 shows.
         std::vector<Offset<fb::KeyValue>> metadata = {kv(b, "\xED\xA0\x80", "v")};
         return fb::CreateSchema(b, fb::Endianness::Little, 0, b.CreateVector(metadata));
       },
       "schema: schema metadata key 0 is not valid UTF-8 (invalid byte at offset 0)"},
      {"time zone",
       [&](FlatBufferBuilder& b) {
         auto ts = fb::CreateTimestamp(b, fb::TimeUnit::Second, b.CreateString(bad));
         std::vector<Offset<fb::Field>> fields = {
             fb::CreateField(b, b.CreateString("t"), true, fb::Type::Timestamp, ts.Union())};
         return fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(fields));
       },
       "schema: field 't': the timestamp's time zone is not valid UTF-8"},
  };
  // Each case writes a schema message alone and opens it. The error must begin with the expected
  // text and must itself be valid UTF-8, so it cannot repeat the bad bytes as they are.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatBufferBuilder b;
    auto schema = c.schema(b);
    finish_message(b, fb::MessageHeader::Schema, schema.Union(), 0);
    auto reader = IpcStreamReader::open(Stream().message(b).bytes, nullptr);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().substr(0, c.error.size()), c.error) << reader.error();
    EXPECT_FALSE(find_invalid_utf8(reader.error())) << "the message quotes the bytes";
  }
}

}  // namespace
}  // namespace quenrith::arrow
