// Reads of many objects at once through the cloud backends' shared read engine, against a small
// object store on 127.0.0.1 that answers byte ranges and can misbehave on cue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "platform/storage/cloud_reader.h"
#include "platform/storage/s3_backend.h"

namespace quenrith::storage {
namespace {

using test_support::RawRequest;
using test_support::TestServer;
using namespace std::chrono_literals;

// Looks the header up case-insensitively in lower-cased copies. Searching for CRLF + name + ": "
// skips the request line and matches whole names only. The offset 4 covers the CRLF and ": ", so
// "\r\nRange: bytes=0-999\r\n" gives "bytes=0-999"; a missing header gives an empty string.
std::string header_value(const std::string& head, std::string_view name) {
  std::string lower_head = head;
  std::string lower_name(name);
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lower_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower_head.find("\r\n" + lower_name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// The object name of "GET /b/<name> HTTP/1.1".
std::string object_of(const RawRequest& request) {
  // Takes the text between " /b/" and the last space, so "GET /b/big HTTP/1.1" gives "big".
  const std::string line = request.request_line();
  const std::size_t from = line.find(" /b/") + 4;
  return line.substr(from, line.rfind(' ') - from);
}

// Letters a–z in a pattern whose offset shifts every 251 bytes, so a byte range read from the
// wrong place compares unequal. Seed 1 starts "bi": i = 0 gives 1, which is 'b', and i = 1 gives
// 8, which is 'i'.
std::string pattern(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + (i * 7 + i / 251 + static_cast<std::size_t>(seed)) % 26);
  }
  return out;
}

// What the store does with one request, decided by the test. Returning nullopt: answer normally.
struct Fault {
  // Receives the connection, the request and the byte range the store would have served (0 to size
  // − 1 for a whole-object answer), and writes whatever reply it likes.
  std::function<bool(const TestServer::Connection&, const RawRequest&, std::uint64_t first,
                     std::uint64_t last)>
      act;  // returns whether the connection stays open
};

// An S3-style store: GET with Range, If-Match against the ETag, 404 for unknown names.
class Store {
 public:
  // The server hands every request, together with its index, to answer.
  Store()
      : server_([this](const TestServer::Connection& c, const RawRequest& r,
                       int index) { return answer(c, r, index); },
                true) {}

  // Replaces any earlier version under the lock. A fault may call this in the middle of a read,
  // because answer releases the lock before it runs faults.
  void put(const std::string& name, std::string bytes, std::string etag = "\"v1\"") {
    std::lock_guard lock(mutex_);
    objects_[name] = {std::move(bytes), std::move(etag)};
  }
  // Runs instead of the normal answer for request number `index`... or any request for which
  // `when` says so.
  void on(std::function<bool(const RawRequest&, int index)> when, Fault fault) {
    // Faults are tried in the order they were added, and the first whose `when` matches is used.
    std::lock_guard lock(mutex_);
    faults_.push_back({std::move(when), std::move(fault)});
  }
  // These plain fields are read by answer without the lock, so tests set them before any read
  // starts.
  bool ignore_ranges = false;
  std::chrono::milliseconds latency{0};

  std::vector<RawRequest> requests() const { return server_.requests(); }
  S3Options options() const {
    S3Options o;
    o.scheme = "http";
    o.authority = server_.url("").substr(7);
    o.region = "us-east-1";
    o.bucket = "b";
    return o;
  }

 private:
  struct Object {
    std::string bytes;
    std::string etag;
  };

  // The checks run in order: latency, then a missing object (404), then If-Match (412), then the
  // whole or ranged answer. A fault replaces only that final answer, never a 404, 412 or 416.
  bool answer(const TestServer::Connection& c, const RawRequest& r, int index) {
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    // The object is copied under the lock, so a put during this answer does not change what it
    // sends.
    std::optional<Object> object;
    std::function<bool(const TestServer::Connection&, const RawRequest&, std::uint64_t,
                       std::uint64_t)>
        fault;
    {
      // The lock covers only the lookups. Faults run after it is released, so they can call
      // partial and put, which take the lock again.
      std::lock_guard lock(mutex_);
      if (auto it = objects_.find(object_of(r)); it != objects_.end()) object = it->second;
      for (auto& [when, f] : faults_) {
        if (when(r, index)) {
          fault = f.act;
          break;
        }
      }
    }
    if (!object) {
      c.write(test_support::http_response(
          404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"));
      return true;
    }
    const std::string if_match = header_value(r.head, "If-Match");
    // A request naming an ETag other than the current one is refused, as happens after a put with
    // a new ETag.
    if (!if_match.empty() && if_match != object->etag) {
      c.write(test_support::http_response(
          412, "<Error><Code>PreconditionFailed</Code><Message>changed</Message></Error>"));
      return true;
    }
    const std::uint64_t size = object->bytes.size();
    const std::string range = header_value(r.head, "Range");
    // With ignore_ranges set, every request gets the whole object with status 200, as from a store
    // without range support.
    if (range.empty() || ignore_ranges) {
      if (fault) return fault(c, r, 0, size == 0 ? 0 : size - 1);
      c.write(test_support::http_response(200, object->bytes, "ETag: " + object->etag + "\r\n"));
      return true;
    }
    // "bytes=first-[last]"
    const std::uint64_t first = std::stoull(range.substr(6));
    const std::string tail = range.substr(range.find('-') + 1);
    std::uint64_t last = tail.empty() ? size - 1 : std::stoull(tail);
    // A start at or past the end, including any range of an empty object, is refused with 416 and
    // the true size.
    if (first >= size) {
      c.write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
              std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    // An end past the object is clamped, so bytes=0-999 on a 300-byte object serves 0-299.
    last = std::min<std::uint64_t>(last, size - 1);
    if (fault) return fault(c, r, first, last);
    c.write(partial(*object, first, last));
    return true;
  }

 public:
  // Builds a normal 206 reply for a stored object, for faults that delay or alter the real answer.
  // It throws if the name is unknown.
  std::string partial(const std::string& name, std::uint64_t first, std::uint64_t last) {
    std::lock_guard lock(mutex_);
    return partial(objects_.at(name), first, last);
  }

 private:
  // Content-Range and Content-Length follow first and last: bytes 1000 to 1999 of a 3000-byte
  // object give "bytes 1000-1999/3000" and a 1000-byte body.
  static std::string partial(const Object& object, std::uint64_t first, std::uint64_t last) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(object.bytes.size()) +
           "\r\nETag: " + object.etag + "\r\nContent-Length: " + std::to_string(last - first + 1) +
           "\r\n\r\n" + object.bytes.substr(first, last - first + 1);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Object> objects_;
  std::vector<std::pair<std::function<bool(const RawRequest&, int)>, Fault>> faults_;
  // Declared last, so it is built after, and destroyed before, the members that answer uses.
  TestServer server_;
};

// Collects an object, taking at most `chunk` bytes per space() and none while `blocked` says so.
class CollectingSink : public ObjectSink {
 public:
  // Set once by on_size; a second call, or a call to space before it, fails the test.
  std::optional<std::uint64_t> size;
  std::string bytes;
  std::size_t chunk = 1 << 20;
  std::function<bool()> blocked;
  // Counts the space() calls answered with an empty span while blocked.
  int empty_answers = 0;

  bool on_size(std::uint64_t n) override {
    EXPECT_FALSE(size.has_value()) << "on_size twice";
    size = n;
    return true;
  }
  std::span<std::byte> space() override {
    EXPECT_TRUE(size.has_value()) << "space before on_size";
    if (blocked && blocked()) {
      ++empty_answers;
      return {};
    }
    // The window never exceeds what remains of the announced size: with chunk 333 and 100 bytes
    // left, it is 100.
    window_.resize(std::min<std::size_t>(chunk, *size - bytes.size()));
    return window_;
  }
  bool commit(std::size_t n) override {
    // commit may take fewer bytes than were offered; only the first n are appended.
    EXPECT_LE(n, window_.size());
    bytes.append(reinterpret_cast<const char*>(window_.data()), n);
    return true;
  }

 private:
  std::vector<std::byte> window_;
};

// Retries sleep for no time here, so retry tests run fast.
std::unique_ptr<S3Backend> backend_for(const Store& store, std::uint64_t part_size,
                                       std::size_t connections = 4) {
  http::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  http::ClientOptions client;
  client.stall_time = 5s;
  auto backend = S3Backend::create(store.options(), client, retry);
  EXPECT_TRUE(backend.has_value());
  (*backend)->set_tuning({.part_size = part_size, .max_connections = connections});
  return std::move(*backend);
}

// Gives the error text, or "ok", for assertion messages.
std::string text(const ReadOutcome& outcome) {
  return outcome.result ? std::string("ok") : outcome.result.error().to_string();
}

// Which byte range each GET of `name` asked for, in arrival order.
std::vector<std::string> ranges_asked(const Store& store, const std::string& name) {
  std::vector<std::string> out;
  for (const RawRequest& r : store.requests()) {
    if (object_of(r) == name) out.push_back(header_value(r.head, "Range"));
  }
  return out;
}

TEST(CloudRead, ManyObjectsAndRangesArriveWholeAndInOrder) {
  Store store;
  const std::string big = pattern(10'000, 1);
  const std::string small = pattern(300, 2);
  store.put("big", big, "\"e-big\"");
  store.put("small", small);
  store.put("empty", "");
  // The first ranges answer last, so later ranges of "big" are held and handed over in order.
  store.on([](const RawRequest& r, int) { return header_value(r.head, "Range") == "bytes=0-999"; },
           {[&store](const auto& c, const RawRequest& r, std::uint64_t first, std::uint64_t last) {
             std::this_thread::sleep_for(150ms);
             c.write(store.partial(object_of(r), first, last));
             return true;
           }});
  // Parts of 1000 bytes cut big into ten ranges.
  auto backend = backend_for(store, 1000, 6);
  CollectingSink sinks[3];
  sinks[0].chunk = 333;  // a sink that takes less than a receive buffer at a time
  const ReadJob jobs[] = {{"big", &sinks[0]}, {"small", &sinks[1]}, {"empty", &sinks[2]}};
  const auto outcomes = backend->read_many(jobs, {});
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) ASSERT_TRUE(outcome.result.has_value()) << text(outcome);
  EXPECT_EQ(sinks[0].bytes, big);
  EXPECT_EQ(sinks[1].bytes, small);
  EXPECT_EQ(sinks[2].size, 0u);
  // The outcome's token is the ETag the store sent.
  EXPECT_EQ(outcomes[0].result->token, "\"e-big\"");
  // Every range after the first is pinned to the version the first answer named.
  for (const RawRequest& r : store.requests()) {
    if (object_of(r) != "big" || header_value(r.head, "Range") == "bytes=0-999") continue;
    EXPECT_EQ(header_value(r.head, "If-Match"), "\"e-big\"") << r.head;
  }
  auto asked = ranges_asked(store, "big");
  // Sorted because arrival order depends on timing; as strings, "bytes=0-999" sorts first.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked.size(), 10u);
  EXPECT_EQ(asked.front(), "bytes=0-999");
  EXPECT_LE(backend->counters().connections, 6u);
}

TEST(CloudRead, EarlyRangesHeldOverManyBlocksComeOutInOrder) {
  Store store;
  // 1,000,003 bytes in 150,000-byte parts make seven ranges, the last one 100,003 bytes long.
  const std::string object = pattern(1'000'003, 15);
  store.put("o", object);
  // The first two ranges answer late: the others arrive first and wait in memory.
  store.on(
      [](const RawRequest& r, int) {
        const std::string range = header_value(r.head, "Range");
        return range == "bytes=0-149999" || range == "bytes=150000-299999";
      },
      {[&store](const auto& c, const RawRequest&, std::uint64_t first, std::uint64_t last) {
        std::this_thread::sleep_for(first == 0 ? 200ms : 100ms);
        c.write(store.partial("o", first, last));
        return true;
      }});
  // Without a bound that bites, and with one that pauses the early ranges.
  for (const std::uint64_t max_held : {std::uint64_t{0}, std::uint64_t{100'000}}) {
    auto backend = backend_for(store, 150'000, 8);
    backend->set_tuning({.part_size = 150'000, .max_connections = 8, .max_held_bytes = max_held});
    CollectingSink sink;
    // 49,999 does not divide 150,000, so the sink's windows straddle range boundaries.
    sink.chunk = 49'999;
    const ReadOutcome outcome = backend->read_into("o", sink);
    ASSERT_TRUE(outcome.result.has_value()) << text(outcome);
    EXPECT_EQ(sink.bytes.size(), object.size());
    // EXPECT_TRUE reports a mismatch without printing two strings of a million bytes.
    EXPECT_TRUE(sink.bytes == object) << "max_held " << max_held;
  }
}

TEST(CloudRead, ConnectionsAreReusedAcrossRanges) {
  Store store;
  const std::string object = pattern(400'000, 40);
  store.put("a", object);
  store.put("b", object);
  // Parts of 2000 bytes make 200 ranges per object.
  auto backend = backend_for(store, 2000, 24);
  CollectingSink sinks[2];
  const ReadJob jobs[] = {{"a", &sinks[0]}, {"b", &sinks[1]}};
  const auto outcomes = backend->read_many(jobs, {});
  ASSERT_TRUE(outcomes[0].result.has_value()) << text(outcomes[0]);
  ASSERT_TRUE(outcomes[1].result.has_value()) << text(outcomes[1]);
  EXPECT_EQ(sinks[0].bytes, object);
  // 400 range requests over at most 24 connections, each opened once.
  EXPECT_EQ(backend->counters().requests, 400u);
  EXPECT_LE(backend->counters().connections, 24u);
}

TEST(CloudRead, StoresThatIgnoreRangesStreamWhole) {
  Store store;
  store.ignore_ranges = true;
  const std::string object = pattern(5000, 3);
  store.put("o", object);
  // Parts of 1000 would mean five ranges, but the first answer carries the whole object.
  auto backend = backend_for(store, 1000);
  CollectingSink sink;
  const ReadOutcome outcome = backend->read_into("o", sink);
  ASSERT_TRUE(outcome.result.has_value()) << text(outcome);
  EXPECT_EQ(sink.bytes, object);
  // Only one request is made: once the store answers with the whole body, no ranges follow.
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST(CloudRead, PausedSinkWaitsForAnotherObjectWithoutSpinning) {
  Store store;
  const std::string first = pattern(20'000, 4), second = pattern(20'000, 5);
  store.put("first", first);
  store.put("second", second);
  // 5 ms per answer keeps the first sink paused across many rounds of transfers.
  store.latency = 5ms;
  auto backend = backend_for(store, 4000, 4);
  CollectingSink sinks[2];
  // The first object's consumer needs all of the second one before it takes a byte.
  sinks[0].blocked = [&] { return sinks[1].bytes.size() < second.size(); };
  const ReadJob jobs[] = {{"first", &sinks[0]}, {"second", &sinks[1]}};
  const auto outcomes = backend->read_many(jobs, {});
  ASSERT_TRUE(outcomes[0].result.has_value()) << text(outcomes[0]);
  ASSERT_TRUE(outcomes[1].result.has_value()) << text(outcomes[1]);
  EXPECT_EQ(sinks[0].bytes, first);
  EXPECT_EQ(sinks[1].bytes, second);
  EXPECT_GT(sinks[0].empty_answers, 0);
  // A paused transfer is asked again only after something else moved.
  EXPECT_LT(sinks[0].empty_answers, 200);
}

TEST(CloudRead, ObjectsConsumedInLockstepNeverWaitForEachOtherForever) {
  // Each sink takes bytes only while it is not ahead of the slowest of the others, as a consumer
  // that combines the objects chunk by chunk does; few connections, little room for early ranges.
  for (const std::size_t connections : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    // A fresh store for each connection count keeps the request logs separate.
    Store store;
    std::vector<std::string> objects;
    for (int i = 0; i < 4; ++i) {
      objects.push_back(pattern(30'000, 20 + i));
      store.put("o" + std::to_string(i), objects.back());
    }
    store.latency = 2ms;
    auto backend = backend_for(store, 2000, connections);
    // Four 30,000-byte objects in 2000-byte parts make 60 ranges through two, three or five
    // connections, with max_held_bytes at 3000, about one and a half parts.
    backend->set_tuning(
        {.part_size = 2000, .max_connections = connections, .max_held_bytes = 3000});
    CollectingSink sinks[4];
    for (auto& sink : sinks) {
      sink.chunk = 700;
      // A sink is blocked while it is more than 1000 bytes ahead of the slowest other sink. The
      // lambda captures the array by reference, so the array must outlive read_many.
      sink.blocked = [&sinks, &sink] {
        std::size_t slowest = SIZE_MAX;
        for (const auto& other : sinks) {
          if (&other != &sink) slowest = std::min(slowest, other.bytes.size());
        }
        return sink.bytes.size() > slowest + 1000;
      };
    }
    std::vector<ReadJob> jobs;
    // (Names built by append: g++ 12 at -O3 warns falsely about "o" + std::to_string(i) here.)
    for (int i = 0; i < 4; ++i)
      jobs.push_back({std::string("o").append(std::to_string(i)), &sinks[i]});
    const auto outcomes = backend->read_many(jobs, {});
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(outcomes[i].result.has_value())
          << connections << " connections: " << text(outcomes[i]);
      EXPECT_EQ(sinks[i].bytes, objects[i]);
    }
  }
}

TEST(CloudRead, ARangeWaitingForAConnectionTakesOneFromARangeThatWouldOnlyBeHeld) {
  // Two objects consumed in lockstep over two connections. A range of the second is refused once;
  // during its back-off the first object's early ranges take both connections and pause, its
  // sink waiting for the second. The retry must get a connection back.
  Store store;
  const std::string first = pattern(20'000, 30), second = pattern(20'000, 31);
  store.put("a", first);
  store.put("b", second);
  // Counted so the fault fires only once and the test can check that it did.
  std::atomic<int> refusals{0};
  store.on(
      [&refusals](const RawRequest& r, int) {
        return object_of(r) == "b" && header_value(r.head, "Range") == "bytes=2000-3999" &&
               refusals == 0;
      },
      {[&refusals](const auto& c, const RawRequest&, std::uint64_t, std::uint64_t) {
        ++refusals;
        c.write(test_support::http_response(503, "busy"));
        return true;
      }});
  http::RetryPolicy retry;  // a real back-off, short
  retry.base_delay = 40ms;
  retry.max_delay = 40ms;
  http::ClientOptions client;
  client.stall_time = 5s;
  auto backend = S3Backend::create(store.options(), client, retry);
  ASSERT_TRUE(backend.has_value());
  (*backend)->set_tuning({.part_size = 2000, .max_connections = 2, .max_held_bytes = 3000});
  CollectingSink sinks[2];
  for (int i = 0; i < 2; ++i) {
    sinks[i].chunk = 500;
    // Each sink pauses while it is more than 500 bytes ahead of the other.
    sinks[i].blocked = [&sinks, i] {
      return sinks[i].bytes.size() > sinks[1 - i].bytes.size() + 500;
    };
  }
  const ReadJob jobs[] = {{"a", &sinks[0]}, {"b", &sinks[1]}};
  const auto outcomes = (*backend)->read_many(jobs, {});
  ASSERT_TRUE(outcomes[0].result.has_value()) << text(outcomes[0]);
  ASSERT_TRUE(outcomes[1].result.has_value()) << text(outcomes[1]);
  EXPECT_EQ(sinks[0].bytes, first);
  EXPECT_EQ(sinks[1].bytes, second);
  EXPECT_EQ(refusals, 1);
}

TEST(CloudRead, ASinkThatNeverTakesBytesFailsInsteadOfHanging) {
  Store store;
  store.put("o", pattern(3000, 6));
  auto backend = backend_for(store, 1000);
  CollectingSink sink;
  // Always blocked, so the read must end with an error about the sink instead of waiting forever.
  sink.blocked = [] { return true; };
  const ReadOutcome outcome = backend->read_into("o", sink);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_NE(text(outcome).find("sink took no bytes"), std::string::npos) << text(outcome);
}

TEST(CloudRead, RangeBrokenMidBodyIsAskedAgainWithoutRepeatingBytes) {
  Store store;
  const std::string object = pattern(8000, 7);
  store.put("o", object);
  std::atomic<int> resets{0};
  store.on(
      [&resets](const RawRequest& r, int) {
        // Only the first two requests for this range are broken; the third is answered normally.
        return header_value(r.head, "Range") == "bytes=2000-3999" && resets < 2;
      },
      {[&](const auto& c, const RawRequest&, std::uint64_t first, std::uint64_t last) {
        // Headers and part of the body, then a reset: 500 bytes the first time, 1500 the next.
        const std::string whole = store.partial("o", first, last);
        // whole includes the headers, so dropping 1500 bytes leaves 500 bytes of the 2000-byte
        // body, and dropping 500 leaves 1500.
        c.write(whole.substr(0, whole.size() - (resets == 0 ? 1500 : 500)));
        // The pause lets the partial body reach the client before the reset.
        std::this_thread::sleep_for(100ms);
        c.reset();
        ++resets;
        // Returning false means the store does not keep this connection.
        return false;
      }});
  auto backend = backend_for(store, 2000);
  CollectingSink sink;
  sink.chunk = 100;
  const ReadOutcome outcome = backend->read_into("o", sink);
  ASSERT_TRUE(outcome.result.has_value()) << text(outcome);
  // The sink saw every byte once, in order: what came before each reset is not handed over again.
  EXPECT_EQ(sink.bytes, object);
  EXPECT_EQ(resets, 2);
  const auto asked = ranges_asked(store, "o");
  // All three requests ask for the whole range again. The check on sink.bytes shows that the
  // prefix already handed over is not handed over a second time.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "bytes=2000-3999"), 3);
}

TEST(CloudRead, ReplacedObjectFailsCleanly) {
  Store store;
  store.put("o", pattern(5000, 8), "\"v1\"");
  // The object is replaced once its first range has been answered.
  store.on([](const RawRequest& r, int) { return header_value(r.head, "Range") == "bytes=0-999"; },
           {[&store](const auto& c, const RawRequest&, std::uint64_t first, std::uint64_t last) {
             c.write(store.partial("o", first, last));
             // The new version goes in after the old first range is sent, so every later range
             // carries If-Match "v1" and gets 412.
             store.put("o", pattern(5000, 9), "\"v2\"");
             return true;
           }});
  auto backend = backend_for(store, 1000);
  CollectingSink sink;
  const ReadOutcome outcome = backend->read_into("o", sink);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::Unexpected);
  EXPECT_NE(text(outcome).find("object changed while it was read"), std::string::npos)
      << text(outcome);
  EXPECT_NE(text(outcome).find("412"), std::string::npos) << text(outcome);
  // Whatever reached the sink is the old version's beginning, never the new one's bytes.
  EXPECT_EQ(sink.bytes, pattern(5000, 8).substr(0, sink.bytes.size()));
}

TEST(CloudRead, BodiesOfTheWrongLengthAreErrors) {
  struct Case {
    const char* name;
    std::function<std::string(Store&, std::uint64_t, std::uint64_t)> reply;
    bool keep_open;
  };
  // In "short", the last 10 bytes are dropped and the connection closes; in "range not as asked",
  // the answer starts one byte late and the connection stays open.
  const std::vector<Case> cases = {
      {"short",
       [](Store& s, std::uint64_t first, std::uint64_t last) {
         const std::string whole = s.partial("o", first, last);
         return whole.substr(0, whole.size() - 10);
       },
       false},
      {"range not as asked",
       [](Store& s, std::uint64_t first, std::uint64_t last) {
         return s.partial("o", first + 1, last);
       },
       true},
  };
  for (const Case& c : cases) {
    Store store;
    store.put("o", pattern(3000, 10));
    store.on(
        [](const RawRequest& r, int) { return header_value(r.head, "Range") == "bytes=1000-1999"; },
        {[&](const auto& conn, const RawRequest&, std::uint64_t first, std::uint64_t last) {
          conn.write(c.reply(store, first, last));
          // Keeps or closes the connection as the case says.
          return c.keep_open;
        }});
    auto backend = backend_for(store, 1000);
    CollectingSink sink;
    const ReadOutcome outcome = backend->read_into("o", sink);
    ASSERT_FALSE(outcome.result.has_value()) << c.name;
    EXPECT_NE(text(outcome).find("=> read from storage"), std::string::npos) << text(outcome);
    EXPECT_NE(text(outcome).find("range: 1000-1999"), std::string::npos) << text(outcome);
  }
}

TEST(CloudRead, AnAbsurdAnnouncedSizeCostsNothingAndFails) {
  Store store;
  store.put("o", pattern(3000, 16));
  // The first answer claims an object of 2^62 bytes; the later ranges tell the truth.
  store.on([](const RawRequest& r, int) { return header_value(r.head, "Range") == "bytes=0-999"; },
           {[&store](const auto& c, const RawRequest&, std::uint64_t first, std::uint64_t last) {
             std::string answer = store.partial("o", first, last);
             const std::size_t at = answer.find("/3000\r\n");
             // The seven characters "/3000\r\n" become the claimed total of 2^62.
             answer.replace(at, 7, "/4611686018427387904\r\n");
             c.write(answer);
             return true;
           }});
  auto backend = backend_for(store, 1000);
  CollectingSink sink;
  // With chunk set to 1000, space() offers at most 1000 bytes however large the announced size is.
  sink.chunk = 1000;
  const ReadOutcome outcome = backend->read_into("o", sink);
  ASSERT_FALSE(outcome.result.has_value());
  // The claimed size reaches the sink, which still allocates only its window.
  EXPECT_EQ(sink.size, std::uint64_t{1} << 62);
  // The ranges are asked for together, and the first refused answer ends the read: one inside the
  // object, whose Content-Range gives its true size, or one past its true end, refused with 416.
  const std::string message = text(outcome);
  EXPECT_TRUE(message.find("Content-Range does not match") != std::string::npos ||
              message.find("http status 416") != std::string::npos)
      << message;
}

TEST(CloudRead, ServerErrorsAreRetriedPerRange) {
  Store store;
  const std::string object = pattern(3000, 11);
  store.put("o", object);
  std::atomic<int> refused{0};
  store.on([&](const RawRequest& r,
               int) { return header_value(r.head, "Range") == "bytes=1000-1999" && refused < 2; },
           {[&](const auto& c, const RawRequest&, std::uint64_t, std::uint64_t) {
             // The first refusal is a 500 and the second a 503; the third request for the range is
             // answered normally.
             c.write(test_support::http_response(refused++ == 0 ? 500 : 503, "busy"));
             return true;
           }});
  auto backend = backend_for(store, 1000);
  CollectingSink sink;
  const ReadOutcome outcome = backend->read_into("o", sink);
  ASSERT_TRUE(outcome.result.has_value()) << text(outcome);
  EXPECT_EQ(sink.bytes, object);
  // Three ranges plus two refused attempts make five requests.
  EXPECT_EQ(ranges_asked(store, "o").size(), 5u);

  // Three refusals are the end of it.
  Store failing;
  failing.put("o", object);
  // Every request for this range is refused, with no limit.
  failing.on(
      [](const RawRequest& r, int) { return header_value(r.head, "Range") == "bytes=1000-1999"; },
      {[](const auto& c, const RawRequest&, std::uint64_t, std::uint64_t) {
        c.write(test_support::http_response(503, "busy"));
        return true;
      }});
  auto gives_up = backend_for(failing, 1000);
  CollectingSink other;
  const ReadOutcome failed = gives_up->read_into("o", other);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_NE(text(failed).find("http status 503 after 3 attempts"), std::string::npos)
      << text(failed);
}

TEST(CloudRead, MissingObjectIsNotFoundAndOthersStillArrive) {
  Store store;
  store.put("here", pattern(2500, 12));
  auto backend = backend_for(store, 1000);
  CollectingSink sinks[2];
  // The missing object is listed first, so its failure must not stop the object after it.
  const ReadJob jobs[] = {{"gone", &sinks[0]}, {"here", &sinks[1]}};
  const auto outcomes = backend->read_many(jobs, {});
  ASSERT_FALSE(outcomes[0].result.has_value());
  EXPECT_EQ(outcomes[0].result.error().kind, ErrorKind::NotFound) << text(outcomes[0]);
  EXPECT_NE(text(outcomes[0]).find("NoSuchKey"), std::string::npos) << text(outcomes[0]);
  ASSERT_TRUE(outcomes[1].result.has_value()) << text(outcomes[1]);
  EXPECT_EQ(sinks[1].bytes, pattern(2500, 12));
}

TEST(CloudRead, InterruptEndsStalledTransfersPromptly) {
  Store store;
  store.put("o", pattern(3000, 13));
  // Every request is met by c.stall() instead of an answer.
  store.on([](const RawRequest&, int) { return true; },
           {[](const auto& c, const RawRequest&, std::uint64_t, std::uint64_t) {
             c.stall();
             return false;
           }});
  auto backend = backend_for(store, 1000);
  CollectingSink sink;
  const ReadJob jobs[] = {{"o", &sink}};
  const auto started = std::chrono::steady_clock::now();
  int asked = 0;
  // The interrupt check counts its calls and asks to stop once 300 ms have passed.
  const auto outcomes = backend->read_many(jobs, [&] {
    ++asked;
    return std::chrono::steady_clock::now() - started > 300ms;
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcomes[0].result.has_value());
  EXPECT_NE(text(outcomes[0]).find("interrupted"), std::string::npos) << text(outcomes[0]);
  // Far below the 5 s stall time-out: the check was asked while waiting.
  EXPECT_LT(took, 3s);
  // At least three calls show the check was polled repeatedly, not only at the start and the end.
  EXPECT_GE(asked, 3);
}

TEST(CloudRead, SinkCanEndTheRead) {
  Store store;
  store.put("o", pattern(5000, 14));
  auto backend = backend_for(store, 1000);
  struct StopAfterFirstCommit : CollectingSink {
    // Takes the bytes, then returns false so the read ends after the first commit.
    bool commit(std::size_t n) override {
      CollectingSink::commit(n);
      return false;
    }
  } sink;
  const ReadOutcome outcome = backend->read_into("o", sink);
  EXPECT_TRUE(outcome.stopped_by_sink);
  EXPECT_FALSE(sink.bytes.empty());
  EXPECT_LT(sink.bytes.size(), 5000u);
}

}  // namespace
}  // namespace quenrith::storage
