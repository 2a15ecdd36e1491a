// Failures are values: every fallible operation returns Result<T>, whose error is an owned message.
// Each layer that passes a message on puts its fixed phrase and ": " in front (see prefixed).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quenrith {

template <class T>
using Result = std::expected<T, std::string>;

// A result with no value: success or a message.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "{phrase}{message}", for passing a lower layer's message outwards.
inline std::unexpected<std::string> fail_with(std::string_view phrase, std::string_view message) {
  std::string text;
  text.reserve(phrase.size() + message.size());
  text.append(phrase).append(message);
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace quenrith
