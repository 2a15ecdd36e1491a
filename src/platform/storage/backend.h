// What each storage backend (local filesystem, S3, Cloud Storage, Azure Blob) implements. Paths
// handed to a backend are already normalised (normalize_path) and relative to its root.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/buffer.h"
#include "platform/storage/storage_error.h"

namespace quenrith::storage {

// Setting name -> value, as gathered from the environment.
using Settings = std::map<std::string, std::string>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Short service name used in error context: "fs", "s3", "gcs", "azblob".
  virtual std::string_view service() const = 0;

  // Reads the whole object. The backend learns the length before reading the body and fills one
  // Buffer of exactly that size; a body that ends short or fails is an Unexpected error
  // "read from storage". A missing object is NotFound.
  virtual StorageResult<Buffer> read(const std::string& path) = 0;

  // Deletes one object.
  virtual StorageResult<void> remove(const std::string& path) = 0;
};

}  // namespace quenrith::storage
