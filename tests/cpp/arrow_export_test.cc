/*
 * Checks how arrays and schemas are exported to the Arrow C data interface. The tests cover
 * RecordBatch shape checks, how long buffer owners live and how often they are released, the
 * schema's names, flags, children and metadata bytes, and ExportedStruct's release on destruction.
 * Owner lifetimes are seen through counted_owner. A replacement of the global operator new, driven
 * by the shared counter fail_after, makes chosen allocations fail, so the last test can show that
 * an export failing part way leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/arrow/array_data.h"
#include "platform/arrow/c_data_interface.h"
#include "platform/arrow/export.h"

// Allocation failure on demand: while `fail_after` is non-negative, that many allocations succeed
// and the next one throws std::bad_alloc.
namespace {
// -1 turns failure off. The replacement applies to every allocation in the test binary, gtest's
// own included.
long fail_after = -1;
}  // namespace

void* operator new(std::size_t size) {
  // At zero the counter is not decremented, so every later allocation throws too until it is set
  // back to -1.
  if (fail_after == 0) throw std::bad_alloc();
  if (fail_after > 0) --fail_after;
  // A size of zero asks malloc for one byte, so a usable non-null pointer is still returned.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ sees free() of what the (replaced) operator new returned once both are inlined; it is malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must free as well, since every allocation came from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quenrith::arrow {
namespace {

// An owner whose destruction is counted, standing in for a buffer's allocation.
std::shared_ptr<const void> counted_owner(int& destroyed) {
  // The deleter holds `destroyed` by reference, so the counter must outlive every copy of the
  // owner.
  return std::shared_ptr<const void>(new int(0), [&destroyed](const void* p) {
    ++destroyed;
    delete static_cast<const int*>(p);
  });
}

TEST(RecordBatchTest, RefusesMismatchedShapes) {
  int destroyed = 0;
  double values[3] = {1, 2, 3};
  auto column = primitive_array(3, values, counted_owner(destroyed));

  auto no_columns = RecordBatch::make(Schema{}, {});
  ASSERT_FALSE(no_columns);
  EXPECT_EQ(no_columns.error(),
            "a record batch needs at least one column or an explicit row count");

  // An explicit row count of 0 lets a batch have no columns.
  EXPECT_TRUE(RecordBatch::make(Schema{}, {}, 0));
  auto missing_field = RecordBatch::make(Schema{}, {column});
  ASSERT_FALSE(missing_field);
  EXPECT_NE(missing_field.error().find("0 fields but 1 columns"), std::string::npos);

  Schema two{{Field{.name = "a", .format = "g"}, Field{.name = "b", .format = "g"}}, {}};
  // It has two rows over the first two of `values`, with no owner.
  auto short_column = primitive_array(2, values, nullptr);
  auto uneven = RecordBatch::make(two, {column, short_column});
  ASSERT_FALSE(uneven);
  EXPECT_NE(uneven.error().find("'b' has 2 rows, expected 3"), std::string::npos);

  auto ok = RecordBatch::make(two, {column, column});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->num_rows(), 3);
}

TEST(ExportTest, ArrayKeepsOwnersAliveUntilReleasedOnce) {
  int destroyed = 0;
  double values[2] = {1.5, -0.5};
  {
    ArrowArray c_array{};
    // The temporary returned by primitive_array is moved in, so only c_array keeps the owner
    // alive.
    export_array(primitive_array(2, values, counted_owner(destroyed)), &c_array);
    EXPECT_EQ(destroyed, 0);  // the structure holds the only reference now
    EXPECT_EQ(c_array.length, 2);
    EXPECT_EQ(c_array.null_count, 0);
    ASSERT_EQ(c_array.n_buffers, 2);
    // With no nulls, the validity buffer is null; buffer 1 points straight at the caller's doubles
    // and is not copied.
    EXPECT_EQ(c_array.buffers[0], nullptr);
    EXPECT_EQ(c_array.buffers[1], values);
    ASSERT_NE(c_array.release, nullptr);
    c_array.release(&c_array);
    EXPECT_EQ(c_array.release, nullptr);
    EXPECT_EQ(destroyed, 1);
  }
  // Leaving the scope destroys nothing more, because the release ran only once.
  EXPECT_EQ(destroyed, 1);
}

TEST(ExportTest, NestedArrayReleasesChildrenAndDictionary) {
  int destroyed = 0;
  // There are four counted owners: children "x" and "y", the dictionary-encoded child "i", and its
  // dictionary "dict".
  auto parent = std::make_shared<ArrayData>();
  parent->length = 1;
  parent->buffers.push_back(BufferRef{});
  parent->children.push_back(primitive_array(1, "x", counted_owner(destroyed)));
  parent->children.push_back(primitive_array(1, "y", counted_owner(destroyed)));
  auto encoded = primitive_array(1, "i", counted_owner(destroyed));
  encoded->dictionary = primitive_array(4, "dict", counted_owner(destroyed));
  parent->children.push_back(std::move(encoded));
  // A raw pointer shows whether the data is still alive without holding a reference to it.
  ArrayData* raw = parent.get();

  ArrowArray c_array{};
  export_array(std::move(parent), &c_array);
  ASSERT_EQ(c_array.n_children, 3);
  ASSERT_NE(c_array.children[2]->dictionary, nullptr);
  EXPECT_EQ(c_array.children[2]->dictionary->length, 4);
  EXPECT_EQ(raw->children.size(), 3u);  // the data is alive while exported

  // A consumer may move a child out and release it on its own; the parent then skips it.
  ArrowArray moved = *c_array.children[0];
  c_array.children[0]->release = nullptr;
  c_array.release(&c_array);
  // "y", "i" and "dict" are gone, which makes 3; "x" is still held by `moved`.
  EXPECT_EQ(destroyed, 3);  // the moved child alone still holds its buffer
  moved.release(&moved);
  EXPECT_EQ(destroyed, 4);
}

// Reads a native-endian int32 and advances `p`. The metadata is a pair count followed, for each
// pair, by key length, key bytes, value length and value bytes.
int32_t read_int32(const char*& p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  p += 4;
  return v;
}

TEST(ExportTest, SchemaCarriesNamesFlagsMetadataAndChildren) {
  Field list{.name = "items", .format = "+l", .nullable = true};
  list.children.push_back(Field{.name = "item", .format = "i", .nullable = false});
  Field dict{.name = "category", .format = "c", .nullable = true, .dictionary_ordered = true};
  dict.dictionary = std::make_shared<Field>(Field{.name = "", .format = "u"});
  Schema schema{{Field{.name = "x", .format = "g", .nullable = false}, list, dict},
                {{"origin", "vault"}}};

  ArrowSchema c_schema{};
  export_schema(schema, &c_schema);
  // The schema exports as a struct ("+s") whose fields are its children.
  EXPECT_STREQ(c_schema.format, "+s");
  ASSERT_EQ(c_schema.n_children, 3);
  EXPECT_STREQ(c_schema.children[0]->name, "x");
  EXPECT_EQ(c_schema.children[0]->flags & kFlagNullable, 0);
  EXPECT_STREQ(c_schema.children[1]->format, "+l");
  ASSERT_EQ(c_schema.children[1]->n_children, 1);
  EXPECT_STREQ(c_schema.children[1]->children[0]->name, "item");
  EXPECT_EQ(c_schema.children[2]->flags, kFlagNullable | kFlagDictionaryOrdered);
  ASSERT_NE(c_schema.children[2]->dictionary, nullptr);
  EXPECT_STREQ(c_schema.children[2]->dictionary->format, "u");

  ASSERT_NE(c_schema.metadata, nullptr);
  const char* p = c_schema.metadata;
  EXPECT_EQ(read_int32(p), 1);
  int32_t key_size = read_int32(p);
  EXPECT_EQ(std::string(p, key_size), "origin");
  p += key_size;
  int32_t value_size = read_int32(p);
  EXPECT_EQ(std::string(p, value_size), "vault");
  // A field with no metadata gets a null pointer, not an empty encoding.
  EXPECT_EQ(c_schema.children[0]->metadata, nullptr);

  c_schema.release(&c_schema);
  EXPECT_EQ(c_schema.release, nullptr);
}

TEST(ExportTest, ExportedStructReleasesWhatWasNotTaken) {
  int destroyed = 0;
  double value = 1;
  {
    // `kept` still has its release set when it goes out of scope, so its destructor releases it
    // and the owner is destroyed.
    ExportedStruct<ArrowArray> kept;
    export_array(primitive_array(1, &value, counted_owner(destroyed)), kept.get());
  }
  EXPECT_EQ(destroyed, 1);
  ArrowArray taken{};
  {
    ExportedStruct<ArrowArray> moved_out;
    export_array(primitive_array(1, &value, counted_owner(destroyed)), moved_out.get());
    taken = *moved_out.get();
    // With release cleared, the destructor skips the struct, so the count stays 1 until `taken` is
    // released.
    moved_out.get()->release = nullptr;
  }
  EXPECT_EQ(destroyed, 1);
  taken.release(&taken);
  EXPECT_EQ(destroyed, 2);
}

// An export that runs out of memory part way leaves the output untouched and holds nothing: every
// allocation of a nested array and schema is made to fail in turn until the export succeeds.
TEST(ExportTest, FailedExportLeavesOutputUntouchedAndHoldsNothing) {
  // `made` counts owners created, three per tree ("x", "i", "dict"), so that `destroyed` can be
  // compared with it.
  int destroyed = 0;
  int made = 0;
  auto tree = [&] {
    auto parent = std::make_shared<ArrayData>();
    parent->length = 1;
    parent->buffers.push_back(BufferRef{});
    parent->children.push_back(primitive_array(1, "x", counted_owner(destroyed)));
    auto encoded = primitive_array(1, "i", counted_owner(destroyed));
    encoded->dictionary = primitive_array(4, "dict", counted_owner(destroyed));
    parent->children.push_back(std::move(encoded));
    made += 3;
    return parent;
  };
  Field dict{.name = "category", .format = "c"};
  dict.dictionary = std::make_shared<Field>(Field{.name = "", .format = "u"});
  Schema schema{{Field{.name = "x", .format = "g"}, dict}, {{"origin", "vault"}}};

  bool array_done = false;
  bool schema_done = false;
  // On round n, n allocations succeed and the next one throws. n grows until both exports get
  // through, capped at 1000 rounds.
  for (long n = 0; !(array_done && schema_done); ++n) {
    ASSERT_LT(n, 1000) << "the export never succeeded";
    if (!array_done) {
      ArrowArray c_array;
      // Filling with a known pattern and keeping a copy lets memcmp prove that a failed export
      // wrote nothing.
      std::memset(&c_array, 0xA5, sizeof c_array);
      ArrowArray before = c_array;
      // The tree is built before fail_after is set, so its own allocations do not count toward n.
      auto data = tree();
      fail_after = n;
      try {
        export_array(std::move(data), &c_array);
        // The counter is reset before anything else allocates, including the release and gtest's
        // assertions.
        fail_after = -1;
        array_done = true;
        c_array.release(&c_array);
      } catch (const std::bad_alloc&) {
        fail_after = -1;
        EXPECT_EQ(std::memcmp(&c_array, &before, sizeof c_array), 0) << "after " << n;
      }
      // Whether the export succeeded and was released or failed and dropped the data, no owner may
      // be left alive.
      EXPECT_EQ(destroyed, made) << "an owner is still held after " << n << " allocations";
    }
    if (!schema_done) {
      ArrowSchema c_schema;
      std::memset(&c_schema, 0xA5, sizeof c_schema);
      ArrowSchema before = c_schema;
      fail_after = n;
      try {
        // The schema has no counted owners, so only its untouched output is checked.
        export_schema(schema, &c_schema);
        fail_after = -1;
        schema_done = true;
        c_schema.release(&c_schema);
      } catch (const std::bad_alloc&) {
        fail_after = -1;
        EXPECT_EQ(std::memcmp(&c_schema, &before, sizeof c_schema), 0) << "after " << n;
      }
    }
  }
}

}  // namespace
}  // namespace quenrith::arrow
