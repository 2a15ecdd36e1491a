/*
 * Tests the blob reader from raw bytes to plaintext: ByteCursor varint and fixed-width reads, the
 * text form of DataType, EncryptedBlob::parse over the file layout, the metadata limit in
 * parse_blob_prefix, and decryption. Blobs are built either by hand (minimal_blob) or from a
 * test_support::BlobLayout passed through encode; the decryption fixture seals them with the
 * fixture's RSA key through seal_blob. The path checked is bytes, then parse into views of the
 * input, then decrypt(recipient, position), which gives the data type, parsed metadata, chunk
 * plaintexts and the header and range fields. Most failures are compared as whole strings, so each
 * outer prefix such as "failed to parse data: " is part of the expected text.
 */
#include "binformats/blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "binformats/byte_cursor.h"
#include "binformats/data_type.h"
#include "blob_writer.h"
#include "rsa_keys_fixture.h"
#include "platform/crypto/hkdf.h"

namespace quenrith::binformats {
namespace {

using test_support::ByteVec;
using test_support::from_hex;

// Copies a span into an owned ByteVec so that views returned by parse or decrypt can be compared
// with EXPECT_EQ against expected vectors.
ByteVec vec(std::span<const std::byte> b) { return ByteVec(b.begin(), b.end()); }

// ---- Byte cursor

TEST(ByteCursorTest, UnsignedVarints) {
  // Each case gives the hex input, the decoded value and the number of bytes consumed. Example
  // "e58e26": 0x65 = 101, plus 0x0e << 7 = 1792, plus 0x26 << 14 = 622592, which sums to 624485 in
  // 3 bytes. In the "… 7e" case the tenth byte's bit 0 is clear, so nothing lands in bit 63 and
  // the value is 0.
  const struct {
    const char* hex;
    std::uint64_t value;
    std::size_t length;
  } cases[] = {
      {"00", 0, 1},
      {"7f", 127, 1},
      {"8001", 128, 2},
      {"e58e26", 624485, 3},
      {"ffffffffffffffffff01", std::numeric_limits<std::uint64_t>::max(), 10},
      {"80808080808080808001", std::uint64_t{1} << 63, 10},
      // The tenth byte contributes bit 63 only; its other value bits are dropped.
      {"8080808080808080807f", std::uint64_t{1} << 63, 10},
      {"808080808080808080 7e", 0, 10},
      // Trailing bytes are not consumed.
      {"0505", 5, 1},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    const ByteVec input = from_hex(hex);
    ByteCursor cursor(input);
    auto v = cursor.read_varint();
    ASSERT_TRUE(v.has_value()) << c.hex;
    EXPECT_EQ(*v, c.value) << c.hex;
    // Consumed length is the input size minus what remains, so "0505" proves the read stops after
    // the first byte without a continuation bit.
    EXPECT_EQ(input.size() - cursor.remaining(), c.length) << c.hex;
  }
}

// An overlong encoding is reported as malformed, while input that simply stops mid-varint is
// reported as needing more input; the two cases give different messages.
TEST(ByteCursorTest, MalformedAndTruncatedVarints) {
  const ByteVec overlong = from_hex("80808080808080808081");
  ByteCursor a(overlong);
  auto v = a.read_varint();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(describe(v.error(), "x"),
            "malformed varint for x: its tenth byte has the continuation "
            "bit set");
  // The failed read leaves the cursor where it was: nothing is consumed on a malformed varint.
  EXPECT_EQ(a.remaining(), overlong.size());

  // Empty input, a lone continuation byte, and nine 0xff bytes all end before a terminating byte,
  // so each is truncated rather than malformed.
  for (const char* hex : {"", "80", "ffffffffffffffffff"}) {
    const ByteVec input = from_hex(hex);
    ByteCursor c(input);
    auto r = c.read_varint();
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(describe(r.error(), "x"), "more input needed for x: the data ends inside its varint");
  }
}

// The 7-bit groups are joined, then sign-extended from the top bit of the last group. "40" is 64
// in 7 bits with bit 6 set, giving 64 - 128 = -64. "ec7f" is 108 + (127 << 7) = 16364 in 14 bits,
// giving 16364 - 16384 = -20.
TEST(ByteCursorTest, SignedVarintsSignExtendFromTheLastGroup) {
  const struct {
    const char* hex;
    std::int64_t value;
  } cases[] = {
      {"00", 0},
      {"3f", 63},
      {"40", -64},
      {"7f", -1},
      {"807f", -128},
      {"ec7f", -20},
      {"ffffffffffffffffff01", -1},  // ten bytes: 70 bits, no extension
      {"ffffffffffffffff7f", -1},    // nine bytes: 63 bits, extended from bit 62
      {"80808080808080808001", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    const ByteVec input = from_hex(c.hex);
    ByteCursor cursor(input);
    auto v = cursor.read_signed_varint();
    ASSERT_TRUE(v.has_value()) << c.hex;
    EXPECT_EQ(*v, c.value) << c.hex;
  }
}

// Layout: u8 01, little-endian u16 0x0302, u32 0x07060504, u8 08, then varint length 03 with
// aabbcc, then u16 length 0002 with ddee, then a varint length 05 that has only ff behind it.
TEST(ByteCursorTest, FixedWidthAndPrefixedReadsStayInsideTheInput) {
  const ByteVec input = from_hex("0102030405060708 03aabbcc 0200ddee 05ff");
  ByteCursor cursor(input);
  EXPECT_EQ(*cursor.read_u8(), 0x01);
  EXPECT_EQ(*cursor.read_u16_le(), 0x0302);
  EXPECT_EQ(*cursor.read_u32_le(), 0x07060504u);
  EXPECT_EQ(*cursor.read_u8(), 0x08);
  EXPECT_EQ(vec(*cursor.read_varint_prefixed()), from_hex("aabbcc"));
  EXPECT_EQ(vec(*cursor.read_u16_prefixed()), from_hex("ddee"));
  // A length running past the end fails and consumes nothing.
  auto short_entry = cursor.read_varint_prefixed();
  ASSERT_FALSE(short_entry.has_value());
  EXPECT_EQ(describe(short_entry.error(), "entry"),
            "more input needed for entry: 5 bytes wanted, 1 left");
  // Two bytes remain, so the 05 length byte read before the failure was rolled back as well.
  EXPECT_EQ(cursor.remaining(), 2u);
  // A length of 2^64 - 1 must fail without wrapping the end position, and a 4-byte read with 2
  // bytes left fails too; neither moves the cursor.
  auto huge = cursor.take(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_FALSE(cursor.read_u32_le().has_value());
  EXPECT_EQ(cursor.remaining(), 2u);
}

// ---- DataType text form

TEST(DataTypeTest, TextForms) {
  // Modreal prints nrows and ncols as unsigned 64-bit values, plsb as signed 32-bit and eta as
  // unsigned 32-bit; the second case uses each field's maximum.
  EXPECT_EQ(to_string(ByteBuffer{}), "ByteBuffer");
  EXPECT_EQ(to_string(Modreal{4, 5, -20, 3}), "Modreal { nrows: 4, ncols: 5, plsb: -20, eta: 3 }");
  EXPECT_EQ(to_string(Modreal{18446744073709551615u, 0, 2147483647, 4294967295u}),
            "Modreal { nrows: 18446744073709551615, ncols: 0, plsb: 2147483647, eta: 4294967295 }");
  EXPECT_EQ(to_string(Boolean{1, 2}), "Boolean { nrows: 1, ncols: 2 }");
  EXPECT_EQ(to_string(DoublePlaintext{}), "DoublePlaintext");
  EXPECT_EQ(to_string(Modpow2{}), "Modpow2");
}

// ---- EncryptedBlob::parse

ByteVec minimal_blob() {
  // Layout: 11-byte magic, two zeroed 4-byte header words, master key count 0, metadata length
  // varint 0, a 16-byte tag, the zero byte, and a zeroed 24-byte descriptor (tag 0, ByteBuffer).
  // The total is 11 + 8 + 1 + 1 + 16 + 1 + 24 + 3 = 65 bytes. The metadata starts at offset 21 and
  // the zero byte sits at offset 37.
  ByteVec b = test_support::from_text("VAULT_MAGIC");
  b.resize(b.size() + 8);     // header words
  b.push_back(std::byte{0});  // no master keys
  b.push_back(std::byte{0});  // L = 0
  test_support::append(b, test_support::pattern_bytes(16, 1));
  b.push_back(std::byte{0});  // zero byte
  b.resize(b.size() + 24);    // ByteBuffer descriptor
  // Three zero varint bytes: the section value, chunk_start and chunk_end.
  b.resize(b.size() + 3);     // chunk section, chunk_start = chunk_end = 0
  return b;
}

// Turns a parse result into one string, "<parsed>" on success, so the table cases compare a single
// value.
std::string parse_error(std::span<const std::byte> data) {
  auto blob = EncryptedBlob::parse(data);
  return blob ? "<parsed>" : blob.error();
}

TEST(EncryptedBlobParseTest, SmallestBlob) {
  const ByteVec data = minimal_blob();
  ASSERT_EQ(data.size(), 65u);
  auto blob = EncryptedBlob::parse(data);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_TRUE(blob->encrypted_masterkeys.empty());
  EXPECT_TRUE(blob->encrypted_chunks.chunks.empty());
  EXPECT_EQ(blob->data_type, DataType{ByteBuffer{}});
  // The metadata view points into the input: the tag alone.
  EXPECT_EQ(blob->encrypted_metadata.data(), data.data() + 21);
  EXPECT_EQ(blob->encrypted_metadata.size(), 16u);

  // Dropping the last byte cuts the chunk_end varint, the final field read.
  EXPECT_EQ(parse_error(std::span(data).first(64)),
            "failed to parse data: more input needed for chunk_end: the data ends inside its "
            "varint");
}

TEST(EncryptedBlobParseTest, ShortOrForeignInput) {
  ByteVec lower_magic = minimal_blob();
  // Offset 10 is the magic's last character, so only its case changes.
  lower_magic[10] = std::byte{'c'};
  ByteVec count_only = test_support::from_text("VAULT_MAGIC");
  count_only.resize(count_only.size() + 8);
  // The byte after the header words is the record count, here 255, and no record follows it.
  count_only.push_back(std::byte{255});
  const struct {
    ByteVec data;
    const char* error;
  } cases[] = {
      {test_support::from_text("VAULT_MAGIC"),
       "failed to parse data: more input needed for header_word0: 4 bytes wanted, 0 left"},
      {test_support::from_text("WAULT_MAGIC1234567890"),
       "failed to parse data: field mismatch: the magic is not \"VAULT_MAGIC\""},
      {lower_magic, "failed to parse data: field mismatch: the magic is not \"VAULT_MAGIC\""},
      {test_support::from_text("VAULT_MAGI"),
       "failed to parse data: more input needed for the magic: 11 bytes wanted, 10 left"},
      {{}, "failed to parse data: more input needed for the magic: 11 bytes wanted, 0 left"},
      // 255 records announced, none present: fails without reserving for them.
      {count_only,
       "failed to parse data: more input needed for master key record 0 of 255: the data ends "
       "inside its varint"},
  };
  // The order of the messages shows the check order: first that 11 magic bytes are present, then
  // the magic's value, then header_word0.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.data), c.error);
}

// Three master key records (one empty), 300 bytes of metadata plus a 16-byte tag, a Boolean
// descriptor and two chunks for the range 3..5, encoded and read back field by field.
TEST(EncryptedBlobParseTest, FieldsAreViewsInFileOrder) {
  test_support::BlobLayout layout;
  layout.header_word0 = 0xDEADBEEF;
  layout.header_word1 = 7;
  layout.masterkeys = {test_support::pattern_bytes(3, 1), {}, test_support::pattern_bytes(200, 2)};
  layout.sealed_metadata = test_support::pattern_bytes(16 + 300, 3);
  // Tag 02 (Boolean), nrows 05, ncols e807 = 0x68 + (7 << 7) = 1000; forty hex 'a's add 20 bytes,
  // giving 24.
  layout.descriptor = from_hex("02 05 e807" + std::string(40, 'a'));  // Boolean 5 x 1000
  layout.section = 1u << 20;
  layout.chunk_start = 3;
  layout.chunk_end = 5;
  layout.sealed_chunks = {test_support::pattern_bytes(17, 4), test_support::pattern_bytes(130, 5)};
  const ByteVec data = test_support::encode(layout);

  auto blob = EncryptedBlob::parse(data);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_EQ(blob->header_word0, 0xDEADBEEFu);
  EXPECT_EQ(blob->header_word1, 7u);
  ASSERT_EQ(blob->encrypted_masterkeys.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vec(blob->encrypted_masterkeys[i]), layout.masterkeys[i]);
  }
  EXPECT_EQ(vec(blob->encrypted_metadata), layout.sealed_metadata);
  EXPECT_EQ(blob->data_type, DataType{(Boolean{5, 1000})});
  EXPECT_EQ(blob->encrypted_chunks.chunk_start, 3u);
  EXPECT_EQ(blob->encrypted_chunks.chunk_end, 5u);
  ASSERT_EQ(blob->encrypted_chunks.chunks.size(), 2u);
  EXPECT_EQ(vec(blob->encrypted_chunks.chunks[0]), layout.sealed_chunks[0]);
  EXPECT_EQ(vec(blob->encrypted_chunks.chunks[1]), layout.sealed_chunks[1]);
  const auto* begin = data.data();
  const auto* end = data.data() + data.size();
  // The last chunk ends exactly at the end of the input, so chunk views also point into the
  // caller's buffer.
  EXPECT_TRUE(blob->encrypted_chunks.chunks[1].data() > begin &&
              blob->encrypted_chunks.chunks[1].data() + 130 == end);

  // Trailing bytes change nothing; each strict prefix fails.
  ByteVec with_trailer = data;
  // Fifty extra bytes after the last chunk are ignored: parse reads only the fields it expects.
  test_support::append(with_trailer, test_support::pattern_bytes(50, 6));
  auto again = EncryptedBlob::parse(with_trailer);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(vec(again->encrypted_chunks.chunks[1]), layout.sealed_chunks[1]);
  // Every shorter length fails with a "more input needed" message, so no truncation of this layout
  // reads as a smaller valid blob.
  for (std::size_t n = 0; n < data.size(); ++n) {
    auto prefix = EncryptedBlob::parse(std::span(data).first(n));
    ASSERT_FALSE(prefix.has_value()) << n;
    EXPECT_TRUE(prefix.error().starts_with("failed to parse data: more input needed for "))
        << prefix.error();
  }
}

// The descriptor is a tag byte followed by a 23-byte window for varint parameters, and bytes past
// the parameters are ignored (the ff, 88 and ee fills). Modreal reads nrows, ncols, signed plsb
// and eta. Here plsb 6c is 108 - 128 = -20, and eta 8580808010 is 5 + (16 << 28) = 2^32 + 5, kept
// as 5.
TEST(EncryptedBlobParseTest, DataTypeDescriptors) {
  const struct {
    // Short descriptors are zero-padded to 24 bytes before encoding; the assert below keeps a case
    // from overrunning the field.
    std::string descriptor_hex;  // padded with zeros to 24 bytes
    DataType expected;
  } ok[] = {
      {"00" + std::string(46, 'f'), ByteBuffer{}},
      {"03" + std::string(46, '8'), DoublePlaintext{}},
      {"04" + std::string(46, 'e'), Modpow2{}},
      {"01 04 05 6c 03", Modreal{4, 5, -20, 3}},
      {"01 00 00 7f 00", Modreal{0, 0, -1, 0}},
      {"01 00 00 807f 00", Modreal{0, 0, -128, 0}},
      // eta = 2^32 + 5 keeps its low 32 bits.
      {"01 00 00 00 8580808010", Modreal{0, 0, 0, 5}},
      // All 23 window bytes used: 10 + 10 + 1 + 2.
      {"01 ffffffffffffffffff01 80808080808080808001 00 8001",
       Modreal{std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63, 0, 128}},
      {"02 07 09", Boolean{7, 9}},
  };
  for (const auto& c : ok) {
    test_support::BlobLayout layout;
    layout.descriptor = from_hex(c.descriptor_hex);
    ASSERT_LE(layout.descriptor.size(), 24u) << c.descriptor_hex;
    layout.descriptor.resize(24);
    auto blob = EncryptedBlob::parse(test_support::encode(layout));
    ASSERT_TRUE(blob.has_value()) << c.descriptor_hex << ": " << blob.error();
    EXPECT_EQ(blob->data_type, c.expected) << c.descriptor_hex;
  }

  const struct {
    std::string descriptor_hex;
    const char* error;
  } bad[] = {
      {"05", "failed to parse data: invalid data type tag 5, expected 0 to 4"},
      {"ff", "failed to parse data: invalid data type tag 255, expected 0 to 4"},
      // The last parameter still continues in the window's last byte.
      {"01 ffffffffffffffffff01 80808080808080808001 00 8080",
       "failed to parse data: more input needed for Modreal eta in the data type window: the data "
       "ends inside its varint"},
      {"02 8080808080808080808001",
       "failed to parse data: malformed varint for Boolean nrows in the data type window: its "
       "tenth byte has the continuation bit set"},
  };
  for (const auto& c : bad) {
    test_support::BlobLayout layout;
    layout.descriptor = from_hex(c.descriptor_hex);
    // Bad descriptors are padded the same way. The Modreal one is exactly 24 bytes (1 + 10 + 10 +
    // 1 + 2), so its last varint runs into the end of the window.
    if (layout.descriptor.size() < 24) layout.descriptor.resize(24);
    EXPECT_EQ(parse_error(test_support::encode(layout)), c.error) << c.descriptor_hex;
  }
}

// The chunk count is chunk_end - chunk_start. Equal bounds give no chunks, and 3..5 expects 2.
TEST(EncryptedBlobParseTest, ChunkSection) {
  {
    test_support::BlobLayout layout;
    layout.chunk_start = layout.chunk_end = 7;
    auto blob = EncryptedBlob::parse(test_support::encode(layout));
    ASSERT_TRUE(blob.has_value());
    EXPECT_TRUE(blob->encrypted_chunks.chunks.empty());
    EXPECT_EQ(blob->encrypted_chunks.chunk_start, 7u);
  }
  {
    // Ten-byte varints: the tenth byte 01 is bit 63.
    test_support::BlobLayout layout;
    layout.chunk_start = layout.chunk_end = std::uint64_t{1} << 63;
    auto blob = EncryptedBlob::parse(test_support::encode(layout));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->encrypted_chunks.chunk_end, std::uint64_t{1} << 63);
  }
  // A range with chunk_end below chunk_start is refused with both numbers in the message.
  test_support::BlobLayout backwards;
  backwards.chunk_start = 5;
  backwards.chunk_end = 3;
  EXPECT_EQ(parse_error(test_support::encode(backwards)),
            "failed to parse data: invalid chunk range: chunk_end 3 is smaller than chunk_start 5");

  // Only one of the two announced chunks is encoded, so reading chunk 1's length varint runs out
  // of input.
  test_support::BlobLayout one_missing;
  one_missing.chunk_start = 3;
  one_missing.chunk_end = 5;
  one_missing.sealed_chunks = {ByteVec(20)};
  EXPECT_EQ(parse_error(test_support::encode(one_missing)),
            "failed to parse data: more input needed for chunk 1 of 2: the data ends inside its "
            "varint");

  // A huge announced count does not reserve for it.
  test_support::BlobLayout huge_count;
  // chunk_start 0 with chunk_end 2^64 - 1 announces 18446744073709551615 chunks. The failure comes
  // at chunk 0's length, with no allocation sized to the count.
  huge_count.chunk_end = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(parse_error(test_support::encode(huge_count)),
            "failed to parse data: more input needed for chunk 0 of 18446744073709551615: the data "
            "ends inside its varint");

  // A chunk length of 2^63 with a few bytes behind it.
  ByteVec data = test_support::encode([] {
    // An encoded blob with one announced chunk and no chunk bytes, so the length varint and 40
    // bytes appended below form chunk 0.
    test_support::BlobLayout b;
    b.chunk_end = 1;
    return b;
  }());
  // The length 2^63 cannot be satisfied by the 40 bytes behind it, and the error reports the full
  // length.
  test_support::put_varint(data, std::uint64_t{1} << 63);
  test_support::append(data, ByteVec(40));
  EXPECT_EQ(parse_error(data),
            "failed to parse data: more input needed for chunk 0 of 1: 9223372036854775808 bytes "
            "wanted, 40 left");

  // The tenth byte of the chunk_start varint with its continuation bit set.
  ByteVec overlong = minimal_blob();
  // Removes the chunk_start and chunk_end bytes, then appends a bad ten-byte chunk_start and a
  // chunk_end of 0.
  overlong.resize(overlong.size() - 2);
  test_support::append(overlong, from_hex("80808080808080808081 00"));
  EXPECT_EQ(parse_error(overlong),
            "failed to parse data: malformed varint for chunk_start: its tenth byte has the "
            "continuation bit set");
}

TEST(EncryptedBlobParseTest, MetadataAndZeroByte) {
  ByteVec zero_is_one = minimal_blob();
  // Offset 37 is the byte right after the 16-byte tag that starts at offset 21.
  zero_is_one[37] = std::byte{1};
  EXPECT_EQ(parse_error(zero_is_one),
            "failed to parse data: field mismatch: the byte after the encrypted metadata is 1, "
            "expected 0");

  // Metadata lengths whose tag would not fit, including ones where L + 16 overflows.
  for (std::uint64_t length : {std::uint64_t{40}, std::numeric_limits<std::uint64_t>::max(),
                               std::numeric_limits<std::uint64_t>::max() - 15}) {
    // Eleven magic bytes and nine zeros (two header words and a zero count), then the metadata
    // length and 50 bytes.
    ByteVec data = test_support::from_text("VAULT_MAGIC");
    data.resize(data.size() + 9);
    test_support::put_varint(data, length);
    test_support::append(data, ByteVec(50));
    // The message gives L and the 16-byte tag separately, so L = 2^64 - 1 or 2^64 - 16 is not
    // summed into a wrapped number. It also shows that a short input gives this message even for
    // lengths over the limit.
    EXPECT_EQ(parse_error(data),
              "failed to parse data: more input needed for the encrypted "
              "metadata: " +
                  std::to_string(length) + " + 16 bytes wanted, 50 left");
  }
}

// A metadata length over the limit is refused once it is read, before any of the metadata is
// there; at the limit the fields read on. `total` is the blob's announced size (a sparse file, or
// an object's length), of which only the bytes up to the length varint are at hand.
TEST(EncryptedBlobParseTest, MetadataLengthLimit) {
  // Cases use kMaxMetadataSize = 67108864, the value in the messages.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::string too_long = "failed to parse data: encrypted metadata too long: ";
  const struct {
    std::uint64_t length;
    std::uint64_t total;  // 0: just enough for the metadata and the fields after it
    std::string error;    // empty: the fields read on
  } cases[] = {
      {kMaxMetadataSize, 0, ""},
      {kMaxMetadataSize + 1, 0,
       too_long + "67108865 bytes claimed, at most 67108864 allowed"},
      // A ten-byte varint, in a blob that announces room for it.
      {max - 100, max,
       too_long + "18446744073709551515 bytes claimed, at most 67108864 allowed"},
      // A blob too short for its metadata says so, whatever the limit.
      {kMaxMetadataSize + 1, 100,
       "failed to parse data: more input needed for the encrypted metadata: 67108865 + 16 bytes "
       "wanted, 76 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ByteVec prefix = test_support::from_text("VAULT_MAGIC");
    prefix.resize(prefix.size() + 9);  // header words, no master keys
    test_support::put_varint(prefix, c.length);
    // With no total in the case, the announced size is the prefix plus L, the 16-byte tag and 100
    // more bytes, enough for the fields that follow.
    const std::uint64_t total = c.total != 0 ? c.total : prefix.size() + c.length + 16 + 100;
    // Only the bytes up to and including the length varint are passed; total is the size the blob
    // claims.
    const BlobPrefix parsed = parse_blob_prefix(prefix, total);
    if (c.error.empty()) {
      // An accepted length leaves the status at NeedMore, and max_length bounds how many bytes the
      // next fields can need: metadata, tag, zero byte, 24-byte descriptor and three varints of at
      // most 10 bytes each. Example: in the short case the prefix is 11 + 9 + 4 varint bytes = 24,
      // and total 100 leaves the 76 bytes reported there.
      EXPECT_EQ(parsed.status, BlobPrefix::Status::NeedMore) << parsed.error;
      // The metadata, the zero byte, the descriptor and three varints of up to ten bytes.
      EXPECT_EQ(parsed.max_length, prefix.size() + c.length + 16 + 1 + 24 + 30);
    } else {
      EXPECT_EQ(parsed.status, BlobPrefix::Status::Failed);
      EXPECT_EQ(parsed.error, c.error);
    }
  }
}

// ---- Decryption

class BlobDecryptTest : public test_support::RsaKeysTest {
 protected:
  // Plaintext metadata: info with nrows 3, ncols 2, dtype "x" and two headers.
  static ByteVec metadata_json() {
    return test_support::from_text(
        R"({"info": {"nrows": 3, "ncols": 2, "dtype": "x", "headers": ["a", "b"]}})");
  }
  // A fixed 32-byte secret from which both the sealing helpers and prk() derive keys.
  static ByteVec secret() { return test_support::pattern_bytes(32, 77); }
  // HKDF-extract of the secret, copied into the fixed-size PseudorandomKey that
  // EncryptedChunks::decrypt and decrypt_chunk take directly.
  static PseudorandomKey prk() {
    const ByteVec p = test_support::hkdf_extract(secret());
    PseudorandomKey out;
    std::memcpy(out.data(), p.data(), out.size());
    return out;
  }

  // Seals the metadata and the chunks under the secret and wraps the secret for the fixture's key_
  // as the only master key record.
  static test_support::BlobLayout layout(const std::vector<ByteVec>& chunks) {
    return test_support::seal_blob(secret(), {key_}, metadata_json(), chunks);
  }

  // Parses, then decrypts with the fixture's recipient key at the given master key position. Parse
  // errors get a "parse: " prefix so they cannot be mistaken for decryption errors.
  static std::string decrypt_error(const ByteVec& data, std::size_t position = 0) {
    auto parsed = EncryptedBlob::parse(data);
    if (!parsed) return "parse: " + parsed.error();
    auto blob = parsed->decrypt(*recipient_, position);
    return blob ? "<decrypted>" : blob.error();
  }
};

// Header words, the chunk range and the Modreal descriptor come back unchanged, and the three
// chunks (empty, 1 byte, 1000 bytes) decrypt to their plaintexts.
TEST_F(BlobDecryptTest, RoundTrip) {
  const std::vector<ByteVec> chunks = {ByteVec{}, test_support::pattern_bytes(1, 1),
                                       test_support::pattern_bytes(1000, 2)};
  test_support::BlobLayout l = layout(chunks);
  l.header_word0 = 11;
  l.header_word1 = 22;
  l.chunk_start = 40;
  l.chunk_end = 43;
  l.descriptor = from_hex("01 04 05 6c 03");
  l.descriptor.resize(24);
  const ByteVec data = test_support::encode(l);
  const ByteVec original = data;

  auto parsed = EncryptedBlob::parse(data);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto blob = parsed->decrypt(*recipient_, 0);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_EQ(blob->data_type, DataType{(Modreal{4, 5, -20, 3})});
  EXPECT_EQ(blob->metadata.info.nrows, 3u);
  EXPECT_EQ(blob->metadata.info.dtype, "x");
  EXPECT_EQ(blob->metadata.info.headers, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(blob->chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(vec(blob->chunks[i].span()), chunks[i]) << i;
  EXPECT_EQ(blob->chunk_start, 40u);
  EXPECT_EQ(blob->chunk_end, 43u);
  EXPECT_EQ(blob->header_word0, 11u);
  EXPECT_EQ(blob->header_word1, 22u);
  // Decryption writes its output outside the input buffer; the blob bytes compare equal
  // afterwards.
  EXPECT_EQ(data, original) << "the blob buffer must not be modified";

  // The same key in PKCS #1 form.
  auto pkcs1 = crypto::RsaPrivateKey::from_pem(test_support::pkcs1_pem(key_));
  // The same RSA key loaded from PKCS #1 PEM unwraps the same record.
  ASSERT_TRUE(pkcs1.has_value()) << pkcs1.error();
  auto again = parsed->decrypt(*pkcs1, 0);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(vec(again->chunks[2].span()), chunks[2]);
}

TEST_F(BlobDecryptTest, EmptyChunkListDecrypts) {
  const ByteVec data = test_support::encode(layout({}));
  auto parsed = EncryptedBlob::parse(data);
  ASSERT_TRUE(parsed.has_value());
  auto blob = parsed->decrypt(*recipient_, 0);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_TRUE(blob->chunks.empty());
}

// minimal_blob has no records, so position 0 is absent; a one-record blob has nothing at position
// 1.
TEST_F(BlobDecryptTest, MasterKeySelectionAndUnwrapping) {
  // The error names the requested position.
  EXPECT_EQ(decrypt_error(minimal_blob()), "no master key found in position 0 of the blob");
  const ByteVec one_record = test_support::encode(layout({}));
  EXPECT_EQ(decrypt_error(one_record, 1), "no master key found in position 1 of the blob");

  // A record whose magic differs from "EVPK" only in case is refused before any RSA step.
  test_support::BlobLayout bad_record = layout({});
  bad_record.masterkeys[0] = test_support::from_text("EVPk");
  EXPECT_EQ(decrypt_error(test_support::encode(bad_record)),
            "error while parsing the encrypted master key: field mismatch: the magic is not "
            "\"EVPK\"");

  // Only the selected record is examined.
  test_support::BlobLayout second = layout({});
  // A junk record at position 0 is never parsed when position 1 is requested.
  second.masterkeys.insert(second.masterkeys.begin(), test_support::from_text("junk"));
  EXPECT_EQ(decrypt_error(test_support::encode(second), 1), "<decrypted>");

  // A record wrapped for other_ fails RSA decryption with the recipient key, and that error is
  // nested inside two prefixes.
  const ByteVec for_other =
      test_support::encode(test_support::seal_blob(secret(), {other_}, metadata_json(), {}));
  EXPECT_EQ(decrypt_error(for_other),
            "fail to decrypt the master key: failed to decrypt encrypted masterkey: decryption "
            "error");
}

// The single chunk is also tampered, yet each case still gives the metadata message, so the
// metadata is opened first.
TEST_F(BlobDecryptTest, MetadataFailuresComeBeforeAnyChunk) {
  // Every chunk is corrupt too, so reaching the chunks would give another message.
  test_support::BlobLayout l = layout({test_support::pattern_bytes(40, 1)});
  l.sealed_chunks[0][0] ^= std::byte{1};
  const std::string expected = "failed to decrypt metadata: authenticated decryption failed";
  // A flip in any byte, body or tag, fails authentication.
  for (std::size_t i = 0; i < l.sealed_metadata.size(); ++i) {
    test_support::BlobLayout tampered = l;
    tampered.sealed_metadata[i] ^= std::byte{0x10};
    ASSERT_EQ(decrypt_error(test_support::encode(tampered)), expected) << "byte " << i;
  }

  // Empty but correctly sealed metadata opens, then fails as JSON.
  test_support::BlobLayout empty = l;
  empty.sealed_metadata = test_support::seal_field(test_support::hkdf_extract(secret()),
                                                   test_support::metadata_info(), {});
  const std::string message = decrypt_error(test_support::encode(empty));
  EXPECT_TRUE(message.starts_with("failed to parse metadata: ")) << message;

  // Well-formed JSON whose info is a number opens but is rejected by the metadata parser.
  test_support::BlobLayout not_json = l;
  not_json.sealed_metadata =
      test_support::seal_field(test_support::hkdf_extract(secret()), test_support::metadata_info(),
                               test_support::from_text("{\"info\": 1}"));
  EXPECT_TRUE(
      decrypt_error(test_support::encode(not_json)).starts_with("failed to parse metadata: "));

  // Metadata sealed with a chunk's key does not open.
  test_support::BlobLayout wrong_info = l;
  // Sealed with chunk 0's derivation info instead of the metadata's, so the metadata key does not
  // open it.
  wrong_info.sealed_metadata = test_support::seal_field(
      test_support::hkdf_extract(secret()), test_support::chunk_info(0), metadata_json());
  EXPECT_EQ(decrypt_error(test_support::encode(wrong_info)), expected);
}

// Each chunk's key depends on its index in the list, so moving a valid sealed chunk breaks it.
TEST_F(BlobDecryptTest, ChunkKeysFollowTheirPlaceInTheList) {
  const std::vector<ByteVec> chunks = {test_support::pattern_bytes(33, 1),
                                       test_support::pattern_bytes(48, 2),
                                       test_support::pattern_bytes(5, 3)};
  const test_support::BlobLayout l = layout(chunks);
  // Swapping chunks 1 and 2 puts each under the other's index.
  test_support::BlobLayout swapped = l;
  std::swap(swapped.sealed_chunks[1], swapped.sealed_chunks[2]);
  EXPECT_EQ(decrypt_error(test_support::encode(swapped)),
            "Failed to decrypt chunk: authenticated decryption failed");

  test_support::BlobLayout tampered = l;
  tampered.sealed_chunks[2].back() ^= std::byte{0x80};
  EXPECT_EQ(decrypt_error(test_support::encode(tampered)),
            "Failed to decrypt chunk: authenticated decryption failed");

  test_support::BlobLayout short_chunk = l;
  // Fifteen bytes is less than a 16-byte tag; that gives the same authentication message, not a
  // length error.
  short_chunk.sealed_chunks[1].resize(15);
  EXPECT_EQ(decrypt_error(test_support::encode(short_chunk)),
            "Failed to decrypt chunk: authenticated decryption failed");
}

// Chunk keys repeat every 256 indices, so index 256 uses the same key and nonce as index 0.
TEST_F(BlobDecryptTest, Chunk256ReusesTheKeyOfChunk0) {
  std::vector<ByteVec> chunks;
  for (unsigned i = 0; i < 256; ++i) chunks.push_back(test_support::pattern_bytes(16 + i % 5, i));
  test_support::BlobLayout l = layout(chunks);
  // Chunk 256 carries chunk 0's very bytes: it opens only if both share key and nonce.
  l.sealed_chunks.push_back(l.sealed_chunks[0]);
  // With chunk_start 0, chunk_end 257 announces exactly the 257 sealed chunks.
  l.chunk_end = 257;
  const ByteVec data = test_support::encode(l);
  auto parsed = EncryptedBlob::parse(data);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto blob = parsed->decrypt(*recipient_, 0);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  ASSERT_EQ(blob->chunks.size(), 257u);
  EXPECT_EQ(vec(blob->chunks[256].span()), chunks[0]);
  EXPECT_EQ(vec(blob->chunks[255].span()), chunks[255]);

  // Chunk 1's bytes at index 256 fail, since 256 mod 256 is 0, not 1.
  l.sealed_chunks[256] = l.sealed_chunks[1];
  EXPECT_EQ(decrypt_error(test_support::encode(l)),
            "Failed to decrypt chunk: authenticated decryption failed");
}

// A sealed chunk of only a 16-byte tag decrypts to an empty chunk.
TEST_F(BlobDecryptTest, ChunkOfExactlyATagIsEmpty) {
  const ByteVec sealed = test_support::seal_field(test_support::hkdf_extract(secret()),
                                                  test_support::chunk_info(0), {});
  ASSERT_EQ(sealed.size(), 16u);
  // Chunks built directly with range 0..1, skipping parse and master key unwrapping.
  EncryptedChunks chunks{{sealed}, 0, 1};
  auto out = chunks.decrypt(prk());
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->chunks.size(), 1u);
  EXPECT_TRUE(out->chunks[0].empty());
}

// decrypt_chunk(prk, index, sealed, out) writes the plaintext into out, which is sized to the
// sealed length minus the 16-byte tag.
TEST_F(BlobDecryptTest, DecryptChunkInPlace) {
  const ByteVec plaintext = test_support::pattern_bytes(1000, 9);
  const ByteVec sealed = test_support::seal_field(test_support::hkdf_extract(secret()),
                                                  test_support::chunk_info(300), plaintext);
  ByteVec work = sealed;
  // out may be the first 1000 bytes of the sealed buffer itself, so in-place decryption works.
  ASSERT_TRUE(decrypt_chunk(prk(), 300, work, std::span(work).first(1000)).has_value());
  EXPECT_EQ(ByteVec(work.begin(), work.begin() + 1000), plaintext);

  ByteVec out(1000);
  // 300 - 256 = 44, so index 44 derives the same key as index 300.
  ASSERT_TRUE(decrypt_chunk(prk(), 44, sealed, out).has_value()) << "only index mod 256 counts";
  EXPECT_EQ(out, plaintext);
  // Index 45 gives a different key, so authentication fails.
  auto wrong_index = decrypt_chunk(prk(), 45, sealed, out);
  ASSERT_FALSE(wrong_index.has_value());
  EXPECT_EQ(wrong_index.error(), "Failed to decrypt chunk: authenticated decryption failed");
  // Ten bytes cannot hold a tag; the result is the usual authentication error.
  auto too_short = decrypt_chunk(prk(), 0, std::span(sealed).first(10), {});
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error(), "Failed to decrypt chunk: authenticated decryption failed");

  work = sealed;
  // An out span that starts 16 bytes into the sealed buffer throws std::invalid_argument instead
  // of returning an error.
  EXPECT_THROW((void)decrypt_chunk(prk(), 300, work, std::span(work).subspan(16, 1000)),
               std::invalid_argument);
}

}  // namespace
}  // namespace quenrith::binformats
