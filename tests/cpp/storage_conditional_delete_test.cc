// Deletes conditional on the version that was read (Backend::remove_version): on a file vault by
// claiming the file with a rename, on the object stores by pinning the DELETE to the ETag or
// generation. Two readers never both remove one version, and a file replaced since it was read
// stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "platform/storage/azure_backend.h"
#include "platform/storage/configs.h"
#include "platform/storage/fs_backend.h"
#include "platform/storage/gcs_backend.h"
#include "platform/storage/s3_backend.h"
#include "platform/storage/storage_handle.h"
#include "test_support.h"

namespace quenrith::storage {
namespace {

namespace stdfs = std::filesystem;
using Outcome = Removal::Outcome;
using test_support::http_response;
using test_support::RawRequest;
using test_support::TempDir;
using test_support::TestServer;
using test_support::write_file;

// --- file vault ----------------------------------------------------------------------------------

class FsConditionalDelete : public testing::TestWithParam<FsBackend::Resolution> {
 protected:
  void SetUp() override {
    // canonical gives an absolute path with no symlinks, and the backend is opened on that path
    // under the test's resolution mode.
    root_ = stdfs::canonical(dir_.path());
    op_ = open();
  }

  // Each call opens a new backend on the same root, so several handles act independently on one
  // directory, as separate processes would.
  std::unique_ptr<StorageHandle> open() const {
    auto backend = FsBackend::open(root_.string(), GetParam());
    EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
    return std::make_unique<StorageHandle>(std::move(*backend));
  }

  // Reads `path` and returns the version read.
  ObjectVersion read_version(const std::string& path) const {
    ObjectVersion version;
    // The read fills `version` as it goes. A non-empty token is what remove_version and
    // current_version are compared against later.
    auto content = op_->read(path, kNoSizeLimit, &version);
    EXPECT_TRUE(content.has_value()) << content.error().to_string();
    EXPECT_FALSE(version.token.empty());
    return version;
  }

  // Replaces `relative` with a new file (a new inode), as a publisher's atomic upload does.
  void replace(const std::string& relative, std::string_view content) const {
    write_file(root_ / (relative + ".new"), content);
    // The rename replaces the file in one step, so a reader sees either the old file or the new
    // one. The new one is a different file that happens to have the same path.
    stdfs::rename(root_ / (relative + ".new"), root_ / relative);
  }

  // The names in the directory of `relative`, to show that no claimed file is left behind.
  std::vector<std::string> names_beside(const std::string& relative) const {
    std::vector<std::string> names;
    // The names are sorted so they can be compared with a fixed list. A claimed file left under
    // another name would show up here.
    for (const auto& entry : stdfs::directory_iterator((root_ / relative).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string content_of(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  stdfs::path root_;
  std::unique_ptr<StorageHandle> op_;
};

TEST_P(FsConditionalDelete, RemovesTheVersionReadAndOnlyOnce) {
  write_file(root_ / "r/d/transfer.json", "{}");
  write_file(root_ / "r/d/other", "x");
  const ObjectVersion version = read_version("r/d/transfer.json");

  auto first = op_->remove_version("r/d/transfer.json", version);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // A delete that used the version must not be marked unconditional or uncertain.
  EXPECT_EQ(first->outcome, Outcome::Removed);
  EXPECT_FALSE(first->unconditional);
  EXPECT_FALSE(first->uncertain);
  // Only "other" remains, so the claimed file is gone under every name and its neighbour is
  // untouched.
  EXPECT_EQ(names_beside("r/d/transfer.json"), std::vector<std::string>{"other"});

  auto second = op_->remove_version("r/d/transfer.json", version);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  // Removing the same version again finds nothing. That is an outcome, not an error.
  EXPECT_EQ(second->outcome, Outcome::Missing);
  // A directory that is not there either.
  auto gone_parent = op_->remove_version("r/nothing/transfer.json", version);
  ASSERT_TRUE(gone_parent.has_value()) << gone_parent.error().to_string();
  EXPECT_EQ(gone_parent->outcome, Outcome::Missing);
}

// "version-1" and "version-2" are both 9 bytes, so size alone cannot tell them apart.
// "version-two" is 11 bytes and changes the size in place.
TEST_P(FsConditionalDelete, AFileChangedSinceTheReadStaysAsItIs) {
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"replaced by a new file of the same size",
       [this] { replace("r/plaintext/d/p1", "version-2"); }},
      {"rewritten in place with another size",
       [this] { write_file(root_ / "r/plaintext/d/p1", "version-two"); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Each change starts again from a file holding "version-1" and reads its version before
    // changing it.
    write_file(root_ / "r/plaintext/d/p1", "version-1");
    const ObjectVersion version = read_version("r/plaintext/d/p1");
    change.apply();
    auto removal = op_->remove_version("r/plaintext/d/p1", version);
    ASSERT_TRUE(removal.has_value()) << removal.error().to_string();
    // A changed file is reported as Changed and kept as it now is. No copy or claimed name is left
    // beside it.
    EXPECT_EQ(removal->outcome, Outcome::Changed);
    EXPECT_NE(content_of("r/plaintext/d/p1"), "version-1");
    EXPECT_EQ(names_beside("r/plaintext/d/p1"), std::vector<std::string>{"p1"});
  }
}

TEST_P(FsConditionalDelete, ADirectoryInItsPlaceIsRefusedAndLeft) {
  write_file(root_ / "r/d/transfer.json", "{}");
  const ObjectVersion version = read_version("r/d/transfer.json");
  // The file is replaced by a directory of the same name, which holds a file so that it is not
  // empty.
  stdfs::remove(root_ / "r/d/transfer.json");
  write_file(root_ / "r/d/transfer.json/blocker", "");
  auto removal = op_->remove_version("r/d/transfer.json", version);
  ASSERT_FALSE(removal.has_value());
  // The directory is refused with IsADirectory, and it stays with its contents.
  EXPECT_EQ(removal.error().kind, ErrorKind::IsADirectory) << removal.error().to_string();
  EXPECT_TRUE(stdfs::exists(root_ / "r/d/transfer.json/blocker"));
  EXPECT_EQ(names_beside("r/d/transfer.json"), std::vector<std::string>{"transfer.json"});
}

TEST_P(FsConditionalDelete, ALinkToTheFileReadIsRemovedAndItsTargetKept) {
  write_file(root_ / "store/t.json", "{}");
  stdfs::create_directories(root_ / "r/d");
  // The link target is relative to r/d, so "../../store/t.json" points at root/store/t.json.
  stdfs::create_symlink("../../store/t.json", root_ / "r/d/transfer.json");
  const ObjectVersion version = read_version("r/d/transfer.json");
  auto removal = op_->remove_version("r/d/transfer.json", version);
  ASSERT_TRUE(removal.has_value()) << removal.error().to_string();
  EXPECT_EQ(removal->outcome, Outcome::Removed);
  // symlink_status looks at the link itself, so this shows the link is gone. The next line shows
  // its target is kept.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_ / "r/d/transfer.json")));
  EXPECT_TRUE(stdfs::exists(root_ / "store/t.json"));
}

TEST_P(FsConditionalDelete, PathsOutsideTheRootAreRefusedAsByRemove) {
  // Each path is refused whatever the token. A path that leaves the root is refused as
  // PermissionDenied; a path naming a directory is refused as IsADirectory.
  auto escape = op_->remove_version("../x", ObjectVersion{"1:2:3:4.5"});
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().kind, ErrorKind::PermissionDenied);
  auto directory = op_->remove_version("r/", ObjectVersion{"1:2:3:4.5"});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ErrorKind::IsADirectory);
}

TEST_P(FsConditionalDelete, WithoutAVersionTheDeleteIsUnconditional) {
  write_file(root_ / "r/d/transfer.json", "{}");
  // An empty token means no version to compare, so the file is removed as it is and the removal
  // says so.
  auto removal = op_->remove_version("r/d/transfer.json", ObjectVersion{});
  ASSERT_TRUE(removal.has_value()) << removal.error().to_string();
  EXPECT_EQ(removal->outcome, Outcome::Removed);
  EXPECT_TRUE(removal->unconditional);
  EXPECT_FALSE(stdfs::exists(root_ / "r/d/transfer.json"));
}

// The look before the commit: the version a file has now, in the form a read gives it, so that
// it compares equal only while the file is the one read.
TEST_P(FsConditionalDelete, TheCurrentVersionIsTheOneReadUntilTheFileChanges) {
  const std::string path = "r/plaintext/d/p1";
  // The link is made at `path` with a target relative to r/plaintext/d, so "../../../store/a"
  // points at root/store/a.
  const auto link_to = [this, path](const char* target) {
    stdfs::remove(root_ / path);
    stdfs::create_symlink(target, root_ / path);
  };
  struct Case {
    const char* name;
    std::function<void()> before_read;  // beyond writing the file
    std::function<void()> change;
    std::optional<ErrorKind> error;  // else: whether the version is still the one read
    bool same = false;
  };
  // The in-place rewrite keeps the size and moves the modification time forward one second. The
  // version must change even when only the content and time differ. A link compares as the file it
  // leads to, and pointing it elsewhere changes the version.
  const std::vector<Case> cases = {
      {"unchanged", [] {}, [] {}, std::nullopt, true},
      {"replaced by a new file of the same size", [] {},
       [&] { replace(path, "version-2"); }, std::nullopt, false},
      {"rewritten in place at the same size, a second later", [] {},
       [&] {
         const auto was = stdfs::last_write_time(root_ / path);
         write_file(root_ / path, "version-2");
         stdfs::last_write_time(root_ / path, was + std::chrono::seconds(1));
       },
       std::nullopt, false},
      {"rewritten in place with another size", [] {},
       [&] { write_file(root_ / path, "version-two"); }, std::nullopt, false},
      {"a link, followed as the read followed it", [&] { link_to("../../../store/a"); }, [] {},
       std::nullopt, true},
      {"a link turned to another file", [&] { link_to("../../../store/a"); },
       [&] { link_to("../../../store/b"); }, std::nullopt, false},
      {"gone", [] {}, [&] { stdfs::remove(root_ / path); }, ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(root_ / path);  // the last case's link, which a write would follow
    // Both link targets are rewritten on every case, so each case starts from the same files.
    write_file(root_ / "store/a", "version-a");
    write_file(root_ / "store/b", "version-b");
    write_file(root_ / path, "version-1");
    c.before_read();
    const ObjectVersion read = read_version(path);
    c.change();
    // current_version must give a token that compares equal to the read's token exactly when
    // c.same holds.
    auto now = op_->current_version(path);
    if (c.error) {
      ASSERT_FALSE(now.has_value());
      EXPECT_EQ(now.error().kind, *c.error) << now.error().to_string();
      // A file that is gone is reported by current_version as NotFound, with the failing operation
      // named "stat".
      EXPECT_EQ(now.error().operation, "stat");
      continue;
    }
    ASSERT_TRUE(now.has_value()) << now.error().to_string();
    EXPECT_EQ(now->token == read.token, c.same) << read.token << " then " << now->token;
  }
  // current_version refuses a path outside the root just as remove_version does.
  auto escape = op_->current_version("../x");
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().kind, ErrorKind::PermissionDenied);
}

// Readers of separate backends (as separate processes would be) race to remove the one version
// they all read: in every trial exactly one removes it, and nothing is left behind.
TEST_P(FsConditionalDelete, OfRacingClaimantsExactlyOneRemoves) {
  constexpr int kTrials = 200;
  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<StorageHandle>> readers;
  // The racing readers are separate handles, not threads sharing op_.
  for (int i = 0; i < kReaders; ++i) readers.push_back(open());
  for (int trial = 0; trial < kTrials; ++trial) {
    write_file(root_ / "r/d/transfer.json", "trial " + std::to_string(trial));
    const ObjectVersion version = read_version("r/d/transfer.json");
    // Each thread writes only its own slot. The main thread reads the slots after every thread is
    // joined.
    std::vector<std::optional<StorageResult<Removal>>> results(kReaders);
    // The barrier releases all four removals together, so they overlap as closely as possible.
    std::barrier start(kReaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = readers[i]->remove_version("r/d/transfer.json", version);
      });
    }
    for (std::thread& thread : threads) thread.join();
    int removed = 0;
    for (const auto& result : results) {
      // Every racer must succeed. Losing the race is the outcome Missing, not an error.
      ASSERT_TRUE(result->has_value()) << (*result).error().to_string();
      if ((*result)->outcome == Outcome::Removed) {
        ++removed;
      } else {
        EXPECT_EQ((*result)->outcome, Outcome::Missing);
      }
    }
    // In each of the 200 trials exactly one racer removes the file. No claimed copy is left in the
    // directory.
    ASSERT_EQ(removed, 1) << "trial " << trial;
    ASSERT_TRUE(names_beside("r/d/transfer.json").empty()) << "trial " << trial;
  }
}

// A reader that read an old version races one that read the current version: only the current
// one's holder removes it, and the loser puts it back untouched for nobody to find missing.
TEST_P(FsConditionalDelete, AStaleClaimantPutsTheFileBack) {
  constexpr int kTrials = 200;
  auto stale_reader = open();
  for (int trial = 0; trial < kTrials; ++trial) {
    write_file(root_ / "r/d/transfer.json", "old");
    const ObjectVersion old_version = read_version("r/d/transfer.json");
    // The replacement is a new file, so old_version no longer matches it and only new_version may
    // remove it.
    replace("r/d/transfer.json", "new " + std::to_string(trial));
    const ObjectVersion new_version = read_version("r/d/transfer.json");
    std::optional<StorageResult<Removal>> stale, current;
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      stale = stale_reader->remove_version("r/d/transfer.json", old_version);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      current = op_->remove_version("r/d/transfer.json", new_version);
    });
    a.join();
    b.join();
    ASSERT_TRUE(stale->has_value()) << (*stale).error().to_string();
    ASSERT_TRUE(current->has_value()) << (*current).error().to_string();
    // The stale racer must never remove the new file, whether it finds the file Changed or already
    // gone.
    EXPECT_NE((*stale)->outcome, Outcome::Removed);
    // The stale claimant may have held the file for a moment: the current one then found it
    // missing, and the file is back where it was.
    if ((*current)->outcome == Outcome::Removed) {
      ASSERT_TRUE(names_beside("r/d/transfer.json").empty()) << "trial " << trial;
    } else {
      ASSERT_EQ((*current)->outcome, Outcome::Missing);
      // When the current racer found the file missing, the stale racer must have put it back: same
      // content, same name, nothing else beside it.
      ASSERT_EQ(content_of("r/d/transfer.json"), "new " + std::to_string(trial));
      ASSERT_EQ(names_beside("r/d/transfer.json"), std::vector<std::string>{"transfer.json"});
      // The file is deleted here so that the next trial starts without it.
      stdfs::remove(root_ / "r/d/transfer.json");
    }
  }
}

// Every file-vault test runs under both path resolution modes. The lambda names each instance
// after its mode.
INSTANTIATE_TEST_SUITE_P(Resolutions, FsConditionalDelete,
                         testing::Values(FsBackend::Resolution::Beneath,
                                         FsBackend::Resolution::Realpath),
                         [](const auto& info) {
                           return info.param == FsBackend::Resolution::Beneath ? "Beneath"
                                                                               : "Realpath";
                         });

// --- object stores -------------------------------------------------------------------------------

// Answers every request but a token grant from a script (one raw answer per request, the last
// one repeated); an empty answer closes the connection without one.
class ScriptedStore {
 public:
  // A POST is a token grant and takes no answer from the script. Every other request, including
  // version lookups, takes the next answer.
  ScriptedStore()
      : server_([this](const TestServer::Connection& c, const RawRequest& request, int index) {
          if (request.request_line().starts_with("POST")) {  // a Cloud Storage token grant
            c.write(http_response(200, R"({"access_token":"tok","expires_in":3600})",
                                  "Content-Type: application/json\r\n"));
            return true;
          }
          // deletes_ counts every scripted request, not only DELETEs. Lookups and deletes
          // therefore move through one list of answers.
          ++deletes_;
          // Requests past the end of the list keep getting the last answer. Example: answers
          // {refusal, 204} answers the third request with 204 again. The list must not be empty.
          const std::size_t i = std::min<std::size_t>(deletes_ - 1, answers.size() - 1);
          (void)index;
          // An empty answer makes the handler return false, which closes the connection without a
          // response, so the client sees no answer at all.
          if (answers[i].empty()) return false;
          c.write(answers[i]);
          return true;
        }) {}

  std::string url(std::string_view target) const { return server_.url(target); }
  // The DELETE requests received, in order.
  std::vector<RawRequest> deletes() const {
    std::vector<RawRequest> out;
    for (const RawRequest& request : server_.requests()) {
      if (request.request_line().starts_with("DELETE")) out.push_back(request);
    }
    return out;
  }

  // Every request the script answered (all but token grants), in order.
  std::vector<RawRequest> scripted() const {
    std::vector<RawRequest> out;
    for (const RawRequest& request : server_.requests()) {
      if (!request.request_line().starts_with("POST")) out.push_back(request);
    }
    return out;
  }

  // By default every scripted request gets 204 with an empty body.
  std::vector<std::string> answers = {http_response(204, "")};

 private:
  std::size_t deletes_ = 0;
  TestServer server_;
};

http::RetryPolicy no_waits() {
  http::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  return retry;
}

struct Service {
  const char* name;
  std::function<std::unique_ptr<CloudBackend>(const ScriptedStore&)> make;
  // Whether a DELETE request carries the condition on `token`.
  std::function<bool(const RawRequest&, std::string_view token)> pinned;
  // The token is the version exactly as the service writes it, quotes included for the ETags.
  std::string token;                // a version as the service writes it
  std::string refusal;              // an answer that refuses the condition itself
  std::string object_missing;       // a 404 of the object
  std::string precondition_failed;  // a 412
  // The version lookup: whether a request is one, and the answer that gives `token`.
  std::function<bool(const RawRequest&)> is_lookup;
  std::string version_found;
};

// The header line must match in full, bounded by CRLF on both sides, with case ignored. Every
// header line follows the request line's CRLF, so the first header matches too; a different value
// or extra text on the line does not.
bool has_header(const RawRequest& request, std::string_view line) {
  std::string lower_head = request.head, lower_line(line);
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower_line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower_head.find("\r\n" + lower_line + "\r\n") != std::string::npos;
}

std::vector<Service> services() {
  // There are three services, in a fixed order; index 1, Cloud Storage, is used on its own further
  // down.
  return {
      {"s3",
       [](const ScriptedStore& store) -> std::unique_ptr<CloudBackend> {
         S3Options options;
         options.scheme = "http";
         options.authority = store.url("").substr(7);
         options.region = "us-east-1";
         options.bucket = "b";
         // Signed credentials, so the requests go out signed and a 403 cannot be taken for missing
         // credentials.
         options.credentials = S3Credentials{"AKIDEXAMPLE", "secret", std::nullopt};
         auto backend = S3Backend::create(std::move(options), {}, no_waits(), [] { return 0LL; });
         EXPECT_TRUE(backend.has_value());
         return std::move(*backend);
       },
       [](const RawRequest& r, std::string_view token) {
         // S3 pins the delete with an If-Match header carrying the quoted ETag.
         return has_header(r, "If-Match: " + std::string(token));
       },
       "\"0123abcd\"",
       http_response(501,
                     "<Error><Code>NotImplemented</Code><Message>A header you provided "
                     "implies functionality that is not implemented</Message></Error>"),
       http_response(404, "<Error><Code>NoSuchKey</Code></Error>"),
       http_response(412, "<Error><Code>PreconditionFailed</Code></Error>"),
       [](const RawRequest& r) {
         // The lookup is a HEAD of the object with the bucket in the path.
         return r.request_line().starts_with("HEAD /b/r/plaintext/d/p1 ");
       },
       http_response(200, "", "ETag: \"0123abcd\"\r\n")},
      {"gcs",
       [](const ScriptedStore& store) -> std::unique_ptr<CloudBackend> {
         GcsConfig config;
         config.bucket = "b";
         config.endpoint = store.url("");
         auto backend =
             GcsBackend::create(config, gcs::CredentialSources{}, "127.0.0.1:1", no_waits());
         EXPECT_TRUE(backend.has_value());
         return std::move(*backend);
       },
       [](const RawRequest& r, std::string_view token) {
         // The generation must be the whole query, ended by the space before the protocol version,
         // so nothing more is appended.
         return r.request_line().find("?ifGenerationMatch=" + std::string(token) + " ") !=
                std::string::npos;
       },
       "1700000000123456",
       http_response(501, R"({"error":{"code":501,"message":"not implemented"}})"),
       http_response(404, R"({"error":{"code":404,"message":"No such object"}})"),
       http_response(412, R"({"error":{"code":412,"message":"conditionNotMet"}})"),
       [](const RawRequest& r) {
         // The lookup asks only for the generation field, with the slashes of the object name
         // percent-encoded.
         return r.request_line().starts_with(
             "GET /storage/v1/b/b/o/r%2Fplaintext%2Fd%2Fp1?fields=generation ");
       },
       http_response(200, R"({"generation": "1700000000123456"})",
                     "Content-Type: application/json\r\n")},
      {"azure",
       [](const ScriptedStore& store) -> std::unique_ptr<CloudBackend> {
         AzureConfig config;
         config.container = "box";
         config.endpoint = store.url("/account");
         config.account_name = "account";
         config.account_key = "a2V5";
         auto backend = AzureBackend::create(config, no_waits());
         EXPECT_TRUE(backend.has_value());
         return std::move(*backend);
       },
       [](const RawRequest& r, std::string_view token) {
         return has_header(r, "If-Match: " + std::string(token));
       },
       "\"0x8DBB1C2D3E4F5A6\"", http_response(400, "", "x-ms-error-code: UnsupportedHeader\r\n"),
       http_response(404, "", "x-ms-error-code: BlobNotFound\r\n"),
       http_response(412, "", "x-ms-error-code: ConditionNotMet\r\n"),
       [](const RawRequest& r) {
         return r.request_line().starts_with("HEAD /account/box/r/plaintext/d/p1 ");
       },
       http_response(200, "", "ETag: \"0x8DBB1C2D3E4F5A6\"\r\n")},
  };
}

TEST(CloudConditionalDelete, TheDeleteIsPinnedAndItsAnswerReadAsTheOutcome) {
  for (const Service& service : services()) {
    struct Case {
      std::string answer;
      Outcome outcome;
    };
    // Both 204 and 200 count as removed. 412 means the object changed since it was read, and 404
    // means it is gone.
    for (const Case& c : {Case{http_response(204, ""), Outcome::Removed},
                          Case{http_response(200, ""), Outcome::Removed},
                          Case{service.precondition_failed, Outcome::Changed},
                          Case{service.object_missing, Outcome::Missing}}) {
      SCOPED_TRACE(std::string(service.name) + ": " + c.answer.substr(0, c.answer.find('\r')));
      ScriptedStore store;
      store.answers = {c.answer};
      auto backend = service.make(store);
      auto removal = backend->remove_version("r/d/transfer.json", ObjectVersion{service.token});
      ASSERT_TRUE(removal.has_value()) << removal.error().to_string();
      EXPECT_EQ(removal->outcome, c.outcome);
      EXPECT_FALSE(removal->unconditional);
      EXPECT_FALSE(removal->uncertain);
      const auto deletes = store.deletes();
      // Each answer is final: exactly one DELETE goes out, and it carries the condition on the
      // token.
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_TRUE(service.pinned(deletes[0], service.token)) << deletes[0].head;
    }
  }
}

TEST(CloudConditionalDelete, AStoreThatRefusesTheConditionGetsPlainDeletesFromThenOn) {
  for (const Service& service : services()) {
    SCOPED_TRACE(service.name);
    ScriptedStore store;
    store.answers = {service.refusal, http_response(204, "")};
    auto backend = service.make(store);
    auto first = backend->remove_version("r/d/transfer.json", ObjectVersion{service.token});
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->outcome, Outcome::Removed);
    // After the store refuses the condition, the same call deletes again without it and reports
    // the removal as unconditional.
    EXPECT_TRUE(first->unconditional);
    auto second = backend->remove_version("r/plaintext/d/p1", ObjectVersion{service.token});
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_TRUE(second->unconditional);
    const auto deletes = store.deletes();
    // There are three DELETEs: the refused pinned one, its plain retry, and the second call's
    // plain one. The second call does not try the condition again.
    ASSERT_EQ(deletes.size(), 3u);  // refused, then plain; the next one plain at once
    EXPECT_TRUE(service.pinned(deletes[0], service.token));
    EXPECT_FALSE(service.pinned(deletes[1], service.token)) << deletes[1].head;
    EXPECT_FALSE(service.pinned(deletes[2], service.token)) << deletes[2].head;
  }
}

TEST(CloudConditionalDelete, WithoutAVersionTheDeleteGoesOutPlain) {
  for (const Service& service : services()) {
    SCOPED_TRACE(service.name);
    ScriptedStore store;
    auto backend = service.make(store);
    auto removal = backend->remove_version("r/d/transfer.json", ObjectVersion{});
    ASSERT_TRUE(removal.has_value()) << removal.error().to_string();
    // Without a version the delete is plain and reported as unconditional. The single default 204
    // answers it.
    EXPECT_TRUE(removal->unconditional);
    ASSERT_EQ(store.deletes().size(), 1u);
    EXPECT_FALSE(service.pinned(store.deletes()[0], service.token));
  }
}

// An attempt that got no answer may have deleted the object: a later "gone" or "changed" may be
// our own doing, and says so. A throttling answer is known not to have been carried out.
TEST(CloudConditionalDelete, AnEarlierAttemptWithoutAnAnswerMakesTheOutcomeUncertain) {
  for (const Service& service : services()) {
    struct Case {
      const char* name;
      std::vector<std::string> answers;
      Outcome outcome;
      bool uncertain;
    };
    // An unanswered attempt or a 500 may have deleted the object, so the later outcome is marked
    // uncertain even when it is Removed. A 503 or 429 is taken as not carried out, so the outcome
    // is certain.
    const std::vector<Case> cases = {
        {"no answer, then missing", {"", service.object_missing}, Outcome::Missing, true},
        {"no answer, then changed", {"", service.precondition_failed}, Outcome::Changed, true},
        {"500, then missing",
         {http_response(500, ""), service.object_missing},
         Outcome::Missing,
         true},
        {"no answer, then removed", {"", http_response(204, "")}, Outcome::Removed, true},
        {"503, then missing",
         {http_response(503, ""), service.object_missing},
         Outcome::Missing,
         false},
        {"429, then changed",
         {http_response(429, ""), service.precondition_failed},
         Outcome::Changed,
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(service.name) + ": " + c.name);
      ScriptedStore store;
      store.answers = c.answers;
      auto backend = service.make(store);
      auto removal = backend->remove_version("r/d/transfer.json", ObjectVersion{service.token});
      ASSERT_TRUE(removal.has_value()) << removal.error().to_string();
      EXPECT_EQ(removal->outcome, c.outcome);
      EXPECT_EQ(removal->uncertain, c.uncertain);
      // Each case takes exactly two DELETEs: the first attempt and the one retry whose answer
      // decides.
      EXPECT_EQ(store.deletes().size(), 2u);
    }
  }
}

TEST(CloudConditionalDelete, OtherRefusalsAreErrors) {
  for (const Service& service : services()) {
    SCOPED_TRACE(service.name);
    ScriptedStore store;
    // A 403 is not one of the three outcomes and comes back as an error.
    store.answers = {http_response(403, "")};
    auto backend = service.make(store);
    auto removal = backend->remove_version("r/d/transfer.json", ObjectVersion{service.token});
    ASSERT_FALSE(removal.has_value());
    EXPECT_EQ(removal.error().kind, ErrorKind::PermissionDenied) << removal.error().to_string();
  }
}

// The look before the commit: one request for the version alone, read as a read would give it;
// a missing object is NotFound, and a store that keeps failing an error after the retries.
TEST(CloudCurrentVersion, IsOneRequestForTheVersionAlone) {
  for (const Service& service : services()) {
    struct Case {
      const char* name;
      std::vector<std::string> answers;
      std::optional<ErrorKind> error;  // else the version is the service's token
      std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"found", {service.version_found}, std::nullopt, 1},
        {"a transient failure, then found",
         {http_response(503, ""), service.version_found},
         std::nullopt,
         2},
        {"missing", {http_response(404, "")}, ErrorKind::NotFound, 1},
        {"failing every time", {http_response(500, "")}, ErrorKind::Unexpected, 0},
        {"no answer at all", {""}, ErrorKind::Unexpected, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(service.name) + ": " + c.name);
      ScriptedStore store;
      store.answers = c.answers;
      auto backend = service.make(store);
      // The lookup goes through StorageHandle here, as a commit would make it.
      StorageHandle handle(std::move(backend));
      auto version = handle.current_version("r/plaintext/d/p1");
      const auto requests = store.scripted();
      ASSERT_FALSE(requests.empty());
      // Every scripted request must be the version lookup, with no read of the content.
      for (const RawRequest& request : requests) {
        EXPECT_TRUE(service.is_lookup(request)) << request.head;
      }
      if (c.requests != 0) {
        EXPECT_EQ(requests.size(), c.requests);
      } else {
        // Zero in `requests` means retried to the limit. no_waits changes only the sleep, so the
        // limit is the default RetryPolicy's max_attempts.
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(http::RetryPolicy{}.max_attempts));
      }
      if (c.error) {
        ASSERT_FALSE(version.has_value()) << version->token;
        EXPECT_EQ(version.error().kind, *c.error) << version.error().to_string();
        EXPECT_EQ(version.error().operation, "stat");
        continue;
      }
      ASSERT_TRUE(version.has_value()) << version.error().to_string();
      EXPECT_EQ(version->token, service.token);
    }
  }
}

// A Cloud Storage answer without a generation cannot confirm anything: an error, not "unknown".
TEST(CloudCurrentVersion, ACloudStorageAnswerWithoutAGenerationIsAnError) {
  // There are three bodies to refuse: one without the field, one not JSON, and one with the
  // generation as a number rather than a string.
  for (const char* body : {R"({"name": "p1"})", "not json", R"({"generation": 17})"}) {
    SCOPED_TRACE(body);
    ScriptedStore store;
    store.answers = {http_response(200, body)};
    // services()[1] is Cloud Storage. Its current_version is called on the backend directly,
    // without a StorageHandle.
    auto backend = services()[1].make(store);
    auto version = backend->current_version("r/plaintext/d/p1");
    ASSERT_FALSE(version.has_value()) << version->token;
    EXPECT_NE(version.error().to_string().find("object metadata has no generation"),
              std::string::npos)
        << version.error().to_string();
  }
}

}  // namespace
}  // namespace quenrith::storage
