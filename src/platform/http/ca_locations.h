// Where TLS finds the CA certificates it verifies servers against. A libcurl built without a
// compiled-in store (as a statically linked one is) knows no system location, and one built for a
// single distribution names only that distribution's files; so the client resolves the locations
// itself: what the caller gives, else the environment, else the common system files.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/environment.h"

namespace quenrith::http {

// Variables naming a CA bundle file, in order of precedence (the first set and not empty wins).
inline constexpr std::array<std::string_view, 3> kCaBundleVariables = {
    "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "SSL_CERT_FILE"};
// The variable naming a directory of hashed certificates (OpenSSL's <subject hash>.N names).
inline constexpr std::string_view kCaDirectoryVariable = "SSL_CERT_DIR";
// The one bundle variable that may name a directory instead: the requests library hands its TLS
// layer a directory in it as the directory of hashed certificates. The others name files only,
// to their own tools as well.
inline constexpr std::string_view kCaBundleOrDirectoryVariable = "REQUESTS_CA_BUNDLE";

// The system bundle files, tried in this order. Each distribution regenerates exactly one of them
// from its trust store; where a system has several, the others are links to it, so the order
// matters only for naming. The distribution-specific names come first, the most widespread
// first; /etc/ssl/cert.pem, the generic name, comes last: it is the only one on Alpine and some
// other systems, but elsewhere it may be a file an administrator left behind, and a
// distribution's own file is the one its package manager keeps current.
inline constexpr std::array<std::string_view, 5> kSystemCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL and their rebuilds
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // the same, where the link is missing
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine and others
};

// The system directories of hashed certificates, tried in this order: /etc/ssl/certs is the one
// most systems hash (on Fedora and RHEL it is a link to /etc/pki/tls/certs, which they do not
// hash, but there the bundle file above already holds every certificate); directory-hash is where
// current Fedora and RHEL put theirs.
inline constexpr std::array<std::string_view, 3> kSystemCaDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/ca-trust/extracted/pem/directory-hash",
    "/etc/pki/tls/certs",
};

// The existence checks of the search, so that tests can describe a machine's layout.
struct CaProbe {
  // True for a regular file (after following links) that this process can read.
  std::function<bool(const std::string& path)> readable_file;
  // True for a directory (after following links).
  std::function<bool(const std::string& path)> directory;
};

// Checks the real file system.
CaProbe system_ca_probe();

struct CaLocations {
  std::optional<std::string> bundle;
  std::optional<std::string> directory;
};

// The bundle: `given_bundle`, else the first of kCaBundleVariables set (and not empty) in `env`
// (an empty EnvLookup reads the process environment), else the first of kSystemCaBundles that
// `probe` calls a readable file, else none. The directory likewise from `given_directory`,
// kCaDirectoryVariable and kSystemCaDirectories. kCaBundleOrDirectoryVariable naming what `probe`
// calls a directory is no bundle variable but the first directory variable, ahead of
// kCaDirectoryVariable (as it is ahead of SSL_CERT_FILE among the bundles): the bundle is then
// found as if it were unset. Otherwise what the caller or the environment names is taken as it
// is, unchecked: a wrong path then fails the connection and says so, rather than being passed
// over in silence.
CaLocations resolve_ca_locations(std::optional<std::string> given_bundle,
                                 std::optional<std::string> given_directory, const EnvLookup& env,
                                 const CaProbe& probe);

}  // namespace quenrith::http
