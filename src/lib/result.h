// Failures are values: every fallible operation returns Result<T>, whose error is an owned message.
//
// Passing a failure on, the one way to write it:
//   - unchanged: QUENRITH_TRY(var, expr) declares `auto var = expr;` (a std::expected) and returns
//     its error from the enclosing function if it failed; the code below reads *var.
//     QUENRITH_TRY_VOID(expr) does the same when the value is not needed. Both take any
//     std::expected whose error converts to the enclosing function's error type.
//   - with the layer's fixed phrase in front: check by hand and `return fail_with(phrase,
//     var.error());`, so that a phrase built from names is only built on failure. An error of
//     another type (VaultError, StorageError) takes its text from prefixed(phrase, message).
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

// "{phrase}{message}": a lower layer's message with this layer's phrase in front.
inline std::string prefixed(std::string_view phrase, std::string_view message) {
  std::string text;
  text.reserve(phrase.size() + message.size());
  text.append(phrase).append(message);
  return text;
}

// The failure "{phrase}{message}", for passing a lower layer's message outwards.
inline std::unexpected<std::string> fail_with(std::string_view phrase, std::string_view message) {
  return std::unexpected<std::string>(prefixed(phrase, message));
}

}  // namespace quenrith

// Declare-then-check, so that no compiler extension (statement expressions) is needed.
#define QUENRITH_TRY(var, ...) \
  auto var = (__VA_ARGS__);    \
  if (!var) return std::unexpected(std::move(var.error()))

#define QUENRITH_TRY_VOID(...)                                            \
  do {                                                                    \
    if (auto quenrith_try_status_ = (__VA_ARGS__); !quenrith_try_status_) \
      return std::unexpected(std::move(quenrith_try_status_.error()));    \
  } while (false)
