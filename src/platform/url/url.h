// The part of the WHATWG URL standard a vault URI needs: parsing an absolute URL without a base
// into its serialised scheme, host and path. Special schemes (file, http, https, ws, wss, ftp) get
// their host parsed as a domain or IP address; others keep an opaque, percent-encoded host.
//
// Why not a packaged parser: Debian has only RFC 3986 parsers (uriparser), which differ from the
// WHATWG rules; ada (WHATWG, on the package index) reports every failure as one error code, so the
// reason a bad vault URI must quote ("empty host", "invalid port number", ...) is not available.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quenrith::url {

struct Url {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // serialised host; absent when the URL has none
  std::string path;                 // serialised path (percent-encoded as the parser leaves it)
  std::optional<std::string> username, password, query, fragment;
  std::optional<int> port;
};

// Parses `input` as an absolute URL. The error is the parser's description, e.g.
// "relative URL without a base", "empty host", "invalid port number".
Result<Url> parse(std::string_view input);

}  // namespace quenrith::url
