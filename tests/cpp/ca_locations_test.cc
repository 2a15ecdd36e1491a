/*
 * Checks the order in which the CA bundle and the certificate directory are resolved. A table of
 * cases feeds the caller's options, an environment map and a fake machine layout to
 * resolve_ca_locations, then checks the bundle and directory answers separately. In that test the
 * fake probe answers from two sets of paths, so no file system is touched. A second test runs the
 * real probe against a temporary directory of files, directories and symbolic links.
 */
#include "platform/http/ca_locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "test_support.h"

namespace quenrith::http {
namespace {

// A machine's layout as the probe sees it: readable regular files and directories.
struct Layout {
  std::set<std::string> files;
  std::set<std::string> directories;
};

// Captures copies of both sets, so the probe does not depend on the Layout it came from. A path in
// neither set is neither a readable file nor a directory.
CaProbe probe_of(const Layout& layout) {
  return CaProbe{
      .readable_file = [files = layout.files](const std::string& p) { return files.contains(p); },
      .directory = [dirs = layout.directories](const std::string& p) { return dirs.contains(p); },
  };
}

const Layout kDebian{{"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}};
// /etc/ssl/certs is a link to /etc/pki/tls/certs, which holds the bundle under its old name.
const Layout kFedora{
    {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-bundle.crt",
     "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"},
    {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/pki/ca-trust/extracted/pem/directory-hash"}};
// A trimmed image that kept only the generated trust store.
const Layout kRhelExtractedOnly{{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
                                {"/etc/pki/ca-trust/extracted/pem/directory-hash"}};
const Layout kSuse{{"/etc/ssl/ca-bundle.pem"}, {"/etc/ssl/certs"}};
const Layout kAlpine{{"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"},
                     {"/etc/ssl/certs"}};
// Only the generic bundle name exists and there is no directory, so the directory answer is empty.
const Layout kMinimal{{"/etc/ssl/cert.pem"}, {}};
// Nothing exists at all, so without variables or given paths both answers are empty.
const Layout kBare{};
// Names in the list that are not what they should be: a directory where the Debian bundle
// belongs (so not a readable file) and a plain file where the first certificate directory belongs.
// Debian with a private directory of hashed certificates beside the system's.
const Layout kDebianWithOwnDirectory{{"/etc/ssl/certs/ca-certificates.crt"},
                                     {"/etc/ssl/certs", "/opt/certs"}};
// Here /etc/ssl/certs is a file and the Debian bundle path is a directory, and the table expects
// the SUSE bundle and /etc/pki/tls/certs instead.
const Layout kWrongKinds{{"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"},
                         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs"}};

// One row of the table: the machine, the environment and the caller's options, then the expected
// bundle and directory, where none means no answer is expected.
struct Case {
  const char* name;
  Layout layout;
  std::map<std::string, std::string> env;
  std::optional<std::string> given_bundle;
  std::optional<std::string> given_directory;
  std::optional<std::string> bundle;
  std::optional<std::string> directory;
};

TEST(CaLocations, ResolvesGivenThenEnvironmentThenSystemLocations) {
  // One empty optional, named once to keep the rows short.
  const std::optional<std::string> none;
  // Where a layout holds several candidates, the row fixes which one wins. For Fedora the
  // /etc/pki/tls/certs bundle beats the three other names present, and /etc/ssl/certs beats both
  // other directories. For Alpine the Debian bundle name beats /etc/ssl/cert.pem.
  const Case cases[] = {
      // Each distribution's own layout, nothing given.
      {"debian", kDebian, {}, none, none, "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"fedora", kFedora, {}, none, none, "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs"},
      {"rhel extracted only",
       kRhelExtractedOnly,
       {},
       none,
       none,
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      {"suse", kSuse, {}, none, none, "/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"},
      {"alpine", kAlpine, {}, none, none, "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"generic name only", kMinimal, {}, none, none, "/etc/ssl/cert.pem", none},
      {"nothing anywhere", kBare, {}, none, none, none, none},
      {"wrong kinds passed over",
       kWrongKinds,
       {},
       none,
       none,
       "/etc/ssl/ca-bundle.pem",
       "/etc/pki/tls/certs"},
      // Variables, in their order of precedence; empty ones count as unset.
      {"curl variable first",
       kDebian,
       {{"CURL_CA_BUNDLE", "/a.pem"},
        {"REQUESTS_CA_BUNDLE", "/b.pem"},
        {"SSL_CERT_FILE", "/c.pem"}},
       none,
       none,
       "/a.pem",
       "/etc/ssl/certs"},
      {"requests variable second",
       kDebian,
       {{"CURL_CA_BUNDLE", ""}, {"REQUESTS_CA_BUNDLE", "/b.pem"}, {"SSL_CERT_FILE", "/c.pem"}},
       none,
       none,
       "/b.pem",
       "/etc/ssl/certs"},
      {"ssl variable third", kBare, {{"SSL_CERT_FILE", "/c.pem"}}, none, none, "/c.pem", none},
      {"empty variables fall through to the system",
       kSuse,
       {{"CURL_CA_BUNDLE", ""},
        {"REQUESTS_CA_BUNDLE", ""},
        {"SSL_CERT_FILE", ""},
        {"SSL_CERT_DIR", ""}},
       none,
       none,
       "/etc/ssl/ca-bundle.pem",
       "/etc/ssl/certs"},
      {"directory variable, system bundle",
       kFedora,
       {{"SSL_CERT_DIR", "/opt/certs"}},
       none,
       none,
       "/etc/pki/tls/certs/ca-bundle.crt",
       "/opt/certs"},
      // The requests variable naming a directory is the first directory variable; the bundle is
      // found as if it were unset.
      {"requests variable naming a directory",
       kDebianWithOwnDirectory,
       {{"REQUESTS_CA_BUNDLE", "/opt/certs"}},
       none,
       none,
       "/etc/ssl/certs/ca-certificates.crt",
       "/opt/certs"},
      {"requests directory over the directory variable, bundle from the next variable",
       kDebianWithOwnDirectory,
       {{"REQUESTS_CA_BUNDLE", "/opt/certs"},
        {"SSL_CERT_FILE", "/c.pem"},
        {"SSL_CERT_DIR", "/d"}},
       none,
       none,
       "/c.pem",
       "/opt/certs"},
      {"requests directory beside the curl bundle",
       kDebianWithOwnDirectory,
       {{"CURL_CA_BUNDLE", "/a.pem"}, {"REQUESTS_CA_BUNDLE", "/opt/certs"}},
       none,
       none,
       "/a.pem",
       "/opt/certs"},
      {"given locations over the requests directory",
       kDebianWithOwnDirectory,
       {{"REQUESTS_CA_BUNDLE", "/opt/certs"}},
       "/given.pem",
       "/given",
       "/given.pem",
       "/given"},
      // A named path is used as named, even where nothing is there.
      {"named paths unchecked",
       kBare,
       {{"SSL_CERT_FILE", "/missing.pem"}, {"SSL_CERT_DIR", "/missing"}},
       none,
       none,
       "/missing.pem",
       "/missing"},
      {"requests variable naming nothing is a bundle",
       kDebian,
       {{"REQUESTS_CA_BUNDLE", "/missing"}},
       none,
       none,
       "/missing",
       "/etc/ssl/certs"},
      // The caller's options win over everything.
      {"given over variables and system",
       kDebian,
       {{"CURL_CA_BUNDLE", "/a.pem"}, {"SSL_CERT_DIR", "/d"}},
       "/given.pem",
       "/given",
       "/given.pem",
       "/given"},
      {"given bundle, directory from the variable",
       kDebian,
       {{"SSL_CERT_DIR", "/d"}},
       "/given.pem",
       none,
       "/given.pem",
       "/d"},
  };
  // Each row is resolved on its own, and SCOPED_TRACE tags any failure with the row's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaLocations found =
        resolve_ca_locations(c.given_bundle, c.given_directory, map_env(c.env), probe_of(c.layout));
    // Bundle and directory are checked separately, so a row can fail on one and pass on the other.
    EXPECT_EQ(found.bundle, c.bundle);
    EXPECT_EQ(found.directory, c.directory);
  }
}

// Unlike the table, this test uses the real file system. Symbolic links are followed, so a link
// counts as whatever it points to, and a dangling link counts as neither a file nor a directory.
TEST(CaLocations, SystemProbeTellsFilesFromDirectories) {
  const test_support::TempDir dir("quenrith_ca");
  const std::string bundle = dir.write("bundle.pem", "certificates");
  // An empty file still counts as a readable file; its size is not checked.
  const std::string empty = dir.write("empty.pem", "");
  const std::filesystem::path certs = dir.path() / "certs";
  std::filesystem::create_directories(certs);
  const std::filesystem::path file_link = dir.path() / "link.pem";
  std::filesystem::create_symlink(bundle, file_link);
  const std::filesystem::path dir_link = dir.path() / "certs-link";
  std::filesystem::create_directory_symlink(certs, dir_link);
  const std::filesystem::path dangling = dir.path() / "dangling.pem";
  // This link points to a name that is never created.
  std::filesystem::create_symlink(dir.path() / "gone.pem", dangling);

  struct Row {
    std::string path;
    bool readable_file;
    bool directory;
  };
  const Row rows[] = {
      {bundle, true, false},
      {empty, true, false},
      {certs.string(), false, true},
      {file_link.string(), true, false},
      {dir_link.string(), false, true},
      {dangling.string(), false, false},
      {(dir.path() / "missing").string(), false, false},
  };
  // The system probe, not a fake, answers each row.
  const CaProbe probe = system_ca_probe();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(probe.readable_file(row.path), row.readable_file);
    EXPECT_EQ(probe.directory(row.path), row.directory);
  }
}

}  // namespace
}  // namespace quenrith::http
