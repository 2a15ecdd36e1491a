// The IPC stream reader: framing, message order, schemas, bodies, dictionaries and compression,
// with streams built message by message so that every refusal can be reached, and a stream
// written by pyarrow read whole, cut short and mutated.
#include "platform/arrow/ipc_reader.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc_stream_builder.h"
#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/export.h"
#include "platform/arrow/ipc_format_generated.h"

namespace quenrith::arrow {
namespace {

using namespace test_support;

// ---------------------------------------------------------------------------------------------
// Reading

Result<RecordBatch> read(std::span<const std::byte> bytes,
                         std::shared_ptr<const void> owner = nullptr) {
  // The "open: " and "next: " prefixes let the expected errors below tell a refusal while reading
  // the schema from one while reading a later message, as in "open: the first message is a Tensor"
  // versus "next: message at byte 128".
  auto reader = IpcStreamReader::open(bytes, std::move(owner));
  if (!reader) return fail_with("open: ", reader.error());
  auto batch = reader->next();
  if (!batch) return fail_with("next: ", batch.error());
  // A stream that is well framed but holds no record batch is still a failure here, reported as
  // "end of stream", which the schema-only cases rely on.
  if (!*batch) return fail("end of stream");
  // The batch is moved out of the optional, so the returned Result owns it and the reader can be
  // destroyed.
  return std::move(**batch);
}

// Returns an AssertionResult so that EXPECT_TRUE prints why it failed. The match is a substring
// search, so an expected part may be any fragment of the full message, such as its start or a
// single clause.
testing::AssertionResult fails_with(std::span<const std::byte> bytes, std::string_view part) {
  auto result = read(bytes);
  // A successful read is itself a failure here, since every caller expects a refusal.
  if (result) return testing::AssertionFailure() << "read succeeded, expected: " << part;
  if (result.error().find(part) == std::string::npos) {
    return testing::AssertionFailure() << "error '" << result.error() << "' lacks '" << part << "'";
  }
  return testing::AssertionSuccess();
}

// A one-column int32 stream "x" = [7, null, 9].
Stream int_stream() {
  // Node {3, 1} gives length 3 and null count 1. The bitmap {1, 0, 1} marks slot 1 null, so the 0
  // stored there is never looked at as a value.
  Stream s;
  s.message(schema_message({int_f("x")}));
  Batch b{3, {{3, 1}}, {}};
  b.body.add(bits({1, 0, 1})).add(le<std::int32_t>({7, 0, 9}));
  s.batch(b);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Framing and message order

TEST(IpcFraming, ReadsBatchesThenEndOfStream) {
  // Adds a second one-row batch with no validity bitmap, an end-of-stream marker, and then bytes
  // that a reader which stops at the marker never touches.
  Stream s = int_stream();
  Batch second{1, {{1, 0}}, {}};
  second.body.absent().add(le<std::int32_t>({42}));
  s.batch(second).end();
  s.raw(text("ignored after the end"));

  auto reader = IpcStreamReader::open(s.bytes, nullptr);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->schema().fields.size(), 1u);
  EXPECT_EQ(reader->schema().fields[0].format, "i");
  auto first = reader->next();
  ASSERT_TRUE(first && *first);
  const ArrayData& x = *(*first)->columns()[0];
  EXPECT_EQ(x.length, 3);
  EXPECT_EQ(x.null_count, 1);
  // Buffer 1 holds the values, so index 2 reads the 9 stored third in {7, 0, 9}.
  EXPECT_EQ(value_at<std::int32_t>(x, 1, 2), 9);
  EXPECT_FALSE(valid_at(x, 1));
  auto next = reader->next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->num_rows(), 1);
  // An absent bitmap comes back as a null pointer rather than as an empty buffer.
  EXPECT_EQ((*next)->columns()[0]->buffers[0].data, nullptr);  // no nulls: no bitmap
  // Calling next twice after the end checks that the end is sticky: each call succeeds with an
  // empty optional instead of failing or reading the ignored text.
  for (int i = 0; i < 2; ++i) {
    auto end = reader->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST(IpcFraming, StreamMayEndWithoutMarkerAndUseLegacyFraming) {
  // int_stream has no end-of-stream marker, so running out of bytes between messages counts as the
  // end.
  EXPECT_TRUE(read(int_stream().bytes));

  // The true flag builds each message in legacy framing, without the continuation marker. The lone
  // zero int32 written after the batch is the legacy end-of-stream, a zero metadata length.
  Stream legacy;
  legacy.message(schema_message({int_f("x")}), {}, true);
  Batch b{2, {{2, 0}}, {}};
  b.body.absent().add(le<std::int32_t>({5, 6}));
  legacy.message(batch_message(b), b.body.bytes, true);
  legacy.raw(le<std::int32_t>({0}));
  auto batch = read(legacy.bytes);
  ASSERT_TRUE(batch) << batch.error();
  // Buffer 1, element 1 is the second value 6 of {5, 6}.
  EXPECT_EQ(value_at<std::int32_t>(*batch->columns()[0], 1, 1), 6);

  // A schema alone, with or without an end marker, opens fine but yields no batch, so read reports
  // "end of stream" both times.
  Stream only_schema;
  only_schema.message(schema_message({int_f("x")}));
  EXPECT_TRUE(fails_with(only_schema.bytes, "end of stream"));
  only_schema.end();
  EXPECT_TRUE(fails_with(only_schema.bytes, "end of stream"));
}

TEST(IpcFraming, RefusesBrokenFraming) {
  // A one-field schema message, cut short below to get a failure inside a message's metadata.
  const Bytes schema = Stream().message(schema_message({int_f("x")})).bytes;
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // A continuation marker, a metadata length of 8, then 8 filler bytes (16 in all), so the length
  // is in range but the metadata is not a valid message.
  Bytes garbage = le<std::uint32_t>({0xFFFFFFFF, 8});
  garbage.resize(16, std::byte{0x5A});
  // Starts with the "ARROW1" magic that opens the Arrow file format, so the reader can name the
  // mistake rather than report bad framing.
  Bytes file = text("ARROW1");
  file.resize(16, std::byte{0});
  // Worked cases: {0xFFFFFFFF, 0} is a continuation marker with a zero length, an end-of-stream
  // before any schema; two bytes cannot hold a four-byte length; -1 read as int32 is the
  // continuation marker, so {-1, -16} declares a negative length; {-1, 16, 0} declares 16 bytes of
  // metadata but leaves only the trailing 4.
  const std::vector<Case> cases = {
      {{}, "open: the stream ends before its schema"},
      {le<std::uint32_t>({0xFFFFFFFF, 0}), "open: the stream ends before its schema"},
      {le<std::uint16_t>({0xFFFF}), "message at byte 0: the stream ends inside a message length"},
      {le<std::uint32_t>({0xFFFFFFFF}), "the stream ends after a continuation marker"},
      {le<std::int32_t>({-1, -16}), "negative metadata length -16"},
      {le<std::int32_t>({-1, 16, 0}), "metadata of 16 bytes but only 4 bytes are left"},
      {garbage, "malformed message metadata"},
      {file, "this is an Arrow IPC file, not a stream"},
      {Bytes(schema.begin(), schema.end() - 3), "message at byte 0: metadata of"},
  };
  // Each case is only checked to contain its expected fragment, so the same framing message may be
  // shared by several inputs.
  for (const Case& c : cases) EXPECT_TRUE(fails_with(c.bytes, c.error));

  // A cut at every position of a message fails; a cut between messages reads as the end.
  const Bytes whole = int_stream().bytes;
  // Every prefix fails, including cut 0 and the cut right after the schema: a cut inside a message
  // is a framing error, and a cut between messages ends the stream before the batch, which read
  // turns into "end of stream".
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    auto result = read(std::span(whole).first(cut));
    ASSERT_FALSE(result) << cut;
  }
}

TEST(IpcFraming, RefusesBadMessages) {
  // Builds a message whose header table, when present, is always an empty Tensor whatever type it
  // claims, so only the header type and presence, the body length and the version differ between
  // cases.
  auto bare = [](fb::MessageHeader type, bool with_header, std::int64_t body,
                 fb::MetadataVersion version = fb::MetadataVersion::V5) {
    auto b = std::make_unique<FlatBufferBuilder>();
    Offset<void> header;
    if (with_header) header = fb::CreateTensor(*b).Union();
    finish_message(*b, type, header, body, version);
    return b;
  };
  struct Case {
    Stream stream;
    std::string error;
  };
  std::vector<Case> cases;
  // A Tensor, though a valid message type, is refused as the first message because a stream must
  // begin with its Schema.
  cases.push_back({Stream().message(bare(fb::MessageHeader::Tensor, true, 0)),
                   "open: the first message is a Tensor, expected a Schema"});
  // The message names Schema as its header type but carries no header table.
  cases.push_back({Stream().message(bare(fb::MessageHeader::Schema, false, 0)),
                   "message has a header type but no header"});
  // Version V3 is known but refused as too old; only V4 and V5 are read.
  cases.push_back(
      {Stream().message(schema_message({}, fb::Endianness::Little, fb::MetadataVersion::V3)),
       "metadata version V3 is too old (V4 or V5 expected)"});
  cases.push_back({Stream().message(schema_message({}, fb::Endianness::Little,
                                                   static_cast<fb::MetadataVersion>(9))),
                   "unknown metadata version 9"});
  // Declaring a 100-byte body with no bytes after the metadata fails on the body's framing, which
  // is checked before the message type would be refused as a first message.
  cases.push_back({Stream().message(bare(fb::MessageHeader::Tensor, true, 100)),
                   "body of 100 bytes but only 0 bytes are left"});
  // Byte 128 is where the second message starts, that is the framed size of the one-field schema
  // message. A second Schema is refused inside next, so the error carries the "next: " prefix.
  cases.push_back({Stream().message(schema_message({int_f("x")})).message(schema_message({})),
                   "next: message at byte 128: unexpected second Schema message"});
  cases.push_back({Stream()
                       .message(schema_message({int_f("x")}))
                       .message(bare(fb::MessageHeader::SparseTensor, true, 0)),
                   "unexpected SparseTensor message"});
  cases.push_back({Stream()
                       .message(schema_message({int_f("x")}))
                       .message(bare(static_cast<fb::MessageHeader>(77), true, 0)),
                   "unexpected unknown message"});
  // The same refusal check as the framing cases, over the stream each case built.
  for (const Case& c : cases) EXPECT_TRUE(fails_with(c.stream.bytes, c.error));
}

// ---------------------------------------------------------------------------------------------
// Schemas

TEST(IpcSchema, DecodesTypesNamesAndMetadata) {
  // Every field gets the metadata pair ("of", its own name), so the loop below can check that each
  // field kept its own metadata.
  auto b = std::make_unique<FlatBufferBuilder>();
  auto kv = [&](const char* k, const char* v) {
    return fb::CreateKeyValue(*b, b->CreateString(k), b->CreateString(v));
  };
  std::vector<Offset<fb::Field>> fields;
  auto add = [&](const char* name, fb::Type type, Offset<void> params, bool nullable = true,
                 std::vector<Offset<fb::Field>> children = {}) {
    // Per-field key-value metadata, as a vector of one pair.
    auto metadata = b->CreateVector(std::vector{kv("of", name)});
    fields.push_back(fb::CreateField(*b, b->CreateString(name), nullable, type, params, 0,
                                     b->CreateVector(children), metadata));
  };
  // The expected formats follow the C data interface strings, and several parameters are left at
  // their flatbuffer defaults: Date and Time default to milliseconds ("tdm", "ttm"), Timestamp to
  // seconds with no time zone ("tss:"), Duration to milliseconds ("tDm"), and a Decimal without a
  // bit width to 128 ("d:38,-3", with the width left out of the string).
  add("u16", fb::Type::Int, fb::CreateInt(*b, 16, false).Union(), false);
  add("half", fb::Type::FloatingPoint, fb::CreateFloatingPoint(*b, fb::Precision::Half).Union());
  add("d32", fb::Type::Decimal, fb::CreateDecimal(*b, 9, 2, 32).Union());
  add("d128", fb::Type::Decimal, fb::CreateDecimal(*b, 38, -3).Union());
  add("d256", fb::Type::Decimal, fb::CreateDecimal(*b, 76, 10, 256).Union());
  add("date", fb::Type::Date, fb::CreateDate(*b).Union());
  add("day", fb::Type::Date, fb::CreateDate(*b, fb::DateUnit::Day).Union());
  add("time", fb::Type::Time, fb::CreateTime(*b).Union());
  add("time_ns", fb::Type::Time, fb::CreateTime(*b, fb::TimeUnit::Nanosecond, 64).Union());
  add("ts", fb::Type::Timestamp, fb::CreateTimestamp(*b).Union());
  add("ts_tz", fb::Type::Timestamp,
      fb::CreateTimestamp(*b, fb::TimeUnit::Microsecond, b->CreateString("Asia/Tokyo")).Union());
  add("dur", fb::Type::Duration, fb::CreateDuration(*b).Union());
  add("ym", fb::Type::Interval, fb::CreateInterval(*b, fb::IntervalUnit::YearMonth).Union());
  add("mdn", fb::Type::Interval, fb::CreateInterval(*b, fb::IntervalUnit::MonthDayNano).Union());
  add("fsb", fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(*b, 5).Union());
  add("lbin", fb::Type::LargeBinary, fb::CreateLargeBinary(*b).Union());
  // Map entries must be a non-nullable struct of a key and a value. The key is utf8 and
  // non-nullable, and the value a nullable bool.
  auto key = fb::CreateField(*b, b->CreateString("key"), false, fb::Type::Utf8,
                             fb::CreateUtf8(*b).Union());
  auto value = fb::CreateField(*b, b->CreateString("value"), true, fb::Type::Bool,
                               fb::CreateBool(*b).Union());
  auto entries =
      fb::CreateField(*b, b->CreateString("entries"), false, fb::Type::Struct_,
                      fb::CreateStruct_(*b).Union(), 0, b->CreateVector(std::vector{key, value}));
  // The true argument sets keysSorted, which the reader carries into map_keys_sorted.
  add("map", fb::Type::Map, fb::CreateMap(*b, true).Union(), true, {entries});
  auto child =
      fb::CreateField(*b, b->CreateString("a"), true, fb::Type::Null, fb::CreateNull(*b).Union());
  // A dense union with one child and type id 4, read back as "+ud:4".
  add("union", fb::Type::Union,
      fb::CreateUnion(*b, fb::UnionMode::Dense, b->CreateVector(std::vector{4})).Union(), true,
      {child});
  auto schema = fb::CreateSchema(*b, fb::Endianness::Little, b->CreateVector(fields),
                                 b->CreateVector(std::vector{kv("k", "v"), kv("", "")}));
  finish_message(*b, fb::MessageHeader::Schema, schema.Union(), 0);

  auto reader = IpcStreamReader::open(Stream().message(b).bytes, nullptr);
  ASSERT_TRUE(reader) << reader.error();
  const Schema& s = reader->schema();
  // One expected format per field in declaration order; indices 16 and 17 are the map and the
  // union.
  const std::vector<std::string> formats = {
      "S",   "e",   "d:9,2,32", "d:38,-3",        "d:76,10,256", "tdm", "tdD",
      "ttm", "ttn", "tss:",     "tsu:Asia/Tokyo", "tDm",         "tiM", "tin",
      "w:5", "Z",   "+m",       "+ud:4"};
  ASSERT_EQ(s.fields.size(), formats.size());
  for (std::size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(s.fields[i].format, formats[i]) << s.fields[i].name;
    ASSERT_EQ(s.fields[i].metadata.size(), 1u);
    EXPECT_EQ(s.fields[i].metadata[0].second, s.fields[i].name);
  }
  EXPECT_FALSE(s.fields[0].nullable);
  EXPECT_TRUE(s.fields[1].nullable);
  // Index 16 is the map: the sixteen scalar fields come first.
  const Field& map = s.fields[16];
  EXPECT_TRUE(map.map_keys_sorted);
  ASSERT_EQ(map.children.size(), 1u);
  EXPECT_EQ(map.children[0].name, "entries");
  // The entries' first child is the key, whose utf8 type reads as "u" and which keeps its
  // non-nullable flag.
  EXPECT_EQ(map.children[0].children[0].format, "u");
  EXPECT_FALSE(map.children[0].children[0].nullable);
  EXPECT_EQ(s.metadata, (KeyValueMetadata{{"k", "v"}, {"", ""}}));
}

TEST(IpcSchema, DictionaryFieldsCarryIndexAndValueTypes) {
  // The dictionary's values are a list of utf8, so the values type has a child of its own.
  F values = list_f("", utf8_f("item"));
  // Dictionary id 3 with unsigned 16-bit indices, hence the field format "S".
  auto reader = IpcStreamReader::open(
      Stream().message(schema_message({dict_f("d", values, 3, 16, false)})).bytes, nullptr);
  ASSERT_TRUE(reader) << reader.error();
  const Field& d = reader->schema().fields[0];
  EXPECT_EQ(d.name, "d");
  // A dictionary field's own format is its index type; the values type, and any children it has,
  // hang off field.dictionary.
  EXPECT_EQ(d.format, "S");
  EXPECT_TRUE(d.children.empty());
  ASSERT_TRUE(d.dictionary);
  EXPECT_EQ(d.dictionary->format, "+l");
  ASSERT_EQ(d.dictionary->children.size(), 1u);
  EXPECT_EQ(d.dictionary->children[0].format, "u");
}

TEST(IpcSchema, RefusesBadTypes) {
  auto with = [](fb::Type type, std::function<Offset<void>(FlatBufferBuilder&)> params,
                 std::vector<F> children = {}) {
    // An F carrying any type tag with any parameters and children, so each case can break one rule
    // at a time.
    return F{"bad", type, std::move(params), std::move(children)};
  };
  struct Case {
    std::vector<F> fields;
    std::string error;
  };
  // no_type has no type tag and no parameters at all, while no_params keeps Int as its tag but
  // drops its parameters table.
  F no_type = int_f("bad");
  no_type.type = fb::Type::NONE;
  no_type.params = nullptr;
  F no_params = int_f("bad");
  no_params.params = nullptr;
  // Each case breaks one rule. Decimal precision 39 is over 38 at 128 bits, and 100 is no allowed
  // width. Time in seconds must be 32-bit. Union type ids must match the children in number, lie
  // within 0 to 127 and not repeat. A dictionary id may serve only one field, and the 7-bit index
  // type fails the integer width rule.
  const std::vector<Case> cases = {
      {{int_f("bad", 12)}, "field 'bad': expected integer bit width 8, 16, 32 or 64 but got 12"},
      {{no_type}, "field 'bad': field has no type"},
      {{no_params}, "field 'bad': type Int has no parameters table"},
      {{with(fb::Type::Decimal, [](auto& b) { return fb::CreateDecimal(b, 39, 0).Union(); })},
       "expected decimal precision 1 to 38 for bit width 128 but got 39"},
      {{with(fb::Type::Decimal, [](auto& b) { return fb::CreateDecimal(b, 5, 0, 100).Union(); })},
       "expected decimal bit width 32, 64, 128 or 256 but got 100"},
      {{with(fb::Type::Time,
             [](auto& b) { return fb::CreateTime(b, fb::TimeUnit::Second, 64).Union(); })},
       "expected time bit width 32 for this unit but got 64"},
      {{with(fb::Type::Timestamp,
             [](auto& b) { return fb::CreateTimestamp(b, static_cast<fb::TimeUnit>(7)).Union(); })},
       "unknown time unit 7"},
      {{with(fb::Type::FixedSizeBinary,
             [](auto& b) { return fb::CreateFixedSizeBinary(b, -1).Union(); })},
       "negative fixed-size binary width -1"},
      {{fixed_list_f("bad", -2, int_f("item"))}, "negative fixed-size list size -2"},
      {{with(fb::Type::List, [](auto& b) { return fb::CreateList(b).Union(); })},
       "type List takes 1 child fields but 0 were given"},
      {{with(fb::Type::Int, [](auto& b) { return fb::CreateInt(b, 8, true).Union(); },
             {int_f("child")})},
       "type Int takes 0 child fields but 1 were given"},
      {{with(fb::Type::Map, [](auto& b) { return fb::CreateMap(b).Union(); }, {int_f("e")})},
       "map entries must be a struct of a key and a value"},
      {{with(fb::Type::Map, [](auto& b) { return fb::CreateMap(b).Union(); },
             {struct_f("entries", {int_f("key"), int_f("value")})})},
       "map entries must not be nullable"},
      {{union_f("bad", fb::UnionMode::Sparse, {0}, {int_f("a"), int_f("b")})},
       "union has 2 children but 1 type ids"},
      {{union_f("bad", fb::UnionMode::Sparse, {0, 200}, {int_f("a"), int_f("b")})},
       "union type id 200 is outside 0 to 127"},
      {{union_f("bad", fb::UnionMode::Dense, {3, 3}, {int_f("a"), int_f("b")})},
       "union type id 3 appears twice"},
      {{dict_f("a", utf8_f(""), 1), dict_f("b", utf8_f(""), 1)},
       "field 'b': dictionary id 1 is used by more than one field"},
      {{dict_f("bad", utf8_f(""), 1, 7)},
       "dictionary index type: expected integer bit width 8, 16, 32 or 64 but got 7"},
      {{with(fb::Type::BinaryView, [](auto& b) { return fb::CreateBinaryView(b).Union(); })},
       "field 'bad': type BinaryView is not supported"},
      {{with(fb::Type::RunEndEncoded, [](auto& b) { return fb::CreateRunEndEncoded(b).Union(); },
             {int_f("run_ends"), int_f("values")})},
       "type RunEndEncoded is not supported"},
      {{with(static_cast<fb::Type>(40), [](auto& b) { return fb::CreateNull(b).Union(); })},
       "unknown type tag 40"},
      {{with(fb::Type::FloatingPoint,
             [](auto& b) {
               // Precision 3 is outside the enum, so the reader must refuse the tag rather than
               // default it.
               return fb::CreateFloatingPoint(b, static_cast<fb::Precision>(3)).Union();
             })},
       "unknown floating point precision 3"},
      {{with(fb::Type::Date,
             [](auto& b) { return fb::CreateDate(b, static_cast<fb::DateUnit>(2)).Union(); })},
       "unknown date unit 2"},
      {{with(fb::Type::Interval,
             [](auto& b) {
               // Interval unit 3 is outside the enum, so the tag must be refused here too.
               return fb::CreateInterval(b, static_cast<fb::IntervalUnit>(3)).Union();
             })},
       "unknown interval unit 3"},
      {{union_f("bad", static_cast<fb::UnionMode>(2), {0}, {int_f("a")})}, "unknown union mode 2"},
      {{union_f("bad", fb::UnionMode::Sparse, {}, std::vector<F>(129, int_f("a")))},
       "a union has at most 128 children"},
  };
  // Each case is one schema message with its fields, checked to fail while opening with the
  // expected fragment.
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(Stream().message(schema_message(c.fields)).bytes, c.error)) << c.error;
  }
  // Only little-endian streams are read; Big is refused outright, and an undefined value as
  // unknown.
  EXPECT_TRUE(fails_with(Stream().message(schema_message({}, fb::Endianness::Big)).bytes,
                         "schema: big-endian streams are not supported"));
  EXPECT_TRUE(
      fails_with(Stream().message(schema_message({}, static_cast<fb::Endianness>(16))).bytes,
                 "schema: unknown endianness 16"));
}

TEST(IpcSchema, BoundsNestingDepth) {
  // `levels` levels: lists down to an int leaf, or with a dictionary of int values at the bottom.
  auto nested = [](int levels, bool dictionary) {
    // The dictionary case turns the int leaf into a dictionary field whose values are the int and
    // counts that field as one level, so one fewer list is needed. With levels L: without a
    // dictionary there are L - 1 lists over the int; with one there are L - 2 lists, the
    // dictionary field and its int values, again L in all.
    F f = int_f("leaf");
    if (dictionary) {
      f = dict_f("d", f, 0);
      --levels;
    }
    for (int i = 1; i < levels; ++i) f = list_f("l", f);
    return f;
  };
  for (const bool dictionary : {false, true}) {
    // The deepest allowed type reads, with an empty batch, and is exported.
    Stream ok;
    // The dictionary of the deepest type has no values: one node of length 0 and two absent
    // buffers.
    ok.message(schema_message({nested(kMaxIpcNesting, dictionary)}));
    if (dictionary) {
      Batch values{0, {{0, 0}}, {}};
      values.body.absent().absent();
      ok.dictionary(0, false, values);
    }
    Batch b{0, {}, {}};
    // One node per type that the record batch holds. With a dictionary its values sit in the
    // dictionary batch, not here, so there is one node fewer. Example with L = 63: 63 nodes
    // without a dictionary, 62 with one.
    for (int i = 0; i < kMaxIpcNesting - (dictionary ? 1 : 0); ++i) {
      b.nodes.emplace_back(0, 0);
      b.body.absent().absent();  // validity, then offsets or values
    }
    ok.batch(b);
    auto batch = read(ok.bytes);
    ASSERT_TRUE(batch) << batch.error();
    // Export at the deepest allowed nesting must succeed too, not only the read.
    export_and_release(*batch);
    // One level more is refused while opening, whether or not the extra level comes from a
    // dictionary's values.
    EXPECT_TRUE(
        fails_with(Stream().message(schema_message({nested(kMaxIpcNesting + 1, dictionary)})).bytes,
                   "types nest deeper than 63 levels (a dictionary's values count as a level), "
                   "more than pyarrow imports"))
        << dictionary;
  }
}

// ---------------------------------------------------------------------------------------------
// Record batch bodies

struct BodyCase {
  // Printed with the failure of each case, since the same loop checks them all.
  std::string name;
  std::vector<F> fields;
  Batch batch;
  // A fragment of the refusal that next must give for this batch.
  std::string error;
};

Stream stream_of(const BodyCase& c) {
  // A schema of the case's fields and one record batch, without an end marker.
  Stream s;
  s.message(schema_message(c.fields));
  s.batch(c.batch);
  return s;
}

Body body(std::initializer_list<Bytes> buffers) {
  Body out;
  for (const Bytes& b : buffers) {
    // An empty Bytes stands for an absent buffer, so this helper cannot make a present buffer of
    // zero bytes.
    if (b.empty()) {
      out.absent();
    } else {
      out.add(b);
    }
  }
  return out;
}

TEST(IpcBody, RefusesInconsistentBodies) {
  const Bytes none;
  const auto i32 = [](std::initializer_list<std::int32_t> v) { return le<std::int32_t>(v); };
  // Worked cases: two int32 values are 8 bytes, short of 3 × 4 = 12; nine booleans need 2 bytes of
  // bits but get 1; the bitmap {1, 0, 1} has 1 null, not the 2 declared; 3 strings need 4 offsets
  // (16 bytes) but get 8; in "a\xC3\x28" the byte after 0xC3 is no continuation byte; offsets {0,
  // 1, 2} split a two-byte character so string 1 starts at its second byte; offsets ending at 5
  // pass the 3 child values; 3 fixed lists of 2 need 6 child values; dense offset 5 lies past
  // child 0's 2 values, and the second child-0 value has offset 0 below the first's 1.
  std::vector<BodyCase> cases = {
      {"buffer beyond body", {int_f("x")}, {1, {{1, 0}}, body({none, i32({1})})}, ""},
      {"too few nodes",
       {int_f("x"), int_f("y")},
       {1, {{1, 0}}, body({none, i32({1})})},
       "field 'y': the record batch has too few field nodes (1)"},
      {"extra node",
       {int_f("x")},
       {1, {{1, 0}, {1, 0}}, body({none, i32({1})})},
       "the record batch has 2 field nodes but its fields use 1"},
      {"extra buffer",
       {int_f("x")},
       {1, {{1, 0}}, body({none, i32({1}), i32({2})})},
       "the record batch has 3 buffers but its fields use 2"},
      {"too few buffers",
       {int_f("x")},
       {1, {{1, 0}}, body({none})},
       "field 'x': the record batch has too few buffers (1)"},
      {"null count above length",
       {int_f("x")},
       {3, {{3, 4}}, body({none, i32({1, 2, 3})})},
       "null count 4 is outside 0 to the length 3"},
      {"negative length",
       {int_f("x")},
       {-1, {{-1, 0}}, body({none, none})},
       "negative record batch length -1"},
      {"null array with fewer nulls than values",
       {F{"n", fb::Type::Null, [](FlatBufferBuilder& b) { return fb::CreateNull(b).Union(); }}},
       {3, {{3, 1}}, body({})},
       "field 'n': null count 1 of a null array is not its length 3"},
      {"negative node length",
       {int_f("x")},
       {0, {{-1, 0}}, body({none, none})},
       "field 'x': negative length -1"},
      {"nulls without bitmap",
       {int_f("x")},
       {3, {{3, 1}}, body({none, i32({1, 2, 3})})},
       "validity bitmap of 0 bytes is too short for 3 values"},
      {"null count against bitmap",
       {int_f("x")},
       {3, {{3, 2}}, body({bits({1, 0, 1}), i32({1, 2, 3})})},
       "null count 2 does not match the validity bitmap, which has 1 nulls"},
      {"short values",
       {int_f("x")},
       {3, {{3, 0}}, body({none, i32({1, 2})})},
       "values buffer of 8 bytes is too short for 3 values of 4 bytes"},
      {"short booleans",
       {bool_f("b")},
       {9, {{9, 0}}, body({none, bits({1, 1})})},
       "values bitmap of 1 bytes is too short for 9 values"},
      {"column against batch length",
       {int_f("x")},
       {4, {{3, 0}}, body({none, i32({1, 2, 3})})},
       "field 'x' has 3 values but the record batch has 4 rows"},
      {"decreasing offsets",
       {utf8_f("s")},
       {2, {{2, 0}}, body({none, i32({0, 3, 1}), text("abc")})},
       "field 's': offset 2 (1) is less than offset 1 (3)"},
      {"negative first offset",
       {utf8_f("s")},
       {1, {{1, 0}}, body({none, i32({-1, 1}), text("abc")})},
       "first offset -1 is negative"},
      {"offset beyond data",
       {utf8_f("s")},
       {2, {{2, 0}}, body({none, i32({0, 1, 9}), text("abcd")})},
       "last offset 9 is beyond the 4 bytes of data"},
      {"short offsets",
       {utf8_f("s")},
       {3, {{3, 0}}, body({none, i32({0, 1}), text("abc")})},
       "offsets buffer of 8 bytes is too short for 4 values of 4 bytes"},
      {"invalid UTF-8",
       {utf8_f("s")},
       {2, {{2, 0}}, body({none, i32({0, 1, 3}), text("a\xC3\x28")})},
       "invalid UTF-8 at byte 1 of the string data"},
      {"string inside a character",
       {utf8_f("s")},
       {2, {{2, 0}}, body({none, i32({0, 1, 2}), text("\xC3\xBC")})},
       "string 1 starts inside a UTF-8 character"},
      {"list beyond child",
       {list_f("l", int_f("item", 8))},
       {2, {{2, 0}, {3, 0}}, body({none, i32({0, 2, 5}), none, le<std::int8_t>({1, 2, 3})})},
       "field 'l': last offset 5 is beyond the 3 values of the child array"},
      {"fixed list short child",
       {fixed_list_f("f", 2, int_f("item", 8))},
       {3, {{3, 0}, {5, 0}}, body({none, none, le<std::int8_t>({1, 2, 3, 4, 5})})},
       "3 lists of 2 values need more than the 5 values of the child array"},
      {"struct short child",
       {struct_f("s", {int_f("a", 8)})},
       {3, {{3, 0}, {2, 0}}, body({none, none, le<std::int8_t>({1, 2})})},
       "child 'a' has 2 values, fewer than the struct's 3"},
      {"sparse union short child",
       {union_f("u", fb::UnionMode::Sparse, {0}, {int_f("a", 8)})},
       {3, {{3, 0}, {2, 0}}, body({le<std::int8_t>({0, 0, 0}), none, le<std::int8_t>({1, 2})})},
       "child 'a' has 2 values, fewer than the sparse union's 3"},
      {"union type id",
       {union_f("u", fb::UnionMode::Sparse, {0, 4}, {int_f("a", 8), bool_f("b")})},
       {2,
        {{2, 0}, {2, 0}, {2, 0}},
        body({le<std::int8_t>({4, 9}), none, le<std::int8_t>({1, 2}), none, bits({1, 0})})},
       "value 1 has unknown type id 9"},
      {"dense union offset",
       {union_f("u", fb::UnionMode::Dense, {0}, {int_f("a", 8)})},
       {3,
        {{3, 0}, {2, 0}},
        body({le<std::int8_t>({0, 0, 0}), i32({0, 1, 5}), none, le<std::int8_t>({1, 2})})},
       "value 2 has offset 5 outside the 2 values of child 0"},
      {"dense union negative offset",
       {union_f("u", fb::UnionMode::Dense, {0}, {int_f("a", 8)})},
       {1,
        {{1, 0}, {2, 0}},
        body({le<std::int8_t>({0}), i32({-1}), none, le<std::int8_t>({1, 2})})},
       "value 0 has offset -1 outside"},
      {"dense union offsets going back",
       {union_f("u", fb::UnionMode::Dense, {0, 1}, {int_f("a", 8), int_f("b", 8)})},
       {3,
        {{3, 0}, {2, 0}, {1, 0}},
        body({le<std::int8_t>({0, 1, 0}), i32({1, 0, 0}), none, le<std::int8_t>({1, 2}), none,
              le<std::int8_t>({3})})},
       "value 2 has offset 0 before the offset 1 of an earlier value of child 0"},
  };
  // The first case: a buffer whose offset lies past the body.
  cases[0].batch.body.buffers[1] = fb::Buffer(64, 4);
  // The body still holds only the 8 bytes built for the one value, so a buffer at offset 64 lies
  // entirely past it.
  cases[0].error = "buffer 1 (offset 64, length 4) lies outside the message body of 8 bytes";
  // A copy of the first case whose buffer instead has a negative length, which must be refused as
  // lying outside the body too.
  BodyCase negative = cases[0];
  negative.batch.body.buffers[1] = fb::Buffer(0, -4);
  negative.error = "buffer 1 (offset 0, length -4) lies outside";
  cases.push_back(negative);

  // Each body error comes from next, after the schema opened, so it carries the "next: message at
  // byte " prefix as well as its own fragment.
  for (const BodyCase& c : cases) {
    EXPECT_TRUE(fails_with(stream_of(c).bytes, "next: message at byte ")) << c.name;
    EXPECT_TRUE(fails_with(stream_of(c).bytes, c.error)) << c.name;
  }
}

// Values are checked where pyarrow's full validation checks them, under nulls not: decimals
// against their precision (the largest value of the precision reads, one more does not, either
// sign, at every width), times of day and dates in milliseconds.
TEST(IpcBody, ChecksValueRangesAsPyarrowValidates) {
  // A decimal of the given precision and bit width with scale 0, so each stored integer is the
  // decimal's own value.
  const auto decimal = [](int precision, int bits) {
    return F{"d", fb::Type::Decimal, [=](FlatBufferBuilder& b) {
               return fb::CreateDecimal(b, precision, 0, bits).Union();
             }};
  };
  const auto time = [](fb::TimeUnit unit, int bits) {
    return F{"t", fb::Type::Time,
             [=](FlatBufferBuilder& b) { return fb::CreateTime(b, unit, bits).Union(); }};
  };
  // A date in milliseconds, whose values must be whole days.
  const F date64{"t", fb::Type::Date, [](FlatBufferBuilder& b) {
                   return fb::CreateDate(b, fb::DateUnit::Millisecond).Union();
                 }};
  // `value` as a little-endian two's complement integer of `bytes` bytes.
  const auto wide = [](const std::string& hex_of_magnitude, bool negative, int bytes) {
    // Bytes beyond the magnitude stay zero before any negation, which sign-extends a positive
    // value.
    Bytes out(static_cast<std::size_t>(bytes), std::byte{0});
    // The magnitude, big-endian hex, into little-endian bytes.
    const Bytes big = from_hex(std::string(hex_of_magnitude.size() % 2, '0') + hex_of_magnitude);
    // The magnitude's big-endian digits, reversed into the low bytes of the little-endian result.
    for (std::size_t i = 0; i < big.size(); ++i) out[i] = big[big.size() - 1 - i];
    // Two's complement negation: invert every byte and add one, carrying through all bytes.
    // Example: 5 in 16 bytes is 05 00…00, inverted fa ff…ff, plus one fb ff…ff, which is -5.
    if (negative) {
      bool carry = true;
      for (std::byte& b : out) {
        const unsigned v = static_cast<unsigned>(~static_cast<std::uint8_t>(b) & 0xFF) + carry;
        b = static_cast<std::byte>(v & 0xFF);
        carry = v > 0xFF;
      }
    }
    return out;
  };
  struct Range {
    std::string name;
    F field;
    Bytes ok;   // one value that reads
    Bytes bad;  // one value that does not
    std::string error;
  };
  // 10^9, 10^18, 10^38 and 10^76 in hexadecimal.
  const std::string p38 = "4b3b4ca85a86c47a098a224000000000";
  const std::string p76 = "161bcca7119915b50764b4abe86529797775a5f1719510000000000000000000";
  // Works only for an input with a nonzero digit. Example: "3b9aca00" becomes "3b9ac9ff".
  const auto minus_one = [](std::string hex) {
    // hex - 1 for a value ending in zeros: trailing 0s become f, the digit before drops by one.
    std::size_t i = hex.size();
    while (hex[--i] == '0') hex[i] = 'f';
    // Looks up the hex digit one below the current one; the loop has stopped on a nonzero digit,
    // so the index is at least 0.
    hex[i] = "0123456789abcdef"[std::stoi(std::string(1, hex[i]), nullptr, 16) - 1];
    return hex;
  };
  // For each width, `ok` is the largest magnitude of its precision (10^p - 1) and `bad` is 10^p,
  // with signs alternating across widths so both signs are tried on each side of the limit. The
  // extra decimal128 case is the most negative 128-bit value, -2^127, which still exceeds 38
  // digits.
  std::vector<Range> ranges = {
      {"decimal32", decimal(9, 32), wide(minus_one("3b9aca00"), true, 4),
       wide("3b9aca00", false, 4), "decimal at position 1 has more than the precision of 9 digits"},
      {"decimal64", decimal(18, 64), wide(minus_one("de0b6b3a7640000"), false, 8),
       wide("de0b6b3a7640000", true, 8),
       "decimal at position 1 has more than the precision of 18 digits"},
      {"decimal128", decimal(38, 128), wide(minus_one(p38), true, 16), wide(p38, false, 16),
       "decimal at position 1 has more than the precision of 38 digits"},
      {"decimal256", decimal(76, 256), wide(minus_one(p76), false, 32), wide(p76, true, 32),
       "decimal at position 1 has more than the precision of 76 digits"},
      {"decimal128, the most negative value", decimal(38, 128), wide("5", true, 16),
       wide("80000000000000000000000000000000", true, 16),
       "decimal at position 1 has more than the precision of 38 digits"},
      {"time32 seconds", time(fb::TimeUnit::Second, 32), le<std::int32_t>({86399}),
       le<std::int32_t>({86400}),
       "value 86400 at position 1 is not a time of day: expected 0 "
       "to 86399"},
      {"time32 milliseconds", time(fb::TimeUnit::Millisecond, 32), le<std::int32_t>({0}),
       le<std::int32_t>({-1}),
       "value -1 at position 1 is not a time of day: expected 0 to 86399999"},
      {"time64 nanoseconds", time(fb::TimeUnit::Nanosecond, 64),
       le<std::int64_t>({86'400'000'000'000 - 1}), le<std::int64_t>({86'400'000'000'000}),
       "value 86400000000000 at position 1 is not a time of day: expected 0 to "
       "86399999999999"},
      {"date64", date64, le<std::int64_t>({-86'400'000}), le<std::int64_t>({5}),
       "value 5 at position 1 is not a whole number of days of 86400000 units"},
  };
  for (const Range& r : ranges) {
    // Two values: the always-good `ok` first, then `second`, either valid with no bitmap or masked
    // by bitmap {1, 0} with null count 1. Errors therefore name position 1.
    const auto stream = [&](const Bytes& second, bool second_valid) {
      Bytes values = r.ok;
      values.insert(values.end(), second.begin(), second.end());
      Batch b{2, {{2, second_valid ? 0 : 1}}, {}};
      if (second_valid) {
        b.body.absent();
      } else {
        b.body.add(bits({1, 0}));
      }
      b.body.add(values);
      return Stream().message(schema_message({r.field})).batch(b).bytes;
    };
    EXPECT_TRUE(read(stream(r.ok, true))) << r.name;
    EXPECT_TRUE(fails_with(stream(r.bad, true), "field '" + r.field.name + "': " + r.error))
        << r.name;
    // The same bad value under a null reads, because values are only checked at valid slots.
    EXPECT_TRUE(read(stream(r.bad, false))) << r.name << ": a null is not checked";
  }
}

// Unions of version 4 metadata list a placeholder for a validity bitmap: it is passed over, but a
// null count is refused (pyarrow refuses it too).
TEST(IpcBody, UnionsOfVersion4HaveNoNulls) {
  // Each loop builds the same version 4 sparse union, once with null count 0 and once with 1.
  for (const std::int64_t nulls : {0, 1}) {
    Stream s;
    s.message(schema_message({union_f("u", fb::UnionMode::Sparse, {0}, {int_f("i", 8)})},
                             fb::Endianness::Little, fb::MetadataVersion::V4));
    // Nodes are the union and its int8 child. The buffers are the union's placeholder bitmap {1,
    // 0}, its type ids {0, 0}, the child's absent bitmap and the child's values {4, 5}.
    Batch b{2, {{2, nulls}, {2, 0}}, {}};
    b.body.add(bits({1, 0})).add(le<std::int8_t>({0, 0})).absent().add(le<std::int8_t>({4, 5}));
    // The record batch message is built by hand so that it too carries version 4, with its body
    // length set to the body's size.
    auto batch_metadata = std::make_unique<FlatBufferBuilder>();
    finish_message(*batch_metadata, fb::MessageHeader::RecordBatch,
                   build_batch(*batch_metadata, b).Union(),
                   static_cast<std::int64_t>(b.body.bytes.size()), fb::MetadataVersion::V4);
    s.message(batch_metadata, b.body.bytes);
    if (nulls == 0) {
      auto batch = read(s.bytes);
      ASSERT_TRUE(batch) << batch.error();
      // The child's second value reads as 5, so the placeholder bitmap was skipped and did not
      // shift the later buffers.
      EXPECT_EQ(value_at<std::int8_t>(*batch->columns()[0]->children[0], 1, 1), 5);
    } else {
      EXPECT_TRUE(fails_with(s.bytes,
                             "field 'u': a union has no validity bitmap, so no null "
                             "count (1)"));
    }
  }
}

// A buffer that is not used is not looked at, as pyarrow does not: the validity bitmap of an array
// without nulls may lie anywhere, or be a compressed buffer too short for its length prefix. The
// length of a dictionary batch is not used either, its values being as many as its node says.
TEST(IpcBody, UnusedBuffersAndDictionaryLengthsAreNotLookedAt) {
  Stream s;
  // An int column and a dictionary column with utf8 values under id 0.
  s.message(schema_message({int_f("x"), dict_f("d", utf8_f(""), 0)}));
  Batch values = strings_batch({"a", "b"});
  // A dictionary batch's own length is ignored; its value count comes from its node.
  values.length = -7;
  // The dictionary's validity descriptor points a megabyte past the body, yet with no nulls it is
  // never resolved.
  values.body.buffers[0] = fb::Buffer(1 << 20, 99);
  s.dictionary(0, false, values);
  Batch b{2, {{2, 0}, {2, 0}}, {}};
  // Buffers in order: x's absent bitmap, x's values, d's absent bitmap and the int8 indices {1,
  // 0}.
  b.body.absent().add(le<std::int32_t>({4, 5})).absent().add(le<std::int8_t>({1, 0}));
  // x's bitmap descriptor has a negative offset and a length of 2^62, and since x has no nulls the
  // read must still succeed.
  b.body.buffers[0] = fb::Buffer(-3, 1LL << 62);
  s.batch(b);
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->columns()[0]->buffers[0].data, nullptr);
  // Index 1 of the dictionary {"a", "b"} is "b".
  EXPECT_EQ(string_at(*batch->columns()[1]->dictionary, 1), "b");

  // Without values, the values of an int column are not looked at, those of a decimal are (as
  // pyarrow reads them), and a buffer of no bytes may say it lies anywhere.
  const F decimal{"d", fb::Type::Decimal,
                  [](FlatBufferBuilder& b) { return fb::CreateDecimal(b, 5, 0, 128).Union(); }};
  for (const bool is_decimal : {false, true}) {
    Stream empty;
    empty.message(schema_message({is_decimal ? decimal : int_f("x"), utf8_f("s")}));
    Batch e{0, {{0, 0}, {0, 0}}, {}};
    // Five buffers: the first column's bitmap and values, and the string column's bitmap, offsets
    // and data, with only the data present.
    e.body.absent().absent().absent().absent().add(text("unused"));
    e.body.buffers[1] = fb::Buffer(64, 8);  // values beyond the body
    e.body.buffers[3] = fb::Buffer(-5, 0);  // offsets of no bytes
    empty.batch(e);
    // Only the decimal column's out-of-body values are refused; for the int column the same
    // descriptor is ignored because its length is zero.
    if (is_decimal) {
      EXPECT_TRUE(fails_with(empty.bytes, "buffer 1 (offset 64, length 8) lies outside"));
    } else {
      auto read_empty = read(empty.bytes);
      ASSERT_TRUE(read_empty) << read_empty.error();
      EXPECT_EQ(read_empty->num_rows(), 0);
    }
  }

  // An empty union's type ids and offsets, and a null array's null count that is not known.
  Stream u;
  // A dense union with one int child, and a null-typed column whose node declares null count -1.
  u.message(schema_message(
      {union_f("u", fb::UnionMode::Dense, {0}, {int_f("i")}),
       F{"n", fb::Type::Null, [](FlatBufferBuilder& b) { return fb::CreateNull(b).Union(); }}}));
  // Nodes: the union, its int child, and the null column. The four buffers are the union's type
  // ids and offsets and the child's bitmap and values; a null array has none.
  Batch ub{0, {{0, 0}, {0, 0}, {0, -1}}, {}};
  ub.body.absent().absent().absent().absent();
  // With length 0 the union's type ids and offsets are never resolved, so a length of 2^40 and an
  // offset of -8 both pass.
  ub.body.buffers[0] = fb::Buffer(0, 1LL << 40);
  ub.body.buffers[1] = fb::Buffer(-8, 8);
  u.batch(ub);
  auto empty_union = read(u.bytes);
  ASSERT_TRUE(empty_union) << empty_union.error();
  // The null count -1 of the empty null array comes back as 0, its length.
  EXPECT_EQ(empty_union->columns()[1]->null_count, 0);

  // Compressed: the unused bitmap is not decompressed.
  Stream z;
  // A 64-bit int column so the stored-as-is values buffer is exactly the prefix plus one value.
  z.message(schema_message({int_f("x", 64)}));
  Batch c{1, {{1, 0}}, {}, fb::CompressionType::Zstd};
  // The 2-byte bitmap is too short for the 8-byte length prefix a compressed buffer needs, but
  // with no nulls it is never decompressed. In the values buffer the first int64, -1, is that
  // prefix, and 42 is the single value.
  c.body.add(from_hex("0102")).add(le<std::int64_t>({-1, 42}));  // stored as is
  z.batch(c);
  auto compressed = read(z.bytes);
  ASSERT_TRUE(compressed) << compressed.error();
  EXPECT_EQ(value_at<std::int64_t>(*compressed->columns()[0], 1, 0), 42);
}

TEST(IpcBody, ReadsLayoutsZeroCopy) {
  Stream s;
  // Five columns that cover a fixed-width, a variable-length, a list, a dense union with two
  // children and a null layout.
  s.message(schema_message(
      {int_f("x"), utf8_f("s"), list_f("l", int_f("item", 8)),
       union_f("u", fb::UnionMode::Dense, {3, 1}, {bool_f("b"), utf8_f("t")}),
       F{"n", fb::Type::Null, [](FlatBufferBuilder& b) { return fb::CreateNull(b).Union(); }}}));
  // Nodes in depth-first order: x, s, l, l's int8 item, u, u's bool child b, u's string child t,
  // and n. n's null count equals its length of 3.
  Batch b{3, {{3, 0}, {3, 1}, {3, 0}, {3, 0}, {3, 0}, {2, 0}, {1, 0}, {3, 3}}, {}};
  b.body.absent().add(le<std::int32_t>({1, 2, 3}));
  // s holds "ab", an empty null slot and the two-byte character at offsets 2 to 4, which string_at
  // returns as its third value.
  b.body.add(bits({1, 0, 1})).add(le<std::int32_t>({0, 2, 2, 4})).add(text("ab\xC3\xBC"));
  // The list offsets {0, 0, 1, 3} make lists of 0, 1 and 2 of the items {7, 8, 9}.
  b.body.absent().add(le<std::int32_t>({0, 0, 1, 3})).absent().add(le<std::int8_t>({7, 8, 9}));
  // Type ids {3, 1, 3} send rows 0 and 2 to child b (id 3) at offsets 0 and 1, and row 1 to child
  // t (id 1) at offset 0.
  b.body.add(le<std::int8_t>({3, 1, 3})).add(le<std::int32_t>({0, 0, 1}));
  b.body.absent().add(bits({1, 0}));
  b.body.absent().add(le<std::int32_t>({0, 1})).add(text("z"));
  s.batch(b);
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->num_rows(), 3);
  const auto& columns = batch->columns();
  EXPECT_EQ(string_at(*columns[1], 2), "\xC3\xBC");
  EXPECT_FALSE(valid_at(*columns[1], 1));
  EXPECT_EQ(columns[2]->children[0]->length, 3);
  EXPECT_EQ(value_at<std::int8_t>(*columns[2]->children[0], 1, 2), 9);
  const ArrayData& u = *columns[3];
  // A dense union keeps only its type ids and offsets; there is no validity buffer in version 5
  // metadata.
  EXPECT_EQ(u.buffers.size(), 2u);  // type ids and offsets, no bitmap
  EXPECT_EQ(u.null_count, 0);
  EXPECT_EQ(string_at(*u.children[1], 0), "z");
  // A null array keeps no buffers, and its null count is its whole length.
  EXPECT_EQ(columns[4]->buffers.size(), 0u);
  EXPECT_EQ(columns[4]->null_count, 3);
  // Every present buffer points into the stream's own bytes, which shows that aligned buffers are
  // read in place, not copied.
  for (const auto& column : columns) {
    for (const BufferRef& buffer : column->buffers) {
      const auto* p = static_cast<const std::byte*>(buffer.data);
      if (p == nullptr) continue;
      EXPECT_TRUE(p >= s.bytes.data() && p < s.bytes.data() + s.bytes.size());
    }
  }
  // Exporting releases everything through the C data interface, nested children included.
  export_and_release(*batch);
}

TEST(IpcBody, EmptyArraysGetNonNullBuffers) {
  Stream s;
  s.message(schema_message({utf8_f("s"), int_f("x"), list_f("l", int_f("item"))}));
  // Nodes for the string, the int, the list and the list's child; these take 3 + 2 + 2 + 2 = 9
  // buffers, all absent.
  Batch b{0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {}};
  for (int i = 0; i < 9; ++i) b.body.absent();
  s.batch(b);
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  const ArrayData& strings = *batch->columns()[0];
  // The absent offsets come back as a present buffer whose one offset is 0, so an empty string
  // array still has offset 0 to read.
  ASSERT_NE(strings.buffers[1].data, nullptr);
  EXPECT_EQ(value_at<std::int32_t>(strings, 1, 0), 0);
  EXPECT_NE(strings.buffers[2].data, nullptr);
  EXPECT_NE(batch->columns()[1]->buffers[1].data, nullptr);
}

// The one offset of an empty string or list array may lie beyond the data, not below zero (as
// pyarrow's validation has it).
TEST(IpcBody, TheOffsetOfAnEmptyArrayIsNotNegative) {
  // Both offset layouts, string and list, with an allowed offset of 7 and a refused offset of -1.
  for (const bool list : {false, true}) {
    for (const std::int32_t offset : {7, -1}) {
      Stream s;
      s.message(schema_message({list ? list_f("l", int_f("item")) : utf8_f("s")}));
      // A list: its node, bitmap and offsets, then its child's node, bitmap and values. A string:
      // its node, bitmap, offsets and data.
      Batch b{0, {{0, 0}}, {}};
      // Only the one offset is present; the string data, or the list's validity, is absent.
      b.body.absent().add(le<std::int32_t>({offset})).absent();
      if (list) {
        b.nodes.emplace_back(0, 0);
        b.body.absent();
      }
      s.batch(b);
      auto batch = read(s.bytes);
      if (offset >= 0) {
        ASSERT_TRUE(batch) << batch.error();
        // The stored 7 comes back as offset 0, so an empty array reads the same whatever in-range
        // offset it stored.
        EXPECT_EQ(value_at<std::int32_t>(*batch->columns()[0], 1, 0), 0);
      } else {
        ASSERT_FALSE(batch);
        EXPECT_NE(batch.error().find("first offset -1 is negative"), std::string::npos)
            << batch.error();
      }
    }
  }
}

TEST(IpcBody, MisalignedBuffersAndMetadataAreCopied) {
  Stream s;
  s.message(schema_message({int_f("x", 64)}));
  Batch b{2, {{2, 0}}, {}};
  // The absent validity bitmap is the first buffer; the values buffer is added by hand below.
  b.body.absent();
  b.body.bytes = le<std::int32_t>({0});  // the values start 4 bytes into the body
  const Bytes values = le<std::int64_t>({-5, 1LL << 40});
  // The values take body bytes 4 to 20, so for int64 they are 4 bytes off the 8-byte alignment.
  b.body.bytes.insert(b.body.bytes.end(), values.begin(), values.end());
  // Padded to 24 bytes so that the body length stays a multiple of 8 while the buffer inside it is
  // not aligned.
  b.body.bytes.resize(24, std::byte{0});
  // Descriptor (offset 4, length 16) for the two int64 values.
  b.body.buffers.emplace_back(4, 16);
  s.batch(b);
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  const ArrayData& x = *batch->columns()[0];
  // The reader hands out an 8-aligned copy instead of the misaligned bytes in the stream.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x.buffers[1].data) % 8, 0u);
  EXPECT_EQ(value_at<std::int64_t>(x, 1, 1), 1LL << 40);

  // The whole stream 4 bytes off alignment: every message is realigned on the way.
  Bytes shifted(s.bytes.size() + 4);
  std::memcpy(shifted.data() + 4, s.bytes.data(), s.bytes.size());
  // Reading from the shifted view must realign both metadata and buffers.
  auto moved = read(std::span(shifted).subspan(4));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(value_at<std::int64_t>(*moved->columns()[0], 1, 0), -5);
}

TEST(IpcBody, BatchKeepsTheOwnerAlive) {
  int destroyed = 0;
  auto bytes = std::make_shared<Bytes>(int_stream().bytes);
  // The owner's deleter holds the last reference to the bytes, so they live exactly as long as the
  // owner does and its destruction is counted.
  std::shared_ptr<const void> owner(bytes.get(), [&destroyed, bytes](const void*) mutable {
    ++destroyed;
    bytes.reset();
  });
  const std::span<const std::byte> view(*bytes);
  // From here only the deleter's captured copy keeps the bytes alive behind the span.
  bytes.reset();
  std::unique_ptr<RecordBatch> batch;
  {
    auto reader = IpcStreamReader::open(view, std::move(owner));
    ASSERT_TRUE(reader);
    auto next = reader->next();
    ASSERT_TRUE(next && *next);
    // The batch is moved out, and the reader is destroyed at the end of this block.
    batch = std::make_unique<RecordBatch>(std::move(**next));
  }
  // With the reader gone the bytes are still alive: the batch holds the owner, and its zero-copy
  // buffers still read 7 from them.
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(value_at<std::int32_t>(*batch->columns()[0], 1, 0), 7);
  batch.reset();
  // Dropping the batch, the last holder, runs the owner's deleter exactly once.
  EXPECT_EQ(destroyed, 1);
}

// Lengths that no bytes pay for: 8 values per byte of the stream (and its decompressed buffers)
// and kUnpaidIpcValues more are read, one more is refused, in a record batch, a child, a
// dictionary, a batch without columns and in the batches of a stream together.
TEST(IpcBody, LengthsArePaidForByBytes) {
  // Each field type below can declare many values with no bytes behind them: nulls, a struct with
  // no fields, a fixed-size list or a binary of width 0.
  const F null_type{"n", fb::Type::Null,
                    [](FlatBufferBuilder& b) { return fb::CreateNull(b).Union(); }};
  const F empty_struct = struct_f("s", {});
  const F zero_width_list = fixed_list_f("f", 0, int_f("i"));
  const F zero_width_binary{"w", fb::Type::FixedSizeBinary, [](FlatBufferBuilder& b) {
                              return fb::CreateFixedSizeBinary(b, 0).Union();
                            }};
  // The stream of `fields` in one batch of `rows` rows. Its size, which the limit depends on, is
  // the same for any positive number of rows (a zero length is left out of the metadata).
  struct Unpaid {
    std::string name;
    std::vector<F> fields;
    std::function<Batch(std::int64_t)> batch;
  };
  // Every row null with no buffers at all: node {rows, rows}.
  const auto plain = [](std::int64_t rows) { return Batch{rows, {{rows, rows}}, {}}; };
  const std::vector<Unpaid> cases = {
      {"null", {null_type}, plain},
      {"struct without fields",
       {empty_struct},
       [](std::int64_t rows) {
         Batch b{rows, {{rows, 0}}, {}};
         b.body.absent();
         return b;
       }},
      {"fixed-size list of width 0",
       {zero_width_list},
       [](std::int64_t rows) {
         // The fixed-size list's child has length 0, since width 0 times any row count is 0.
         Batch b{rows, {{rows, 0}, {0, 0}}, {}};
         b.body.absent().absent().absent();
         return b;
       }},
      {"fixed-size binary of width 0",
       {zero_width_binary},
       [](std::int64_t rows) {
         Batch b{rows, {{rows, 0}}, {}};
         b.body.absent().absent();
         return b;
       }},
      {"a child: list of nulls",
       {list_f("l", null_type)},
       [](std::int64_t rows) {
         // One list holding every value of the child.
         Batch b{1, {{1, 0}, {rows, rows}}, {}};
         // The one list spans the whole child. Its end offset is capped at the int32 maximum so
         // the offsets buffer stays representable, and the limit is enforced on the child's node.
         b.body.absent().add(
             le<std::int32_t>({0, static_cast<std::int32_t>(std::min<std::int64_t>(
                                      rows, std::numeric_limits<std::int32_t>::max()))}));
         return b;
       }},
      {"no columns",
       {},
       [](std::int64_t rows) {
         return Batch{rows, {}, {}};
       }},
  };
  // Stream size is the same for any positive row count, because a length is a fixed-width integer
  // in the metadata.
  const auto stream_of = [](const Unpaid& c, std::int64_t rows) {
    return Stream().message(schema_message(c.fields)).batch(c.batch(rows)).bytes;
  };
  for (const Unpaid& c : cases) {
    const auto size = static_cast<std::int64_t>(stream_of(c, 1).size());
    // Example: for a 200-byte stream the limit is 8 × 200 + 1048576 = 1050176 values.
    const std::int64_t limit = kIpcValuesPerByte * size + kUnpaidIpcValues;
    ASSERT_EQ(stream_of(c, limit + 1).size(), static_cast<std::size_t>(size)) << c.name;
    if (c.name == "a child: list of nulls") {
      // The child's length comes from its node, the list's offsets end within it.
      EXPECT_TRUE(read(stream_of(c, limit))) << c.name;
      // The error names the list and then its child, showing the check is made per array as the
      // tree is read.
      EXPECT_TRUE(
          fails_with(stream_of(c, limit + 1), "field 'l': field 'n': " + std::to_string(limit + 1) +
                                                  " values are more than the stream "
                                                  "pays for: at most " +
                                                  std::to_string(limit)))
          << c.name;
      continue;
    }
    auto at_limit = read(stream_of(c, limit));
    ASSERT_TRUE(at_limit) << c.name << ": " << at_limit.error();
    EXPECT_EQ(at_limit->num_rows(), limit);
    // 2^62 rows too, so that the limit check is shown to refuse huge values and not to wrap when
    // counting against them.
    for (const std::int64_t rows : {limit + 1, std::int64_t{1} << 62}) {
      // With no columns the row count itself is refused, and the message spells out the rule; with
      // a column the field's value count is refused instead.
      const std::string error =
          c.fields.empty()
              ? std::to_string(rows) + " rows are more than the stream pays for: at most " +
                    std::to_string(limit) +
                    " (8 per byte of the stream and its decompressed "
                    "buffers, and 1048576 more)"
              : "field '" + c.fields[0].name + "': " + std::to_string(rows) +
                    " values are more than the stream pays for: at most " + std::to_string(limit);
      EXPECT_TRUE(fails_with(stream_of(c, rows), error)) << c.name;
    }
  }

  // A dictionary of nulls.
  const auto dictionary_stream = [&](std::int64_t values) {
    // One int8 index 0 to a dictionary of nulls with `values` entries.
    Batch indices = indices_batch(le<std::int8_t>({0}), 1);
    return Stream()
        .message(schema_message({dict_f("d", null_type, 0)}))
        .dictionary(0, false, Batch{values, {{values, values}}, {}})
        .batch(indices)
        .bytes;
  };
  // The same budget rule holds for dictionary batches, computed from the size of this stream.
  const std::int64_t dictionary_limit =
      kIpcValuesPerByte * static_cast<std::int64_t>(dictionary_stream(1).size()) + kUnpaidIpcValues;
  EXPECT_TRUE(read(dictionary_stream(dictionary_limit)));
  EXPECT_TRUE(fails_with(dictionary_stream(dictionary_limit + 1),
                         "dictionary batch 0: its " + std::to_string(dictionary_limit + 1) +
                             " values are more than the stream pays for"));

  // Batches that each pay for their rows, but not all together: read_all refuses them before
  // concatenating; each read alone is fine.
  const std::int64_t rows = kUnpaidIpcValues / 2 + 1000;
  Stream many;
  many.message(schema_message({null_type}));
  for (int i = 0; i < 3; ++i) many.batch(plain(rows));
  auto reader = IpcStreamReader::open(many.bytes, nullptr);
  ASSERT_TRUE(reader) << reader.error();
  auto all = reader->read_all();
  // read_all checks the summed rows against the stream before it joins the batches.
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().find("the record batches: " + std::to_string(3 * rows) +
                             " rows are more than the stream pays for"),
            std::string::npos)
      << all.error();
  // A fresh reader, since the first one's state after the refused read_all is not relied on here.
  auto one = IpcStreamReader::open(many.bytes, nullptr);
  ASSERT_TRUE(one);
  for (int i = 0; i < 3; ++i) {
    auto next = one->next();
    ASSERT_TRUE(next && *next) << (next ? "end" : next.error());
  }
}

TEST(IpcBody, SchemaWithoutFieldsKeepsTheRowCount) {
  Stream s;
  s.message(schema_message({}));
  // A batch with no nodes or buffers still carries its 5 rows.
  s.batch(Batch{5, {}, {}});
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->num_rows(), 5);
  EXPECT_TRUE(batch->columns().empty());
}

// ---------------------------------------------------------------------------------------------
// Dictionaries

TEST(IpcDictionary, AttachesDeltasAndReplacements) {
  Stream s;
  s.message(schema_message({dict_f("d", utf8_f(""), 0)}));
  s.dictionary(0, false, strings_batch({"old"}));
  // A non-delta batch for the same id replaces "old" rather than appending to it. The validity {1,
  // 1, 0} makes "x" null.
  s.dictionary(0, false, strings_batch({"a", "bc", "x"}, {1, 1, 0}));  // replaces "old"
  // Deltas append: 3 + 3 + 1 makes 7 values after the replacement.
  s.dictionary(0, true, strings_batch({"ü", "", "e"}, {1, 1, 1}));
  s.dictionary(0, true, strings_batch({"f"}));
  // The indices are {4, 0, 99, 6} with index 2 null, so the out-of-range 99 is never checked. The
  // others pick "", "a" and "f".
  s.batch(indices_batch(le<std::int8_t>({4, 0, 99, 6}), 4, bits({1, 1, 0, 1}), 1));
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  const ArrayData& d = *batch->columns()[0];
  ASSERT_TRUE(d.dictionary);
  const ArrayData& values = *d.dictionary;
  ASSERT_EQ(values.length, 7);
  EXPECT_EQ(values.null_count, 1);
  const std::vector<std::string> expected = {"a", "bc", "x", "ü", "", "e", "f"};
  for (std::int64_t i = 0; i < 7; ++i) {
    // Only value 2 ("x") is null in the combined dictionary, so its null count is 1.
    EXPECT_EQ(valid_at(values, i), i != 2) << i;
    // string_at still reads the bytes under a null, so "x" is there even though its slot is
    // invalid.
    EXPECT_EQ(string_at(values, i), expected[i]) << i;
  }
  // The schema's dictionary values type stays utf8 after concatenation.
  EXPECT_EQ(batch->schema().fields[0].dictionary->format, "u");
  export_and_release(*batch);
}

TEST(IpcDictionary, ConcatenatesNestedValues) {
  // Values struct<flag: bool, items: list<int16>>, base of 3 and delta of 2: bits of the delta
  // land at bit 3, list offsets move by the base's child length.
  F values = struct_f("", {bool_f("flag"), list_f("items", int_f("item", 16))});
  // A struct with a bool and a list of int16: nodes for the struct, the flag, the list and the
  // items, with `valid` empty meaning no struct bitmap.
  auto part = [](std::int64_t n, const Bytes& valid, std::int64_t nulls, const Bytes& flags,
                 const Bytes& offsets, std::int64_t items, const Bytes& item_values) {
    Batch b{n, {{n, nulls}, {n, 0}, {n, 0}, {items, 0}}, {}};
    if (valid.empty()) {
      b.body.absent();
    } else {
      b.body.add(valid);
    }
    b.body.absent().add(flags).absent().add(offsets).absent().add(item_values);
    return b;
  };
  Stream s;
  // Dictionary id 9 with int32 indices, whose batch below uses indices {4, 0}.
  s.message(schema_message({dict_f("d", values, 9, 32)}));
  // The base: 3 rows with no bitmap, flags {1, 0, 1}, offsets {0, 1, 1, 3} over items {10, 11,
  // 12}.
  s.dictionary(9, false,
               part(3, {}, 0, bits({1, 0, 1}), le<std::int32_t>({0, 1, 1, 3}), 3,
                    le<std::int16_t>({10, 11, 12})));
  // The delta: 2 rows with bitmap {0, 1} and one null, flags {1, 1}, offsets {0, 0, 2} over items
  // {20, 21}.
  s.dictionary(9, true,
               part(2, bits({0, 1}), 1, bits({1, 1}), le<std::int32_t>({0, 0, 2}), 2,
                    le<std::int16_t>({20, 21})));
  s.batch(indices_batch(le<std::int32_t>({4, 0}), 2));
  auto batch = read(s.bytes);
  ASSERT_TRUE(batch) << batch.error();
  const ArrayData& dict = *batch->columns()[0]->dictionary;
  ASSERT_EQ(dict.length, 5);
  // The base had no bitmap, so concatenation builds one: all base rows valid, then the delta's {0,
  // 1}, giving {1, 1, 1, 0, 1}.
  EXPECT_EQ(dict.null_count, 1);
  const std::vector<int> valid = {1, 1, 1, 0, 1};
  const std::vector<int> flags = {1, 0, 1, 1, 1};
  const ArrayData& flag = *dict.children[0];
  const ArrayData& items = *dict.children[1];
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(valid_at(dict, i), valid[i] == 1) << i;
    // Bools are bit-packed, so bit i % 8 of byte i / 8 is read directly, showing the delta's bits
    // started at bit 3.
    const auto byte = static_cast<const std::uint8_t*>(flag.buffers[1].data)[i / 8];
    EXPECT_EQ((byte >> (i % 8)) & 1, flags[i]) << i;
  }
  // Delta offsets {0, 0, 2} are shifted by the base's 3 items to {3, 3, 5} and appended after {0,
  // 1, 1, 3}.
  const std::vector<std::int32_t> offsets = {0, 1, 1, 3, 3, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(value_at<std::int32_t>(items, 1, i), offsets[i]) << i;
  // Item 4 is the delta's second value 21, placed after the base's three items.
  EXPECT_EQ(value_at<std::int16_t>(*items.children[0], 1, 4), 21);
  export_and_release(*batch);
}

TEST(IpcDictionary, ChecksIndicesAndOrder) {
  auto with_schema = [](std::vector<F> fields) {
    Stream s;
    s.message(schema_message(fields));
    return s;
  };
  const F d = dict_f("d", utf8_f(""), 0);
  // The same dictionary with unsigned 64-bit indices, so the largest index can be tried.
  const F du = dict_f("d", utf8_f(""), 0, 64, false);
  struct Case {
    Stream stream;
    std::string error;
  };
  std::vector<Case> cases;
  // A batch that uses dictionary id 0 before any dictionary batch for it.
  cases.push_back({with_schema({d}).batch(indices_batch(le<std::int8_t>({0}), 1)),
                   "no dictionary batch was read for dictionary id 0"});
  cases.push_back({with_schema({d})
                       .dictionary(0, false, strings_batch({"a", "b"}))
                       .batch(indices_batch(le<std::int8_t>({1, 2}), 2)),
                   "field 'd': index 2 at position 1 is outside the dictionary of 2 values"});
  cases.push_back({with_schema({d})
                       .dictionary(0, false, strings_batch({"a", "b"}))
                       .batch(indices_batch(le<std::int8_t>({-1}), 1)),
                   "index -1 at position 0 is outside"});
  // ~0ULL is printed as 18446744073709551615, not -1, so an unsigned index is compared as
  // unsigned.
  cases.push_back({with_schema({du})
                       .dictionary(0, false, strings_batch({"a"}))
                       .batch(indices_batch(le<std::uint64_t>({~0ULL}), 1)),
                   "index 18446744073709551615 at position 0 is outside"});
  cases.push_back({with_schema({d}).dictionary(5, false, strings_batch({"a"})),
                   "dictionary batch for id 5, which no field uses"});
  cases.push_back({with_schema({d}).dictionary(0, true, strings_batch({"a"})),
                   "delta dictionary batch for id 0 before any dictionary"});
  // Values in a dictionary batch get the same UTF-8 check as a column, under "dictionary batch 0:
  // ".
  cases.push_back({with_schema({d}).dictionary(0, false, strings_batch({"\xFF"})),
                   "dictionary batch 0: field '': invalid UTF-8"});
  for (const Case& c : cases) EXPECT_TRUE(fails_with(c.stream.bytes, c.error)) << c.error;

  // Lengths that no bytes back cannot make a concatenation allocate out of proportion: each
  // dictionary batch holds no more values than the stream pays for, but 200 of them combined
  // would need a validity bitmap of 25 MiB for a stream of some 40 KiB.
  const F empty_struct = dict_f("d", struct_f("", {}), 0);
  // The base has 8 values with one null, so any concatenation with it must carry a validity bitmap
  // over every later value too.
  Batch with_bitmap{8, {{8, 1}}, {}};
  with_bitmap.body.add(bits({1, 1, 0, 1, 1, 1, 1, 1}));
  // Each delta declares kUnpaidIpcValues empty structs with no buffers, within the per-batch
  // limit.
  Batch unbacked{kUnpaidIpcValues, {{kUnpaidIpcValues, 0}}, {}};
  unbacked.body.absent();
  Stream deltas = with_schema({empty_struct});
  deltas.dictionary(0, false, with_bitmap);
  for (int i = 0; i < 200; ++i) deltas.dictionary(0, true, unbacked);
  // The refusal comes when the concatenation is built, before it allocates the bitmap for all 200
  // deltas.
  EXPECT_TRUE(
      fails_with(deltas.batch(indices_batch(le<std::int8_t>({0}), 1)).bytes,
                 "dictionary id 0: the concatenation would be out of proportion to the stream"));
  // One that is longer than any the stream pays for is refused before that.
  const std::int64_t huge = std::int64_t{1} << 62;
  // A 2^62-value delta fails the per-batch check first, so the concatenation check is never
  // reached.
  EXPECT_TRUE(fails_with(with_schema({empty_struct})
                             .dictionary(0, false, with_bitmap)
                             .dictionary(0, true, Batch{huge, {{huge, 0}}, unbacked.body})
                             .batch(indices_batch(le<std::int8_t>({0}), 1))
                             .bytes,
                         "dictionary batch 0: its 4611686018427387904 values are more than the "
                         "stream pays for"));

  // A dictionary batch without data.
  auto b = std::make_unique<FlatBufferBuilder>();
  // A DictionaryBatch header with id 0 but no data table.
  auto header = fb::CreateDictionaryBatch(*b, 0);
  finish_message(*b, fb::MessageHeader::DictionaryBatch, header.Union(), 0);
  EXPECT_TRUE(fails_with(with_schema({d}).message(b).bytes, "dictionary batch 0 has no data"));

  // Indices of null slots are not looked at.
  auto ok = read(with_schema({d})
                     .dictionary(0, false, strings_batch({"a"}))
                     .batch(indices_batch(le<std::int8_t>({0, 100}), 2, bits({1, 0}), 1))
                     .bytes);
  // Index 100 sits under a null, so it is not checked against the one-value dictionary.
  EXPECT_TRUE(ok) << ok.error();
}

// ---------------------------------------------------------------------------------------------
// Compression

Bytes zstd_frame(const Bytes& data) {
  // Compression level 3. The vector is cut to the frame's real size after ZSTD_compress.
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

Bytes lz4_frame(const Bytes& data) {
  // Default preferences (nullptr) and a buffer sized by LZ4F_compressFrameBound, then cut to the
  // frame's real size.
  Bytes out(LZ4F_compressFrameBound(data.size(), nullptr));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), nullptr));
  return out;
}

// A compressed buffer: the declared length, then the payload.
Bytes compressed(std::int64_t declared, const Bytes& payload) {
  // An 8-byte length prefix in the host's byte order, then the payload. A declared -1 marks a
  // payload stored as is.
  Bytes out(sizeof declared + payload.size());
  std::memcpy(out.data(), &declared, sizeof declared);
  if (!payload.empty()) std::memcpy(out.data() + sizeof declared, payload.data(), payload.size());
  return out;
}

Stream compressed_stream(fb::CompressionType codec, const Bytes& values_buffer,
                         std::int64_t length = 4) {
  Stream s;
  s.message(schema_message({int_f("x", 32)}));
  // `codec` sets the batch's body compression. The bitmap is absent, so only the values buffer
  // goes through the codec.
  Batch b{length, {{length, 0}}, {}, codec};
  b.body.absent().add(values_buffer);
  s.batch(b);
  return s;
}

TEST(IpcCompression, DecompressesBuffers) {
  const Bytes values = le<std::int32_t>({1, -2, 3, 1 << 30});
  for (auto codec : {fb::CompressionType::Zstd, fb::CompressionType::Lz4Frame}) {
    const Bytes frame = codec == fb::CompressionType::Zstd ? zstd_frame(values) : lz4_frame(values);
    // 16 is the size of the four int32 values before compression.
    auto batch = read(compressed_stream(codec, compressed(16, frame)).bytes);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(value_at<std::int32_t>(*batch->columns()[0], 1, 3), 1 << 30);
    // Stored as is: length -1, the buffer follows and is read in place.
    const Stream stored = compressed_stream(codec, compressed(-1, values));
    auto raw = read(stored.bytes);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(value_at<std::int32_t>(*raw->columns()[0], 1, 1), -2);
  }
  // A large run of zeros: the bound on the declared length leaves room for real ratios.
  const Bytes zeros(8 << 20, std::byte{0});
  for (auto codec : {fb::CompressionType::Zstd, fb::CompressionType::Lz4Frame}) {
    const Bytes frame = codec == fb::CompressionType::Zstd ? zstd_frame(zeros) : lz4_frame(zeros);
    auto batch = read(compressed_stream(codec, compressed(zeros.size(), frame), 2 << 20).bytes);
    ASSERT_TRUE(batch) << batch.error();
  }
}

TEST(IpcCompression, RefusesBadBuffers) {
  const Bytes values = le<std::int32_t>({1, 2, 3, 4});
  const Bytes z = zstd_frame(values);
  const Bytes l = lz4_frame(values);
  struct Case {
    fb::CompressionType codec;
    Bytes buffer;
    std::string error;
  };
  // Worked cases: a 4-byte buffer cannot hold the 8-byte prefix; declaring 20 against a 16-byte
  // frame, or 8, must fail; 2^40 and 100000 are too large for the frames given and are refused
  // before decompressing; -2 is neither a length nor the stored-as-is marker; an LZ4 frame with
  // its last 4 bytes cut off is unfinished.
  const std::vector<Case> cases = {
      {fb::CompressionType::Zstd, le<std::int32_t>({16}),
       "compressed buffer 1 of 4 bytes has no room for its length prefix"},
      {fb::CompressionType::Zstd, compressed(20, z),
       "buffer 1: zstd buffer decompressed to 16 bytes, expected 20"},
      {fb::CompressionType::Zstd, compressed(8, z), "buffer 1: zstd: "},
      {fb::CompressionType::Zstd, compressed(16, text("not a frame")), "buffer 1: zstd: "},
      {fb::CompressionType::Zstd, compressed(std::int64_t{1} << 40, z),
       "cannot decompress to the 1099511627776 bytes it declares"},
      {fb::CompressionType::Zstd, compressed(-2, z), "cannot decompress to the -2 bytes"},
      {fb::CompressionType::Lz4Frame, compressed(20, l),
       "LZ4 frame buffer decompressed to 16 bytes, expected 20"},
      {fb::CompressionType::Lz4Frame, compressed(8, l),
       "LZ4 frame buffer decompressed to an unfinished frame of 8 bytes, expected 8"},
      {fb::CompressionType::Lz4Frame, compressed(16, Bytes(l.begin(), l.end() - 4)),
       "unfinished frame"},
      {fb::CompressionType::Lz4Frame, compressed(16, text("garbage!")), "buffer 1: LZ4 frame: "},
      {fb::CompressionType::Lz4Frame, compressed(100000, l),
       "a LZ4 frame buffer of " + std::to_string(l.size()) +
           " bytes cannot decompress to the 100000 bytes it declares"},
      {static_cast<fb::CompressionType>(5), compressed(16, z), "unknown compression codec 5"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(compressed_stream(c.codec, c.buffer).bytes, c.error)) << c.error;
  }

  // A record batch built by hand, with zero length and zero-length buffers, so that only the
  // compression method is wrong.
  Stream s;
  s.message(schema_message({int_f("x")}));
  auto b = std::make_unique<FlatBufferBuilder>();
  const std::vector<fb::FieldNode> nodes = {{0, 0}};
  const std::vector<fb::Buffer> buffers = {{0, 0}, {0, 0}};
  // Method 1 is outside the BodyCompressionMethod enum, which must be refused.
  auto compression = fb::CreateBodyCompression(*b, fb::CompressionType::Zstd,
                                               static_cast<fb::BodyCompressionMethod>(1));
  auto header = fb::CreateRecordBatch(*b, 0, b->CreateVectorOfStructs(nodes),
                                      b->CreateVectorOfStructs(buffers), compression);
  finish_message(*b, fb::MessageHeader::RecordBatch, header.Union(), 0);
  EXPECT_TRUE(fails_with(s.message(b).bytes, "unknown body compression method 1"));
}

// ---------------------------------------------------------------------------------------------
// A stream written by pyarrow: int32 with a null, strings, list<int8>, dictionary<int32, string>
// and a dense union<f: double, b: bool>, five rows.

const Bytes& pyarrow_stream() {
  // A function-local static, so the hex is parsed once and the returned reference stays valid
  // across tests.
  static const Bytes bytes = from_hex(
      "fffffffff00100001000000000000a000c000600050008000a000000000104000400000014ffffff040000000500"
      "0000"
      "9001000054010000f8000000b00000000400000094feffff0000010e180000002400000004000000020000005400"
      "0000"
      "2c000000010000007500000008000c0006000800080000000000010004000000020000000000000001000000dcfe"
      "ffff"
      "0000010610000000140000000400000000000000010000006200000004ffffff00ffffff00000103100000001800"
      "0000"
      "04000000000000000100000066000600080006000600000000000200100018000800060007000c00100014001000"
      "0000"
      "0000010514000000340000001c000000040000000000000001000000640000000800080000000400080000000400"
      "0000"
      "40ffffff000000012000000084ffffff80ffffff0000010c14000000180000000400000001000000100000000100"
      "0000"
      "6c000000acffffffa8ffffff0000010210000000180000000400000000000000040000006974656d000000009cff"
      "ffff"
      "0000000108000000d8ffffff00000105100000001800000004000000000000000100000073000000040004000400"
      "0000"
      "100014000800060007000c00000010001000000000000102100000001c0000000400000000000000010000006900"
      "0000"
      "08000c000800070008000000000000012000000000000000ffffffffa800000014000000000000000c0014000600"
      "0500"
      "08000c000c0000000002040014000000180000000000000008000a0000000400080000001000000000000a001800"
      "0c00"
      "040008000a0000004c00000010000000020000000000000000000000030000000000000000000000000000000000"
      "0000"
      "00000000000000000c00000000000000100000000000000002000000000000000000000001000000020000000000"
      "0000"
      "0000000000000000000000000100000002000000000000007879000000000000ffffffffe8010000140000000000"
      "0000"
      "0c0016000600050008000c000c0000000003040018000000d80000000000000000000a0018000c00040008000a00"
      "0000"
      "2c010000100000000500000000000000000000001100000000000000000000000100000000000000080000000000"
      "0000"
      "14000000000000002000000000000000010000000000000028000000000000001800000000000000400000000000"
      "0000"
      "07000000000000004800000000000000010000000000000050000000000000001800000000000000680000000000"
      "0000"
      "00000000000000006800000000000000040000000000000070000000000000000100000000000000780000000000"
      "0000"
      "14000000000000009000000000000000050000000000000098000000000000001400000000000000b00000000000"
      "0000"
      "0100000000000000b8000000000000001800000000000000d0000000000000000000000000000000d00000000000"
      "0000"
      "01000000000000000000000008000000050000000000000001000000000000000500000000000000010000000000"
      "0000"
      "05000000000000000100000000000000040000000000000000000000000000000500000000000000010000000000"
      "0000"
      "05000000000000000000000000000000030000000000000001000000000000000200000000000000000000000000"
      "0000"
      "1d00000000000000010000000000000003000000fcffffff05000000000000001d00000000000000000000000200"
      "0000"
      "020000000200000004000000070000006162c3bc78797a001d000000000000000000000001000000010000000300"
      "0000"
      "030000000400000001020304000000001b0000000000000000000000010000000000000000000000010000000000"
      "0000"
      "00010001000000000000000000000000010000000100000002000000000000000300000000000000000000000000"
      "f83f"
      "000000000000044000000000000000000100000000000000ffffffff00000000");
  return bytes;
}

TEST(IpcPyarrow, ReadsEveryColumn) {
  auto batch = read(pyarrow_stream());
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->num_rows(), 5);
  const auto& fields = batch->schema().fields;
  ASSERT_EQ(fields.size(), 5u);
  // Column formats: int32, utf8, a list, a dictionary column whose own format is its int32 index
  // type, and a dense union with type ids 0 and 1.
  EXPECT_EQ(fields[0].format, "i");
  EXPECT_EQ(fields[1].format, "u");
  EXPECT_EQ(fields[2].format, "+l");
  EXPECT_EQ(fields[3].format, "i");
  EXPECT_EQ(fields[3].dictionary->format, "u");
  EXPECT_EQ(fields[4].format, "+ud:0,1");
  const auto& c = batch->columns();
  EXPECT_EQ(value_at<std::int32_t>(*c[0], 1, 3), -4);
  EXPECT_FALSE(valid_at(*c[0], 1));
  EXPECT_EQ(string_at(*c[1], 3), "\xC3\xBC");
  EXPECT_EQ(c[2]->children[0]->length, 4);
  // Takes row 4's index and looks it up in the dictionary's values.
  EXPECT_EQ(string_at(*c[3]->dictionary, value_at<std::int32_t>(*c[3], 1, 4)), "y");
  EXPECT_EQ(c[4]->children[1]->length, 2);
  export_and_release(*batch);
}

TEST(IpcPyarrow, CutsAndByteChangesFailCleanly) {
  const Bytes& whole = pyarrow_stream();
  std::size_t read_ok = 0;
  // Every prefix is tried; at most the few cuts at and after the start of the end marker may still
  // read.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    auto result = read(std::span(whole).first(cut));
    if (result) ++read_ok;
  }
  // Only the cut before the 8-byte end-of-stream marker, and cuts inside it, still read.
  EXPECT_LE(read_ok, 8u);
  std::size_t failed = 0;
  std::size_t succeeded = 0;
  Bytes mutated = whole;
  // Each byte is XORed in turn with three masks. A read must either succeed, and then also export
  // and release, or fail with a nonempty message.
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (std::uint8_t change : {0x01, 0x80, 0xFF}) {
      mutated[at] = whole[at] ^ std::byte{change};
      auto result = read(mutated);
      if (result) {
        export_and_release(*result);
        ++succeeded;
      } else {
        EXPECT_FALSE(result.error().empty());
        ++failed;
      }
    }
    // Restores the byte so that each pass changes exactly one byte of the stream.
    mutated[at] = whole[at];
  }
  // Both counts must be positive, so the loop shows it reached both outcomes, and not only
  // refusals or only successes.
  EXPECT_GT(failed, 0u);
  EXPECT_GT(succeeded, 0u);
}

}  // namespace
}  // namespace quenrith::arrow
