// Decryption of one 64 MiB chunk: our paths against raw OpenSSL EVP AES-256-OCB on the same bytes,
// in one run. The single benchmarks give each path's bytes per second; the paired ones give the
// ratio of ours to raw OpenSSL like for like (in place against in place, a fresh output buffer
// against a fresh output buffer, and against a reused one as the ceiling). The pieces benchmarks
// measure our own OCB mode over OpenSSL's AES, on one thread and on two.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binformats/blob.h"
#include "lib/buffer.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/ocb_pieces.h"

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

// Paired runs: each iteration times our path and raw OpenSSL back to back (order alternating) on
// thread CPU time, and the best of each is kept, so load from other processes on the machine
// does not skew the ratio. Counters: our and raw throughput in GB/s and ours as % of raw.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Prepare, class Ours, class Raw>
void run_paired(benchmark::State& state, Prepare prepare, Ours ours, Raw raw) {
  double best_ours = std::numeric_limits<double>::infinity();
  double best_raw = best_ours;
  bool raw_first = true;
  const auto timed = [&](auto& step, double& best) {
    prepare();
    const double start = thread_seconds();
    const bool ok = step();
    best = std::min(best, thread_seconds() - start);
    return ok;
  };
  for (auto _ : state) {
    const bool ok = raw_first ? timed(raw, best_raw) && timed(ours, best_ours)
                              : timed(ours, best_ours) && timed(raw, best_raw);
    if (!ok) {
      state.SkipWithError("decryption failed");
      return;
    }
    raw_first = !raw_first;
  }
  state.counters["ours_GBps"] = static_cast<double>(kPlaintextSize) / best_ours / 1e9;
  state.counters["raw_GBps"] = static_cast<double>(kPlaintextSize) / best_raw / 1e9;
  state.counters["ours_pct_of_raw"] = 100.0 * best_raw / best_ours;
}

// The in-place primitive against raw OpenSSL in place.
void BM_PairedPrimitiveInPlace(benchmark::State& state) {
  const Fixture& f = fixture();
  Buffer work(kSealedSize);
  run_paired(
      state, [&] { std::memcpy(work.data(), f.sealed.data(), kSealedSize); },
      [&] {
        const auto okm = std::span<const std::byte, 44>(f.okm);
        return quenrith::crypto::aes256_ocb_decrypt_into(okm.subspan<12, 32>(), okm.first<12>(),
                                                         work.span(),
                                                         work.span().first(kPlaintextSize))
            .has_value();
      },
      [&] { return raw_decrypt(f, work.data(), work.data()); });
}
BENCHMARK(BM_PairedPrimitiveInPlace)->Iterations(40)->Unit(benchmark::kMillisecond);

// decrypt_chunk (key derivation included) against raw OpenSSL in place.
void BM_PairedDecryptChunkInPlace(benchmark::State& state) {
  const Fixture& f = fixture();
  Buffer work(kSealedSize);
  run_paired(
      state, [&] { std::memcpy(work.data(), f.sealed.data(), kSealedSize); },
      [&] {
        return quenrith::binformats::decrypt_chunk(f.prk, 0, work.span(),
                                                   work.span().first(kPlaintextSize))
            .has_value();
      },
      [&] { return raw_decrypt(f, work.data(), work.data()); });
}
BENCHMARK(BM_PairedDecryptChunkInPlace)->Iterations(40)->Unit(benchmark::kMillisecond);

// EncryptedChunks::decrypt against raw OpenSSL into a fresh buffer of the same size.
void BM_PairedEncryptedChunksFreshBuffer(benchmark::State& state) {
  const Fixture& f = fixture();
  const quenrith::binformats::EncryptedChunks chunks{{f.sealed.span()}, 0, 1};
  run_paired(
      state, [] {},
      [&] {
        auto out = chunks.decrypt(f.prk);
        benchmark::DoNotOptimize(out);
        return out.has_value();
      },
      [&] {
        Buffer out(kSealedSize);
        const bool ok = raw_decrypt(f, f.sealed.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        return ok;
      });
}
BENCHMARK(BM_PairedEncryptedChunksFreshBuffer)->Iterations(40)->Unit(benchmark::kMillisecond);

// EncryptedChunks::decrypt against raw OpenSSL into one pre-touched buffer (no page faults).
void BM_PairedEncryptedChunksReusedBuffer(benchmark::State& state) {
  const Fixture& f = fixture();
  const quenrith::binformats::EncryptedChunks chunks{{f.sealed.span()}, 0, 1};
  Buffer out(kSealedSize);
  std::memset(out.data(), 0, kSealedSize);
  run_paired(
      state, [] {},
      [&] {
        auto result = chunks.decrypt(f.prk);
        benchmark::DoNotOptimize(result);
        return result.has_value();
      },
      [&] {
        const bool ok = raw_decrypt(f, f.sealed.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        return ok;
      });
}
BENCHMARK(BM_PairedEncryptedChunksReusedBuffer)->Iterations(40)->Unit(benchmark::kMillisecond);

// Our OCB in pieces (OcbPieceDecryptor) in place: the chunk cut into one piece per thread, each
// decrypted on its own thread, then the tag checked. Setting the decryptor up is timed too.
bool pieces_decrypt(const Fixture& f, Buffer& work, unsigned threads) {
  const auto okm = std::span<const std::byte, 44>(f.okm);
  const quenrith::crypto::OcbPieceDecryptor decryptor(okm.subspan<12, 32>(), okm.first<12>(),
                                                      kPlaintextSize);
  constexpr std::size_t kBlocks = kPlaintextSize / 16;
  std::vector<quenrith::crypto::OcbPiece> pieces(threads);
  const auto decrypt = [&](unsigned t) {
    const std::size_t begin = kBlocks * t / threads;
    const std::size_t end = kBlocks * (t + 1) / threads;
    pieces[t] = decryptor.decrypt_piece(begin, work.span().subspan(begin * 16, (end - begin) * 16));
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(decrypt, t);
  decrypt(0);
  for (auto& thread : pool) thread.join();
  const auto tag = work.span().subspan(kPlaintextSize).first<16>();
  return decryptor.finish(pieces, tag).has_value();
}

// Wall-clock throughput with 1 and 2 threads (2 only shows a gain on an otherwise idle machine).
void BM_PiecesInPlace(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  run_in_place(state, [threads](const Fixture& f, Buffer& work) {
    return pieces_decrypt(f, work, threads);
  });
}
BENCHMARK(BM_PiecesInPlace)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// One thread of our pieces against raw OpenSSL in place.
void BM_PairedPiecesInPlace(benchmark::State& state) {
  const Fixture& f = fixture();
  Buffer work(kSealedSize);
  run_paired(
      state, [&] { std::memcpy(work.data(), f.sealed.data(), kSealedSize); },
      [&] { return pieces_decrypt(f, work, 1); },
      [&] { return raw_decrypt(f, work.data(), work.data()); });
}
BENCHMARK(BM_PairedPiecesInPlace)->Iterations(40)->Unit(benchmark::kMillisecond);

// Opening one tiny sealed field (1 byte and its tag) under a key already derived, three ways: a
// fresh context keyed for the field; a context keyed once whose nonce alone is set again; a copy
// of a keyed template with the nonce set. Blobs of many small chunks pay this per chunk.
struct TinyField {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 12> nonce{};
  std::array<unsigned char, 17> sealed{};

  TinyField() {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(3 * i + 1);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(i);
    const unsigned char plaintext = 42;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ocb(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, sealed.data(), &len, &plaintext, 1) == 1 &&
                    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + 1) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OCB encryption");
  }

  // Decrypts the field with `ctx`, which has its key and nonce set.
  bool open_with(EVP_CIPHER_CTX* ctx) const {
    unsigned char out[16];
    int len = 0, fin = 0;
    std::array<unsigned char, 16> tag;
    std::memcpy(tag.data(), sealed.data() + 1, 16);
    return EVP_DecryptUpdate(ctx, out, &len, sealed.data(), 1) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1 && len + fin == 1 && out[0] == 42;
  }
};

template <class Open>
void run_tiny(benchmark::State& state, Open open) {
  const TinyField f;
  for (auto _ : state) {
    if (!open(f)) {
      state.SkipWithError("decryption failed");
      return;
    }
  }
}

void BM_TinyFieldFreshContext(benchmark::State& state) {
  run_tiny(state, [](const TinyField& f) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ocb(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx, nullptr, nullptr, f.key.data(), f.nonce.data()) == 1 &&
                    f.open_with(ctx);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  });
}
BENCHMARK(BM_TinyFieldFreshContext);

// A decryption context with the field's key set up and no nonce yet; null if that failed.
EVP_CIPHER_CTX* keyed_context(const TinyField& f) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_ocb(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, f.key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void BM_TinyFieldNonceReset(benchmark::State& state) {
  EVP_CIPHER_CTX* keyed = keyed_context(TinyField());
  if (keyed == nullptr) {
    state.SkipWithError("keying failed");
    return;
  }
  run_tiny(state, [&](const TinyField& f) {
    return EVP_DecryptInit_ex(keyed, nullptr, nullptr, nullptr, f.nonce.data()) == 1 &&
           f.open_with(keyed);
  });
  EVP_CIPHER_CTX_free(keyed);
}
BENCHMARK(BM_TinyFieldNonceReset);

void BM_TinyFieldContextCopy(benchmark::State& state) {
  EVP_CIPHER_CTX* keyed = keyed_context(TinyField());
  if (keyed == nullptr) {
    state.SkipWithError("keying failed");
    return;
  }
  EVP_CIPHER_CTX* work = EVP_CIPHER_CTX_new();
  run_tiny(state, [&](const TinyField& f) {
    return EVP_CIPHER_CTX_copy(work, keyed) == 1 &&
           EVP_DecryptInit_ex(work, nullptr, nullptr, nullptr, f.nonce.data()) == 1 &&
           f.open_with(work);
  });
  EVP_CIPHER_CTX_free(work);
  EVP_CIPHER_CTX_free(keyed);
}
BENCHMARK(BM_TinyFieldContextCopy);

}  // namespace
