#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/text.h"
#include "platform/http/ca_locations.h"

namespace quenrith::http {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The request's header lines; libcurl copies each line, the list itself must outlive the transfer.
class HeaderList {
 public:
  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list_.release();
    list_.reset(grown);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, CurlSlistDeleter> list_;
};

const char* c_str_or_null(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

bool curl_ready() {
  // Once per process; libcurl's own state, not ours.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

TransportError transport_error(TransportError::Kind kind, std::string message) {
  return TransportError{kind, std::move(message)};
}

// A body that arrived but not as announced.
TransportError body_error(TransportError::Kind kind, std::string message) {
  return TransportError{kind, std::move(message), true};
}

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:  // mostly a connection reset during the handshake
      return TransportError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_SEND_ERROR:
      return TransportError::Kind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportError::Kind::Receive;
    case CURLE_PARTIAL_FILE:
      return TransportError::Kind::BodyLength;
    default:
      return TransportError::Kind::Other;
  }
}

// Strict: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Clock = std::chrono::steady_clock;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// "30 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  std::string text = std::to_string(ms / 1000);
  if (const std::uint64_t rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text.append(".").append(fraction);
  }
  return text + " s";
}

TransportError interrupted_error() {
  return TransportError{TransportError::Kind::Interrupted, "interrupted"};
}

// The limits of one request, measured on its running time: pauses of its receiver do not count.
// The floor is checked over consecutive windows of stall_time each.
class Pace {
 public:
  explicit Pace(Clock::time_point now) : since_(now) {}

  void pause(Clock::time_point now) {
    if (paused_) return;
    ran_ += now - since_;
    paused_ = true;
  }
  void resume(Clock::time_point now) {
    if (!paused_) return;
    since_ = now;
    paused_ = false;
  }

  // The limit broken by `now`, if any. `arrived` counts the answer's bytes so far (headers and
  // body); `length` is its Content-Length once known.
  std::optional<TransportError> check(Clock::time_point now, const ClientOptions& limits,
                                      std::uint64_t arrived, std::optional<std::uint64_t> length) {
    const Clock::duration running = paused_ ? ran_ : ran_ + (now - since_);
    if (limits.stall_time.count() > 0 && running - window_start_ >= limits.stall_time) {
      const std::uint64_t floor =
          saturating_product(limits.stall_bytes_per_second,
                             static_cast<std::uint64_t>(limits.stall_time.count())) /
          1000;
      const std::uint64_t got = arrived - window_arrived_;
      if (got < floor) {
        return TransportError{TransportError::Kind::Timeout,
                              "stalled: " + std::to_string(got) + " bytes arrived in " +
                                  seconds_text(limits.stall_time) + ", below the floor of " +
                                  std::to_string(limits.stall_bytes_per_second) + " bytes/s",
                              false, TransportError::Limit::Stall};
      }
      window_start_ = running;
      window_arrived_ = arrived;
    }
    const std::uint64_t expected = length.value_or(0);
    const std::chrono::milliseconds allowed = deadline(limits, expected);
    if (running > allowed) {
      std::string text = "took longer than its deadline of " + seconds_text(allowed);
      if (expected != 0) {
        text += " (" + seconds_text(limits.deadline_base) + " and " + std::to_string(expected) +
                " bytes at " + std::to_string(limits.deadline_bytes_per_second) + " bytes/s)";
      }
      return TransportError{TransportError::Kind::Timeout, std::move(text), false,
                            TransportError::Limit::Deadline};
    }
    return std::nullopt;
  }

 private:
  static std::chrono::milliseconds deadline(const ClientOptions& limits, std::uint64_t length) {
    using Rep = std::chrono::milliseconds::rep;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 2);
    const std::uint64_t rate = std::max<std::uint64_t>(limits.deadline_bytes_per_second, 1);
    const std::uint64_t whole = length / rate;
    if (whole > kMax / 1000) return std::chrono::milliseconds(static_cast<Rep>(kMax));
    const std::uint64_t ms =
        whole * 1000 + (length % rate) * 1000 / rate +
        static_cast<std::uint64_t>(std::max<Rep>(limits.deadline_base.count(), 0));
    return std::chrono::milliseconds(static_cast<Rep>(std::min(ms, kMax)));
  }

  Clock::time_point since_;  // start of the running stretch
  Clock::duration ran_{};    // running time before it
  bool paused_ = false;
  Clock::duration window_start_{};  // running time when the floor's window began
  std::uint64_t window_arrived_ = 0;
};

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  const ClientOptions* options = nullptr;
  std::uint64_t max_body = 0;  // of a 2xx body: the request's or the options' limit
  bool head = false;

  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  bool content_length_invalid = false;

  bool headers_done = false;
  bool body_started = false;
  bool sized = false;  // a 2xx body with Content-Length: filled straight into `body`
  bool object = false;
  Buffer body;
  std::size_t filled = 0;
  std::vector<std::byte> staging;  // unsized 2xx bodies and error documents
  bool truncated = false;
  std::optional<TransportError> abort_reason;
  std::uint64_t received = 0;
  std::uint64_t arrived = 0;  // header and body bytes, for the floor

  void start_response_block() {
    headers_done = false;
    headers.clear();
    content_length.reset();
    content_length_invalid = false;
  }

  // Called with the first body bytes: the status and headers are known by now.
  bool begin_body() {
    body_started = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    object = status >= 200 && status < 300;
    if (!object) return true;
    if (content_length_invalid) {
      abort_reason = transport_error(TransportError::Kind::BodyLength, "invalid Content-Length");
      return false;
    }
    if (!content_length) return true;
    if (*content_length > max_body ||
        *content_length > std::numeric_limits<std::size_t>::max()) {
      abort_reason = transport_error(TransportError::Kind::TooLarge,
                                     "response body of " + std::to_string(*content_length) +
                                         " bytes exceeds the limit of " +
                                         std::to_string(max_body) + " bytes");
      return false;
    }
    try {
      body = Buffer(static_cast<std::size_t>(*content_length));
    } catch (const std::bad_alloc&) {
      abort_reason =
          transport_error(TransportError::Kind::TooLarge,
                          "cannot allocate " + std::to_string(*content_length) + " bytes for body");
      return false;
    }
    sized = true;
    return true;
  }

  // Returns false to abort the transfer.
  bool take(const char* data, std::size_t size) {
    if (!body_started && !begin_body()) return false;
    received += size;
    arrived += size;
    if (sized) {
      if (size > body.size() - filled) {
        abort_reason = transport_error(
            TransportError::Kind::BodyLength,
            "received more than the announced " + std::to_string(body.size()) + " bytes");
        return false;
      }
      std::memcpy(body.data() + filled, data, size);
      filled += size;
      return true;
    }
    const std::uint64_t limit = object ? max_body : options->max_error_body;
    const std::uint64_t room = limit - std::min<std::uint64_t>(limit, staging.size());
    if (size > room) {
      if (!object) {
        // An error document only needs its beginning.
        const auto* bytes = reinterpret_cast<const std::byte*>(data);
        staging.insert(staging.end(), bytes, bytes + room);
        truncated = true;
        return false;
      }
      abort_reason =
          transport_error(TransportError::Kind::TooLarge,
                          "response body exceeds the limit of " + std::to_string(limit) + " bytes");
      return false;
    }
    try {
      const auto* bytes = reinterpret_cast<const std::byte*>(data);
      staging.insert(staging.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      abort_reason = transport_error(TransportError::Kind::TooLarge,
                                     "cannot allocate memory for the response body");
      return false;
    }
    return true;
  }
};

// Records the headers of the response block being received; `State` is Exchange or Transfer.
template <class State>
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<State*>(user);
  const std::size_t length = size * count;
  exchange->arrived += length;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx answer or a proxy's CONNECT reply came before.
    exchange->start_response_block();
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending a block; after a final (non-1xx) status the body comes next.
    long status = 0;
    curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
    if (trim_ascii_space(line).empty() && status >= 200) exchange->headers_done = true;
    return length;
  }
  const std::string_view name = trim_ascii_space(line.substr(0, colon));
  const std::string_view value = trim_ascii_space(line.substr(colon + 1));
  try {
    exchange->headers.push_back(Header{std::string(name), std::string(value)});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (ascii_iequals(name, "Content-Length")) {
    const auto parsed = parse_content_length(value);
    if (!parsed || (exchange->content_length && *exchange->content_length != *parsed)) {
      exchange->content_length_invalid = true;
    } else {
      exchange->content_length = parsed;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  return exchange->take(data, length) ? length : 0;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// One transfer of Client::start and what its callbacks need.
struct Transfer {
  Client::TransferId id = 0;
  CurlEasy easy;
  CURL* handle = nullptr;  // easy.get()
  HeaderList header_list;
  std::string url;
  TransferReceiver* receiver = nullptr;
  const ClientOptions* options = nullptr;
  Pace pace{Clock::now()};
  std::uint64_t arrived = 0;  // header and body bytes taken, for the floor

  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  bool content_length_invalid = false;
  bool headers_done = false;

  long status = 0;
  bool body_started = false;
  std::uint64_t received = 0;  // 2xx body bytes taken by the receiver
  std::vector<std::byte> error_body;
  bool error_truncated = false;
  std::optional<TransportError> abort_reason;
  char error_text[CURL_ERROR_SIZE] = {};

  void start_response_block() {
    headers_done = false;
    headers.clear();
    content_length.reset();
    content_length_invalid = false;
  }
};

std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!t->body_started) {
    t->body_started = true;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  }
  const bool object = t->status >= 200 && t->status < 300;
  if (!object) {
    // Many transfers may fail at once: each keeps only the beginning of its error document.
    const std::size_t cap = std::min(t->options->max_error_body, kTransferMaxErrorBody);
    const std::size_t room = cap - std::min(cap, t->error_body.size());
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    if (length > room) {
      t->error_body.insert(t->error_body.end(), bytes, bytes + room);
      t->error_truncated = true;
      return 0;
    }
    t->error_body.insert(t->error_body.end(), bytes, bytes + length);
    t->arrived += length;
    return length;
  }
  if (t->content_length_invalid) {
    t->abort_reason =
        TransportError{TransportError::Kind::BodyLength, "invalid Content-Length", true};
    return 0;
  }
  if (t->content_length && length > *t->content_length - t->received) {
    t->abort_reason = TransportError{
        TransportError::Kind::BodyLength,
        "received more than the announced " + std::to_string(*t->content_length) + " bytes", true};
    return 0;
  }
  switch (t->receiver->on_body(t->status, t->headers,
                               {reinterpret_cast<const std::byte*>(data), length})) {
    case TransferReceiver::Take::Consumed:
      t->received += length;
      t->arrived += length;
      return length;
    case TransferReceiver::Take::Pause:
      t->pace.pause(Clock::now());
      return CURL_WRITEFUNC_PAUSE;
    case TransferReceiver::Take::Abort:
      break;
  }
  t->abort_reason = TransportError{TransportError::Kind::Other, "aborted by receiver", true};
  return 0;
}

}  // namespace

struct Client::Impl {
  // Declared first, destroyed last: every easy handle using it goes before it.
  std::unique_ptr<CURLSH, CurlShareDeleter> share;
  CurlEasy handle;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
  // send() drives its one handle here, apart from the transfers, so that no receiver is called
  // from inside send().
  std::unique_ptr<CURLM, CurlMultiDeleter> send_multi;
  ClientOptions options;
  InterruptCheck interrupt;
  Counters counters;
  char error_text[CURL_ERROR_SIZE] = {};

  TransferId next_id = 1;
  std::map<TransferId, std::unique_ptr<Transfer>> transfers;
  std::vector<CurlEasy> spare;  // finished easy handles, reset and reused

  // Sets what every request shares: URL, TLS, time-outs, headers. Returns false when the header
  // list could not be built (`error` says why).
  bool configure(CURL* curl, const Request& request, HeaderList& header_list,
                 TransportError& error) const {
    for (const Header& header : request.headers) {
      if (has_line_break(header.name) || has_line_break(header.value) || header.name.empty()) {
        error =
            transport_error(TransportError::Kind::Other, "invalid request header " + header.name);
        return false;
      }
      // "Name;" is libcurl's spelling of a header with an empty value.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      if (!header_list.append(line)) {
        error = transport_error(TransportError::Kind::Other, "failed to build request headers");
        return false;
      }
    }
    // No "Expect: 100-continue" round trip before bodies.
    if (!header_list.append("Expect:")) {
      error = transport_error(TransportError::Kind::Other, "failed to build request headers");
      return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // With either location known, both are set (an unknown one to none), so that a compiled-in
    // default missing on this machine cannot fail the handshake; with neither, libcurl's own
    // defaults are all there is left to try.
    if (options.ca_bundle || options.ca_directory) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, c_str_or_null(options.ca_bundle));
      curl_easy_setopt(curl, CURLOPT_CAPATH, c_str_or_null(options.ca_directory));
    }
    if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share.get());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    return true;
  }

  void count_connections(CURL* curl) {
    long new_connections = 0;
    if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK) {
      counters.connections += static_cast<std::uint64_t>(new_connections);
    }
  }

  // Ends `transfer` (already removed from the multi handle) with libcurl's `code`.
  void finish(std::unique_ptr<Transfer> t, CURLcode code);

  // Ends every transfer that broke a limit.
  void enforce_limits() {
    const auto now = Clock::now();
    std::vector<std::pair<TransferId, TransportError>> broken;
    for (auto& [id, t] : transfers) {
      if (auto error = t->pace.check(now, options, t->arrived, t->content_length)) {
        broken.emplace_back(id, std::move(*error));
      }
    }
    // Ended one by one: a receiver told of one may start or cancel others.
    for (auto& [id, error] : broken) {
      auto it = transfers.find(id);
      if (it == transfers.end()) continue;
      std::unique_ptr<Transfer> owned = std::move(it->second);
      transfers.erase(it);
      curl_multi_remove_handle(multi.get(), owned->handle);
      owned->abort_reason = std::move(error);
      finish(std::move(owned), CURLE_OPERATION_TIMEDOUT);
    }
  }

  bool interrupted() const { return interrupt && interrupt(); }

  // Runs send()'s handle to its end: libcurl's result, or a code with `exchange.abort_reason` set
  // when the interrupt check or a limit ended it.
  CURLcode perform(CURL* curl, Exchange& exchange) {
    CURLM* driver = send_multi.get();
    if (curl_multi_add_handle(driver, curl) != CURLM_OK) {
      exchange.abort_reason =
          transport_error(TransportError::Kind::Other, "failed to add the request to libcurl");
      return CURLE_FAILED_INIT;
    }
    Pace pace(Clock::now());
    CURLcode code = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(driver, &running) != CURLM_OK) {
        exchange.abort_reason =
            transport_error(TransportError::Kind::Other, "libcurl failed to run the request");
        code = CURLE_FAILED_INIT;
        break;
      }
      bool done = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(driver, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
          code = message->data.result;
          done = true;
        }
      }
      if (done) break;
      if (interrupted()) {
        exchange.abort_reason = interrupted_error();
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (auto broken =
              pace.check(Clock::now(), options, exchange.arrived, exchange.content_length)) {
        exchange.abort_reason = std::move(*broken);
        code = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      curl_multi_poll(driver, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
    curl_multi_remove_handle(driver, curl);
    return code;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() {
  if (!impl_) return;
  // Transfers leave the multi handle before their easy handles go.
  for (auto& [id, t] : impl_->transfers) curl_multi_remove_handle(impl_->multi.get(), t->handle);
  impl_->transfers.clear();
}

const Counters& Client::counters() const { return impl_->counters; }
const ClientOptions& Client::options() const { return impl_->options; }
std::size_t Client::in_flight() const { return impl_->transfers.size(); }

Result<Client> Client::create(const ClientOptions& options) {
  if (!curl_ready()) return fail("failed to initialise libcurl");
  CurlEasy handle(curl_easy_init());
  if (!handle) return fail("failed to create a libcurl handle");
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(handle);
  impl->options = options;
  // Once per client: the files a handshake loads are then the same for all its requests.
  CaLocations ca =
      resolve_ca_locations(options.ca_bundle, options.ca_directory, options.env, system_ca_probe());
  impl->options.ca_bundle = std::move(ca.bundle);
  impl->options.ca_directory = std::move(ca.directory);
  impl->multi.reset(curl_multi_init());
  impl->send_multi.reset(curl_multi_init());
  if (!impl->multi || !impl->send_multi) return fail("failed to create a libcurl multi handle");
  // One connection cache (and TLS sessions, resolved names) for send() and the transfers.
  impl->share.reset(curl_share_init());
  if (!impl->share) return fail("failed to create a libcurl share handle");
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return Client(std::move(impl));
}

bool Client::wait(std::chrono::milliseconds duration) {
  const auto end = Clock::now() + duration;
  for (;;) {
    if (impl_->interrupted()) return false;
    const auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kPollInterval));
  }
}

void Client::set_interrupt_check(InterruptCheck check) { impl_->interrupt = std::move(check); }

bool Client::interrupted() const { return impl_->interrupted(); }

void Client::set_limits(const TransferLimits& limits) {
  impl_->options.stall_bytes_per_second = limits.stall_bytes_per_second;
  impl_->options.stall_time = limits.stall_time;
  impl_->options.deadline_base = limits.deadline_base;
  impl_->options.deadline_bytes_per_second = limits.deadline_bytes_per_second;
}

TransferLimits Client::limits() const {
  const ClientOptions& o = impl_->options;
  return {o.stall_bytes_per_second, o.stall_time, o.deadline_base, o.deadline_bytes_per_second};
}

namespace {

// Points send()'s handle at `exchange` (callbacks, limits) and sets the method and body.
void configure_exchange(CURL* curl, const Request& request, Exchange& exchange, char* error_text) {
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kDefaultReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header<Exchange>);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  if (exchange.head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      // Borrowed, not copied: the span outlives the transfer.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
}

// Whether libcurl's `code` ended the exchange before a whole response (a body cut at the
// caller's limit is a whole response).
bool transfer_failed(CURLcode code, const Exchange& exchange) {
  return code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.truncated);
}

TransportError transfer_failure(CURLcode code, Exchange& exchange, const char* error_text) {
  TransportError error;
  if (exchange.abort_reason) {
    error = std::move(*exchange.abort_reason);
  } else {
    std::string message = curl_easy_strerror(code);
    if (error_text[0] != '\0') message.append(": ").append(error_text);
    error = transport_error(kind_of(code), std::move(message));
  }
  error.in_body = exchange.headers_done;
  return error;
}

// The response of a finished exchange: the status, headers and body, the body checked against
// its Content-Length when the status says it is the object.
std::expected<Response, TransportError> interpret(CURL* curl, Exchange& exchange) {
  Response response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(exchange.headers);
  if (exchange.head) return response;

  const bool object = response.status >= 200 && response.status < 300;
  if (object && exchange.content_length_invalid) {
    return std::unexpected(body_error(TransportError::Kind::BodyLength, "invalid Content-Length"));
  }
  if (object && exchange.content_length) {
    // Nothing arrived: no need to allocate what was announced just to report it missing.
    if (!exchange.body_started && *exchange.content_length == 0) return response;
    if (exchange.filled != *exchange.content_length) {
      return std::unexpected(body_error(TransportError::Kind::BodyLength,
                                        "received " + std::to_string(exchange.filled) + " of " +
                                            std::to_string(*exchange.content_length) +
                                            " announced bytes"));
    }
    response.body = std::move(exchange.body);
    return response;
  }
  if (!exchange.staging.empty()) {
    try {
      response.body = Buffer(exchange.staging.size());
    } catch (const std::bad_alloc&) {
      return std::unexpected(transport_error(TransportError::Kind::TooLarge,
                                             "cannot allocate memory for the response body"));
    }
    std::memcpy(response.body.data(), exchange.staging.data(), exchange.staging.size());
  }
  return response;
}

}  // namespace

std::expected<Response, TransportError> Client::send(const Request& request) {
  // Nothing is sent once the caller wants to stop (a retry after its back-off, say).
  if (impl_->interrupted()) return std::unexpected(interrupted_error());
  CURL* curl = impl_->handle.get();
  const ClientOptions& options = impl_->options;
  // Reset drops the previous request's options; connections live in the shared cache.
  curl_easy_reset(curl);
  impl_->error_text[0] = '\0';

  HeaderList header_list;
  TransportError config_error;
  if (!impl_->configure(curl, request, header_list, config_error)) {
    return std::unexpected(std::move(config_error));
  }
  Exchange exchange;
  exchange.handle = curl;
  exchange.options = &options;
  exchange.max_body = std::min(options.max_body, request.max_body.value_or(options.max_body));
  exchange.head = request.method == "HEAD";
  configure_exchange(curl, request, exchange, impl_->error_text);

  ++impl_->counters.requests;
  const CURLcode code = impl_->perform(curl, exchange);
  impl_->counters.bytes_received += exchange.received;
  impl_->count_connections(curl);
  if (transfer_failed(code, exchange)) {
    return std::unexpected(transfer_failure(code, exchange, impl_->error_text));
  }
  impl_->counters.bytes_sent += request.body.size();
  return interpret(curl, exchange);
}

Result<Client::TransferId> Client::start(const Request& request, TransferReceiver& receiver) {
  if (!request.body.empty()) return fail("a transfer cannot send a body");
  auto t = std::make_unique<Transfer>();
  if (!impl_->spare.empty()) {
    t->easy = std::move(impl_->spare.back());
    impl_->spare.pop_back();
    curl_easy_reset(t->easy.get());
  } else {
    t->easy.reset(curl_easy_init());
    if (!t->easy) return fail("failed to create a libcurl handle");
  }
  t->handle = t->easy.get();
  t->receiver = &receiver;
  t->options = &impl_->options;
  t->id = impl_->next_id++;
  CURL* curl = t->handle;
  TransportError error;
  if (!impl_->configure(curl, request, t->header_list, error)) return fail(error.message);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kTransferReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header<Transfer>);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_transfer_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(curl, CURLOPT_PRIVATE, t.get());
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (curl_multi_add_handle(impl_->multi.get(), curl) != CURLM_OK) {
    return fail("failed to add a transfer to the libcurl multi handle");
  }
  ++impl_->counters.requests;
  const TransferId id = t->id;
  impl_->transfers.emplace(id, std::move(t));
  return id;
}

void Client::resume(TransferId id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  it->second->pace.resume(Clock::now());
  // The write callback may run (and pause again) inside this call.
  curl_easy_pause(it->second->handle, CURLPAUSE_CONT);
}

void Client::cancel(TransferId id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  impl_->transfers.erase(it);
  curl_multi_remove_handle(impl_->multi.get(), t->handle);
  impl_->counters.bytes_received += t->received + t->error_body.size();
  impl_->count_connections(t->handle);
  // A cancelled transfer's connection may be mid-body: libcurl closes it rather than reuse it.
  // Reset: the handle must not keep pointers into the transfer that goes now.
  curl_easy_reset(t->handle);
  impl_->spare.push_back(std::move(t->easy));
}

void Client::Impl::finish(std::unique_ptr<Transfer> t, CURLcode code) {
  counters.bytes_received += t->received + t->error_body.size();
  count_connections(t->handle);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  TransferReceiver* receiver = t->receiver;
  const bool object = status >= 200 && status < 300;

  std::expected<Response, TransportError> result{std::unexpected(TransportError{})};
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t->error_truncated)) {
    TransportError error;
    if (t->abort_reason) {
      error = std::move(*t->abort_reason);
    } else {
      std::string message = curl_easy_strerror(code);
      if (t->error_text[0] != '\0') message.append(": ").append(t->error_text);
      error = transport_error(kind_of(code), std::move(message));
    }
    error.in_body = t->headers_done;
    result = std::unexpected(std::move(error));
  } else if (object && t->content_length_invalid) {
    result =
        std::unexpected(body_error(TransportError::Kind::BodyLength, "invalid Content-Length"));
  } else if (object && t->content_length && t->received != *t->content_length) {
    result =
        std::unexpected(body_error(TransportError::Kind::BodyLength,
                                   "received " + std::to_string(t->received) + " of " +
                                       std::to_string(*t->content_length) + " announced bytes"));
  } else {
    Response response;
    response.status = status;
    response.headers = std::move(t->headers);
    if (!t->error_body.empty()) {
      response.body = Buffer(t->error_body.size());
      std::memcpy(response.body.data(), t->error_body.data(), t->error_body.size());
    }
    result = std::move(response);
  }
  curl_easy_reset(t->handle);
  spare.push_back(std::move(t->easy));
  t.reset();
  receiver->on_done(std::move(result));
}

void Client::poll(std::chrono::milliseconds wait) {
  CURLM* multi = impl_->multi.get();
  const auto drain = [&] {
    int running = 0;
    curl_multi_perform(multi, &running);
    // Collected first: receivers may start transfers (and so touch the multi handle) when told.
    std::vector<std::pair<Transfer*, CURLcode>> ended;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      auto* t = reinterpret_cast<Transfer*>(owner);
      if (t != nullptr) ended.emplace_back(t, message->data.result);
    }
    for (auto& [t, code] : ended) {
      auto it = impl_->transfers.find(t->id);
      if (it == impl_->transfers.end()) continue;
      std::unique_ptr<Transfer> owned = std::move(it->second);
      impl_->transfers.erase(it);
      curl_multi_remove_handle(multi, owned->handle);
      impl_->finish(std::move(owned), code);
    }
    return !ended.empty();
  };
  if (!drain() && !impl_->transfers.empty()) {
    int ready = 0;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)),
                    &ready);
    drain();
  }
  impl_->enforce_limits();
}

}  // namespace quenrith::http
