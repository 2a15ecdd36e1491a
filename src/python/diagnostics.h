// Diagnostic lines from a call that otherwise succeeds.
#pragma once

#include <string_view>

namespace quenrith::python {

// Writes `line` and a line feed to sys.stderr, so that whatever the program put there (a captured
// or redirected stream) sees it. The bytes are decoded as UTF-8, invalid sequences written as
// backslash escapes. Falls back to file descriptor 2 with the raw bytes when sys.stderr is missing
// or None, or when its write fails (an Exception: closed, unencodable, no write method); that
// exception is cleared, as the call succeeded. The stream's write is Python code, where signal
// handlers run: an exception that is not an Exception (KeyboardInterrupt, SystemExit) stops the
// write instead, is left pending and makes this return false, with no fallback. Needs the
// interpreter lock and no pending exception.
[[nodiscard]] bool write_diagnostic_line(std::string_view line);

}  // namespace quenrith::python
