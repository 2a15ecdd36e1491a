#include "platform/crypto/ocb_pieces.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/openssl_handles.h"

#ifdef QUENRITH_FUZZING_SKIP_AUTH
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#error "QUENRITH_FUZZING_SKIP_AUTH is for fuzz builds only"
#endif
// Fuzz builds only, as in aead.cc: the ciphertext passes through as the plaintext and every tag
// verifies, so a fuzzer controls what the decoders behind the tags read; the pieces must still
// tile their field.
constexpr bool kSkipAuth = true;
#else
constexpr bool kSkipAuth = false;
#endif

namespace quenrith::crypto {
namespace {

// One 128-bit block in a vector register: the mode's only arithmetic on blocks is xor.
using Block = std::uint64_t __attribute__((vector_size(kOcbBlockSize)));
using BlockBytes = std::array<std::byte, kOcbBlockSize>;

Block load(const std::byte* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

void store(std::byte* p, Block b) { std::memcpy(p, &b, sizeof b); }

// Blocks deciphered per cipher call: the run and its offsets (32 KiB) stay in the first-level cache
// between the passes, and the call's fixed cost is spread over many blocks. 1024 measured best
// (256: 85%, 1024: 90%, 4096: 86% of OpenSSL's own OCB on one thread).
constexpr std::size_t kRunBlocks = 1024;

// A full field of 2^64 - 1 bytes has fewer than 2^60 blocks, so no block index needs L_60 or above.
constexpr std::size_t kMaxL = 60;

// double(S) of RFC 7253: S as a 128-bit big-endian number times x in GF(2^128).
Block doubled(Block s) {
  BlockBytes in;
  store(in.data(), s);
  BlockBytes out;
  const auto top = std::to_integer<unsigned>(in[0]) >> 7;
  for (std::size_t i = 0; i < kOcbBlockSize; ++i) {
    const unsigned next = i + 1 < kOcbBlockSize ? std::to_integer<unsigned>(in[i + 1]) >> 7 : 0;
    out[i] = static_cast<std::byte>((std::to_integer<unsigned>(in[i]) << 1) | next);
  }
  out[kOcbBlockSize - 1] ^= static_cast<std::byte>(0x87u & (0u - top));
  const Block result = load(out.data());
  OPENSSL_cleanse(in.data(), in.size());
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

const char* ecb_name(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return "AES-128-ECB";
    case 24:
      return "AES-192-ECB";
    case 32:
      return "AES-256-ECB";
    default:
      throw std::invalid_argument("AES-OCB key must be 16, 24 or 32 bytes");
  }
}

// The block cipher over whole blocks in place.
void ecb_in_place(EVP_CIPHER_CTX* ctx, std::byte* bytes, std::size_t size) {
  auto* p = reinterpret_cast<unsigned char*>(bytes);
  int out = 0;
  if (EVP_CipherUpdate(ctx, p, &out, p, static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(out) != size) {
    openssl_fault("AES block cipher");
  }
}

// The passes around the cipher, kept apart so that the offset and the checksum stay in registers
// (no vector register survives the cipher call). First: block k of the run, counted from 1 after
// `index`, is xored with its offset, which is kept in `offsets`; returns the run's last offset.
[[gnu::noinline]] Block mask_run(std::byte* p, std::size_t run, std::uint64_t index, Block offset,
                                 const Block* l, Block* offsets) {
  for (std::size_t k = 0; k < run; ++k) {
    offset ^= l[std::countr_zero(++index)];
    offsets[k] = offset;
    store(p + k * kOcbBlockSize, load(p + k * kOcbBlockSize) ^ offset);
  }
  return offset;
}

// Then: the offsets xored back in give the plaintext, which is added to `checksum`.
[[gnu::noinline]] Block unmask_run(std::byte* p, std::size_t run, const Block* offsets,
                                   Block checksum) {
  for (std::size_t k = 0; k < run; ++k) {
    const Block plain = load(p + k * kOcbBlockSize) ^ offsets[k];
    store(p + k * kOcbBlockSize, plain);
    checksum ^= plain;
  }
  return checksum;
}

Block encipher(EVP_CIPHER_CTX* ctx, Block b) {
  BlockBytes bytes;
  store(bytes.data(), b);
  ecb_in_place(ctx, bytes.data(), bytes.size());
  const Block result = load(bytes.data());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

}  // namespace

struct OcbPieceDecryptor::Impl {
  // Every value derived from the key, wiped as one.
  struct Derived {
    Block l[kMaxL];  // L_0, L_1, ...: as many as the field's block count needs
    Block offset0;   // Offset_0, from the nonce
    Block pad;       // ENCIPHER(Offset_*), for a field that ends in a partial block
    Block tag_mask;  // the final offset xor L_$: the tag is ENCIPHER(Checksum xor tag_mask)
  };

  CipherPtr cipher;  // AES-ECB of the key's size, shared by the contexts of every thread
  SecretBytes key;
  std::uint64_t text_size = 0;
  Derived derived{};

  ~Impl() { OPENSSL_cleanse(&derived, sizeof derived); }

  // A context of its own for each call, as OpenSSL contexts are not shared between threads.
  CipherCtxPtr context(bool encrypt) const {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(),
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
      openssl_fault("setting up AES");
    }
    return ctx;
  }

  // Offset_i of RFC 7253 for block i (counted from 1; Offset_0 for i = 0): the running xor of
  // L_{ntz(j)} for j = 1..i is the xor of the L_k whose bit k is set in i's Gray code.
  Block offset_at(std::uint64_t i) const {
    Block offset = derived.offset0;
    for (std::uint64_t gray = i ^ (i >> 1); gray != 0; gray &= gray - 1) {
      offset ^= derived.l[std::countr_zero(gray)];
    }
    return offset;
  }
};

OcbPieceDecryptor::OcbPieceDecryptor(std::span<const std::byte> key, Nonce nonce,
                                     std::uint64_t text_size)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if constexpr (kSkipAuth) {
    s.text_size = text_size;
    return;
  }
  s.cipher.reset(EVP_CIPHER_fetch(nullptr, ecb_name(key.size()), nullptr));
  if (!s.cipher) openssl_fault("fetching AES");
  s.key = SecretBytes(key.size());
  std::memcpy(s.key.data(), key.data(), key.size());
  s.text_size = text_size;
  Impl::Derived& d = s.derived;
  const auto enc = s.context(/*encrypt=*/true);

  const Block l_star = encipher(enc.get(), Block{});
  const Block l_dollar = doubled(l_star);
  const std::uint64_t blocks = text_size / kOcbBlockSize;
  Block l = l_dollar;
  for (int i = 0; i < static_cast<int>(std::bit_width(blocks)); ++i) d.l[i] = l = doubled(l);

  // Nonce = num2str(TAGLEN mod 128, 7) || zeros || 1 || N; Ktop enciphers it with its low six bits
  // (bottom) cleared, and Offset_0 is Stretch = Ktop || (Ktop[1..64] xor Ktop[9..72]) shifted left
  // by bottom bits.
  BlockBytes padded_nonce{};
  padded_nonce[kOcbBlockSize - kAeadNonceSize - 1] = std::byte{1};
  std::memcpy(padded_nonce.data() + kOcbBlockSize - kAeadNonceSize, nonce.data(), nonce.size());
  const unsigned bottom = std::to_integer<unsigned>(padded_nonce.back()) & 0x3f;
  padded_nonce.back() &= std::byte{0xc0};
  std::array<std::byte, kOcbBlockSize + 8> stretch;
  store(stretch.data(), encipher(enc.get(), load(padded_nonce.data())));
  for (std::size_t i = 0; i < 8; ++i) stretch[kOcbBlockSize + i] = stretch[i] ^ stretch[i + 1];
  BlockBytes offset0;
  const std::size_t skip = bottom / 8;
  const unsigned shift = bottom % 8;
  for (std::size_t i = 0; i < kOcbBlockSize; ++i) {
    const unsigned high = std::to_integer<unsigned>(stretch[i + skip]) << shift;
    const unsigned low =
        shift == 0 ? 0 : std::to_integer<unsigned>(stretch[i + skip + 1]) >> (8 - shift);
    offset0[i] = static_cast<std::byte>(high | low);
  }
  d.offset0 = load(offset0.data());
  OPENSSL_cleanse(stretch.data(), stretch.size());
  OPENSSL_cleanse(offset0.data(), offset0.size());

  Block final_offset = s.offset_at(blocks);
  if (text_size % kOcbBlockSize != 0) {
    final_offset ^= l_star;
    d.pad = encipher(enc.get(), final_offset);
  }
  d.tag_mask = final_offset ^ l_dollar;
}

OcbPieceDecryptor::OcbPieceDecryptor(OcbPieceDecryptor&&) noexcept = default;
OcbPieceDecryptor& OcbPieceDecryptor::operator=(OcbPieceDecryptor&&) noexcept = default;
OcbPieceDecryptor::~OcbPieceDecryptor() = default;

std::uint64_t OcbPieceDecryptor::text_size() const { return impl_->text_size; }

OcbPiece OcbPieceDecryptor::decrypt_piece(std::uint64_t first_block,
                                          std::span<std::byte> text) const {
  const Impl& s = *impl_;
  if constexpr (kSkipAuth) return {.first_block = first_block, .size = text.size()};
  if (first_block > s.text_size / kOcbBlockSize ||
      text.size() > s.text_size - first_block * kOcbBlockSize) {
    throw std::invalid_argument("OCB piece reaches past the end of its field");
  }
  const std::size_t tail = text.size() % kOcbBlockSize;
  if (tail != 0 && first_block * kOcbBlockSize + text.size() != s.text_size) {
    throw std::invalid_argument("only the last OCB piece may end inside a block");
  }
  OcbPiece piece{.first_block = first_block, .size = text.size()};

  // Each run: xor every block with its offset, decipher the run in one call, xor the offsets back
  // in.
  Block checksum{};
  std::byte* p = text.data();
  const std::size_t whole = text.size() / kOcbBlockSize;
  if (whole != 0) {
    const auto ctx = s.context(/*encrypt=*/false);
    Block offsets[kRunBlocks];
    Block offset = s.offset_at(first_block);
    std::uint64_t index = first_block;  // the block before the run, counted from 1
    for (std::size_t done = 0; done < whole;) {
      const std::size_t run = std::min(kRunBlocks, whole - done);
      offset = mask_run(p, run, index, offset, s.derived.l, offsets);
      ecb_in_place(ctx.get(), p, run * kOcbBlockSize);
      checksum = unmask_run(p, run, offsets, checksum);
      p += run * kOcbBlockSize;
      index += run;
      done += run;
    }
    OPENSSL_cleanse(offsets, sizeof offsets);
  }
  if (tail != 0) {
    // The field's partial last block: xored with the pad, counted as P_* || 1 || 0...
    BlockBytes pad;
    store(pad.data(), s.derived.pad);
    BlockBytes last{};
    for (std::size_t i = 0; i < tail; ++i) p[i] = last[i] = p[i] ^ pad[i];
    last[tail] = std::byte{0x80};
    checksum ^= load(last.data());
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(last.data(), last.size());
  }
  store(piece.checksum.data(), checksum);
  return piece;
}

Status OcbPieceDecryptor::finish(std::span<const OcbPiece> pieces,
                                 std::span<const std::byte, kAeadTagSize> tag) const {
  const Impl& s = *impl_;
  // A piece left out or decrypted twice could still verify (its checksum share may be zero), so
  // the pieces must tile the field.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // first byte, size
  spans.reserve(pieces.size());
  Block checksum{};
  for (const OcbPiece& piece : pieces) {
    if (piece.first_block > s.text_size / kOcbBlockSize) {
      throw std::invalid_argument("OCB piece reaches past the end of its field");
    }
    if (piece.size != 0) spans.emplace_back(piece.first_block * kOcbBlockSize, piece.size);
    checksum ^= load(piece.checksum.data());
  }
  std::sort(spans.begin(), spans.end());
  std::uint64_t covered = 0;
  for (const auto& [begin, size] : spans) {
    if (begin != covered || size > s.text_size - begin) {
      throw std::invalid_argument("OCB pieces do not cover their field exactly once");
    }
    covered += size;
  }
  if (covered != s.text_size) {
    throw std::invalid_argument("OCB pieces do not cover their field exactly once");
  }
  if constexpr (kSkipAuth) return {};

  BlockBytes expected;
  store(expected.data(),
        encipher(s.context(/*encrypt=*/true).get(), checksum ^ s.derived.tag_mask));
  const bool match = CRYPTO_memcmp(expected.data(), tag.data(), kAeadTagSize) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  OPENSSL_cleanse(&checksum, sizeof checksum);
  if (!match) return fail(std::string(kAeadError));
  return {};
}

}  // namespace quenrith::crypto
