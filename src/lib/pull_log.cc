/*
 * Cuts a URL down to the path a log record may show, dropping any scheme, host, user information,
 * query and fragment.
 */
#include "lib/pull_log.h"

namespace quenrith {

std::string_view loggable_path(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace quenrith
