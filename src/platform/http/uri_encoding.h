// Percent-encoding by RFC 3986: every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) becomes
// "%XX" with upper-case hex digits. This is what AWS Signature V4 and the cloud services' path and
// query rules expect; "+" is never used for a space.
#pragma once

#include <string>
#include <string_view>

namespace quenrith::http {

bool is_unreserved(char c);

// Encodes every byte but the unreserved ones ("/" included).
std::string percent_encode(std::string_view text);

// Like percent_encode but keeps "/" as is: for object keys placed in a URL path.
std::string percent_encode_path(std::string_view text);

// Appends the encoding of `text` to `out`.
void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash);

}  // namespace quenrith::http
