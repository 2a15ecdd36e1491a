// Throughput of the mr64 decoder against a plain memcpy of the same output bytes, in one run.
// After the usual table it prints each decoder benchmark's throughput as a fraction of memcpy's.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backends/mr64_codec.h"
#include "lib/buffer.h"

namespace {

using quenrith::Buffer;
using quenrith::backends::decompress_mr64;
using quenrith::backends::decompress_mr64_add;

constexpr std::uint64_t kElements = 8'000'000;
constexpr std::size_t kOutputBytes = kElements * sizeof(std::uint64_t);

std::vector<std::byte> random_chunk(std::uint32_t eta) {
  const std::uint64_t groups = (kElements + 3) / 4;
  const std::uint64_t blocks = (groups * eta + 63) / 64;
  std::vector<std::byte> chunk(blocks * 32);
  std::mt19937_64 rng(eta);
  for (std::size_t i = 0; i < chunk.size(); i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(chunk.data() + i, &w, 8);
  }
  return chunk;
}

// Both sides touched once beforehand, so the loop measures copying, not page faults.
void BM_Memcpy(benchmark::State& state) {
  std::vector<std::byte> source = random_chunk(64);
  Buffer target(kOutputBytes);
  std::memset(target.data(), 0, kOutputBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kOutputBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The same copy into a freshly allocated Buffer: what producing any new output of this size costs
// before a single word is decoded (page faults and the kernel's zeroing of fresh pages).
void BM_MemcpyFreshBuffer(benchmark::State& state) {
  std::vector<std::byte> source = random_chunk(64);
  for (auto _ : state) {
    Buffer target(kOutputBytes);
    std::memcpy(target.data(), source.data(), kOutputBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_MemcpyFreshBuffer)->Unit(benchmark::kMillisecond);

// Each call allocates its result, as the matrix builder does.
void BM_Decompress(benchmark::State& state) {
  const auto eta = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::byte> chunk = random_chunk(eta);
  for (auto _ : state) {
    auto words = decompress_mr64(chunk, kElements, 1, eta);
    if (!words) {
      state.SkipWithError(words.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(words->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_Decompress)->Arg(13)->Arg(32)->Arg(48)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_DecompressAdd(benchmark::State& state) {
  const auto eta = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::byte> chunk = random_chunk(eta);
  std::vector<std::uint64_t> accumulator(kElements);
  for (auto _ : state) {
    auto status = decompress_mr64_add(chunk, kElements, 1, eta, accumulator);
    if (!status) {
      state.SkipWithError(status.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(accumulator.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_DecompressAdd)->Arg(13)->Arg(32)->Arg(48)->Arg(64)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each benchmark's bytes per second (the median when run with
// repetitions) for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      if (!aggregate && run.repetitions > 1) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      const std::string& args = run.run_name.args;
      rates_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = rate->second;
    }
  }

  void PrintRatios() const {
    auto memcpy_rate = rates_.find("BM_Memcpy");
    if (memcpy_rate == rates_.end()) return;
    std::printf("\nthroughput relative to memcpy (%.2f GB/s):\n", memcpy_rate->second / 1e9);
    for (const auto& [name, rate] : rates_) {
      if (name == "BM_Memcpy") continue;
      std::printf("  %-24s %6.2f GB/s  %5.1f%%\n", name.c_str(), rate / 1e9,
                  100.0 * rate / memcpy_rate->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
