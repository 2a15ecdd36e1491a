// Decompression of IPC body buffers (LZ4 frame, zstd).
//
// The allocation for a buffer is made at the length its prefix declares, before decompressing, so
// that length is checked first: no more than the codec could produce from the payload at all (an
// LZ4 sequence yields under 256 bytes per input byte; a zstd block yields at most 128 KiB from its
// 4 smallest bytes), and no more than kMaxIpcDecompressedBytes over the whole stream.
#include <lz4frame.h>
#include <zstd.h>

#include <new>
#include <string>

#include "platform/arrow/ipc_internal.h"
#include "platform/arrow/ipc_reader.h"

namespace quenrith::arrow::ipc {
namespace {

constexpr std::uint64_t kLz4MaxRatio = 256;
constexpr std::uint64_t kZstdMaxRatio = 32768;

}  // namespace

void Decompressor::Lz4Free::operator()(LZ4F_dctx_s* context) const {
  LZ4F_freeDecompressionContext(context);
}

void Decompressor::ZstdFree::operator()(ZSTD_DCtx_s* context) const { ZSTD_freeDCtx(context); }

Decompressor::Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;
Decompressor::~Decompressor() = default;

Result<Buffer> Decompressor::decompress(fb::CompressionType codec,
                                        std::span<const std::byte> payload, std::int64_t declared) {
  const bool lz4 = codec == fb::CompressionType::Lz4Frame;
  if (!lz4 && codec != fb::CompressionType::Zstd) {
    return fail("unknown compression codec " + std::to_string(static_cast<int>(codec)));
  }
  const char* name = lz4 ? "LZ4 frame" : "zstd";
  const auto length = static_cast<std::uint64_t>(declared);
  const std::uint64_t ratio = lz4 ? kLz4MaxRatio : kZstdMaxRatio;
  if (declared < 0 || length / ratio > payload.size()) {
    return fail("a " + std::string(name) + " buffer of " + std::to_string(payload.size()) +
                " bytes cannot decompress to the " + std::to_string(declared) +
                " bytes it declares");
  }
  if (length > kMaxIpcDecompressedBytes - produced_) {
    return fail("the stream decompresses to more than " + std::to_string(kMaxIpcDecompressedBytes) +
                " bytes");
  }
  produced_ += length;
  Buffer out(static_cast<std::size_t>(length));
  if (length == 0) return out;

  if (!lz4) {
    if (!zstd_) {
      zstd_.reset(ZSTD_createDCtx());
      if (!zstd_) throw std::bad_alloc();
    }
    const std::size_t got =
        ZSTD_decompressDCtx(zstd_.get(), out.data(), out.size(), payload.data(), payload.size());
    if (ZSTD_isError(got)) return fail(std::string("zstd: ") + ZSTD_getErrorName(got));
    if (got != length) {
      return fail("zstd buffer decompressed to " + std::to_string(got) + " bytes, expected " +
                  std::to_string(length));
    }
    return out;
  }

  if (!lz4_) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
      throw std::bad_alloc();
    }
    lz4_.reset(context);
  } else {
    LZ4F_resetDecompressionContext(lz4_.get());
  }
  // Frames may follow each other; the buffer is whole when the input is used up at a frame's end.
  std::size_t in = 0;
  std::size_t produced = 0;
  std::size_t hint = 1;
  while (in < payload.size()) {
    std::size_t in_size = payload.size() - in;
    std::size_t out_size = out.size() - produced;
    hint = LZ4F_decompress(lz4_.get(), out.data() + produced, &out_size, payload.data() + in,
                           &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_resetDecompressionContext(lz4_.get());
      return fail(std::string("LZ4 frame: ") + LZ4F_getErrorName(hint));
    }
    in += in_size;
    produced += out_size;
    if (in_size == 0 && out_size == 0) break;  // output full, frame not finished
  }
  if (hint != 0 || produced != length) {
    LZ4F_resetDecompressionContext(lz4_.get());
    return fail("LZ4 frame buffer decompressed to " +
                std::string(hint != 0 ? "an unfinished frame of " : "") + std::to_string(produced) +
                " bytes, expected " + std::to_string(length));
  }
  return out;
}

}  // namespace quenrith::arrow::ipc
