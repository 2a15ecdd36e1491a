// The storage layer's error value: a kind that callers may branch on (only not-found matters to a
// pull) and a text that names the operation, its context and the underlying cause.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenrith::storage {

enum class ErrorKind {
  Unexpected,
  NotFound,
  IsADirectory,
  PermissionDenied,
  ConfigInvalid,
  Unsupported,
};

std::string_view kind_name(ErrorKind kind);

struct StorageError {
  ErrorKind kind = ErrorKind::Unexpected;
  std::string message;    // what went wrong, e.g. "read from storage"
  std::string operation;  // "read", "delete", "build", ...
  std::vector<std::pair<std::string, std::string>> context;  // service, path, range, ...
  std::string source;                                        // the underlying cause, if any

  StorageError() = default;
  StorageError(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  StorageError with_operation(std::string op) && {
    if (operation.empty()) operation = std::move(op);
    return std::move(*this);
  }
  StorageError with_context(std::string key, std::string value) && {
    context.emplace_back(std::move(key), std::move(value));
    return std::move(*this);
  }
  StorageError with_source(std::string cause) && {
    source = std::move(cause);
    return std::move(*this);
  }

  // "{Kind} at {operation}, context: { k: v, ... } => {message}, source: {source}"; empty parts
  // left out. Never contains a secret: backends put no key, token or signature into any field.
  std::string to_string() const;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

inline std::unexpected<StorageError> storage_fail(ErrorKind kind, std::string message) {
  return std::unexpected<StorageError>(StorageError(kind, std::move(message)));
}

}  // namespace quenrith::storage
