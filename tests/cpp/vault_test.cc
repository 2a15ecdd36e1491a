/*
 * Exercises Vault::open across URI schemes and checks its error messages, then checks credential
 * capture from the environment and a file vault's reads and deletes. ScopedEnv sets or clears
 * variables for one scope, so each case controls which credentials, endpoints and roots the
 * storage builders see. TempDir gives every file vault a fresh root that a case can inspect
 * afterwards. Messages are compared whole or by the substrings naming the bucket, endpoint,
 * container or root that a failed build received. The FileVault fixture opens a vault on its own
 * temporary directory before each of its tests.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/vault_path.h"
#include "lib/utf8.h"
#include "test_support.h"

namespace quenrith::vault {
namespace {

namespace stdfs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

using vault_paths::VaultPath;

// Collapses an open attempt to its error text, or "<opened>" on success, so a case that expected
// failure shows the surprise in its mismatch output.
std::string open_error(std::string_view uri) {
  auto vault = Vault::open(uri);
  if (vault.has_value()) return "<opened>";
  return vault.error();
}

// Reads the buffer's bytes as a string whose length comes from size(), so empty buffers and
// embedded NUL bytes pass unchanged.
std::string text_of(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

TEST(VaultOpen, RefusedUris) {
  // Cleared so that no connection string can steer an azure-like URI; these URIs must fail on
  // their scheme alone.
  ScopedEnv no_azure("AZURE_STORAGE_CONNECTION_STRING", std::nullopt);
  for (const char* uri : {"ftp://host/x", "gcs://bucket/x", "az://container", "http://h/x",
                          "GS+x://b", "mailto:x@y"}) {
    EXPECT_EQ(open_error(uri), std::string("unsupported vault URI: ") + uri);
  }
  // A bare filesystem path is no URL, so parsing fails before any scheme is checked.
  EXPECT_EQ(open_error("/tmp/dir"),
            "failed to parse storage url '/tmp/dir': relative URL without a base");
  EXPECT_EQ(open_error("http://h:99999/"),
            "failed to parse storage url 'http://h:99999/': invalid port number");
  // The message quotes the URI as given, not as parsed.
  EXPECT_EQ(open_error(" S3:x "), "failed to parse storage url ' S3:x ': missing bucket");
  // Each is an s3 or gs URI without a host, which open reports as a missing bucket.
  for (const char* uri : {"s3:x", "gs:x", "s3://", "gs:///x", "s3:/x"}) {
    EXPECT_EQ(open_error(uri),
              std::string("failed to parse storage url '") + uri + "': missing bucket");
  }
}

TEST(VaultOpen, BucketIsHostFollowedByPath) {
  // A bucket set in the environment shows that the URI's bucket is the one the message names.
  ScopedEnv bucket("QUENRITH_CREDS_bucket", "from-env");
  {
    // A refused endpoint makes the S3 build fail and name the bucket it was given.
    ScopedEnv endpoint("QUENRITH_CREDS_endpoint", "ftp://nowhere");
    // The expected bucket is host plus path as written, with no percent decoding; scheme case,
    // userinfo, port, query and fragment are dropped.
    for (const auto& [uri, bucket] : std::initializer_list<std::pair<const char*, const char*>>{
             {"s3://data", "data"},
             {"s3://data/", "data/"},
             {"s3://data/x", "data/x"},
             {"s3://Data/a%20b", "Data/a%20b"},
             {"S3://u:p@data:99/x?q#f", "data/x"}}) {
      const std::string error = open_error(uri);
      EXPECT_TRUE(error.starts_with("failed to create storage handle: ")) << error;
      EXPECT_NE(error.find(std::string("bucket: ") + bucket + ", endpoint: ftp://nowhere }"),
                std::string::npos)
          << uri << ": " << error;
    }
  }
  // With a usable configuration the S3 vault opens without contacting anything.
  ScopedEnv isolated("QUENRITH_CREDS_disable_config_load", "on");
  // Outside the scope of the refused endpoint, and with the setting above, opening succeeds.
  auto opened = Vault::open("s3://data/x");
  EXPECT_TRUE(opened.has_value()) << opened.error();

  // Cloud Storage likewise: a refused endpoint names the bucket, a usable configuration (no
  // credentials anywhere: anonymous) opens without contacting anything.
  {
    ScopedEnv endpoint("QUENRITH_CREDS_endpoint", "ftp://nowhere");
    const std::string error = open_error("gs://Data/a%20b");
    EXPECT_TRUE(error.starts_with("failed to create storage handle: ")) << error;
    EXPECT_NE(error.find("bucket: Data/a%20b }"), std::string::npos) << error;
  }
  // HOME points at an empty directory and the key-file and emulator variables are cleared,
  // removing every source of credentials for the anonymous case.
  TempDir home;
  ScopedEnv no_home_credentials("HOME", home.path().string());
  ScopedEnv no_key_file("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
  ScopedEnv no_emulator("STORAGE_EMULATOR_HOST", std::nullopt);
  auto gs = Vault::open("gs://data/x");
  EXPECT_TRUE(gs.has_value()) << gs.error();
}

TEST(VaultOpen, FileUriRootComesFromThePath) {
  TempDir dir;
  // The environment names another root; the last check shows the URI's path wins and nothing is
  // created there.
  ScopedEnv root("QUENRITH_CREDS_root", (dir.path() / "elsewhere").string());
  const stdfs::path root_dir = dir.path() / "v";
  write_file(root_dir / "r/d/transfer.json", "{}");

  // Upper-case scheme, an explicit localhost host and the host-less "file:" form all reach the
  // same root.
  for (const std::string prefix : {"FILE://", "file://localhost", "file:"}) {
    auto vault = Vault::open(prefix + root_dir.string());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    auto content = (*vault)->read_file(VaultPath::transfer("r", "d"));
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(text_of(*content), "{}");
  }
  EXPECT_FALSE(stdfs::exists(dir.path() / "elsewhere"));
}

// Every entry below `dir`, relative to it, in order.
std::vector<std::string> tree(const stdfs::path& dir) {
  // The iterator gives no order, so entries are sorted for a stable comparison; a nested directory
  // shows as "a/b".
  std::vector<std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    entries.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// What a file URL's path becomes: the tail after a fresh directory, and the directories that
// opening the vault creates there.
TEST(VaultOpen, FileUriPathIsPercentDecoded) {
  using namespace std::string_literals;
  const struct {
    std::string tail;
    std::vector<std::string> created;
  } cases[] = {
      {"/my%20vault", {"my vault"}},
      {"/my vault", {"my vault"}},  // the parser encodes the space, the root decodes it
      {"/caf%C3%A9", {"caf\xC3\xA9"}},
      {"/caf\xC3\xA9", {"caf\xC3\xA9"}},
      {"/%FF", {"\xFF"}},  // bytes as they decode, UTF-8 or not
      {"/100%25", {"100%"}},
      {"/100%", {"100%"}},
      {"/%zz", {"%zz"}},
      {"/a%2Fb", {"a", "a/b"}},  // an encoded "/" separates like any other
      {"/%2541", {"%41"}},       // decoded once
      {"/x%2E%2E", {"x.."}},
      {"/a/%2E%2E/b", {"b"}},  // a whole-segment "%2E%2E" the parser resolves, as it does ".."
      {"/a/./b/", {"a", "a/b"}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's entries out of the next case's tree.
    TempDir dir;
    auto vault = Vault::open("file://" + dir.path().string() + c.tail);
    ASSERT_TRUE(vault.has_value()) << c.tail << ": " << vault.error();
    EXPECT_EQ(tree(dir.path()), c.created) << c.tail;
  }
}

// A file URL that names another machine, or whose decoded path holds NUL or a ".." segment, is
// refused before anything is read or created.
TEST(VaultOpen, RefusedFileUris) {
  using namespace std::string_literals;
  TempDir dir;
  const std::string d = dir.path().string();
  // Each reason follows "file URL '<uri>' "; host reasons quote the host as parsed, so Example.COM
  // appears lowercased.
  const std::string local = " a file vault must be local (file:///path or file://localhost/path)";
  const std::string nul = "has %00 in its path: a path cannot hold a NUL byte";
  const std::string parent =
      "has a '..' segment once its path is percent-decoded: a vault root is named without '..'";
  const struct {
    std::string uri;
    std::string reason;  // after "file URL '{uri}' "
  } cases[] = {
      {"file://tmp/x", "names host 'tmp':" + local},
      {"file://tmp" + d + "/v", "names host 'tmp':" + local},
      {"file://Example.COM" + d + "/v", "names host 'example.com':" + local},
      {"file://127.0.0.1" + d + "/v", "names host '127.0.0.1':" + local},
      {"file://[::1]" + d + "/v", "names host '[::1]':" + local},
      {"file://localhost.localdomain" + d + "/v", "names host 'localhost.localdomain':" + local},
      {"file://" + d + "/v%00", nul},
      {"file://" + d + "/v\0/w"s, nul},  // the parser encodes a raw NUL as %00
      {"file://" + d + "/v%2F%2E%2E%2Fw", parent},
      {"file://" + d + "/v%2F..%2Fw", parent},
      {"file://" + d + "/v/%2E%2E%2Fw", parent},
      {"file://" + d + "/v/..%2f", parent},
      {"file://" + d + "/v%2F%2e.", parent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.uri), "file URL '" + c.uri + "' " + c.reason);
  }
  // No case leaves anything behind, so refusal happens before the root is created.
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// A root that cannot be created names itself in the message; bytes that are not UTF-8 show as
// U+FFFD, since the message must stay text.
TEST(VaultOpen, FailedRootMessageIsText) {
  TempDir dir;
  // A plain file named with a raw 0xFF byte stands where the root's parent directory should be, so
  // creating the root fails.
  write_file(dir.path() / "plain\xFF", "x");
  const std::string error = open_error("file://" + dir.path().string() + "/plain%FF/vault");
  EXPECT_TRUE(error.starts_with("failed to create storage handle: ")) << error;
  // EF BF BD is U+FFFD in UTF-8, taking the place of the 0xFF byte.
  EXPECT_NE(error.find("plain\xEF\xBF\xBD/vault"), std::string::npos) << error;
  EXPECT_FALSE(find_invalid_utf8(error).has_value()) << error;
}

TEST(VaultOpen, UncreatableRootFailsToCreateTheHandle) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  // A regular file in the root's path makes the failure come at handle creation, not at URL
  // parsing.
  const std::string error = open_error("file://" + dir.path().string() + "/plain/vault");
  EXPECT_TRUE(error.starts_with("failed to create storage handle: ")) << error;
}

TEST(VaultOpen, AzureWithoutConnectionString) {
  ScopedEnv no_azure("AZURE_STORAGE_CONNECTION_STRING", std::nullopt);
  ScopedEnv endpoint("QUENRITH_CREDS_endpoint", "https://from-env");
  ScopedEnv container("QUENRITH_CREDS_container", "env-box");
  // Without a connection string the account host comes from the URI and the container from its
  // path, overriding the environment's values, as the checks below show.
  EXPECT_TRUE(Vault::open("azure://Acct.Host:8080/box/sub").has_value());

  // A key that is not base64 makes the build fail and name the endpoint and container it got.
  ScopedEnv key("QUENRITH_CREDS_account_key", "not base64!");
  const std::string error = open_error("azure://Acct.Host:8080/box/sub");
  EXPECT_TRUE(error.starts_with("failed to create storage handle: ")) << error;
  // The endpoint keeps the host's case but drops its port.
  EXPECT_NE(error.find("endpoint: https://Acct.Host,"), std::string::npos) << error;
  EXPECT_NE(error.find("container: box/sub"), std::string::npos) << error;

  // An empty leading path segment is skipped, so "//box" still names container box.
  EXPECT_NE(open_error("azure://h//box").find("container: box"), std::string::npos);
  EXPECT_EQ(open_error("azure:box"), "failed to get host from url 'azure:box'");
  EXPECT_EQ(open_error("AZURE:///box"), "failed to get host from url 'AZURE:///box'");
}

TEST(VaultOpen, AzureConnectionStringWins) {
  // Nothing listens on port 1: the failed read shows where the vault points.
  ScopedEnv azure("AZURE_STORAGE_CONNECTION_STRING",
                  "AccountName=devstoreaccount1;BlobEndpoint=http://127.0.0.1:1/devstoreaccount1");
  ScopedEnv endpoint("QUENRITH_CREDS_endpoint", "https://from-env");
  ScopedEnv key("QUENRITH_CREDS_account_key", "not base64!");

  // Both forms open, even the host-less one refused above, and despite the bad key; the read
  // failure shows the connection string's endpoint replaced the URI host and the environment's
  // endpoint.
  for (const char* uri : {"azure://h/box/sub", "azure:box/sub"}) {
    auto vault = Vault::open(uri);
    ASSERT_TRUE(vault.has_value()) << vault.error();
    auto read = (*vault)->read_file(VaultPath::transfer("r", "d"));
    ASSERT_FALSE(read.has_value());
    const std::string error = read.error().message;
    EXPECT_NE(error.find("endpoint: http://127.0.0.1:1/devstoreaccount1"), std::string::npos)
        << error;
    EXPECT_NE(error.find("container: box/sub"), std::string::npos) << error;
  }
}

TEST(VaultOpen, UnparsableConnectionStringFails) {
  ScopedEnv azure("AZURE_STORAGE_CONNECTION_STRING", "AccountName=a;PRIVATE-TEXT");
  ScopedEnv endpoint("QUENRITH_CREDS_endpoint", "https://from-env");
  ScopedEnv account("QUENRITH_CREDS_account_name", "a");
  const std::string error = open_error("azure://h/box");
  EXPECT_TRUE(error.starts_with("failed to parse azure connection string: ConfigInvalid")) << error;
  // The message names the error kind but must echo none of the connection string's contents.
  EXPECT_EQ(error.find("PRIVATE-TEXT"), std::string::npos) << error;
}

TEST(VaultOpen, ConnectionStringThatIsNotUtf8CountsAsUnset) {
  // The trailing 0xFF makes the value invalid UTF-8, so it is ignored: the URI host supplies the
  // endpoint, and the bad key then fails the build.
  ScopedEnv azure("AZURE_STORAGE_CONNECTION_STRING", "UseDevelopmentStorage=true\xFF");
  ScopedEnv key("QUENRITH_CREDS_account_key", "not base64!");
  const std::string error = open_error("azure://h/box");
  EXPECT_NE(error.find("endpoint: https://h,"), std::string::npos) << error;
}

TEST(CaptureEnvCredentials, TakesThePrefixedVariablesOnly) {
  ScopedEnv a("QUENRITH_CREDS_access_key_id", "AKID");
  ScopedEnv b("QUENRITH_CREDS_Mixed_Case", "v=w");
  ScopedEnv c("QUENRITH_CREDS_", "empty key");
  ScopedEnv d("QUENRITH_CREDS_empty_value", "");
  ScopedEnv e("quenrith_creds_lower", "no");
  ScopedEnv f("XQUENRITH_CREDS_x", "no");
  ScopedEnv g("QUENRITH_CREDS_bad_value", "\xC3");

  // Only variables starting with the exact, case-sensitive prefix are captured, prefix stripped;
  // an empty remainder and an empty value are kept, a value that is not UTF-8 is dropped.
  const auto settings = capture_env_credentials();
  EXPECT_EQ(settings.at("access_key_id"), "AKID");
  EXPECT_EQ(settings.at("Mixed_Case"), "v=w");
  EXPECT_EQ(settings.at(""), "empty key");
  EXPECT_EQ(settings.at("empty_value"), "");
  EXPECT_FALSE(settings.contains("lower"));
  EXPECT_FALSE(settings.contains("x"));
  EXPECT_FALSE(settings.contains("bad_value"));
  // Every captured pair must match the live environment, so nothing is captured that getenv would
  // not return.
  for (const auto& [key, value] : settings) {
    EXPECT_EQ(::getenv(("QUENRITH_CREDS_" + key).c_str()), value) << key;
  }
}

class FileVault : public testing::Test {
 protected:
  void SetUp() override {
    auto vault = Vault::open("file://" + dir_.path().string());
    // ASSERT in SetUp ends the test before vault_ is used if opening fails.
    ASSERT_TRUE(vault.has_value()) << vault.error();
    vault_ = std::move(*vault);
  }
  TempDir dir_;
  std::unique_ptr<Vault> vault_;
};

TEST_F(FileVault, ReadsRenderedAndNormalisedPaths) {
  write_file(dir_.path() / "r/d/transfer.json", "transfer");
  write_file(dir_.path() / "plaintext/d/u", "no recipients");
  write_file(dir_.path() / "r/plaintext/u", "no sname");
  write_file(dir_.path() / "r/plaintext/e/p1", "blob");
  write_file(dir_.path() / "r/plaintext/empty", "");

  // The leading space of " r" is dropped on reading though rendering keeps it; likewise the
  // leading "/" and the empty "//" segment of the next two paths collapse onto the files written
  // above.
  EXPECT_EQ(text_of(*vault_->read_file(VaultPath::transfer(" r", "d"))), "transfer");
  EXPECT_EQ(text_of(*vault_->read_file(VaultPath::dataset(Visibility::Plaintext, {}, "d", "u"))),
            "no recipients");
  EXPECT_EQ(text_of(*vault_->read_file(VaultPath::dataset(Visibility::Plaintext, {"r"}, "", "u"))),
            "no sname");
  EXPECT_EQ(
      text_of(*vault_->read_file(VaultPath::dataset(Visibility::Plaintext, {"r"}, "e", "p1"))),
      "blob");
  // A zero-length file reads as an empty buffer, not as an error.
  auto empty = vault_->read_file(VaultPath::dataset(Visibility::Plaintext, {"r"}, "", "empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(FileVault, ReadErrors) {
  auto missing = vault_->read_file(VaultPath::transfer("r", "nothing"));
  ASSERT_FALSE(missing.has_value());
  // A missing file is flagged not_found, so callers can tell absence from other failures.
  EXPECT_TRUE(missing.error().not_found);

  stdfs::create_directories(dir_.path() / "r/plaintext/d");
  // An empty last segment renders "r/plaintext/d/", the directory just created, and the error is
  // not a not_found.
  auto directory = vault_->read_file(VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", ""));
  ASSERT_FALSE(directory.has_value());
  EXPECT_FALSE(directory.error().not_found);
  EXPECT_TRUE(directory.error().message.starts_with("IsADirectory at read"))
      << directory.error().message;
  EXPECT_TRUE(directory.error().message.ends_with("=> read path is a directory"))
      << directory.error().message;

  // A hostile transfer description cannot reach outside the vault.
  const std::string sibling = dir_.path().filename().string() + "-sibling";
  // The sibling sits beside the vault root and is reached through a ".." recipient; it is removed
  // before the assertions so a failed ASSERT leaves nothing behind.
  write_file(dir_.path().parent_path() / sibling / "transfer.json", "outside");
  auto escape = vault_->read_file(VaultPath::transfer("..", sibling));
  std::error_code ec;
  stdfs::remove_all(dir_.path().parent_path() / sibling, ec);
  ASSERT_FALSE(escape.has_value());
  EXPECT_TRUE(escape.error().message.starts_with("PermissionDenied at read"))
      << escape.error().message;
}

TEST_F(FileVault, DeletesFiles) {
  write_file(dir_.path() / "r/d/transfer.json", "transfer");
  write_file(dir_.path() / "r/plaintext/d/p1", "blob");
  ASSERT_TRUE(vault_->delete_file(VaultPath::transfer("r", "d")).has_value());
  ASSERT_TRUE(
      vault_->delete_file(VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", "p1")).has_value());
  EXPECT_FALSE(stdfs::exists(dir_.path() / "r/d/transfer.json"));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "r/plaintext/d/p1"));

  // A ".." recipient is refused on delete just as on read.
  auto escape = vault_->delete_file(VaultPath::dataset(Visibility::Plaintext, {".."}, "d", "p1"));
  ASSERT_FALSE(escape.has_value());
  EXPECT_TRUE(escape.error().message.starts_with("PermissionDenied at delete"))
      << escape.error().message;
}

}  // namespace
}  // namespace quenrith::vault
