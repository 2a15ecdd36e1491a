/*
 * Names each ErrorKind and renders a StorageError as one line of text.
 */
#include "platform/storage/storage_error.h"

#include <string>
#include <string_view>

namespace quenrith::storage {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unexpected:
      return "Unexpected";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::IsADirectory:
      return "IsADirectory";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::ConfigInvalid:
      return "ConfigInvalid";
    case ErrorKind::Unsupported:
      return "Unsupported";
  }
  // A value outside the enumerators, such as one cast from an integer, falls through the switch
  // and is named "Unexpected".
  return "Unexpected";
}

std::string StorageError::to_string() const {
  // For kind NotFound, operation "read", context {service: s3} and message "x" this yields
  // "NotFound at read, context: { service: s3 } => x".
  std::string out(kind_name(kind));
  if (!operation.empty()) out.append(" at ").append(operation);
  if (!context.empty()) {
    out.append(", context: { ");
    for (std::size_t i = 0; i < context.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append(context[i].first).append(": ").append(context[i].second);
    }
    out.append(" }");
  }
  if (!message.empty()) out.append(" => ").append(message);
  if (!source.empty()) out.append(", source: ").append(source);
  return out;
}

}  // namespace quenrith::storage
