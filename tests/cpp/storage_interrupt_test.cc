// The interrupt check a Vault hands to its backend, and the request limits the settings give: a
// file is read in pieces with the check asked before each, every cloud request ends promptly
// when it says stop, and a request that breaks a limit fails naming the settings that set it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "platform/storage/configs.h"
#include "platform/storage/fs_backend.h"
#include "platform/storage/s3_backend.h"
#include "test_support.h"
#include "vault/vault.h"

namespace quenrith::storage {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;
using test_support::PacedPeer;
using test_support::RawRequest;
using test_support::TestServer;

// Takes an object into one buffer of its size (as a blob's Whole chunk does) and counts pieces.
class WholeSink : public ObjectSink {
 public:
  // Sized once by on_size to the whole object; the backend writes straight into its unfilled tail.
  std::vector<std::byte> bytes;
  std::size_t filled = 0;
  std::vector<std::size_t> pieces;
  bool sized = false;

  // Resizing to the announced size up front lets every commit land in place without copying.
  // `sized` records whether the backend got far enough to announce a size at all.
  bool on_size(std::uint64_t size) override {
    sized = true;
    bytes.resize(size);
    return true;
  }
  // Hands out only the part after `filled`, so a piece can never overwrite bytes already
  // committed.
  std::span<std::byte> space() override { return std::span(bytes).subspan(filled); }
  // Each commit is one piece the backend read; the recorded lengths are what the tests count.
  bool commit(std::size_t n) override {
    filled += n;
    pieces.push_back(n);
    return true;
  }
};

TEST(FsInterrupt, AFileIsReadInPiecesWithTheCheckAskedBeforeEach) {
  test_support::TempDir dir;
  // 10 MiB plus 123 bytes: with no piece larger than 4 MiB (checked below), the read needs at
  // least three pieces, for example 4 MiB, 4 MiB and 2 MiB + 123.
  const std::size_t size = (std::size_t{10} << 20) + 123;
  std::string content(size, '\0');
  // The pattern changes from byte to byte, so a piece written at the wrong offset would make the
  // comparison below fail.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + i / 4099);
  test_support::write_file(dir.path() / "blob", content);
  auto backend = FsBackend::open(std::filesystem::canonical(dir.path()).string());
  ASSERT_TRUE(backend.has_value());

  WholeSink whole;
  // No check is installed yet, so this read runs to the end and gives the reference piece sizes.
  ASSERT_TRUE((*backend)->read_into("blob", whole).result.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.bytes.data()), whole.filled), content);
  ASSERT_GE(whole.pieces.size(), 3u);
  EXPECT_LE(*std::max_element(whole.pieces.begin(), whole.pieces.end()), std::size_t{4} << 20);

  // The check says stop on its third call. The backend asks it before each piece, so pieces one
  // and two are read, and the third call ends the read before a third piece.
  int asked = 0;
  WholeSink cut;
  (*backend)->set_interrupt_check([&] { return ++asked > 2; });
  const ReadOutcome outcome = (*backend)->read_into("blob", cut);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_NE(outcome.result.error().to_string().find("interrupted"), std::string::npos);
  EXPECT_EQ(cut.pieces.size(), 2u);  // the pieces read before the check said stop
  EXPECT_EQ(asked, 3);
}

TEST(FsInterrupt, TheVaultsCheckEndsEveryReadStillToCome) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "r" / "a" / "transfer.json", "first");
  test_support::write_file(dir.path() / "r" / "b" / "transfer.json", "second");
  auto vault = vault::Vault::open("file://" + dir.path().string());
  ASSERT_TRUE(vault.has_value());
  // Captured by reference, so the installed check sees later changes to `stop` without being
  // installed again.
  bool stop = false;
  (*vault)->set_interrupt_check([&] { return stop; });

  const vault_paths::VaultPath paths[] = {vault_paths::VaultPath::transfer("r", "a"),
                                          vault_paths::VaultPath::transfer("r", "b")};
  WholeSink sinks[2];
  ObjectSink* const targets[] = {&sinks[0], &sinks[1]};
  // `stop` is still false here, so both reads complete and show that the check alone decides the
  // second round.
  auto outcomes = (*vault)->read_files(paths, targets);
  ASSERT_FALSE(outcomes[0].error || outcomes[1].error);

  // Only the flag changes; the check was handed down when the vault set it. If the vault did not
  // pass it to its backend, these reads would succeed.
  stop = true;
  WholeSink late[2];
  ObjectSink* const late_targets[] = {&late[0], &late[1]};
  outcomes = (*vault)->read_files(paths, late_targets);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(outcomes[i].error.has_value());
    EXPECT_NE(outcomes[i].error->message.find("interrupted"), std::string::npos)
        << outcomes[i].error->message;
    // The check ends each read before the size is announced, so no sink is ever resized.
    EXPECT_FALSE(late[i].sized);
  }
}

// --- cloud ---

S3Options options_for(const TestServer& server) {
  S3Options o;
  o.scheme = "http";
  o.authority = server.url("").substr(7);
  o.region = "us-east-1";
  o.bucket = "b";
  return o;
}

// A backend whose limits run on `clock`, back-offs skipped.
std::unique_ptr<S3Backend> backend_for(const TestServer& server,
                                       std::shared_ptr<ManualClock> clock) {
  http::RetryPolicy retry;
  // Back-offs between retries do nothing, so retries cost no real time.
  retry.sleep = [](std::chrono::milliseconds) {};
  http::ClientOptions client;
  // The client measures its limits on the test's clock, so the tests can reason about elapsed time
  // without waiting.
  client.clock = std::move(clock);
  auto backend = S3Backend::create(options_for(server), client, retry);
  EXPECT_TRUE(backend.has_value());
  return std::move(*backend);
}

TEST(CloudInterrupt, EveryKindOfRequestEndsPromptlyAtAStoreThatNeverAnswers) {
  // Every connection is stalled and never answered, so only the interrupt check or a limit can end
  // a request.
  TestServer server(
      [](const auto& c, const RawRequest&, int) {
        c.stall();
        return false;
      },
      true);
  // The default floor would end each attempt after 30 s of the clock.
  const auto clock = std::make_shared<ManualClock>(100ms);
  auto backend = backend_for(server, clock);
  struct Kind {
    const char* name;
    std::function<std::string(S3Backend&)> run;
  };
  const std::vector<Kind> kinds = {
      {"read", [](S3Backend& b) { return b.read("o").error().to_string(); }},
      {"remove", [](S3Backend& b) { return b.remove("o").error().to_string(); }},
      {"read_many",
       [](S3Backend& b) {
         WholeSink sink;
         const ReadJob jobs[] = {{"o", &sink}};
         return b.read_many(jobs, {})[0].result.error().to_string();
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Each kind gets its own 300 ms budget measured from its own start. The check is replaced each
    // round, so an earlier kind's stop does not carry over.
    const auto start = clock->elapsed();
    backend->set_interrupt_check([&] { return clock->elapsed() - start > 300ms; });
    const std::string error = kind.run(*backend);
    // Well under the 30 s default floor, so a pass shows that the check ended the request, not the
    // floor.
    EXPECT_LT(clock->elapsed() - start, 1s);
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
  }
}

TEST(CloudLimits, SettingsGiveTheLimitsAndDefaultsStand) {
  // An empty environment, so only the settings given decide the limits.
  const auto no_env = http::map_env({});
  const auto limits_of = [&](const Settings& settings) {
    auto config = S3Config::from_settings(settings);
    config.bucket = "b";
    // Building does not contact the endpoint, so an unreachable port is enough for reading limits.
    config.endpoint = "http://127.0.0.1:1";
    config.disable_config_load = true;
    auto built = config.build(no_env);
    EXPECT_TRUE(built.has_value());
    return static_cast<CloudBackend&>(**built).client().limits();
  };
  const http::TransferLimits set = limits_of({{"stall_rate", "2048"},
                                              {"stall_time", "5"},
                                              {"deadline_base", "7"},
                                              {"deadline_rate", " 4096 "}});
  EXPECT_EQ(set.stall_bytes_per_second, 2048u);
  EXPECT_EQ(set.stall_time, 5s);
  EXPECT_EQ(set.deadline_base, 7s);
  EXPECT_EQ(set.deadline_bytes_per_second, 4096u);
  // With no settings, every limit falls back to its default constant.
  const http::TransferLimits defaults = limits_of({});
  EXPECT_EQ(defaults.stall_bytes_per_second, http::kDefaultStallBytesPerSecond);
  EXPECT_EQ(defaults.stall_time, http::kDefaultStallTime);
  EXPECT_EQ(defaults.deadline_base, http::kDefaultDeadlineBase);
  EXPECT_EQ(defaults.deadline_bytes_per_second, http::kDefaultDeadlineBytesPerSecond);
}

TEST(CloudLimits, ABrokenLimitIsRetriedThenNamesItsSettings) {
  // Headers, then 10 bytes every 100 ms of the 100000 announced.
  const auto clock = std::make_shared<ManualClock>(10ms);
  // The peer sends 10 bytes per step, about 100 bytes/s against the clock.
  const PacedPeer peer({.head = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 100000\r\n\r\n",
                        .length = 100'000,
                        .piece = 10},
                       *clock);
  const TestServer& server = peer.server();
  auto backend = backend_for(server, clock);
  struct Case {
    const char* name;
    http::TransferLimits limits;
    const char* settings;
  };
  // Floor case: 100 bytes/s is below the 1000 bytes/s floor held for 300 ms. Deadline case: the
  // floor of 10 bytes/s passes, but the deadline is 300 ms plus 100000 bytes at 1000000 bytes/s,
  // 0.4 s, against about 1000 s of sending.
  const std::vector<Case> cases = {
      {"floor", {1000, 300ms, 60s, 1000}, "the stall_rate and stall_time settings"},
      {"deadline", {10, 10s, 300ms, 1'000'000}, "the deadline_base and deadline_rate settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->set_limits(c.limits);
    // Requests are counted from here, so each case sees only its own three attempts.
    const std::size_t before = server.requests().size();
    const auto read = backend->read("o");
    ASSERT_FALSE(read.has_value());
    const std::string error = read.error().to_string();
    EXPECT_NE(error.find(c.settings), std::string::npos) << error;
    EXPECT_NE(error.find("after 3 attempts"), std::string::npos) << error;
    EXPECT_EQ(server.requests().size() - before, 3u);

    // The streamed path must fail the same way and name the same settings as the plain read.
    WholeSink sink;
    const ReadJob jobs[] = {{"o", &sink}};
    const auto outcomes = backend->read_many(jobs, {});
    ASSERT_FALSE(outcomes[0].result.has_value());
    const std::string streamed = outcomes[0].result.error().to_string();
    EXPECT_NE(streamed.find(c.settings), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("after 3 attempts"), std::string::npos) << streamed;
  }
}

TEST(CloudLimits, ARangesDeadlineCountsTheRangeNotTheLengthAnnounced) {
  // An object of one range, 64 KiB, sent at 2000 bytes/s, twice the floor: it may take
  // 10 s and 65536 bytes at 10000 bytes/s, whatever the answer announces.
  // No ETag: every attempt asks for the whole range again (a pinned one would ask for the rest).
  const std::string range = "Content-Range: bytes 0-65535/65536\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    std::string error;
    std::size_t requests;
  };
  // First case: the announced length exceeds the 65536 bytes asked for, so the answer is refused
  // on its one request without retrying. Second case: chunked gives no length, so the deadline
  // applies. It is 10 s plus 65536/10000 s, which is 16.5536 s, while 65536 bytes at 2000 bytes/s
  // take about 32.8 s, so all three attempts time out.
  const std::vector<Case> cases = {
      {"announces 10^10 bytes",
       "HTTP/1.1 206 Partial Content\r\n" + range + "Content-Length: 10000000000\r\n\r\n", false,
       "the answer announces 10000000000 bytes, more than the 65536 asked for", 1},
      {"announces nothing",
       "HTTP/1.1 206 Partial Content\r\n" + range + "Transfer-Encoding: chunked\r\n\r\n", true,
       "took longer than its deadline of 16.553 s (10 s and 65536 bytes at 10000 bytes/s) after 3 "
       "attempts (the deadline_base and deadline_rate settings set this limit)",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<ManualClock>(200ms);
    const PacedPeer peer(
        {.head = c.head, .length = 65536, .piece = 2000, .interval = 1s, .chunked = c.chunked},
        *clock);
    auto backend = backend_for(peer.server(), clock);
    backend->set_limits({1000, 10s, 10s, 10'000});
    // A part size equal to the object makes the whole object the single range 0-65535.
    backend->set_tuning({.part_size = 65536, .max_connections = 4});
    WholeSink sink;
    const ReadJob jobs[] = {{"o", &sink}};
    const auto outcomes = backend->read_many(jobs, {});
    ASSERT_FALSE(outcomes[0].result.has_value());
    const std::string error = outcomes[0].result.error().to_string();
    EXPECT_NE(error.find("range: 0-65535"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(peer.server().requests().size(), c.requests);
    // Each request may take its deadline plus 400 ms. That allows about 50.86 s in all for three
    // requests, and 16.953 s for the refused one.
    EXPECT_LE(clock->elapsed(), c.requests * (16553ms + 400ms));
  }
}

}  // namespace
}  // namespace quenrith::storage
