#include "platform/arrow/export.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Export runs in two phases. The first builds, for every node of the tree (each field or array,
// each child, each dictionary), a private struct that owns everything the C struct will point to:
// strings, the arrays of buffer and child pointers, the children's C structs themselves and the
// references to the buffers' owners. It is the only phase that allocates, so the only one that can
// fail; if it does, the half-built tree of private structs is destroyed like any other object and
// no C struct has been touched. The second phase fills the C structs from the tree, hands each
// child its own private struct and sets the release callbacks; it cannot fail.

namespace quenrith::arrow {
namespace {

// The C structs of a node's children and dictionary, and (between the two phases) the private
// structs that will own what those point to. The C structs are allocated, zeroed, in the first
// phase; the second fills them. A child or dictionary released on its own by a consumer (moved out
// of the tree, as the interface allows) leaves a struct whose release is null here.
template <class CStruct, class Private>
struct Nodes {
  std::vector<CStruct> children;
  std::vector<CStruct*> child_pointers;
  std::unique_ptr<CStruct> dictionary;
  std::vector<std::unique_ptr<Private>> pending_children;
  std::unique_ptr<Private> pending_dictionary;

  void reserve(std::size_t n) {
    children.resize(n);  // value-initialised: release is null until filled
    child_pointers.reserve(n);
    for (CStruct& child : children) child_pointers.push_back(&child);
    pending_children.reserve(n);
  }

  void set_dictionary(std::unique_ptr<Private> priv) {
    dictionary = std::make_unique<CStruct>();
    pending_dictionary = std::move(priv);
  }

  // Second phase: every child and the dictionary are filled, depth first.
  template <class Fill>
  void fill(Fill fill_one) noexcept {
    for (std::size_t i = 0; i < children.size(); ++i) {
      fill_one(&children[i], std::move(pending_children[i]));
    }
    if (dictionary) fill_one(dictionary.get(), std::move(pending_dictionary));
  }

  CStruct** children_or_null() noexcept {
    return child_pointers.empty() ? nullptr : child_pointers.data();
  }

  // Release callbacks: children first, then the dictionary.
  void release() noexcept {
    for (CStruct& child : children) {
      if (child.release != nullptr) child.release(&child);
    }
    if (dictionary && dictionary->release != nullptr) dictionary->release(dictionary.get());
  }
};

// ---- schemas ----

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;  // encoded key/value pairs, empty when there are none
  std::int64_t flags = 0;
  Nodes<ArrowSchema, SchemaPrivate> nodes;
};

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  priv->nodes.release();
  delete priv;
  schema->release = nullptr;
}

void append_int32(std::string& out, std::int32_t value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);  // native endianness, as the interface requires
  out.append(bytes, sizeof value);
}

std::string encode_metadata(const KeyValueMetadata& metadata) {
  if (metadata.empty()) return {};
  std::string out;
  append_int32(out, static_cast<std::int32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    append_int32(out, static_cast<std::int32_t>(key.size()));
    out.append(key);
    append_int32(out, static_cast<std::int32_t>(value.size()));
    out.append(value);
  }
  return out;
}

std::int64_t field_flags(const Field& field) {
  std::int64_t flags = 0;
  if (field.nullable) flags |= kFlagNullable;
  if (field.dictionary_ordered) flags |= kFlagDictionaryOrdered;
  if (field.map_keys_sorted) flags |= kFlagMapKeysSorted;
  return flags;
}

// First phase: may throw std::bad_alloc, leaving nothing behind.
std::unique_ptr<SchemaPrivate> build_schema(const Field& field) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = field.format;
  priv->name = field.name;
  priv->metadata = encode_metadata(field.metadata);
  priv->flags = field_flags(field);
  priv->nodes.reserve(field.children.size());
  for (const Field& child : field.children)
    priv->nodes.pending_children.push_back(build_schema(child));
  if (field.dictionary) priv->nodes.set_dictionary(build_schema(*field.dictionary));
  return priv;
}

// Second phase.
void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaPrivate> priv) noexcept {
  priv->nodes.fill(&fill_schema);
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = priv->metadata.empty() ? nullptr : priv->metadata.data();
  out->flags = priv->flags;
  out->n_children = static_cast<std::int64_t>(priv->nodes.children.size());
  out->children = priv->nodes.children_or_null();
  out->dictionary = priv->nodes.dictionary.get();
  out->private_data = priv.release();
  out->release = &release_schema;
}

// ---- arrays ----

struct ArrayPrivate {
  std::shared_ptr<const ArrayData> data;  // keeps the buffers' owners alive
  std::vector<const void*> buffer_pointers;
  Nodes<ArrowArray, ArrayPrivate> nodes;
};

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  priv->nodes.release();
  delete priv;
  array->release = nullptr;
}

// First phase: may throw std::bad_alloc, leaving nothing behind.
std::unique_ptr<ArrayPrivate> build_array(std::shared_ptr<const ArrayData> data) {
  auto priv = std::make_unique<ArrayPrivate>();
  priv->buffer_pointers.reserve(data->buffers.size());
  for (const BufferRef& buffer : data->buffers) priv->buffer_pointers.push_back(buffer.data);
  priv->nodes.reserve(data->children.size());
  for (const auto& child : data->children)
    priv->nodes.pending_children.push_back(build_array(child));
  if (data->dictionary) priv->nodes.set_dictionary(build_array(data->dictionary));
  priv->data = std::move(data);
  return priv;
}

// Second phase.
void fill_array(ArrowArray* out, std::unique_ptr<ArrayPrivate> priv) noexcept {
  priv->nodes.fill(&fill_array);
  const ArrayData& data = *priv->data;
  out->length = data.length;
  out->null_count = data.null_count;
  out->offset = data.offset;
  out->n_buffers = static_cast<std::int64_t>(priv->buffer_pointers.size());
  out->n_children = static_cast<std::int64_t>(priv->nodes.children.size());
  out->buffers = priv->buffer_pointers.empty() ? nullptr : priv->buffer_pointers.data();
  out->children = priv->nodes.children_or_null();
  out->dictionary = priv->nodes.dictionary.get();
  out->private_data = priv.release();
  out->release = &release_array;
}

}  // namespace

void export_field(const Field& field, ArrowSchema* out) { fill_schema(out, build_schema(field)); }

void export_schema(const Schema& schema, ArrowSchema* out) {
  Field root;
  root.format = "+s";
  root.nullable = false;
  root.metadata = schema.metadata;
  root.children = schema.fields;
  export_field(root, out);
}

void export_array(std::shared_ptr<const ArrayData> array, ArrowArray* out) {
  fill_array(out, build_array(std::move(array)));
}

}  // namespace quenrith::arrow
