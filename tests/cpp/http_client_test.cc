/*
 * Exercises the HTTP client end to end against local test servers. send() answers one request at a
 * time. start(), poll(), resume() and cancel() drive concurrent transfers that hand body bytes to
 * a TransferReceiver. send_all() sends a batch side by side. Retries go through send_with_retry,
 * Retrier and backoff_delay, and interrupt checks and transfer limits end requests early. The
 * timing tests inject a ManualClock through the options, so floors, deadlines and back-offs are
 * measured on that clock rather than on wall time. Most tests script the server's raw bytes per
 * request, so each case pins down exactly what arrives on the wire.
 */
#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "platform/http/retry.h"
#include "platform/http/uri_encoding.h"
#include "test_support.h"

namespace quenrith::http {
namespace {

using namespace std::chrono_literals;

using test_support::ManualClock;
using test_support::PacedPeer;
using test_support::RawRequest;
using test_support::TestServer;

// Forwards to the shared helper; extra_headers is raw header text in which each header ends in
// CRLF, as the callers pass it.
std::string response(int status, std::string_view body, std::string_view extra_headers = "") {
  return test_support::http_response(status, body, extra_headers);
}

// Copies the buffer byte for byte, including zero bytes, so binary bodies compare exactly against
// a std::string.
std::string text(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Creation failure only marks the test failed here; the created client is moved out of the result.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// A client whose limits and back-offs run on `clock`.
Client make_client(const std::shared_ptr<ManualClock>& clock, ClientOptions options = {}) {
  // The clock is placed in the options before creation, so the client is built timing everything
  // on it.
  options.clock = clock;
  return make_client(std::move(options));
}

// Only method and URL are set; headers, body, expected_length and max_body keep their defaults.
Request get(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }

// Back-offs recorded instead of waited for, with a fixed jitter.
RetryPolicy recording_policy(std::vector<std::chrono::milliseconds>& sleeps, double unit = 0.5) {
  // A default policy, so the attempt limit and delays are the library's defaults (three attempts,
  // as the retry cases below show).
  RetryPolicy policy;
  // Recording instead of sleeping makes every back-off return at once and leaves the test a list
  // of the delays chosen.
  policy.sleep = [&sleeps](std::chrono::milliseconds d) { sleeps.push_back(d); };
  // A fixed unit pins the jitter: with 0.5 the delay before attempt 3 is 100 ms plus half of 100
  // ms, 150 ms.
  policy.random_unit = [unit] { return unit; };
  return policy;
}

// Four requests must share one TCP connection, and the counters must add up over them.
TEST(HttpClient, ReusesOneConnectionAndCounts) {
  TestServer server([](const auto& c, const RawRequest& r, int index) {
    // For "GET /a HTTP/1.1", characters 4 and 5 are "/a"; the index is the request's number at the
    // server, so each body is 3 bytes.
    c.write(response(200, r.request_line().substr(4, 2) + std::to_string(index)));
    return true;
  });
  Client client = make_client();
  for (const std::string target : {"/a", "/b", "/c"}) {
    auto reply = client.send(get(server.url(target)));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
  }
  auto last = client.send(get(server.url("/d")));
  ASSERT_TRUE(last.has_value());
  // The fourth request is number 3 at the server, so its body is "/d3".
  EXPECT_EQ(text(last->body), "/d3");
  // One connection at the server means the client kept it alive across all four requests.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.counters().requests, 4u);
  EXPECT_EQ(client.counters().connections, 1u);
  // Four bodies of 3 bytes each make 12, so bytes_received counts body bytes only, not heads.
  EXPECT_EQ(client.counters().bytes_received, 12u);
}

// A body of 3 MiB and 17 bytes must arrive whole, into an aligned buffer, with its headers
// readable.
TEST(HttpClient, BodyFillsBufferOfContentLength) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern i*131%251 puts a zero byte at i = 0 and repeats at no power of two, so a dropped
  // or shifted block changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TestServer server([&](const auto& c, const RawRequest&, int) {
    c.write(response(200, big, "x-Thing: one\r\nX-Thing: two\r\n"));
    return true;
  });
  Client client = make_client();
  auto reply = client.send(get(server.url("/obj")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body.size(), big.size());
  EXPECT_TRUE(text(reply->body) == big);
  // The body buffer starts on a Buffer::kAlignment boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(reply->body.data()) % Buffer::kAlignment, 0u);
  // Lookup ignores case, and of the two headers sharing the name the first one, "one", is
  // returned.
  EXPECT_EQ(reply->header("X-THING"), "one");
  EXPECT_EQ(reply->header("content-length"), std::to_string(big.size()));
  EXPECT_FALSE(reply->header("missing").has_value());
}

// A zero-length body gives an empty buffer, and a chunked body is joined from its chunks.
TEST(HttpClient, EmptyAndChunkedBodies) {
  TestServer server([](const auto& c, const RawRequest& r, int) {
    if (r.request_line().starts_with("GET /empty")) {
      c.write(response(200, ""));
    } else {
      // Chunk sizes are hexadecimal: 5 gives "hello", 6 gives " world", and 0 ends the body.
      c.write(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    }
    return true;
  });
  Client client = make_client();
  auto empty = client.send(get(server.url("/empty")));
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->body.empty());
  auto chunked = client.send(get(server.url("/chunked")));
  ASSERT_TRUE(chunked.has_value()) << chunked.error().message;
  EXPECT_EQ(text(chunked->body), "hello world");
}

// A body that stops partway is reported as a retryable Receive error, and a retry fetches the
// whole answer again.
TEST(HttpClient, ABodyCutShortIsABrokenConnectionRetriedWhole) {
  // Every other answer breaks after five of its ten bytes, closed or reset.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    TestServer server([&](const auto& c, const RawRequest&, int index) {
      // The index counts requests across connections: the first attempt (0) breaks, and the retry
      // on a new connection (1) gets the full ten bytes.
      if (index % 2 == 1) {
        c.write(response(200, "0123456789"));
        return true;
      }
      // Ten bytes announced, five written; returning false goes with the connection ending there.
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
      // reset() ends the connection abruptly instead of closing it in order; both kinds must give
      // the same error.
      if (reset) c.reset();
      return false;
    });
    Client client = make_client();
    std::vector<std::chrono::milliseconds> sleeps;
    // The recording policy makes the one back-off between the two attempts return at once.
    const Attempted retried =
        send_with_retry(client, get(server.url("/short")), recording_policy(sleeps));
    ASSERT_TRUE(retried.result.has_value()) << retried.result.error().message;
    EXPECT_EQ(text(retried.result->body), "0123456789");
    EXPECT_EQ(retried.attempts, 2);

    // A plain send() is request 2, an even index, so it breaks and the error carries 5 of 10 body
    // bytes and in_body.
    auto once = client.send(get(server.url("/short")));
    ASSERT_FALSE(once.has_value());
    EXPECT_EQ(once.error().kind, TransportError::Kind::Receive) << once.error().message;
    EXPECT_TRUE(once.error().retryable());
    EXPECT_TRUE(once.error().in_body);
    EXPECT_EQ(once.error().body_bytes, 5u);
    EXPECT_EQ(once.error().body_length, 10u);
  }
}

// Content-Length values that do not fit in 64 bits or are negative are refused as BodyLength, and
// a representable but huge one as TooLarge.
TEST(HttpClient, ContentLengthIsCheckedAsA64BitNumber) {
  struct Case {
    std::string length;
    TransportError::Kind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"18446744073709551616", TransportError::Kind::BodyLength},  // 2^64 overflows
           {"-5", TransportError::Kind::BodyLength},
           {"99999999999999", TransportError::Kind::TooLarge},  // beyond max_body, not allocated
       }) {
    // Only 3 body bytes follow each head, so no case can succeed by reading the whole announced
    // body.
    TestServer server([&](const auto& conn, const RawRequest&, int) {
      conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\nabc");
      return false;
    });
    Client client = make_client();
    auto reply = client.send(get(server.url("/x")));
    // Every case must fail; the kind is checked separately below.
    ASSERT_FALSE(reply.has_value()) << c.length;
    // libcurl may itself refuse a malformed length before our check does.
    if (c.kind == TransportError::Kind::TooLarge) {
      EXPECT_EQ(reply.error().kind, c.kind) << c.length << ": " << reply.error().message;
    } else {
      EXPECT_TRUE(reply.error().kind == TransportError::Kind::BodyLength ||
                  reply.error().kind == TransportError::Kind::Other)
          << c.length << ": " << reply.error().message;
    }
  }
}

// A peer that goes silent, before or after its headers, ends as a retryable Stall timeout once
// stall_time passes on the injected clock.
TEST(HttpClient, StalledPeerTimesOut) {
  ClientOptions options;
  options.stall_time = 1s;
  for (const bool after_headers : {false, true}) {
    TestServer server([&](const auto& c, const RawRequest&, int) {
      // With headers sent, 3 of 100 bytes arrive before the silence, so the timeout falls in the
      // body.
      if (after_headers) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      c.stall();
      return false;
    });
    const auto clock = std::make_shared<ManualClock>(100ms);
    Client client = make_client(clock, options);
    auto reply = client.send(get(server.url("/stall")));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, TransportError::Kind::Timeout) << reply.error().message;
    EXPECT_EQ(reply.error().limit, TransportError::Limit::Stall) << reply.error().message;
    EXPECT_TRUE(reply.error().retryable());
    // in_body is set only when the headers came first.
    EXPECT_EQ(reply.error().in_body, after_headers);
    // The limit is 1 s; the upper bound of 1.5 s keeps it from being reported much later.
    EXPECT_GE(clock->elapsed(), 1s);
    EXPECT_LT(clock->elapsed(), 1500ms);
  }
}

TEST(HttpClient, RefusedConnectionIsRetryableConnectError) {
  // A port held by a socket that does not listen: connections to it are refused, and no server of
  // a test running beside this one can take it meanwhile.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  // The socket is bound but never listens, so a connect to this port is refused.
  const int port = ntohs(addr.sin_port);
  Client client = make_client();
  auto reply = client.send(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(reply.has_value());
  // A refused connection is a Connect error, and retryable.
  EXPECT_EQ(reply.error().kind, TransportError::Kind::Connect) << reply.error().message;
  EXPECT_TRUE(reply.error().retryable());
  ::close(held);
}

// Dot segments, double slashes and encoded characters in the path reach the server unchanged, with
// no normalisation.
TEST(HttpClient, TargetIsSentLiterally) {
  TestServer server([](const auto& c, const RawRequest&, int) {
    c.write(response(204, ""));
    return true;
  });
  Client client = make_client();
  for (const std::string target :
       {"/b/../etc/passwd", "/b/./x/%2E%2E/y", "/b//double", "/b/a%20b%25c/..", "/.."}) {
    auto reply = client.send(get(server.url(target)));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  // The server records requests in arrival order, so entry i belongs to target i.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].request_line(), "GET /b/../etc/passwd HTTP/1.1");
  EXPECT_EQ(requests[1].request_line(), "GET /b/./x/%2E%2E/y HTTP/1.1");
  EXPECT_EQ(requests[2].request_line(), "GET /b//double HTTP/1.1");
  EXPECT_EQ(requests[3].request_line(), "GET /b/a%20b%25c/.. HTTP/1.1");
  EXPECT_EQ(requests[4].request_line(), "GET /.. HTTP/1.1");
}

// POST bodies and custom headers arrive as given, DELETE and HEAD reach the server, and a header
// value with a line break is refused.
TEST(HttpClient, MethodsHeadersAndBodiesReachThePeer) {
  TestServer server([](const auto& c, const RawRequest& r, int) {
    // HEAD gets a full answer whose body is 15 bytes long, so the announced length is "15" while
    // no body is read.
    c.write(r.request_line().starts_with("HEAD") ? response(200, "ignored-by-head")
                                                 : response(200, r.body));
    // The connection is not kept after HEAD, since the body bytes written after that answer stay
    // unread on it.
    return !r.request_line().starts_with("HEAD");
  });
  Client client = make_client();
  const std::string payload = "grant_type=x&y=z";
  // The double space in X-Custom must survive, and the form body is echoed back by the server.
  Request post{
      .method = "POST",
      .url = server.url("/token"),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Custom", "a  b"}},
      .body = std::as_bytes(std::span(payload))};
  auto posted = client.send(post);
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(text(posted->body), payload);

  auto deleted = client.send(Request{.method = "DELETE", .url = server.url("/obj")});
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;

  auto head = client.send(Request{.method = "HEAD", .url = server.url("/obj")});
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->header("Content-Length"), "15");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request_line(), "POST /token HTTP/1.1");
  // The header is matched with its surrounding CRLFs, so it stands as one whole line with its
  // value unchanged.
  EXPECT_NE(requests[0].head.find("\r\nX-Custom: a  b\r\n"), std::string::npos);
  // No Expect header, so the body is sent without waiting for a 100 Continue.
  EXPECT_EQ(requests[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(requests[1].request_line(), "DELETE /obj HTTP/1.1");
  EXPECT_EQ(requests[2].request_line(), "HEAD /obj HTTP/1.1");

  // A header that would split the request is refused before anything is sent.
  auto injected = client.send(
      Request{.method = "GET", .url = server.url("/x"), .headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().kind, TransportError::Kind::Other);
  // Still three requests: the refused one never reached the server.
  EXPECT_EQ(server.requests().size(), 3u);
}

// A 64 KiB error document is cut to max_error_body, the status is kept, and the next request still
// works.
TEST(HttpClient, ErrorDocumentsAreCapped) {
  const std::string document(64 * 1024, 'e');
  TestServer server([&](const auto& c, const RawRequest&, int) {
    c.write(response(503, document));
    return true;
  });
  ClientOptions options;
  options.max_error_body = 1000;
  Client client = make_client(options);
  auto reply = client.send(get(server.url("/busy")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 503);
  // Only the first 1000 of 65536 bytes are kept.
  EXPECT_EQ(reply->body.size(), 1000u);
  // The cut connection is replaced for the next request.
  auto again = client.send(get(server.url("/busy")));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->status, 503);
}

// With no ca_bundle given, the client takes CURL_CA_BUNDLE from the environment; a given bundle is
// kept as set.
TEST(HttpClient, CaBundleComesFromTheEnvironment) {
  // The lambda runs at once, so the variable is set only while Client::create() runs and is
  // restored before the checks.
  auto from_env = [] {
    const test_support::ScopedEnv bundle("CURL_CA_BUNDLE", "/nonexistent/ca.pem");
    return Client::create();
  }();
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->options().ca_bundle, "/nonexistent/ca.pem");

  ClientOptions explicit_bundle;
  explicit_bundle.ca_bundle = "/etc/given.pem";
  auto given = Client::create(explicit_bundle);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->options().ca_bundle, "/etc/given.pem");
}

// --- transfers ---

// Collects one transfer's body and outcome.
struct Collector : TransferReceiver {
  // Body bytes in the order on_body accepted them.
  std::string body;
  // Empty until on_done runs; set once the transfer ends, either with a response or with an error.
  std::optional<std::expected<Response, TransportError>> outcome;
  // While above zero, each on_body call refuses its bytes with Pause and counts down, and the
  // bytes are not appended.
  int pauses_left = 0;
  // Status and headers are ignored; only the bytes are kept.
  Take on_body(long, const std::vector<Header>&, std::span<const std::byte> bytes) override {
    if (pauses_left > 0) {
      --pauses_left;
      return Take::Pause;
    }
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Take::Consumed;
  }
  // Stores the result; later tests check that a cancelled transfer never gets here.
  void on_done(std::expected<Response, TransportError> result) override {
    outcome = std::move(result);
  }
};

// Polls up to 500 rounds of 20 ms while transfers are in flight, resuming every listed transfer
// after each poll so any one paused by its receiver continues; collectors are listed only
// alongside their ids.
void run_until_done(Client& client, std::vector<std::pair<Client::TransferId, Collector*>> all) {
  // The round limit bounds the loop if a transfer never ends.
  for (int round = 0; round < 500 && client.in_flight() != 0; ++round) {
    client.poll(20ms);
    for (auto& [id, collector] : all) client.resume(id);
  }
}

// Three transfers run at once, one paused three times by its receiver; bodies go to on_body, a
// 404's document stays in the response, and send() reuses their connections.
TEST(HttpTransfers, RunTogetherAndShareConnectionsWithSend) {
  TestServer server(
      [](const auto& c, const RawRequest& r, int) {
        // Each body starts with the two characters of the target after "GET ", followed by 100000
        // 'x' bytes.
        c.write(response(r.request_line().find("/missing") != std::string::npos ? 404 : 200,
                         r.request_line().substr(4, 2) + std::string(100'000, 'x')));
        return true;
      },
      true);
  Client client = make_client();
  Collector a, b, missing;
  // Three pauses mean the first bytes are offered four times; the body check shows none were lost
  // or doubled.
  a.pauses_left = 3;  // paused, then handed the same bytes again
  auto id_a = client.start(get(server.url("/a")), a);
  auto id_b = client.start(get(server.url("/b")), b);
  auto id_m = client.start(get(server.url("/missing")), missing);
  ASSERT_TRUE(id_a && id_b && id_m);
  EXPECT_EQ(client.in_flight(), 3u);
  run_until_done(client, {{*id_a, &a}, {*id_b, &b}, {*id_m, &missing}});
  ASSERT_TRUE(a.outcome && b.outcome && missing.outcome);
  ASSERT_TRUE(a.outcome->has_value()) << a.outcome->error().message;
  EXPECT_EQ(a.body, "/a" + std::string(100'000, 'x'));
  EXPECT_EQ(b.body, "/b" + std::string(100'000, 'x'));
  // Bytes handed to on_body are not also stored in the final response.
  EXPECT_TRUE((*a.outcome)->body.empty());  // the bytes went to on_body
  // A refusal keeps its document, which never reaches on_body.
  ASSERT_TRUE(missing.outcome->has_value());
  EXPECT_EQ((*missing.outcome)->status, 404);
  // The 404's document starts with "/m", the first two characters of "/missing".
  EXPECT_EQ(text((*missing.outcome)->body).substr(0, 2), "/m");
  EXPECT_TRUE(missing.body.empty());
  const int opened = server.connections();
  // At most one connection per transfer; fewer if connections were reused.
  EXPECT_LE(opened, 3);
  // send() takes a connection the transfers left open.
  ASSERT_TRUE(client.send(get(server.url("/c"))).has_value());
  // No new connection: send() took one the transfers had left open.
  EXPECT_EQ(server.connections(), opened);
  // Three transfers plus one send() make four requests.
  EXPECT_EQ(client.counters().requests, 4u);
}

// send_all() sends its requests side by side: the server answers none until all three arrived,
// which one request at a time would never let happen (the server then refuses with 504). A
// transfer started before keeps its bytes until the next poll(), and an interrupt ends the
// requests still waiting.
TEST(HttpTransfers, SendAllSendsSideBySideAndAnswersInOrder) {
  // Counts how many of /a, /b and /c have reached the server.
  std::atomic<int> arrived{0};
  TestServer server(
      [&](const auto& c, const RawRequest& r, int) {
        // The two characters after "GET " are the target name.
        const std::string target = r.request_line().substr(4, 2);
        if (target == "/s") {  // the started transfer: answered at once
          c.write(response(200, "started"));
          return true;
        }
        ++arrived;
        // Each handler waits at most 5 s for the other two, so requests sent one after another end
        // in 504 instead of hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived.load() < 3 && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // 200 only when all three arrived; the body is the target so answer order can be checked.
        c.write(response(arrived.load() >= 3 ? 200 : 504, target));
        return true;
      },
      true);
  Client client = make_client();
  Collector started;
  // Started before send_all; its outcome must stay unreported until a later poll().
  auto id = client.start(get(server.url("/s")), started);
  ASSERT_TRUE(id);
  const std::vector<Request> requests = {get(server.url("/a")), get(server.url("/b")),
                                         get(server.url("/c"))};
  // Answers come back in the order of the requests, whatever order the server finished them in.
  auto answers = client.send_all(requests);
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i].has_value()) << answers[i].error().message;
    EXPECT_EQ(answers[i]->status, 200);
    // Answer i carries target "/a", "/b" or "/c" for i = 0, 1, 2.
    EXPECT_EQ(text(answers[i]->body), std::string("/") + static_cast<char>('a' + i));
  }
  // send_all() did not report the earlier transfer, even though its answer was already in.
  EXPECT_FALSE(started.outcome.has_value());
  run_until_done(client, {{*id, &started}});
  EXPECT_EQ(started.body, "started");

  // An interrupt check that is always true ends every request of the next batch.
  client.set_interrupt_check([] { return true; });
  auto stopped = client.send_all(requests);
  ASSERT_EQ(stopped.size(), 3u);
  for (const auto& answer : stopped) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Interrupted);
  }
}

// A body shorter than its Content-Length ends as a retryable Receive error that counts the bytes
// received, and cancel() ends a transfer without reporting it.
TEST(HttpTransfers, BodiesOfTheWrongLengthAndCancelledTransfers) {
  TestServer server(
      [](const auto& c, const RawRequest& r, int) {
        if (r.request_line().find("/short") != std::string::npos) {
          // 3 of 10 announced bytes, then the connection ends.
          c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
          return false;
        }
        // The other request gets no answer at all, so only cancel() can end it.
        c.stall();
        return false;
      },
      true);
  Client client = make_client();
  Collector short_body, stalled;
  auto id_short = client.start(get(server.url("/short")), short_body);
  auto id_stalled = client.start(get(server.url("/stall")), stalled);
  ASSERT_TRUE(id_short && id_stalled);
  // Polls up to 200 rounds of 20 ms until the short transfer reports.
  for (int round = 0; round < 200 && !short_body.outcome; ++round) client.poll(20ms);
  ASSERT_TRUE(short_body.outcome);
  ASSERT_FALSE(short_body.outcome->has_value());
  // A broken connection, worth another attempt, which may ask for the rest alone.
  const TransportError& broken = short_body.outcome->error();
  EXPECT_EQ(broken.kind, TransportError::Kind::Receive) << broken.message;
  EXPECT_TRUE(broken.retryable());
  EXPECT_TRUE(broken.in_body);
  // body_bytes and body_length say how much came and how much was announced.
  EXPECT_EQ(broken.body_bytes, 3u);
  EXPECT_EQ(broken.body_length, 10u);
  // The 3 bytes received were still handed to on_body before the error.
  EXPECT_EQ(short_body.body, "abc");
  client.cancel(*id_stalled);
  // Cancelling the last transfer leaves nothing in flight.
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_FALSE(stalled.outcome.has_value());  // a cancelled transfer is not reported
}

// --- retry ---

struct Script {
  // One entry per attempt: a status for a response, or an error kind for a failure.
  std::vector<std::expected<long, TransportError::Kind>> steps;
  int calls = 0;
  // Plays the next step on each call; at() throws once more calls are made than steps scripted, so
  // an extra retry cannot go unseen.
  std::expected<Response, TransportError> operator()() {
    const auto& step = steps.at(static_cast<std::size_t>(calls++));
    // Every scripted failure has the message "boom", which the retry message tests rely on.
    if (!step) return std::unexpected(TransportError{.kind = step.error(), .message = "boom"});
    Response r;
    r.status = *step;
    return r;
  }
};

// Retries 5xx statuses except 501, 429, and Timeout, Connect, Receive and Send errors; other
// statuses and BodyLength, TooLarge and Other errors end at once.
TEST(Retry, RetriesOnlyWhatALaterAttemptMayCure) {
  using K = TransportError::Kind;
  struct Case {
    std::vector<std::expected<long, K>> steps;
    int attempts;
    long final_status;  // 0: a transport error
  };
  // With the default limit of three attempts, a case retried every time ends on its third step's
  // outcome.
  const std::vector<Case> cases = {
      {{503, 500, 200}, 3, 200},
      {{429, 502, 504}, 3, 504},  // gives up after three
      {{404}, 1, 404},
      {{403}, 1, 403},
      {{400}, 1, 400},
      {{501}, 1, 501},
      {{std::unexpected(K::Timeout), 200}, 2, 200},
      {{std::unexpected(K::Connect), std::unexpected(K::Receive), std::unexpected(K::Send)}, 3, 0},
      {{std::unexpected(K::BodyLength)}, 1, 0},
      {{std::unexpected(K::TooLarge)}, 1, 0},
      {{std::unexpected(K::Other)}, 1, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::chrono::milliseconds> sleeps;
    Script script{cases[i].steps};
    // std::ref keeps the call count in this script rather than in a copy.
    const Attempted outcome = send_with_retry(recording_policy(sleeps), std::ref(script));
    EXPECT_EQ(outcome.attempts, cases[i].attempts) << "case " << i;
    EXPECT_EQ(script.calls, cases[i].attempts) << "case " << i;
    // One back-off between each pair of attempts, so attempts minus one sleeps.
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(cases[i].attempts - 1)) << "case " << i;
    if (cases[i].final_status == 0) {
      ASSERT_FALSE(outcome.result.has_value()) << "case " << i;
    } else {
      ASSERT_TRUE(outcome.result.has_value()) << "case " << i;
      EXPECT_EQ(outcome.result->status, cases[i].final_status) << "case " << i;
    }
  }
}

// After several attempts the final error message names their number; after one it is unchanged.
TEST(Retry, FinalErrorNamesTheAttempts) {
  std::vector<std::chrono::milliseconds> sleeps;
  Script three{{std::unexpected(TransportError::Kind::Timeout),
                std::unexpected(TransportError::Kind::Timeout),
                std::unexpected(TransportError::Kind::Timeout)}};
  const Attempted outcome = send_with_retry(recording_policy(sleeps), std::ref(three));
  ASSERT_FALSE(outcome.result.has_value());
  // The third Timeout's "boom" gets the note " after 3 attempts" appended.
  EXPECT_EQ(outcome.result.error().message, "boom after 3 attempts");

  Script once{{std::unexpected(TransportError::Kind::Other)}};
  const Attempted single = send_with_retry(recording_policy(sleeps), std::ref(once));
  EXPECT_EQ(single.result.error().message, "boom");
  EXPECT_EQ(attempts_note(1), "");
  EXPECT_EQ(attempts_note(2), " after 2 attempts");
}

// A caller's predicate makes responses retryable that the default rules would not: here two 400s
// are retried and the 200 ends it.
TEST(Retry, ServicePredicateAddsRetryableResponses) {
  std::vector<std::chrono::milliseconds> sleeps;
  Script script{{400, 400, 200}};
  const Attempted outcome = send_with_retry(recording_policy(sleeps), std::ref(script),
                                            [](const Response& r) { return r.status == 400; });
  EXPECT_EQ(outcome.attempts, 3);
  EXPECT_EQ(outcome.result->status, 200);
}

TEST(Retry, BackoffDoublesWithJitterUpToTheCap) {
  RetryPolicy policy;  // 100 ms base, 2 s cap
  // Half of the ceiling is fixed, the other half jittered.
  EXPECT_EQ(backoff_delay(policy, 2, 0.0), 50ms);
  EXPECT_EQ(backoff_delay(policy, 2, 1.0), 100ms);
  EXPECT_EQ(backoff_delay(policy, 3, 0.0), 100ms);
  EXPECT_EQ(backoff_delay(policy, 3, 0.5), 150ms);
  // Attempt 6 has a ceiling of 100 ms times 2^4, 1600 ms; attempt 7 would be 3200 ms and is cut to
  // the 2000 ms cap.
  EXPECT_EQ(backoff_delay(policy, 6, 1.0), 1600ms);
  EXPECT_EQ(backoff_delay(policy, 7, 1.0), 2000ms);
  EXPECT_EQ(backoff_delay(policy, 1000, 1.0), 2000ms);
  // At the cap the fixed half is 1000 ms, which a unit of 0 leaves as the delay.
  EXPECT_EQ(backoff_delay(policy, 1000, 0.0), 1000ms);

  std::vector<std::chrono::milliseconds> sleeps;
  Script script{{503, 503, 503}};
  send_with_retry(recording_policy(sleeps, 0.0), std::ref(script));
  // Three 503s with a unit of 0 wait 50 ms before attempt 2 and 100 ms before attempt 3.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{50ms, 100ms}));

  // Without an injected source the jitter stays within its half.
  for (int i = 0; i < 50; ++i) {
    std::vector<std::chrono::milliseconds> real;
    // No random_unit is set, so real jitter applies; the delay before attempt 2 must stay in 50 to
    // 100 ms.
    RetryPolicy random_policy;
    random_policy.sleep = [&real](std::chrono::milliseconds d) { real.push_back(d); };
    Script s{{503, 200}};
    send_with_retry(random_policy, std::ref(s));
    ASSERT_EQ(real.size(), 1u);
    EXPECT_GE(real[0], 50ms);
    EXPECT_LE(real[0], 100ms);
  }
}

TEST(Retry, TheRetrierDecidesWithoutWaiting) {
  // What a reader with many transfers asks after each attempt, scheduling the retry itself.
  std::vector<std::chrono::milliseconds> sleeps;
  // Unit 0 makes each verdict's delay the fixed half of its ceiling.
  Retrier retrier(recording_policy(sleeps, 0.0));
  const auto answer = [](long status) -> std::expected<Response, TransportError> {
    Response r;
    r.status = status;
    return r;
  };
  const std::expected<Response, TransportError> broken =
      std::unexpected(TransportError{.kind = TransportError::Kind::Receive, .in_body = true});
  const std::expected<Response, TransportError> contradicted =
      std::unexpected(TransportError{.kind = TransportError::Kind::BodyLength});

  // After attempt 1 the wait before attempt 2 is 50 ms; after attempt 2 it is 100 ms.
  EXPECT_EQ(retrier.after(broken, 1).retry_after, 50ms);
  EXPECT_EQ(retrier.after(answer(503), 2).retry_after, 100ms);
  // Attempt 3 is the last of the default three, so no retry follows, and the note names the
  // attempts.
  const RetryVerdict last = retrier.after(answer(503), 3);
  EXPECT_FALSE(last.retry());
  EXPECT_EQ(last.note, " after 3 attempts");
  // BodyLength is never retried, and after one attempt the note is empty.
  EXPECT_FALSE(retrier.after(contradicted, 1).retry());
  EXPECT_EQ(retrier.after(contradicted, 1).note, "");
  EXPECT_FALSE(retrier.after(answer(400), 1).retry());
  EXPECT_TRUE(
      retrier.after(answer(400), 1, [](const Response& r) { return r.status == 400; }).retry());
  // The retrier only decides; it never called the policy's sleep.
  EXPECT_TRUE(sleeps.empty());
}

// Two 503s and a 200 on one kept-alive connection, with the client's log recording attempts,
// retries and bytes.
TEST(Retry, ThroughTheClientOnOneConnection) {
  TestServer server([](const auto& c, const RawRequest&, int index) {
    // Indices 0 and 1 get a 36-byte error document, the third request "ok".
    c.write(index < 2 ? response(503, "<Error><Code>SlowDown</Code></Error>")
                      : response(200, "ok"));
    return true;
  });
  Client client = make_client();
  // The client's log counts and records every attempt and retry, never the query.
  PullLog log({.pull_debug = false, .http_debug = true});
  client.set_log(&log);
  std::vector<std::chrono::milliseconds> sleeps;
  const Attempted outcome =
      send_with_retry(client, get(server.url("/o?sig=SECRET")), recording_policy(sleeps));
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(outcome.result->status, 200);
  EXPECT_EQ(outcome.attempts, 3);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);

  EXPECT_EQ(log.figures().requests, 3u);
  EXPECT_EQ(log.figures().retries, 2u);
  // The two 503 documents are not counted; only the 2-byte "ok" is.
  EXPECT_EQ(log.figures().bytes_fetched, 2u);  // the 2xx body only
  std::vector<std::string> messages;
  for (const LogRecord& record : log.take()) {
    // The query string with its signature must appear in no log message.
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    // Each message is cut before " in ", so what follows it is left out of the comparison.
    messages.push_back(record.message.substr(0, record.message.find(" in ")));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "GET /o: 503, 36 bytes",
                          "retrying GET /o",
                          "GET /o: 503, 36 bytes",
                          "retrying GET /o",
                          "GET /o: 200, 2 bytes",
                      }));
}

// --- interrupts ---

TEST(HttpInterrupt, EndsWaitsPromptlyAndSendsNothingOnceStopped) {
  // An interrupt check ends a request waiting on a silent server, stops further requests, and ends
  // back-offs taken through client.wait().
  TestServer server([](const auto& c, const RawRequest&, int) {
    c.stall();  // a store that takes the request and never answers
    return false;
  });
  const auto clock = std::make_shared<ManualClock>(100ms);
  Client client = make_client(clock);  // the default floor would wait 30 s

  // Stops once the store has the request and the check was asked a few times while waiting.
  int asked = 0;
  // True only after more than three asks and once the server holds the request, so the request is
  // sent before it ends.
  client.set_interrupt_check([&] { return ++asked > 3 && !server.requests().empty(); });
  auto reply = client.send(get(server.url("/silent")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, TransportError::Kind::Interrupted) << reply.error().message;
  // An interrupted request is not retryable.
  EXPECT_FALSE(reply.error().retryable());
  EXPECT_LT(clock->elapsed(), 30s);  // before the floor would have ended it
  // The request reached the server exactly once.
  EXPECT_EQ(server.requests().size(), 1u);

  // Once stopped, nothing more leaves; a back-off ends at once.
  auto again = client.send(get(server.url("/next")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, TransportError::Kind::Interrupted);
  // wait() returns false when it ended because of the interrupt, here at once.
  EXPECT_FALSE(client.wait(10s));
  // The request to /next was never sent.
  EXPECT_EQ(server.requests().size(), 1u);

  // A back-off is asked about every kPollInterval of the clock.
  const auto waited_from = clock->elapsed();
  // The check turns true once 200 ms of the clock have passed in this wait.
  client.set_interrupt_check([&] { return clock->elapsed() - waited_from >= 200ms; });
  EXPECT_FALSE(client.wait(10s));
  // The wait ended exactly at 200 ms, so the check was asked on a boundary of 200 ms.
  EXPECT_EQ(clock->elapsed() - waited_from, 200ms);
  // An empty check removes interrupts, so the next wait runs its full time.
  client.set_interrupt_check({});
  // true: the 150 ms passed uninterrupted, bringing the total to 350 ms.
  EXPECT_TRUE(client.wait(150ms));
  EXPECT_EQ(clock->elapsed() - waited_from, 350ms);
  EXPECT_EQ(clock->slept(), 350ms);
}

TEST(HttpInterrupt, RetryBackOffEndsWithoutAnotherRequest) {
  // Every request gets a 503, so send_with_retry would always back off.
  TestServer server([](const auto& c, const RawRequest&, int) {
    c.write(response(503, "<Error><Code>SlowDown</Code></Error>"));
    return true;
  });
  Client client = make_client();
  // Stops once the first answer is in, during the back-off before the second attempt.
  client.set_interrupt_check([&server] { return !server.requests().empty(); });
  RetryPolicy policy;
  policy.base_delay = 20s;  // a back-off of at least 10 s, had it not been interrupted
  policy.max_delay = 20s;
  const auto start = std::chrono::steady_clock::now();
  const Attempted outcome = send_with_retry(client, get(server.url("/o")), policy);
  // Real time, not a ManualClock: the 10 s or more of back-off was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().kind, TransportError::Kind::Interrupted);
  // Only the first attempt was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

// --- limits ---

std::string ok_head(std::size_t length) {
  // Only the head: the body is written separately by the peer.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// `request`'s outcome through send() or as a transfer (its body collected), on `client`, until it
// ends or `clock` passed `give_up` (then an Interrupted error).
std::expected<Response, TransportError> fetch(Client& client, ManualClock& clock,
                                              const Request& request, bool transfer,
                                              std::string* body = nullptr,
                                              std::chrono::milliseconds give_up = 600s) {
  // send() path: the interrupt check turns a request still running after give_up into an
  // Interrupted error, and is removed again before returning.
  if (!transfer) {
    client.set_interrupt_check([&] { return clock.elapsed() > give_up; });
    auto outcome = client.send(request);
    client.set_interrupt_check({});
    // The body is copied out only on success.
    if (outcome && body != nullptr) *body = text(outcome->body);
    return outcome;
  }
  // Transfer path: the collector lives on this stack frame, so the transfer must end or be
  // cancelled before returning.
  Collector collector;
  auto id = client.start(request, collector);
  // A failed start() gives only a message, wrapped into an error of the default kind.
  if (!id) return std::unexpected(TransportError{.message = id.error()});
  while (!collector.outcome && clock.elapsed() <= give_up) client.poll(20ms);
  // The bytes delivered so far are handed back even when the transfer failed.
  if (body != nullptr) *body = collector.body;
  if (!collector.outcome) {
    // Cancelled so the stack collector is no longer referenced, then reported as Interrupted.
    client.cancel(*id);
    return std::unexpected(
        TransportError{.kind = TransportError::Kind::Interrupted,
                       .message = "did not end by " + std::to_string(give_up.count()) + " ms"});
  }
  return std::move(*collector.outcome);
}

// A transfer is ended for falling below a byte-rate floor over a window (Stall) or for passing a
// deadline of a base time plus the body length at a rate (Deadline), each at the right time on the
// clock.
TEST(HttpLimits, FloorAndDeadlineEndSlowRequests) {
  using Limit = TransportError::Limit;
  struct Case {
    const char* name;
    PacedPeer::Plan plan;
    // In order: floor in bytes/s, floor window, deadline base, deadline rate in bytes/s.
    TransferLimits limits;
    Limit broken;                  // None: the request succeeds
    std::chrono::milliseconds at;  // when the limit is broken
  };
  const std::vector<Case> cases = {
      // Silent after its headers: below 1000 bytes/s over 400 ms.
      {"stalled",
       {.head = ok_head(5000), .length = 5000},
       {1000, 400ms, 60s, 1000},
       Limit::Stall,
       400ms},
      // 10 bytes every 100 ms.
      {"trickle",
       {.head = ok_head(5000), .length = 5000, .piece = 10},
       {1000, 400ms, 60s, 1000},
       Limit::Stall,
       400ms},
      // 3000 bytes/s passes a floor of 1000 bytes/s but takes 1 s, longer than 200 ms and
      // 3000 bytes at 10000 bytes/s.
      {"slow overall",
       {.head = ok_head(3000), .length = 3000, .piece = 300},
       {1000, 300ms, 200ms, 10000},
       Limit::Deadline,
       500ms},
      // The same pace within a deadline that grows with the length: 200 ms + 3000 bytes at
      // 1000 bytes/s.
      {"slow but allowed",
       {.head = ok_head(3000), .length = 3000, .piece = 300},
       {1000, 300ms, 200ms, 1000},
       Limit::None,
       0ms},
      // No answer for longer than the floor's window.
      {"no answer",
       {.head = ok_head(10), .head_at = 800ms, .length = 10, .piece = 10},
       {1000, 300ms, 1s, 1000},
       Limit::Stall,
       300ms},
  };
  // Each case runs through send() and as a transfer, which must break the same limit.
  for (const Case& c : cases) {
    for (const bool transfer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (transfer ? " (transfer)" : " (send)"));
      // A new clock, peer and client per run keep times from adding up across runs.
      const auto clock = std::make_shared<ManualClock>(10ms);
      PacedPeer peer(c.plan, *clock);
      Client client = make_client(clock);
      client.set_limits(c.limits);
      std::string body;
      // fetch gives up after 600 s of clock, far beyond every case here.
      const auto outcome = fetch(client, *clock, get(peer.url("/o")), transfer, &body);
      if (c.broken == Limit::None) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // The body delivered must be the whole planned length.
        EXPECT_EQ(body.size(), c.plan.length);
        continue;
      }
      ASSERT_FALSE(outcome.has_value());
      const TransportError& error = outcome.error();
      EXPECT_EQ(error.kind, TransportError::Kind::Timeout) << error.message;
      EXPECT_EQ(error.limit, c.broken) << error.message;
      EXPECT_TRUE(error.retryable());
      // The message names the limit broken: the floor's rate, or the deadline.
      EXPECT_NE(error.message.find(c.broken == Limit::Stall ? "below the floor of 1000 bytes/s"
                                                            : "deadline of"),
                std::string::npos)
          << error.message;
      // Broken when it is broken, not before and not much later.
      EXPECT_GE(clock->elapsed(), c.at) << error.message;
      // Broken no earlier than planned and within 100 ms of clock after it.
      EXPECT_LE(clock->elapsed(), c.at + 100ms) << error.message;
    }
  }
}

// The deadline is worked out from the length the request asked for, and an answer announcing more
// than that is refused outright.
TEST(HttpLimits, TheDeadlineCountsTheLengthAskedForNotTheLengthAnnounced) {
  // A range of 100000 bytes may take 10 s and 100000 bytes at 10000 bytes/s: 20 s. The store sends
  // 2000 bytes a second, twice the floor, so only the deadline can end it.
  constexpr std::size_t kAsked = 100'000;
  // Floor 1000 bytes/s over 10 s; deadline 10 s plus 100000 bytes at 10000 bytes/s, 20 s in all.
  const TransferLimits limits{1000, 10s, 10s, 10'000};
  // Every case answers the same range, so only the announced length or chunking differs.
  const std::string range = "Content-Range: bytes 0-99999/100000\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    TransportError::Kind kind;
  };
  const std::vector<Case> cases = {
      // Announces 10^15 bytes, or 10^10 (below the client's max_body): a deadline of centuries, or
      // of 11 days; the request knows better.
      {"announces 10^15 bytes",
       "HTTP/1.1 206 Partial Content\r\n" + range + "Content-Length: 1000000000000000\r\n\r\n",
       false, TransportError::Kind::BodyLength},
      {"announces 10^10 bytes",
       "HTTP/1.1 206 Partial Content\r\n" + range + "Content-Length: 10000000000\r\n\r\n", false,
       TransportError::Kind::BodyLength},
      {"announces nothing",
       "HTTP/1.1 206 Partial Content\r\n" + range + "Transfer-Encoding: chunked\r\n\r\n", true,
       TransportError::Kind::Timeout},
      {"announces the range",
       "HTTP/1.1 206 Partial Content\r\n" + range + "Content-Length: 100000\r\n\r\n", false,
       TransportError::Kind::Timeout},
  };
  for (const Case& c : cases) {
    for (const bool transfer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (transfer ? " (transfer)" : " (send)"));
      const auto clock = std::make_shared<ManualClock>(200ms);
      // 2000 bytes each second would need 50 s for 100000 bytes, well past the 20 s deadline.
      PacedPeer peer(
          {.head = c.head, .length = kAsked, .piece = 2000, .interval = 1s, .chunked = c.chunked},
          *clock);
      Client client = make_client(clock);
      client.set_limits(limits);
      Request request = get(peer.url("/o"));
      request.headers.push_back({"Range", "bytes=0-99999"});
      // The length asked for, which the deadline and the body checks use.
      request.expected_length = kAsked;
      const auto outcome = fetch(client, *clock, request, transfer);
      ASSERT_FALSE(outcome.has_value());
      const TransportError& error = outcome.error();
      EXPECT_EQ(error.kind, c.kind) << error.message;
      // Refusals come on the head, earlier than the deadline; timeouts must come within 400 ms
      // after it.
      EXPECT_LE(clock->elapsed(), 20s + 400ms) << error.message;
      if (c.kind == TransportError::Kind::Timeout) {
        EXPECT_EQ(error.limit, TransportError::Limit::Deadline) << error.message;
        // A timeout comes no sooner than the 20 s the request allows.
        EXPECT_GE(clock->elapsed(), 20s) << error.message;
        EXPECT_NE(error.message.find("deadline of 20 s (10 s and 100000 bytes"), std::string::npos)
            << error.message;
      } else {
        // An answer longer than asked for is not worth retrying.
        EXPECT_FALSE(error.retryable());
        EXPECT_NE(error.message.find("bytes, more than the 100000 asked for"), std::string::npos)
            << error.message;
      }
    }
  }
}

// An answer is refused when it announces, or delivers, more than the 500 bytes asked for or more
// than max_body, unless it is a 200 answering a ranged request.
TEST(HttpClient, TheLengthAskedForAndTheLimitBoundTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;  // written raw, then the connection closes
    bool ranged;         // the request has a Range header
    std::optional<std::uint64_t> max_body;
    std::string refusal;  // empty: the body arrives
    TransportError::Kind kind = TransportError::Kind::BodyLength;
  };
  // One chunk of 0x3e8 = 1000 bytes, so the length is known only as the body arrives.
  const std::string chunked_1000 =
      "HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n"
      "\r\n3e8\r\n" +
      std::string(1000, 'c') + "\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"announced longer than asked",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'),
       true,
       {},
       "the answer announces 1000 bytes, more than the 500 asked for"},
      {"longer than asked as it arrives",
       chunked_1000,
       true,
       {},
       "received more than the 500 bytes asked for"},
      {"a shorter range: the object ends sooner",
       test_support::http_response(206, std::string(300, 's')),
       true,
       {},
       ""},
      // A server may ignore Range and send the whole object: the length asked for is the range's.
      {"the whole object for a range",
       test_support::http_response(200, std::string(1000, 'w')),
       true,
       {},
       ""},
      {"the whole object longer than asked",
       test_support::http_response(200, std::string(1000, 'w')),
       false,
       {},
       "the answer announces 1000 bytes, more than the 500 asked for"},
      {"announced past the limit", test_support::http_response(200, std::string(1000, 'w')), true,
       999, "response body of 1000 bytes exceeds the limit of 999 bytes",
       TransportError::Kind::TooLarge},
  };
  // Each case runs through send() and as a transfer, with the same refusal expected.
  for (const Case& c : cases) {
    for (const bool transfer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (transfer ? " (transfer)" : " (send)"));
      TestServer server([&](const auto& connection, const RawRequest&, int) {
        connection.write(c.answer);
        return false;
      });
      const auto clock = std::make_shared<ManualClock>();
      Client client = make_client(clock);
      Request request = get(server.url("/o"));
      if (c.ranged) request.headers.push_back({"Range", "bytes=0-499"});
      // 500 is the length asked for in every case; the Range header only marks a request as
      // ranged.
      request.expected_length = 500;
      request.max_body = c.max_body;
      std::string body;
      const auto outcome = fetch(client, *clock, request, transfer, &body);
      if (c.refusal.empty()) {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // An accepted answer delivers body bytes.
        EXPECT_GT(body.size(), 0u);
        continue;
      }
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, c.refusal);
      EXPECT_EQ(outcome.error().kind, c.kind);
      EXPECT_FALSE(outcome.error().retryable());
      // Refused answers hand the receiver at most the 500 bytes asked for.
      EXPECT_LE(body.size(), 500u);  // nothing past the length asked for reached the receiver
    }
  }
}

// While send() waits, answers to other transfers that arrive first are neither delivered nor
// reported; the next poll() passes them on.
TEST(HttpTransfers, SendKeepsOtherReceiversOutUntilTheNextPoll) {
  // The transfers' answers come while send() waits, all before its own: a body, and a refusal
  // (which ends at once).
  std::atomic<bool> sending{false};
  std::atomic<int> answered{0};
  TestServer server(
      [&](const auto& c, const RawRequest& r, int) {
        if (r.request_line().find("/send") != std::string::npos) {
          // Tells the transfer handlers to answer now that send() is waiting.
          sending = true;
          while (answered < 2) std::this_thread::sleep_for(1ms);
          // The pause lets the transfers' answers reach the client before this one.
          std::this_thread::sleep_for(20ms);  // their bytes reach the client first
          c.write(response(200, "sent"));
          return true;
        }
        while (!sending) std::this_thread::sleep_for(1ms);
        const bool missing = r.request_line().find("/missing") != std::string::npos;
        c.write(response(missing ? 404 : 200, std::string(100'000, missing ? 'm' : 'x')));
        ++answered;
        return true;
      },
      true);
  Client client = make_client();
  struct Watched : Collector {
    // Set for the length of the send() call; any callback then is counted.
    bool forbidden = false;
    int calls_while_forbidden = 0;
    Take on_body(long status, const std::vector<Header>& headers,
                 std::span<const std::byte> bytes) override {
      if (forbidden) ++calls_while_forbidden;
      return Collector::on_body(status, headers, bytes);
    }
    void on_done(std::expected<Response, TransportError> result) override {
      if (forbidden) ++calls_while_forbidden;
      Collector::on_done(std::move(result));
    }
  } body, missing;
  auto id_body = client.start(get(server.url("/body")), body);
  auto id_missing = client.start(get(server.url("/missing")), missing);
  ASSERT_TRUE(id_body && id_missing);
  // Set after both transfers started and before send(), so only callbacks during send() are
  // counted.
  body.forbidden = missing.forbidden = true;
  auto sent = client.send(get(server.url("/send")));
  body.forbidden = missing.forbidden = false;
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(text(sent->body), "sent");
  EXPECT_EQ(body.calls_while_forbidden, 0);
  EXPECT_EQ(missing.calls_while_forbidden, 0);
  // Even the 404, which could end at once, is reported only later.
  EXPECT_FALSE(missing.outcome.has_value());

  // The next polls deliver what send() held back.
  run_until_done(client, {{*id_body, &body}, {*id_missing, &missing}});
  ASSERT_TRUE(body.outcome && missing.outcome);
  ASSERT_TRUE(body.outcome->has_value()) << body.outcome->error().message;
  EXPECT_EQ(body.body, std::string(100'000, 'x'));
  ASSERT_TRUE(missing.outcome->has_value()) << missing.outcome->error().message;
  EXPECT_EQ((*missing.outcome)->status, 404);
  // Two transfers and one send() make three requests.
  EXPECT_EQ(client.counters().requests, 3u);
  // The 100000-byte body, the 4 bytes of "sent", and 65536 bytes of the 100000-byte 404 document.
  EXPECT_EQ(client.counters().bytes_received, 100'000u + 4u + 64u * 1024u);
}

// While its receiver holds it paused, a transfer is timed by neither the floor nor the deadline,
// however long the pause lasts.
TEST(HttpLimits, ARequestPausedByItsReceiverIsNotTimed) {
  TestServer server([](const auto& c, const RawRequest&, int) {
    c.write(response(200, std::string(1000, 'x')));
    return true;
  });
  const auto clock = std::make_shared<ManualClock>();
  Client client = make_client(clock);
  // Floor 1000 bytes/s over 200 ms; deadline 200 ms plus 1000 bytes at 1000 bytes/s, 1.2 s.
  client.set_limits({1000, 200ms, 200ms, 1000});  // 200 ms for the floor, 1.2 s in all
  Collector collector;
  collector.pauses_left = 1;
  auto id = client.start(get(server.url("/o")), collector);
  ASSERT_TRUE(id.has_value());
  // Paused on its first bytes and left so for far longer than either limit.
  for (int round = 0; round < 500 && collector.pauses_left > 0; ++round) client.poll(20ms);
  ASSERT_EQ(collector.pauses_left, 0);
  for (int round = 0; round < 10; ++round) {
    // Ten seconds of clock pass with the transfer paused, far past both limits.
    clock->advance(1s);
    client.poll(20ms);
  }
  // Not ended by either limit while paused.
  EXPECT_FALSE(collector.outcome.has_value());
  // run_until_done resumes it, and it completes with the full body.
  run_until_done(client, {{*id, &collector}});
  ASSERT_TRUE(collector.outcome.has_value());
  ASSERT_TRUE(collector.outcome->has_value()) << collector.outcome->error().message;
  EXPECT_EQ(collector.body, std::string(1000, 'x'));
}

// Letters, digits and -._~ stay; other bytes become %XX with upper-case hex. Path encoding keeps
// '/' but still encodes '%', so "%2F" becomes "%252F".
TEST(UriEncoding, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b+c=d&e%f/g"), "a%20b%2Bc%3Dd%26e%25f%2Fg");
  EXPECT_EQ(percent_encode_path("a b/../c%2F"), "a%20b/../c%252F");
  // Bytes at or above 0x80 are encoded one byte at a time, not as characters.
  EXPECT_EQ(percent_encode_path("\xC3\xA9/\x01\xFF"), "%C3%A9/%01%FF");
  // An embedded NUL is encoded as %00 rather than ending the input.
  EXPECT_EQ(percent_encode(std::string_view("\0*", 2)), "%00%2A");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace quenrith::http
