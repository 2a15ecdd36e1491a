// The textual encoding of RFC 7468: one "-----BEGIN {label}-----" ... "-----END {label}-----" block
// with a base64 body.
#pragma once

#include <string_view>

#include "lib/result.h"
#include "platform/crypto/openssl_handles.h"

namespace quenrith::crypto {

struct PemDocument {
  std::string_view label;  // borrowed from the parsed text
  SecretBytes der;         // the decoded body, wiped when released
};

// Reads the first PEM block of `text`. Explanatory text may precede the begin line (RFC 7468
// section 2); only whitespace may follow the end line. The body may contain whitespace anywhere.
// Errors describe the framing or base64 problem and never quote the body.
Result<PemDocument> parse_pem(std::string_view text);

}  // namespace quenrith::crypto
