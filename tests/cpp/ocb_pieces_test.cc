// OCB decryption in independent pieces, against published samples and OpenSSL's own OCB: every way
// of cutting a field at block boundaries, pieces decrypted out of order and on several threads,
// must give OpenSSL's plaintext and verdict.
#include "platform/crypto/ocb_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blob_writer.h"
#include "ocb_vectors.h"
#include "platform/crypto/aead.h"

namespace quenrith::crypto {
namespace {

using test_support::ByteVec;
using test_support::from_hex;

Nonce nonce_of(const ByteVec& v) { return std::span<const std::byte>(v).first<kAeadNonceSize>(); }

ByteVec random_bytes(std::mt19937_64& rng, std::size_t n) {
  ByteVec out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

struct Opened {
  std::string verdict;  // "" when the tag verified, else the error
  ByteVec plaintext;
};

// Decrypts `sealed` (ciphertext, then tag) in the pieces that `cuts` make (block indices,
// ascending, inside the field), taken in a shuffled order (rng given) by `threads` threads, and
// finishes with the pieces in that order.
Opened open_in_pieces(std::span<const std::byte> key, const ByteVec& nonce, ByteVec sealed,
                      const std::vector<std::uint64_t>& cuts, std::mt19937_64* rng = nullptr,
                      unsigned threads = 1) {
  const std::size_t text_size = sealed.size() - kAeadTagSize;
  const OcbPieceDecryptor decryptor(key, nonce_of(nonce), text_size);
  std::vector<std::size_t> bounds{0};
  for (const auto cut : cuts) bounds.push_back(cut * kOcbBlockSize);
  bounds.push_back(text_size);
  std::vector<std::size_t> order(bounds.size() - 1);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (rng != nullptr) std::shuffle(order.begin(), order.end(), *rng);

  std::vector<OcbPiece> pieces(order.size());
  const auto work = [&](unsigned worker) {
    for (std::size_t k = worker; k < order.size(); k += threads) {
      const std::size_t i = order[k];
      pieces[k] =
          decryptor.decrypt_piece(bounds[i] / kOcbBlockSize,
                                  std::span(sealed).subspan(bounds[i], bounds[i + 1] - bounds[i]));
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (auto& thread : pool) thread.join();

  const auto tag = std::span<const std::byte>(sealed).subspan(text_size).first<kAeadTagSize>();
  const auto status = decryptor.finish(pieces, tag);
  sealed.resize(text_size);
  return {status ? "" : status.error(), std::move(sealed)};
}

// What OpenSSL's own OCB makes of the same field.
Opened open_with_openssl(std::span<const std::byte> key, const ByteVec& nonce,
                         const ByteVec& sealed) {
  ByteVec plaintext(sealed.size() - kAeadTagSize);
  const auto status = ocb_decrypt(key, nonce_of(nonce), sealed, plaintext);
  return {status ? "" : status.error(), std::move(plaintext)};
}

// Random cuts of a field of `blocks` full blocks into at most `max_pieces` pieces (equal cuts are
// merged; a cut after the last full block leaves the partial block, or nothing, to the last piece).
std::vector<std::uint64_t> random_cuts(std::mt19937_64& rng, std::uint64_t blocks,
                                       std::size_t max_pieces) {
  std::vector<std::uint64_t> cuts;
  if (blocks == 0) return cuts;
  for (std::size_t i = 1; i < max_pieces; ++i) cuts.push_back(1 + rng() % blocks);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

TEST(OcbPiecesTest, PublishedSamplesInEverySplit) {
  struct Samples {
    test_support::ByteVec key;
    std::span<const test_support::OcbVector> vectors;
    ByteVec (*plaintext)(std::size_t);
  };
  const Samples sets[] = {
      {test_support::rfc7253_key(), test_support::kRfc7253, test_support::counting_bytes},
      {test_support::aes256_key(), test_support::kAes256Ocb, test_support::stepped_bytes},
  };
  for (const auto& set : sets) {
    for (const auto& v : set.vectors) {
      SCOPED_TRACE(testing::Message() << set.key.size() << "-byte key, nonce " << v.nonce);
      const ByteVec nonce = from_hex(v.nonce);
      const ByteVec sealed = from_hex(v.sealed);
      const std::uint64_t blocks = v.plaintext_size / kOcbBlockSize;
      // Every subset of the block boundaries inside the field.
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << blocks); ++mask) {
        std::vector<std::uint64_t> cuts;
        for (std::uint64_t b = 1; b <= blocks; ++b) {
          if ((mask >> (b - 1) & 1) != 0 && b * kOcbBlockSize < v.plaintext_size) cuts.push_back(b);
        }
        const Opened opened = open_in_pieces(set.key, nonce, sealed, cuts);
        EXPECT_EQ(opened.verdict, "") << "cuts " << mask;
        EXPECT_EQ(opened.plaintext, set.plaintext(v.plaintext_size)) << "cuts " << mask;
      }
      for (std::size_t i = 0; i < sealed.size(); ++i) {
        ByteVec tampered = sealed;
        tampered[i] ^= std::byte{0x40};
        EXPECT_EQ(open_in_pieces(set.key, nonce, tampered, {}).verdict, kAeadError) << "byte " << i;
      }
      ByteVec other_nonce = nonce;
      other_nonce[0] ^= std::byte{1};
      EXPECT_EQ(open_in_pieces(set.key, other_nonce, sealed, {}).verdict, kAeadError);
    }
  }
}

// Random keys of each size, nonces and lengths up to a few thousand bytes (every length near a
// block boundary among them): every two-piece split, and random splits in shuffled order on
// threads.
TEST(OcbPiecesTest, MatchesOpenSslOcbInEverySplit) {
  std::mt19937_64 rng(20261214);
  std::vector<std::size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 255, 256, 257};
  for (int i = 0; i < 12; ++i) lengths.push_back(rng() % 3000);
  for (const std::size_t key_size : {16, 24, 32}) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << key_size << "-byte key, " << length << " bytes");
      const ByteVec key = random_bytes(rng, key_size);
      const ByteVec nonce = random_bytes(rng, kAeadNonceSize);
      const ByteVec plaintext = random_bytes(rng, length);
      const ByteVec sealed = test_support::ocb_seal(key, nonce, plaintext);
      const Opened reference = open_with_openssl(key, nonce, sealed);
      ASSERT_EQ(reference.verdict, "");
      ASSERT_EQ(reference.plaintext, plaintext);

      const std::uint64_t blocks = length / kOcbBlockSize;
      for (std::uint64_t cut = 0; cut <= blocks; ++cut) {
        std::vector<std::uint64_t> cuts;
        if (cut != 0 && cut * kOcbBlockSize < length) cuts.push_back(cut);
        const Opened opened = open_in_pieces(key, nonce, sealed, cuts);
        ASSERT_EQ(opened.verdict, "") << "cut at block " << cut;
        ASSERT_EQ(opened.plaintext, plaintext) << "cut at block " << cut;
      }
      for (int round = 0; round < 3; ++round) {
        const Opened opened =
            open_in_pieces(key, nonce, sealed, random_cuts(rng, blocks, 9), &rng, 3);
        ASSERT_EQ(opened.verdict, "");
        ASSERT_EQ(opened.plaintext, plaintext);
      }

      // A flipped bit anywhere: same verdict as OpenSSL's.
      const std::size_t flips = sealed.size() <= 64 ? sealed.size() : 8;
      for (std::size_t f = 0; f < flips; ++f) {
        const std::size_t at = sealed.size() <= 64 ? f
                               : f == 0            ? sealed.size() - 1 - rng() % kAeadTagSize
                                                   : rng() % sealed.size();
        ByteVec tampered = sealed;
        tampered[at] ^= static_cast<std::byte>(1u << rng() % 8);
        const Opened opened =
            open_in_pieces(key, nonce, tampered, random_cuts(rng, blocks, 4), &rng, 2);
        EXPECT_EQ(opened.verdict, kAeadError) << "byte " << at;
        EXPECT_EQ(open_with_openssl(key, nonce, tampered).verdict, kAeadError) << "byte " << at;
      }
    }
  }
}

// A field of several MiB, cut at random into up to 40 pieces decrypted on four threads.
TEST(OcbPiecesTest, LargeFieldOnThreadsMatchesOpenSslOcb) {
  std::mt19937_64 rng(7);
  const ByteVec key = random_bytes(rng, 32);
  const ByteVec nonce = random_bytes(rng, kAeadNonceSize);
  const ByteVec plaintext = random_bytes(rng, (std::size_t{5} << 20) + 9);
  const ByteVec sealed = test_support::ocb_seal(key, nonce, plaintext);
  const std::uint64_t blocks = plaintext.size() / kOcbBlockSize;
  for (const std::size_t pieces : {2, 7, 40}) {
    const Opened opened =
        open_in_pieces(key, nonce, sealed, random_cuts(rng, blocks, pieces), &rng, 4);
    EXPECT_EQ(opened.verdict, "") << pieces << " pieces";
    EXPECT_TRUE(opened.plaintext == plaintext) << pieces << " pieces";
  }
  for (const std::size_t at : {std::size_t{0}, std::size_t{rng() % plaintext.size()},
                               plaintext.size() - 1, sealed.size() - 1}) {
    ByteVec tampered = sealed;
    tampered[at] ^= std::byte{0x08};
    EXPECT_EQ(open_in_pieces(key, nonce, tampered, random_cuts(rng, blocks, 8), &rng, 4).verdict,
              kAeadError)
        << "byte " << at;
  }
}

// Far into a huge field, a piece's first offset comes from its block index alone; a piece that
// walks across the same blocks from an earlier start must agree with it. Checks block indices
// beyond 32 bits, which no field a test can hold reaches.
TEST(OcbPiecesTest, OffsetsFarIntoAHugeFieldAgreeWithTheWalk) {
  std::mt19937_64 rng(11);
  const ByteVec key = random_bytes(rng, 32);
  const ByteVec nonce = random_bytes(rng, kAeadNonceSize);
  const std::uint64_t text_size = (std::uint64_t{1} << 44) + 5;
  const OcbPieceDecryptor decryptor(key, nonce_of(nonce), text_size);
  for (const std::uint64_t start : {(std::uint64_t{1} << 32) - 5, (std::uint64_t{1} << 33) - 1,
                                    (std::uint64_t{1} << 36) + 3, text_size / kOcbBlockSize - 9}) {
    SCOPED_TRACE(start);
    const ByteVec ciphertext = random_bytes(rng, 9 * kOcbBlockSize);
    ByteVec whole = ciphertext;
    const OcbPiece one = decryptor.decrypt_piece(start, whole);
    ByteVec split = ciphertext;
    const OcbPiece first =
        decryptor.decrypt_piece(start, std::span(split).first(4 * kOcbBlockSize));
    const OcbPiece second =
        decryptor.decrypt_piece(start + 4, std::span(split).subspan(4 * kOcbBlockSize));
    EXPECT_EQ(whole, split);
    std::array<std::byte, kOcbBlockSize> combined;
    for (std::size_t i = 0; i < kOcbBlockSize; ++i) {
      combined[i] = first.checksum[i] ^ second.checksum[i];
    }
    EXPECT_EQ(one.checksum, combined);
    EXPECT_NE(whole, ciphertext);
  }
}

TEST(OcbPiecesTest, MisuseIsAProgrammingError) {
  const ByteVec nonce(kAeadNonceSize);
  for (const std::size_t key_size : {0, 8, 15, 20, 33, 64}) {
    EXPECT_THROW(OcbPieceDecryptor(ByteVec(key_size), nonce_of(nonce), 64), std::invalid_argument)
        << key_size;
  }

  const ByteVec key(32);
  const OcbPieceDecryptor decryptor(key, nonce_of(nonce), 40);  // two blocks and 8 bytes
  ByteVec text(48);
  struct BadPiece {
    std::uint64_t first_block;
    std::size_t size;
  };
  for (const auto& [first_block, size] :
       {BadPiece{0, 41}, {1, 32}, {2, 9}, {3, 0}, {0, 8}, {1, 20}, {~std::uint64_t{0} >> 3, 16}}) {
    EXPECT_THROW((void)decryptor.decrypt_piece(first_block, std::span(text).first(size)),
                 std::invalid_argument)
        << first_block << " +" << size;
  }

  // finish() takes the pieces that tile the field exactly.
  const auto piece = [](std::uint64_t first_block, std::uint64_t size) {
    return OcbPiece{.first_block = first_block, .size = size};
  };
  const std::array<std::byte, kAeadTagSize> tag{};
  const std::vector<std::vector<OcbPiece>> untiled = {
      {},                                          // nothing
      {piece(0, 32)},                              // the end left out
      {piece(1, 24)},                              // the start left out
      {piece(0, 16), piece(2, 8)},                 // a gap
      {piece(0, 32), piece(1, 24)},                // an overlap
      {piece(0, 40), piece(0, 40)},                // twice
      {piece(0, 16), piece(0, 16), piece(2, 8)},   // one twice, one left out: the size adds up
      {piece(0, 16), piece(1, 16), piece(2, 16)},  // past the end
      {piece(0, 40), piece(3, 0)},                 // an empty piece past the end
  };
  for (std::size_t i = 0; i < untiled.size(); ++i) {
    EXPECT_THROW((void)decryptor.finish(untiled[i], tag), std::invalid_argument) << "case " << i;
  }
  // Tiled, in any order, with empty pieces: only the tag is wrong.
  const std::vector<OcbPiece> tiled = {piece(2, 8), piece(1, 0), piece(0, 16), piece(1, 16)};
  const auto status = decryptor.finish(tiled, tag);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kAeadError);
}

}  // namespace
}  // namespace quenrith::crypto
