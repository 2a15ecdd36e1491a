// A blob of many tiny chunks read through BlobStream as a file read feeds it: what each chunk costs
// beyond its bytes (key and cipher set-up, tag check, bookkeeping). The per_chunk counter is the
// processor time of one whole blob divided by its chunk count, in seconds (processor time, so that
// other work on a shared machine does not count); it includes the blob's fixed cost (unwrapping its
// master key), which BM_NoChunks shows on its own.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binformats/blob_stream.h"
#include "blob_writer.h"
#include "platform/crypto/rsa.h"
#include "platform/storage/backend.h"

namespace {

namespace ts = quenrith::test_support;
using quenrith::binformats::BlobStream;
using quenrith::binformats::ChunkConsumer;
using quenrith::binformats::ChunkPlan;

struct Key {
  ts::Pkey pkey = ts::generate_rsa(2048);
  quenrith::crypto::RsaPrivateKey recipient = [this] {
    auto key = quenrith::crypto::RsaPrivateKey::from_pem(ts::pkcs8_pem(pkey.get()));
    if (!key) throw std::runtime_error(key.error());
    return std::move(*key);
  }();
};

const Key& key() {
  static const Key k;
  return k;
}

// One blob per (count, size), made once: sealing a hundred thousand chunks takes a while.
const ts::ByteVec& blob(std::size_t count, std::size_t size) {
  static std::map<std::pair<std::size_t, std::size_t>, ts::ByteVec> blobs;
  auto [at, fresh] = blobs.try_emplace({count, size});
  if (fresh) {
    const std::vector<ts::ByteVec> chunks(count, ts::pattern_bytes(size, 1));
    at->second = ts::encode(ts::seal_blob(ts::pattern_bytes(32, 2), {key().pkey.get()},
                                          ts::from_text(R"({"info": {"nrows": 0, "ncols": 0, )"
                                                        R"("dtype": "x"}})"),
                                          chunks));
  }
  return at->second;
}

// Takes every chunk in pieces, as the share readers do, and keeps only a running sum.
struct Summer final : ChunkConsumer {
  void on_header(const quenrith::binformats::DataType&, quenrith::binformats::Metadata,
                 std::uint64_t) override {}
  ChunkPlan begin_chunk(std::uint64_t, std::uint64_t) override {
    return {ChunkPlan::Mode::Pieces, {}};
  }
  void on_bytes(std::uint64_t, std::uint64_t, std::span<const std::byte> bytes) override {
    for (std::byte b : bytes) sum += std::to_integer<unsigned>(b);
  }
  void end_chunk(std::uint64_t) override { ++ended; }
  std::uint64_t sum = 0;
  std::uint64_t ended = 0;
};

void read_blob(benchmark::State& state, std::size_t count, std::size_t size) {
  const ts::ByteVec& data = blob(count, size);
  for (auto _ : state) {
    Summer summer;
    BlobStream stream(key().recipient, 0, summer);
    const auto read = quenrith::storage::feed_sink(data, stream);
    stream.finish();
    if (!read.result || !stream.result() || summer.ended != count) {
      state.SkipWithError("the blob did not read");
      return;
    }
    benchmark::DoNotOptimize(summer.sum);
  }
  if (count > 0) {
    state.counters["per_chunk"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }
}

void BM_NoChunks(benchmark::State& state) { read_blob(state, 0, 0); }
BENCHMARK(BM_NoChunks)->Unit(benchmark::kMillisecond);

// 100,000 chunks of 1 byte (17 sealed) and of 17 bytes (33 sealed).
void BM_TinyChunks(benchmark::State& state) {
  read_blob(state, static_cast<std::size_t>(state.range(0)),
            static_cast<std::size_t>(state.range(1)));
}
BENCHMARK(BM_TinyChunks)
    ->Args({100000, 1})
    ->Args({100000, 17})
    ->Unit(benchmark::kMillisecond);

}  // namespace
