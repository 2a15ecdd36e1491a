#include "platform/arrow/export.h"

#include <cstring>
#include <string>
#include <vector>

namespace quenrith::arrow {
namespace {

// Everything an exported ArrowSchema points to. Built completely before the struct is filled, so
// filling cannot fail.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;  // encoded key/value pairs, empty when there are none
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<ArrowSchema> dictionary;
};

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema& child : priv->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (priv->dictionary && priv->dictionary->release != nullptr) {
    priv->dictionary->release(priv->dictionary.get());
  }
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

void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaPrivate> priv, std::int64_t flags) {
  for (ArrowSchema& child : priv->children) priv->child_pointers.push_back(&child);
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = priv->metadata.empty() ? nullptr : priv->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(priv->children.size());
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = priv->dictionary.get();
  out->private_data = priv.release();
  out->release = &release_schema;
}

std::int64_t field_flags(const Field& field) {
  std::int64_t flags = 0;
  if (field.nullable) flags |= kFlagNullable;
  if (field.dictionary_ordered) flags |= kFlagDictionaryOrdered;
  if (field.map_keys_sorted) flags |= kFlagMapKeysSorted;
  return flags;
}

// Exports `field` into `out`; on std::bad_alloc whatever was already exported below is released by
// the children's owners (the vectors of SchemaPrivate) through the destructor chain.
void export_field_into(const Field& field, ArrowSchema* out);

std::unique_ptr<SchemaPrivate> field_private(const Field& field) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->name = field.name;
  priv->metadata = encode_metadata(field.metadata);
  priv->children.resize(field.children.size());
  priv->child_pointers.reserve(field.children.size());
  try {
    for (std::size_t i = 0; i < field.children.size(); ++i) {
      priv->children[i].release = nullptr;
      export_field_into(field.children[i], &priv->children[i]);
    }
    if (field.dictionary) {
      priv->dictionary = std::make_unique<ArrowSchema>();
      priv->dictionary->release = nullptr;
      export_field_into(*field.dictionary, priv->dictionary.get());
    }
  } catch (...) {
    for (ArrowSchema& child : priv->children) {
      if (child.release != nullptr) child.release(&child);
    }
    if (priv->dictionary && priv->dictionary->release != nullptr) {
      priv->dictionary->release(priv->dictionary.get());
    }
    throw;
  }
  return priv;
}

void export_field_into(const Field& field, ArrowSchema* out) {
  auto priv = field_private(field);
  priv->format = field.format;
  fill_schema(out, std::move(priv), field_flags(field));
}

struct ArrayPrivate {
  std::shared_ptr<const ArrayData> data;  // keeps the buffers' owners alive
  std::vector<const void*> buffer_pointers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<ArrowArray> dictionary;
};

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray& child : priv->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (priv->dictionary && priv->dictionary->release != nullptr) {
    priv->dictionary->release(priv->dictionary.get());
  }
  delete priv;
  array->release = nullptr;
}

void export_array_into(std::shared_ptr<const ArrayData> data, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  priv->buffer_pointers.reserve(data->buffers.size());
  for (const BufferRef& buffer : data->buffers) priv->buffer_pointers.push_back(buffer.data);
  priv->children.resize(data->children.size());
  priv->child_pointers.reserve(data->children.size());
  try {
    for (std::size_t i = 0; i < data->children.size(); ++i) {
      priv->children[i].release = nullptr;
      export_array_into(data->children[i], &priv->children[i]);
    }
    if (data->dictionary) {
      priv->dictionary = std::make_unique<ArrowArray>();
      priv->dictionary->release = nullptr;
      export_array_into(data->dictionary, priv->dictionary.get());
    }
  } catch (...) {
    for (ArrowArray& child : priv->children) {
      if (child.release != nullptr) child.release(&child);
    }
    if (priv->dictionary && priv->dictionary->release != nullptr) {
      priv->dictionary->release(priv->dictionary.get());
    }
    throw;
  }
  for (ArrowArray& child : priv->children) priv->child_pointers.push_back(&child);

  out->length = data->length;
  out->null_count = data->null_count;
  out->offset = data->offset;
  out->n_buffers = static_cast<std::int64_t>(priv->buffer_pointers.size());
  out->n_children = static_cast<std::int64_t>(priv->children.size());
  out->buffers = priv->buffer_pointers.empty() ? nullptr : priv->buffer_pointers.data();
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = priv->dictionary.get();
  priv->data = std::move(data);
  out->private_data = priv.release();
  out->release = &release_array;
}

}  // namespace

void export_field(const Field& field, ArrowSchema* out) { export_field_into(field, out); }

void export_schema(const Schema& schema, ArrowSchema* out) {
  Field root;
  root.format = "+s";
  root.nullable = false;
  root.metadata = schema.metadata;
  root.children = schema.fields;
  export_field_into(root, out);
}

void export_array(std::shared_ptr<const ArrayData> array, ArrowArray* out) {
  export_array_into(std::move(array), out);
}

}  // namespace quenrith::arrow
