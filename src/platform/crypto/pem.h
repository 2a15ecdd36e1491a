// The textual encoding of RFC 7468: one "-----BEGIN {label}-----" ... "-----END {label}-----" block
// with a base64 body.
//
// Why not OpenSSL's PEM reader (PEM_read_bio_ex, OSSL_DECODER): it reports only "no start line" or
// "bad base64 decode" where a key file's error names the fault, takes RFC 1421 headers
// ("Proc-Type: 4,ENCRYPTED") as a legacy encrypted key, and ignores text after the END line.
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
