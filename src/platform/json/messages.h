// Fixed texts of the JSON reader: callers and tests match these; do not reword. The reader puts
// " at line L column C" after each. The texts that name what was found or wanted ("invalid type",
// "invalid value", "invalid length", "duplicate field", "missing field") are built where they are
// found, in reader.cc and record.h.
#pragma once

#include <string_view>

namespace quenrith::json {

inline constexpr std::string_view kEofInValue = "EOF while parsing a value";
inline constexpr std::string_view kEofInString = "EOF while parsing a string";
inline constexpr std::string_view kEofInObject = "EOF while parsing an object";
inline constexpr std::string_view kEofInList = "EOF while parsing a list";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr std::string_view kExpectedCommaOrBracket = "expected `,` or `]`";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kKeyNotString = "key must be a string";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kInvalidHexEscape = "invalid hex escape";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kLoneTrailingSurrogate = "lone trailing surrogate in hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in string";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kInvalidLiteral = "invalid literal";

}  // namespace quenrith::json
