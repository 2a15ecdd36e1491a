// Decryption of one 64 MiB chunk: our paths against raw OpenSSL EVP AES-256-OCB on the same bytes,
// in one run. After the usual table it prints each path's throughput relative to its raw OpenSSL
// counterpart (in place against in place, fresh output buffer against fresh output buffer).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "binformats/blob.h"
#include "lib/buffer.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"

namespace {

using quenrith::Buffer;
using quenrith::binformats::PseudorandomKey;

constexpr std::size_t kPlaintextSize = std::size_t{64} << 20;
constexpr std::size_t kSealedSize = kPlaintextSize + 16;

struct Fixture {
  PseudorandomKey prk{};
  std::array<std::byte, 44> okm{};  // chunk 0: nonce, then key
  Buffer sealed{kSealedSize};

  Fixture() {
    std::mt19937_64 rng(42);
    for (auto& b : prk) b = static_cast<std::byte>(rng());
    std::array<std::byte, 16> info{};  // chunk 0
    if (!quenrith::crypto::hkdf_sha256_expand(prk, info, okm)) throw std::runtime_error("hkdf");
    std::vector<std::byte> plaintext(kPlaintextSize);
    for (std::size_t i = 0; i < kPlaintextSize; i += 8) {
      const std::uint64_t w = rng();
      std::memcpy(plaintext.data() + i, &w, 8);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ocb(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key(), nonce()) == 1 &&
        EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<unsigned char*>(plaintext.data()),
                          static_cast<int>(kPlaintextSize)) == 1 &&
        EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + kPlaintextSize) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OCB encryption");
  }
  const unsigned char* nonce() const { return reinterpret_cast<const unsigned char*>(okm.data()); }
  const unsigned char* key() const {
    return reinterpret_cast<const unsigned char*>(okm.data() + 12);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Raw OpenSSL: one context, one update over the whole chunk, tag checked at the end.
bool raw_decrypt(const Fixture& f, const std::byte* in, std::byte* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ocb(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, f.key(), f.nonce()) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                      const_cast<std::byte*>(in + kPlaintextSize)) == 1 &&
                  EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in),
                                    static_cast<int>(kPlaintextSize)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// In-place runs decrypt a working copy; restoring the ciphertext is not timed.
template <class Decrypt>
void run_in_place(benchmark::State& state, Decrypt decrypt) {
  const Fixture& f = fixture();
  Buffer work(kSealedSize);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), f.sealed.data(), kSealedSize);
    state.ResumeTiming();
    if (!decrypt(f, work)) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintextSize));
}

void BM_RawOpenSslInPlace(benchmark::State& state) {
  run_in_place(state, [](const Fixture& f, Buffer& work) {
    return raw_decrypt(f, work.data(), work.data());
  });
}
BENCHMARK(BM_RawOpenSslInPlace)->Unit(benchmark::kMillisecond);

void BM_OcbPrimitiveInPlace(benchmark::State& state) {
  run_in_place(state, [](const Fixture& f, Buffer& work) {
    const auto okm = std::span<const std::byte, 44>(f.okm);
    return quenrith::crypto::aes256_ocb_decrypt_into(okm.subspan<12, 32>(), okm.first<12>(),
                                                     work.span(), work.span().first(kPlaintextSize))
        .has_value();
  });
}
BENCHMARK(BM_OcbPrimitiveInPlace)->Unit(benchmark::kMillisecond);

// The fusion entry: key derivation plus in-place decryption.
void BM_DecryptChunkInPlace(benchmark::State& state) {
  run_in_place(state, [](const Fixture& f, Buffer& work) {
    return quenrith::binformats::decrypt_chunk(f.prk, 0, work.span(),
                                               work.span().first(kPlaintextSize))
        .has_value();
  });
}
BENCHMARK(BM_DecryptChunkInPlace)->Unit(benchmark::kMillisecond);

// Raw OpenSSL into a new buffer each time, as a decryption that leaves the ciphertext intact must.
void BM_RawOpenSslFreshBuffer(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    Buffer out(kSealedSize);
    if (!raw_decrypt(f, f.sealed.data(), out.data())) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintextSize));
}
BENCHMARK(BM_RawOpenSslFreshBuffer)->Unit(benchmark::kMillisecond);

// Raw OpenSSL into one output buffer touched beforehand: the ceiling, with no page faults.
void BM_RawOpenSslReusedBuffer(benchmark::State& state) {
  const Fixture& f = fixture();
  Buffer out(kSealedSize);
  std::memset(out.data(), 0, kSealedSize);
  for (auto _ : state) {
    if (!raw_decrypt(f, f.sealed.data(), out.data())) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintextSize));
}
BENCHMARK(BM_RawOpenSslReusedBuffer)->Unit(benchmark::kMillisecond);

// Our whole chunk path on a one-chunk blob: key derivation, a new plaintext buffer, decryption.
void BM_EncryptedChunksDecrypt(benchmark::State& state) {
  const Fixture& f = fixture();
  const quenrith::binformats::EncryptedChunks chunks{{f.sealed.span()}, 0, 1};
  for (auto _ : state) {
    auto out = chunks.decrypt(f.prk);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->chunks[0].data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlaintextSize));
}
BENCHMARK(BM_EncryptedChunksDecrypt)->Unit(benchmark::kMillisecond);

// Prints the table and keeps each benchmark's bytes per second (the median under repetitions).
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
      rates_[run.run_name.function_name] = rate->second;
    }
  }

  void PrintRatios() const {
    std::printf("\nthroughput relative to raw OpenSSL:\n");
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_OcbPrimitiveInPlace", "BM_RawOpenSslInPlace"},
        {"BM_DecryptChunkInPlace", "BM_RawOpenSslInPlace"},
        {"BM_EncryptedChunksDecrypt", "BM_RawOpenSslFreshBuffer"},
        {"BM_EncryptedChunksDecrypt", "BM_RawOpenSslReusedBuffer"},
    };
    for (const auto& [ours, raw] : pairs) {
      auto a = rates_.find(ours);
      auto b = rates_.find(raw);
      if (a == rates_.end() || b == rates_.end()) continue;
      std::printf("  %-26s %6.2f GB/s vs %-26s %6.2f GB/s  %5.1f%%\n", ours, a->second / 1e9, raw,
                  b->second / 1e9, 100.0 * a->second / b->second);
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
