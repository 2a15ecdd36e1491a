// Arrow IPC streams built message by message, for tests of the stream reader: every field,
// body and message can be made as malformed as a test needs.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array_data.h"
#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/export.h"
#include "platform/arrow/ipc_format_generated.h"

namespace quenrith::test_support {

// The stream format's generated tables (fb::) and the reader's types, by their short names.
using namespace arrow;

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using Bytes = std::vector<std::byte>;

// ---------------------------------------------------------------------------------------------
// Building streams

template <class T>
Bytes le(std::initializer_list<T> values) {
  // Each value's in-memory bytes are copied one after another, so the result holds sizeof(T) bytes
  // per value in host byte order.
  Bytes out(values.size() * sizeof(T));
  std::size_t at = 0;
  for (T value : values) {
    std::memcpy(out.data() + at, &value, sizeof(T));
    at += sizeof(T);
  }
  return out;
}

inline Bytes text(std::string_view s) {
  Bytes out(s.size());
  // The copy is skipped for an empty view, whose data pointer may be null; memcpy is not allowed a
  // null pointer even with a zero size.
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// A validity or boolean bitmap from 0/1 flags.
inline Bytes bits(std::initializer_list<int> flags) {
  // Rounds up to whole bytes: 9 flags take 2 bytes, and unused high bits stay 0.
  Bytes out((flags.size() + 7) / 8, std::byte{0});
  std::size_t i = 0;
  for (int flag : flags) {
    // Flags are packed least significant bit first, so {1,0,1} gives the single byte 0b101 = 5.
    if (flag) out[i / 8] |= std::byte{1} << (i % 8);
    ++i;
  }
  return out;
}

inline Bytes from_hex(std::string_view hex) {
  // Two hex digits make one byte, and a trailing odd digit is ignored; std::stoi throws if a pair
  // holds no hex digit.
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::byte>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// A field of a schema message, built on demand into a FlatBufferBuilder.
struct F {
  std::string name;
  fb::Type type = fb::Type::Int;
  // Builds the type-specific table for `type` into the builder. It is left empty when no such
  // table is wanted, and build_field then passes an empty offset.
  std::function<Offset<void>(FlatBufferBuilder&)> params;
  std::vector<F> children;
  // When set, build_field adds a dictionary encoding with this id. index_bits and index_signed
  // then describe the index integer type.
  std::optional<std::int64_t> dictionary_id;
  int index_bits = 32;
  bool index_signed = true;
  bool nullable = true;
};

inline F int_f(std::string name, int bits = 32, bool is_signed = true) {
  return F{name, fb::Type::Int,
           [=](FlatBufferBuilder& b) { return fb::CreateInt(b, bits, is_signed).Union(); }};
}
inline F utf8_f(std::string name) {
  return F{name, fb::Type::Utf8, [](FlatBufferBuilder& b) { return fb::CreateUtf8(b).Union(); }};
}
inline F bool_f(std::string name) {
  return F{name, fb::Type::Bool, [](FlatBufferBuilder& b) { return fb::CreateBool(b).Union(); }};
}
inline F list_f(std::string name, F child) {
  return F{name,
           fb::Type::List,
           [](FlatBufferBuilder& b) { return fb::CreateList(b).Union(); },
           {std::move(child)}};
}
inline F fixed_list_f(std::string name, int size, F child) {
  return F{name,
           fb::Type::FixedSizeList,
           [=](FlatBufferBuilder& b) { return fb::CreateFixedSizeList(b, size).Union(); },
           {std::move(child)}};
}
inline F struct_f(std::string name, std::vector<F> children) {
  return F{name, fb::Type::Struct_,
           [](FlatBufferBuilder& b) { return fb::CreateStruct_(b).Union(); }, std::move(children)};
}
inline F union_f(std::string name, fb::UnionMode mode, std::vector<int> ids,
                 std::vector<F> children) {
  return F{
      name, fb::Type::Union,
      [=](FlatBufferBuilder& b) { return fb::CreateUnion(b, mode, b.CreateVector(ids)).Union(); },
      std::move(children)};
}
// The value field keeps its type and children and only gains a name and a dictionary encoding. The
// schema therefore shows the values' type, and batches carry indices.
inline F dict_f(std::string name, F values, std::int64_t id, int bits = 8, bool is_signed = true) {
  values.name = name;
  values.dictionary_id = id;
  values.index_bits = bits;
  values.index_signed = is_signed;
  return values;
}

inline Offset<fb::Field> build_field(FlatBufferBuilder& b, const F& f) {
  // Children, the dictionary table, the params table and the name are all built before
  // CreateField. A FlatBuffers table cannot be started while another one is being built, so every
  // nested object must exist first.
  std::vector<Offset<fb::Field>> children;
  for (const F& child : f.children) children.push_back(build_field(b, child));
  auto children_vector = b.CreateVector(children);
  // Left as a null offset when there is no dictionary_id, so the field is written without that
  // member.
  Offset<fb::DictionaryEncoding> dictionary;
  if (f.dictionary_id) {
    auto index = fb::CreateInt(b, f.index_bits, f.index_signed);
    dictionary = fb::CreateDictionaryEncoding(b, *f.dictionary_id, index);
  }
  auto params = f.params ? f.params(b) : Offset<void>();
  auto name = b.CreateString(f.name);
  return fb::CreateField(b, name, f.nullable, f.type, params, dictionary, children_vector);
}

inline void finish_message(FlatBufferBuilder& b, fb::MessageHeader type, Offset<void> header,
                           std::int64_t body_length,
                           fb::MetadataVersion version = fb::MetadataVersion::V5) {
  b.Finish(fb::CreateMessage(b, version, type, header, body_length));
}

inline std::unique_ptr<FlatBufferBuilder> schema_message(
    const std::vector<F>& fields, fb::Endianness endianness = fb::Endianness::Little,
    fb::MetadataVersion version = fb::MetadataVersion::V5) {
  auto b = std::make_unique<FlatBufferBuilder>();
  std::vector<Offset<fb::Field>> built;
  for (const F& f : fields) built.push_back(build_field(*b, f));
  auto schema = fb::CreateSchema(*b, endianness, b->CreateVector(built));
  // A schema message has no body, so its body length is 0.
  finish_message(*b, fb::MessageHeader::Schema, schema.Union(), 0, version);
  return b;
}

// A message body: buffers appended with 8-byte padding, described as the metadata lists them.
struct Body {
  Bytes bytes;
  std::vector<fb::Buffer> buffers;

  Body& add(const Bytes& data) {
    // The buffer's offset and length are recorded before appending. Appending 3 bytes to an empty
    // body records {0, 3} and grows the body to 8 bytes.
    buffers.emplace_back(static_cast<std::int64_t>(bytes.size()),
                         static_cast<std::int64_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize((bytes.size() + 7) / 8 * 8, std::byte{0});
    return *this;
  }
  Body& absent() {
    // Records a zero-length buffer at the current end and appends nothing, as for a validity
    // bitmap that is left out.
    buffers.emplace_back(static_cast<std::int64_t>(bytes.size()), 0);
    return *this;
  }
};

struct Batch {
  // Row count written into the RecordBatch header. It is set independently of the node lengths, so
  // the two can be made to disagree.
  std::int64_t length;
  std::vector<fb::FieldNode> nodes;
  Body body;
  // When set, the header carries a BodyCompression with this codec. The body bytes are written as
  // given.
  std::optional<fb::CompressionType> codec;
};

inline Offset<fb::RecordBatch> build_batch(FlatBufferBuilder& b, const Batch& batch) {
  // Both vectors are created before CreateRecordBatch for the same nesting reason as in
  // build_field.
  auto nodes = b.CreateVectorOfStructs(batch.nodes);
  auto buffers = b.CreateVectorOfStructs(batch.body.buffers);
  Offset<fb::BodyCompression> compression;
  if (batch.codec) compression = fb::CreateBodyCompression(b, *batch.codec);
  return fb::CreateRecordBatch(b, batch.length, nodes, buffers, compression);
}

inline std::unique_ptr<FlatBufferBuilder> batch_message(const Batch& batch) {
  auto b = std::make_unique<FlatBufferBuilder>();
  auto header = build_batch(*b, batch);
  finish_message(*b, fb::MessageHeader::RecordBatch, header.Union(),
                 static_cast<std::int64_t>(batch.body.bytes.size()));
  return b;
}

inline std::unique_ptr<FlatBufferBuilder> dictionary_message(std::int64_t id, bool delta,
                                                             const Batch& batch) {
  auto b = std::make_unique<FlatBufferBuilder>();
  auto data = build_batch(*b, batch);
  auto header = fb::CreateDictionaryBatch(*b, id, data, delta);
  finish_message(*b, fb::MessageHeader::DictionaryBatch, header.Union(),
                 static_cast<std::int64_t>(batch.body.bytes.size()));
  return b;
}

// Bytes of a stream, each message framed with the continuation marker (or, legacy, without),
// its metadata padded so that the body starts 8-byte aligned.
struct Stream {
  Bytes bytes;

  Stream& raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Stream& message(const FlatBufferBuilder& metadata, const Bytes& body = {}, bool legacy = false) {
    // A framed message starts with the 0xFFFFFFFF marker and an int32 length, which is 8 bytes. A
    // legacy message has only the length, which is 4 bytes.
    const std::size_t prefix = legacy ? 4 : 8;
    std::size_t size = metadata.GetSize();
    // Pads so that prefix plus metadata ends on a multiple of 8. With 100 bytes of metadata:
    // (8+100+7)/8*8 − 8 = 104, so 4 zero bytes follow. In legacy mode: (4+100+7)/8*8 − 4 = 100, so
    // none follow.
    size = (prefix + size + 7) / 8 * 8 - prefix;
    if (!legacy) raw(le<std::uint32_t>({0xFFFFFFFF}));
    // The written length is the padded size, not metadata.GetSize(). The reader therefore skips
    // the zero padding as part of the metadata.
    raw(le<std::int32_t>({static_cast<std::int32_t>(size)}));
    const auto* data = reinterpret_cast<const std::byte*>(metadata.GetBufferPointer());
    bytes.insert(bytes.end(), data, data + metadata.GetSize());
    bytes.resize(bytes.size() + size - metadata.GetSize(), std::byte{0});
    // The body follows directly after the padded metadata. It starts 8-aligned only if the stream
    // was 8-aligned before this message, which holds when earlier bodies came from Body.
    return raw(body);
  }
  Stream& message(const std::unique_ptr<FlatBufferBuilder>& metadata, const Bytes& body = {},
                  bool legacy = false) {
    return message(*metadata, body, legacy);
  }
  Stream& batch(const Batch& b) { return message(batch_message(b), b.body.bytes); }
  Stream& dictionary(std::int64_t id, bool delta, const Batch& b) {
    return message(dictionary_message(id, delta, b), b.body.bytes);
  }
  // A continuation marker followed by a zero length marks the end of the stream.
  Stream& end() { return raw(le<std::uint32_t>({0xFFFFFFFF, 0})); }
};

inline Batch strings_batch(std::vector<std::string> values, std::vector<int> valid = {}) {
  // One string column with one field node. Its buffers are validity, offsets and data, in that
  // order.
  Batch b{static_cast<std::int64_t>(values.size()), {}, {}};
  std::int64_t nulls = 0;
  // The int32 offsets start at 0, and each string adds its end position. For {"ab","c"} the
  // offsets are 0, 2, 3 and the data is "abc".
  Bytes offsets = le<std::int32_t>({0});
  std::string data;
  for (const std::string& v : values) {
    data += v;
    const Bytes next = le<std::int32_t>({static_cast<std::int32_t>(data.size())});
    offsets.insert(offsets.end(), next.begin(), next.end());
  }
  if (valid.empty()) {
    // Without flags there is no validity bitmap, and the null count stays 0.
    b.body.absent();
  } else {
    // The bitmap is sized by the values, not by the flags. Values with no flag keep a 0 bit but
    // are not counted in nulls.
    Bytes bitmap((values.size() + 7) / 8, std::byte{0});
    for (std::size_t i = 0; i < valid.size(); ++i) {
      if (valid[i]) bitmap[i / 8] |= std::byte{1} << (i % 8);
      nulls += !valid[i];
    }
    b.body.add(bitmap);
  }
  b.nodes.emplace_back(b.length, nulls);
  b.body.add(offsets).add(text(data));
  return b;
}

inline Batch indices_batch(const Bytes& indices, std::int64_t length, const Bytes& valid = {},
                           std::int64_t nulls = 0) {
  // Indices, validity and null count are taken as given and are not checked against each other. A
  // test can therefore make them inconsistent.
  Batch b{length, {{length, nulls}}, {}};
  if (valid.empty()) {
    b.body.absent();
  } else {
    b.body.add(valid);
  }
  b.body.add(indices);
  return b;
}

// ---------------------------------------------------------------------------------------------
// Looking at what was read

template <class T>
T value_at(const ArrayData& array, int buffer, std::int64_t index) {
  T value;
  // memcpy reads the element at any alignment. Element `index` starts at byte index*sizeof(T) of
  // the buffer.
  std::memcpy(&value, static_cast<const std::byte*>(array.buffers[buffer].data) + index * sizeof(T),
              sizeof(T));
  return value;
}

inline bool valid_at(const ArrayData& array, std::int64_t index) {
  // An array without a validity buffer has every slot valid.
  if (array.buffers[0].data == nullptr) return true;
  const auto byte = static_cast<const std::uint8_t*>(array.buffers[0].data)[index / 8];
  // Uses the same least-significant-bit-first order that bits() writes.
  return (byte >> (index % 8)) & 1;
}

inline std::string string_at(const ArrayData& array, std::int64_t index) {
  // String `index` spans offsets index to index+1 in buffer 1, and its characters are in buffer 2.
  const auto begin = value_at<std::int32_t>(array, 1, index);
  const auto end = value_at<std::int32_t>(array, 1, index + 1);
  return std::string(static_cast<const char*>(array.buffers[2].data) + begin, end - begin);
}

// Exports the batch through the C data interface and releases it again, as a consumer would.
inline void export_and_release(const RecordBatch& batch) {
  for (std::size_t i = 0; i < batch.columns().size(); ++i) {
    // The pair is declared inside the loop, so each column's array and schema are scoped to a
    // single iteration.
    ExportedStruct<ArrowArray> array;
    ExportedStruct<ArrowSchema> schema;
    export_array(batch.columns()[i], array.get());
    export_field(batch.schema().fields[i], schema.get());
  }
}

}  // namespace quenrith::test_support
