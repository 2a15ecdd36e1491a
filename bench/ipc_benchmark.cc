// Reading the first record batch of an uncompressed IPC stream of fixed-width columns without
// nulls. The reader checks metadata and buffer bounds only and points into the stream, so the
// time should not grow with the stream's size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lib/buffer.h"
#include "platform/arrow/ipc_format_generated.h"
#include "platform/arrow/ipc_reader.h"

namespace quenrith::arrow {
namespace {

namespace fbs = quenrith::arrow::fb;

// One fixed-width column: `width` is its value size in bytes, which sets both its Arrow type and
// its data buffer length.
struct Column {
  const char* name;
  fbs::Type type;
  int width;
};

// Rows take 8 + 8 + 4 + 4 = 24 bytes, which make_stream divides the wanted body size by.
constexpr Column kColumns[] = {
    {"a", fbs::Type::Int, 8},
    {"b", fbs::Type::FloatingPoint, 8},
    {"c", fbs::Type::Int, 4},
    {"d", fbs::Type::FloatingPoint, 4},
};

// Int becomes a signed integer of width * 8 bits (8 gives 64); any other type becomes
// FloatingPoint, Double for width 8 and Single otherwise.
flatbuffers::Offset<void> type_of(flatbuffers::FlatBufferBuilder& b, const Column& c) {
  if (c.type == fbs::Type::Int) return fbs::CreateInt(b, c.width * 8, true).Union();
  return fbs::CreateFloatingPoint(b, c.width == 8 ? fbs::Precision::Double : fbs::Precision::Single)
      .Union();
}

// Frames one message: the 0xFFFFFFFF marker, the metadata length rounded up to 8, the flatbuffer,
// then zero padding, e.g. 203 bytes gives length 208 and 5 padding bytes.
void append_message(std::vector<std::byte>& out, const flatbuffers::FlatBufferBuilder& b) {
  const std::size_t size = (b.GetSize() + 7) / 8 * 8;
  const std::uint32_t prefix[2] = {0xFFFFFFFF, static_cast<std::uint32_t>(size)};
  const auto* p = reinterpret_cast<const std::byte*>(prefix);
  out.insert(out.end(), p, p + sizeof prefix);
  const auto* data = reinterpret_cast<const std::byte*>(b.GetBufferPointer());
  out.insert(out.end(), data, data + b.GetSize());
  out.resize(out.size() + size - b.GetSize(), std::byte{0});
}

// A stream whose record batch body is about `body_bytes` long, in one aligned Buffer.
std::shared_ptr<const Buffer> make_stream(std::int64_t body_bytes) {
  std::int64_t row_bytes = 0;
  for (const Column& c : kColumns) row_bytes += c.width;
  // Truncates, so the body is at most body_bytes: 1 << 20 gives 43690 rows of 24 bytes, 1048560
  // bytes.
  const std::int64_t rows = body_bytes / row_bytes;

  std::vector<std::byte> head;
  {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fbs::Field>> fields;
    for (const Column& c : kColumns) {
      fields.push_back(fbs::CreateField(b, b.CreateString(c.name), false, c.type, type_of(b, c)));
    }
    auto schema = fbs::CreateSchema(b, fbs::Endianness::Little, b.CreateVector(fields));
    b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::Schema,
                                schema.Union(), 0));
    append_message(head, b);
  }
  std::vector<fbs::FieldNode> nodes;
  std::vector<fbs::Buffer> buffers;
  std::int64_t body = 0;
  for (const Column& c : kColumns) {
    // Zero nulls, so each column's validity buffer is empty and sits at the current body offset.
    nodes.emplace_back(rows, 0);
    buffers.emplace_back(body, 0);
    buffers.emplace_back(body, rows * c.width);
    // Each data buffer starts on an 8-byte boundary; the padded running total becomes the body
    // length declared in the message.
    body += (rows * c.width + 7) / 8 * 8;
  }
  {
    flatbuffers::FlatBufferBuilder b;
    auto batch = fbs::CreateRecordBatch(b, rows, b.CreateVectorOfStructs(nodes),
                                        b.CreateVectorOfStructs(buffers));
    b.Finish(fbs::CreateMessage(b, fbs::MetadataVersion::V5, fbs::MessageHeader::RecordBatch,
                                batch.Union(), body));
    append_message(head, b);
  }
  // The last 8 bytes hold the end-of-stream marker, a continuation word followed by a zero length.
  Buffer stream(head.size() + static_cast<std::size_t>(body) + 8);
  std::memcpy(stream.data(), head.data(), head.size());
  for (std::int64_t i = 0; i < body; ++i) stream.data()[head.size() + i] = std::byte(i * 31);
  const std::uint32_t end[2] = {0xFFFFFFFF, 0};
  std::memcpy(stream.data() + head.size() + body, end, sizeof end);
  return std::make_shared<const Buffer>(std::move(stream));
}

void BM_ReadFirstBatch(benchmark::State& state) {
  // Built once outside the loop, so only opening and reading the first batch is timed.
  const auto stream = make_stream(state.range(0));
  for (auto _ : state) {
    // The reader gets the owning Buffer alongside the span, so batches can point into the stream.
    auto reader = IpcStreamReader::open(stream->span(), stream);
    auto batch = reader->next();
    if (!batch || !*batch) {
      state.SkipWithError("the stream did not read");
      break;
    }
    benchmark::DoNotOptimize((*batch)->columns().data());
  }
  state.counters["stream_bytes"] = static_cast<double>(stream->size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream->size()));
}
// Two sizes a hundredfold apart; similar times show the read does not scale with stream size.
BENCHMARK(BM_ReadFirstBatch)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenrith::arrow
