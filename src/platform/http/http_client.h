// One small HTTP/1.1 client over libcurl for the cloud backends: TLS with the system's CA store,
// the usual proxy and CA-bundle environment variables, connections reused for every request of a
// pull, a connect time-out and two limits on every request (a floor on its speed and a deadline
// that grows with the length asked for). One engine: every request is a transfer on one libcurl
// multi handle, driven on the calling thread. start() and poll() keep many in flight, each body
// streamed to its TransferReceiver as it arrives; send() is one such transfer whose receiver keeps
// the whole response (its body in one Buffer allocated from Content-Length), driven to its end.
// Every wait for the network lasts at most kPollInterval, so that an interrupt check
// (set_interrupt_check) is asked often while nothing arrives. Time comes from a Clock
// (ClientOptions::clock). Request targets are sent exactly as given: the client never normalises
// "/../".
//
// Why our own layer over libcurl: the object stores' C++ SDKs are not packaged, and each brings its
// own HTTP stack, retry policy and threads; one client keeps all three stores on the calling
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/buffer.h"
#include "lib/pull_log.h"
#include "lib/result.h"
#include "platform/http/clock.h"
#include "platform/http/environment.h"

namespace quenrith::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "DELETE", "POST", ...
  std::string url;     // absolute, already percent-encoded by the caller's service rules
  std::vector<Header> headers;
  std::span<const std::byte> body;  // borrowed for the call (send() only)
  // A 2xx body longer than this (announced or as it arrives) ends the request as TooLarge before
  // more is held. Unset: ClientOptions::max_body; the smaller of the two applies.
  std::optional<std::uint64_t> max_body;
  // The length of the body asked for: a byte range's own size, or a whole object's size as an
  // earlier attempt announced it. The deadline counts this length, whatever the answer announces,
  // and a 2xx body longer than it (announced or as it arrives) contradicts the request: BodyLength,
  // which no retry cures. A 200 to a request with a Range header is the whole object (a server may
  // ignore Range), to which this does not apply. Unset, or where it does not apply, the deadline
  // counts the answer's Content-Length, at most the max_body limit.
  std::optional<std::uint64_t> expected_length;
  // Which attempt of the caller's this is (1 for the first), for the request's log record.
  int attempt = 1;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names as received
  Buffer body;

  // First header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;

  bool success() const { return status >= 200 && status < 300; }
  // The body as text (for error documents and small JSON answers); borrows from `body`.
  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

// Why a request produced no response. Connection-level failures are worth retrying: a connection
// that broke, also in the middle of a body (closed or reset before the announced length: Receive).
// An answer that contradicts the request or itself (a body longer than announced or asked for, an
// invalid Content-Length: BodyLength; past the max_body limit: TooLarge) is not.
struct TransportError {
  // Interrupted: the interrupt check said stop (never retried).
  enum class Kind { Connect, Timeout, Send, Receive, BodyLength, TooLarge, Interrupted, Other };
  // Which of the client's own limits a Timeout broke, if one did (libcurl's connect time-out is
  // None).
  enum class Limit { None, Stall, Deadline };
  Kind kind = Kind::Other;
  std::string message;  // never contains credentials
  // The failure came after the response's status and headers, while its body was arriving: for
  // an object read, a broken stream rather than a failed request.
  bool in_body = false;
  Limit limit = Limit::None;
  // Of a 2xx answer: the body bytes that arrived before the failure (for a transfer, the bytes its
  // receiver took), and the length its Content-Length announced. A read pinned to one version of
  // an object can ask for the rest alone.
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> body_length;
  bool retryable() const {
    return kind == Kind::Connect || kind == Kind::Timeout || kind == Kind::Send ||
           kind == Kind::Receive;
  }
};

// Defaults of ClientOptions.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
// The floor: a request that receives fewer than kDefaultStallBytesPerSecond * kDefaultStallTime
// bytes (headers and body) in kDefaultStallTime of running is abandoned. A live store sends far
// more; a dead connection or a store that trickles is found within a minute.
inline constexpr std::uint64_t kDefaultStallBytesPerSecond = 1024;
inline constexpr std::chrono::milliseconds kDefaultStallTime{30'000};
// The deadline: a request may run kDefaultDeadlineBase plus its length at
// kDefaultDeadlineBytesPerSecond, whatever its pace. Its length is the length asked for
// (Request::expected_length), else the answer's Content-Length up to the max_body limit, else 0.
// A 512 KiB range gets 92 s, the floor's rate would give it almost nine minutes.
inline constexpr std::chrono::milliseconds kDefaultDeadlineBase{60'000};
inline constexpr std::uint64_t kDefaultDeadlineBytesPerSecond = 16 * 1024;
// Longest wait for the network before the interrupt check and the limits are looked at again.
inline constexpr std::chrono::milliseconds kPollInterval{100};
// Error documents and other non-2xx bodies are kept up to this size; the rest is dropped.
inline constexpr std::size_t kDefaultMaxErrorBody = 1 << 20;
// A 2xx body (an object) may be at most this large, announced or not.
inline constexpr std::uint64_t kDefaultMaxBody = std::uint64_t{64} << 30;
// Receive buffer handed to libcurl for send(), which waits for one transfer at a time.
inline constexpr long kDefaultReceiveBufferBytes = 256 * 1024;
// Error documents of transfers are kept up to this size (at most max_error_body).
inline constexpr std::size_t kTransferMaxErrorBody = 64 * 1024;
// Receive buffer of each transfer of start(): many run at once, and each holds one.
inline constexpr long kTransferReceiveBufferBytes = 32 * 1024;

// The limits every request runs under. Running time counts while the request is in flight and
// not paused by its receiver (a pause is the reader's doing, not the store's). Either limit, when
// broken, ends the request as a retryable Timeout naming it (TransportError::limit).
struct TransferLimits {
  std::uint64_t stall_bytes_per_second = kDefaultStallBytesPerSecond;
  std::chrono::milliseconds stall_time = kDefaultStallTime;
  std::chrono::milliseconds deadline_base = kDefaultDeadlineBase;
  std::uint64_t deadline_bytes_per_second = kDefaultDeadlineBytesPerSecond;
};

// Asked between waits for the network; true stops what is waiting (Kind::Interrupted).
using InterruptCheck = std::function<bool()>;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // TransferLimits, one by one (see there).
  std::uint64_t stall_bytes_per_second = kDefaultStallBytesPerSecond;
  std::chrono::milliseconds stall_time = kDefaultStallTime;
  std::chrono::milliseconds deadline_base = kDefaultDeadlineBase;
  std::uint64_t deadline_bytes_per_second = kDefaultDeadlineBytesPerSecond;
  std::size_t max_error_body = kDefaultMaxErrorBody;
  std::uint64_t max_body = kDefaultMaxBody;
  // CA bundle file and directory of hashed certificates. Unset: from the environment, else the
  // first present of the common system locations (resolve_ca_locations in ca_locations.h says
  // the order); Client::options() shows what was resolved. When neither is found, libcurl's
  // compiled-in store, if it has one, is used. Verification of the peer and its host name is
  // never turned off.
  std::optional<std::string> ca_bundle;
  std::optional<std::string> ca_directory;
  // Where CURL_CA_BUNDLE and friends are read; empty: the process environment. (libcurl itself
  // reads the proxy variables.)
  EnvLookup env;
  // Where the limits and back-offs take their time from, and through which the client waits.
  // Empty: steady_clock().
  std::shared_ptr<Clock> clock;
};

// Per-client totals, for benchmarks and tests.
struct Counters {
  std::uint64_t requests = 0;        // requests that reached libcurl (also the failed ones)
  std::uint64_t bytes_sent = 0;      // request bodies
  std::uint64_t bytes_received = 0;  // response bodies
  std::uint64_t connections = 0;     // new connections opened
};

// Receives one transfer started by Client::start. Its calls come from inside Client::poll (and
// resume), on the caller's thread.
class TransferReceiver {
 public:
  enum class Take { Consumed, Pause, Abort };
  virtual ~TransferReceiver() = default;
  // Bytes of a 2xx body, in order, never more than the announced Content-Length, the length
  // asked for (Request::expected_length, where it applies) or the max_body limit. Consumed: all
  // were taken; Pause: none were, and the transfer waits for Client::resume (which hands the same
  // bytes again); Abort: the transfer ends as TransportError Kind::Other "aborted by receiver".
  // `status` and `headers` are those of the final response. Must not call Client::send().
  virtual Take on_body(long status, const std::vector<Header>& headers,
                       std::span<const std::byte> bytes) = 0;
  // The transfer ended: the response (a 2xx has an empty body: its bytes went to on_body; any
  // other status carries its error document) or why it failed: a 2xx body cut short of its
  // Content-Length is a Receive error (a broken connection), one longer than announced or asked
  // for a BodyLength error. The receiver may start new transfers and call send() from here.
  virtual void on_done(std::expected<Response, TransportError> result) = 0;
};

// Not thread-safe: one Client serves one Vault on one thread. Movable; the libcurl handle (and
// with it the open connection) moves along.
class Client {
 public:
  static Result<Client> create(const ClientOptions& options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends one request and waits for the whole response. Any HTTP status is a Response; only a
  // failure to get a complete response is a TransportError. A 2xx body is read into one Buffer of
  // Content-Length bytes (one cut short is Receive, one longer BodyLength); without Content-Length
  // it grows up to the max_body limit and is copied once into a Buffer of its final size. A non-2xx
  // body is cut at options.max_error_body. HEAD responses have an empty body. An interrupt check
  // that says stop, before the request is sent or while it waits, ends it as Kind::Interrupted.
  // Transfers started before make no progress visible to their receivers meanwhile: bytes and ends
  // that arrive for them are handed over by the next poll().
  std::expected<Response, TransportError> send(const Request& request);
  // send() of several requests side by side, each on a connection of its own when none is free:
  // their results in the order of `requests`. An interrupt check that says stop ends every one
  // still waiting as Kind::Interrupted.
  std::vector<std::expected<Response, TransportError>> send_all(std::span<const Request> requests);

  // Waits `duration` of the clock (a retry's back-off), asking the interrupt check every
  // kPollInterval. Returns false, early, when it said stop.
  bool wait(std::chrono::milliseconds duration);

  // From now on, send() and wait() ask `check` while they wait. Empty: never interrupted.
  // Transfers are not ended by it: their owner asks between polls.
  void set_interrupt_check(InterruptCheck check);
  // Whether the interrupt check says stop now.
  bool interrupted() const;
  // From now on every request counts in `log`'s figures and, where it wants them, leaves a DEBUG
  // record when it ends (method, path without query, range, status, bytes, time, attempt, whether
  // its connection was new). Null: none. `log` must outlive the requests.
  void set_log(PullLog* log);
  PullLog* log() const;
  // The limits of requests started from now on.
  void set_limits(const TransferLimits& limits);
  TransferLimits limits() const;

  // Starts a transfer of `request` (copied; its body must be empty) for `receiver`, which must
  // outlive it. It makes progress only inside poll() and resume().
  using TransferId = std::uint64_t;
  Result<TransferId> start(const Request& request, TransferReceiver& receiver);
  // Continues a transfer whose receiver paused it; libcurl may hand the held bytes to on_body
  // before this returns. Unknown or finished ids are ignored.
  void resume(TransferId id);
  // Ends a transfer without calling its receiver again. Unknown or finished ids are ignored.
  void cancel(TransferId id);
  // Moves every started transfer along, waiting at most `wait` for the network (as much of it as
  // Clock::network_wait allows); calls receivers as bytes arrive and transfers end, and hands
  // over first what arrived for them while send() waited. Returns early when something happened.
  // A transfer that broke a limit ends here, as a Timeout.
  void poll(std::chrono::milliseconds wait);
  // Transfers started and not yet ended.
  std::size_t in_flight() const;

  const Counters& counters() const;
  const ClientOptions& options() const;
  // The clock of options().clock (never empty).
  Clock& clock() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenrith::http
