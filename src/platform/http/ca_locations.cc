/*
 * Picks the CA bundle file and the CA directory for TLS, each from the caller's value, then the
 * environment, then the first existing system location. One variable may name either: when it
 * points at a directory, it is taken out of the bundle search and heads the directory search.
 * system_ca_probe checks the real file system, and resolve_ca_locations consults the disk only
 * through the CaProbe it is given.
 */
#include "platform/http/ca_locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quenrith::http {
namespace {

// The first of `variables` set and not empty in `env`, passing over `skip`.
template <std::size_t N>
std::optional<std::string> first_set(const EnvLookup& env,
                                     const std::array<std::string_view, N>& variables,
                                     std::string_view skip = {}) {
  for (std::string_view variable : variables) {
    // skip lets the bundle search pass over the variable already taken as a directory.
    if (variable == skip) continue;
    if (auto value = env_nonempty(env, std::string(variable))) return value;
  }
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::string> first_present(const std::function<bool(const std::string&)>& present,
                                         const std::array<std::string_view, N>& paths) {
  // An empty probe function finds nothing rather than being called.
  if (!present) return std::nullopt;
  for (std::string_view path : paths) {
    std::string text(path);
    if (present(text)) return text;
  }
  return std::nullopt;
}

}  // namespace

CaProbe system_ca_probe() {
  return CaProbe{
      .readable_file =
          [](const std::string& path) {
            struct stat info {};
            // stat follows links, so a link to a regular file counts; access then checks that this
            // process may read it.
            return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                   ::access(path.c_str(), R_OK) == 0;
          },
      .directory =
          [](const std::string& path) {
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
          },
  };
}

CaLocations resolve_ca_locations(std::optional<std::string> given_bundle,
                                 std::optional<std::string> given_directory, const EnvLookup& env,
                                 const CaProbe& probe) {
  CaLocations found{std::move(given_bundle), std::move(given_directory)};
  std::optional<std::string> named_directory;
  // Looked up when either value is missing, because it can decide both searches.
  if (!found.bundle || !found.directory) {
    named_directory = env_nonempty(env, std::string(kCaBundleOrDirectoryVariable));
    // Without a directory probe, or when the path is not a directory, it stays a bundle candidate.
    if (named_directory && !(probe.directory && probe.directory(*named_directory))) {
      named_directory.reset();
    }
  }
  if (!found.bundle) {
    // If REQUESTS_CA_BUNDLE names a directory, it is skipped here so SSL_CERT_FILE can still
    // supply the bundle, and it becomes the directory below.
    found.bundle = first_set(env, kCaBundleVariables,
                             named_directory ? kCaBundleOrDirectoryVariable : std::string_view());
  }
  if (!found.bundle) found.bundle = first_present(probe.readable_file, kSystemCaBundles);
  // Moved only now, after the bundle search has read it.
  if (!found.directory) found.directory = std::move(named_directory);
  if (!found.directory) {
    found.directory = first_set(env, std::array<std::string_view, 1>{kCaDirectoryVariable});
  }
  if (!found.directory) found.directory = first_present(probe.directory, kSystemCaDirectories);
  return found;
}

}  // namespace quenrith::http
