// Whole-object reads under a size limit, on the file vault and on the cloud stores, and file reads
// that do not take a file's reported size on trust: a file that claims more than it holds, one
// that reports nothing, one that changes while it is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_test_server.h"
#include "platform/storage/azure_backend.h"
#include "platform/storage/fs_backend.h"
#include "platform/storage/gcs_backend.h"
#include "platform/storage/s3_backend.h"
#include "platform/storage/storage_handle.h"
#include "test_support.h"

namespace quenrith::storage {
namespace {

namespace stdfs = std::filesystem;
using test_support::RawRequest;
using test_support::TempDir;
using test_support::TestServer;
using test_support::write_file;

std::string text_of(const Buffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

StorageHandle fs_operator(const stdfs::path& root) {
  auto backend = FsBackend::open(root.string());
  EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
  return StorageHandle(std::move(*backend));
}

// --- file vault: whole-file reads ---------------------------------------------------------------

TEST(FsWholeRead, TheLimitHoldsAtItsEdge) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t limit;
    bool fits;
  };
  // Sizes around one piece of the read (1 MiB) and around the limit.
  const std::vector<Case> cases = {
      {0, 0, true},          {1, 0, false},         {10, 10, true},
      {11, 10, false},       {1 << 20, 1 << 20, true}, {(1 << 20) + 1, 1 << 20, false},
      {(3 << 20) + 5, kNoSizeLimit, true},          {(3 << 20) + 5, (3 << 20) + 4, false},
  };
  StorageHandle op = fs_operator(dir.path());
  for (const Case& c : cases) {
    const std::string content = pattern(c.size);
    write_file(dir.path() / "f", content);
    auto read = op.read("f", c.limit);
    const std::string what = std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit);
    if (c.fits) {
      ASSERT_TRUE(read.has_value()) << what << ": " << read.error().to_string();
      EXPECT_TRUE(text_of(*read) == content) << what;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << what;
    EXPECT_EQ(read.error().to_string(),
              "Unexpected at read, context: { service: fs, path: f } => read from storage, "
              "source: object of " +
                  std::to_string(c.size) + " bytes exceeds the limit of " +
                  std::to_string(c.limit) + " bytes")
        << what;
  }
}

// Bytes this process has read through read-like system calls so far (rchar of /proc/self/io);
// nullopt where the kernel does not count them.
std::optional<std::uint64_t> bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

TEST(FsWholeRead, ASparseFileClaimingGigabytesIsRefusedBeforeAnythingIsRead) {
  TempDir dir;
  write_file(dir.path() / "sparse", "");
  stdfs::resize_file(dir.path() / "sparse", std::uintmax_t{1} << 30);
  StorageHandle op = fs_operator(dir.path());
  const auto before = bytes_read_so_far();
  auto read = op.read("sparse", std::uint64_t{64} << 20);
  const auto after = bytes_read_so_far();
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().to_string().find(
                "source: object of 1073741824 bytes exceeds the limit of 67108864 bytes"),
            std::string::npos)
      << read.error().to_string();
  // Not a byte of the file was read (what little was counted is this test's own /proc read).
  if (before && after) {
    EXPECT_LT(*after - *before, std::uint64_t{1} << 16);
  }
}

// /proc files report a size of 0 and hold text: the read goes to the file's end, and the limit
// applies to the bytes that arrive.
TEST(FsWholeRead, AFileReportingNoSizeIsReadToItsEndUnderTheLimit) {
  const stdfs::path root = "/proc/" + std::to_string(::getpid());
  struct stat st;
  if (::stat((root / "status").c_str(), &st) != 0 || st.st_size != 0) {
    GTEST_SKIP() << "no /proc status file of size 0 here";
  }
  StorageHandle op = fs_operator(root);
  auto whole = op.read("status");
  if (!whole && whole.error().to_string().find("escapes") != std::string::npos) {
    GTEST_SKIP() << "kernel without openat2: " << whole.error().to_string();
  }
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_TRUE(text_of(*whole).starts_with("Name:")) << text_of(*whole);
  EXPECT_NE(text_of(*whole).find("\nPid:"), std::string::npos);

  auto limited = op.read("status", 16);
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().to_string().find("source: object exceeds the limit of 16 bytes"),
            std::string::npos)
      << limited.error().to_string();
}

// --- file vault: streamed reads of a file that changes meanwhile ---------------------------------

// Takes the object in pieces of 16 bytes and calls `meddle` once, after the first piece.
class MeddlingSink final : public ObjectSink {
 public:
  explicit MeddlingSink(std::function<void()> meddle) : meddle_(std::move(meddle)) {}
  bool on_size(std::uint64_t size) override {
    size_ = size;
    return true;
  }
  std::span<std::byte> space() override { return piece_; }
  bool commit(std::size_t n) override {
    received_.append(reinterpret_cast<const char*>(piece_.data()), n);
    if (meddle_) std::exchange(meddle_, nullptr)();
    return true;
  }
  std::uint64_t size_ = 0;
  std::string received_;

 private:
  std::function<void()> meddle_;
  std::array<std::byte, 16> piece_{};
};

TEST(FsStreamedRead, AFileThatChangesWhileReadFailsClearly) {
  TempDir dir;
  const stdfs::path file = dir.path() / "blob";
  const std::string content = pattern(100);
  const auto rewrite = [&](std::string_view text, std::ios::openmode mode) {
    std::ofstream out(file, std::ios::binary | mode);
    out << text;
  };
  struct Case {
    const char* name;
    std::function<void()> meddle;
    std::string source;  // the cause the error gives
  };
  const std::vector<Case> cases = {
      {"shrinks", [&] { stdfs::resize_file(file, 40); }, "file ended after 40 of 100 bytes"},
      {"grows", [&] { rewrite("more", std::ios::app); },
       "file changed size while it was read, from 100 to 104 bytes"},
      {"rewritten in place at the same size",
       [&] { rewrite(pattern(100).replace(50, 3, "XYZ"), std::ios::trunc); },
       "file was modified while it was read"},
  };
  for (const Case& c : cases) {
    write_file(file, content);
    // An old modification time, so that a write now is sure to move it whatever the clock's
    // granularity.
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    auto backend = FsBackend::open(dir.path().string());
    ASSERT_TRUE(backend.has_value());
    MeddlingSink sink(c.meddle);
    ReadOutcome outcome = (*backend)->read_into("blob", sink);
    ASSERT_FALSE(outcome.result.has_value()) << c.name;
    EXPECT_FALSE(outcome.stopped_by_sink) << c.name;
    const std::string text = outcome.result.error().to_string();
    EXPECT_NE(text.find("=> read from storage, source: " + c.source), std::string::npos)
        << c.name << ": " << text;
    // Never more than the size the sink was told.
    EXPECT_EQ(sink.size_, 100u) << c.name;
    EXPECT_LE(sink.received_.size(), 100u) << c.name;
  }

  // Untouched, the same read succeeds with the file's version.
  write_file(file, content);
  auto backend = FsBackend::open(dir.path().string());
  MeddlingSink sink(nullptr);
  ReadOutcome outcome = (*backend)->read_into("blob", sink);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().to_string();
  EXPECT_EQ(sink.received_, content);
  EXPECT_FALSE(outcome.result->token.empty());
}

// --- cloud stores: the whole-object read --------------------------------------------------------

http::RetryPolicy quick_retries() {
  http::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  return retry;
}

enum class Service { S3, Gcs, Azure };

std::unique_ptr<CloudBackend> backend_for(Service service, const TestServer& server) {
  switch (service) {
    case Service::S3: {
      S3Options options;
      options.scheme = "http";
      options.authority = server.url("").substr(7);
      options.region = "us-east-1";
      options.bucket = "b";
      auto backend = S3Backend::create(std::move(options), {}, quick_retries(), [] { return 0LL; });
      EXPECT_TRUE(backend.has_value());
      return std::move(*backend);
    }
    case Service::Gcs: {
      GcsConfig config;
      config.bucket = "b";
      config.endpoint = server.url("");
      auto backend = GcsBackend::create(config, {}, std::nullopt, quick_retries());
      EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
      return std::move(*backend);
    }
    case Service::Azure: {
      AzureConfig config;
      config.container = "box";
      config.endpoint = server.url("/account");
      auto backend = AzureBackend::create(config, quick_retries());
      EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
      return std::move(*backend);
    }
  }
  return nullptr;
}

constexpr std::uint64_t kLimit = 64;

struct Answer {
  const char* name;
  std::string response;  // written raw, then the connection closes
  std::string source;    // the cause the refusal gives; empty: the read succeeds
};

std::string chunked(std::size_t chunks, std::size_t chunk_size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_size);
  for (std::size_t i = 0; i < chunks; ++i) {
    out.append(size_line).append(pattern(chunk_size)).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

const std::vector<Answer>& answers() {
  static const std::vector<Answer> all = {
      // A gigabyte announced, a few bytes sent: refused on the announcement.
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + pattern(100),
       "response body of 1073741824 bytes exceeds the limit of 64 bytes"},
      // No length announced: cut off as the bytes pass the limit, whatever follows.
      {"chunked", chunked(1000, 10), "response body exceeds the limit of 64 bytes"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern(10000),
       "response body exceeds the limit of 64 bytes"},
      {"at the limit", test_support::http_response(200, pattern(kLimit)), ""},
      {"at the limit, chunked", chunked(8, 8), ""},
  };
  return all;
}

TEST(CloudWholeRead, ABodyPastTheLimitIsRefusedOnceWhateverTheStoreAnnounces) {
  for (Service service : {Service::S3, Service::Gcs, Service::Azure}) {
    for (const Answer& a : answers()) {
      TestServer server([&](const TestServer::Connection& c, const RawRequest&, int) {
        c.write(a.response);
        return false;
      });
      auto backend = backend_for(service, server);
      ASSERT_TRUE(backend);
      StorageHandle op(std::move(backend));
      auto read = op.read("k", kLimit);
      const std::string what = std::string(a.name) + " (" + std::string(op.service()) + ")";
      if (a.source.empty()) {
        ASSERT_TRUE(read.has_value()) << what << ": " << read.error().to_string();
        EXPECT_EQ(read->size(), kLimit) << what;
        continue;
      }
      ASSERT_FALSE(read.has_value()) << what;
      const std::string text = read.error().to_string();
      EXPECT_NE(text.find("=> read from storage, source: " + a.source), std::string::npos)
          << what << ": " << text;
      // Not worth another attempt: the object is what it is.
      EXPECT_EQ(server.requests().size(), 1u) << what;
    }
  }
}

TEST(CloudWholeRead, WithoutALimitTheSameBodiesAreRead) {
  for (const Answer& a : answers()) {
    if (std::string_view(a.name) == "announced") continue;  // it does not hold what it says
    TestServer server([&](const TestServer::Connection& c, const RawRequest&, int) {
      c.write(a.response);
      return false;
    });
    StorageHandle op(backend_for(Service::S3, server));
    auto read = op.read("k");
    ASSERT_TRUE(read.has_value()) << a.name << ": " << read.error().to_string();
    EXPECT_GE(read->size(), kLimit) << a.name;
  }
}

}  // namespace
}  // namespace quenrith::storage
