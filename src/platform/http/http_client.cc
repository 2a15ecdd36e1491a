#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "lib/text.h"
#include "platform/http/ca_locations.h"
#include "platform/http/transfer.h"

namespace quenrith::http {

using detail::CurlEasy;
using detail::Transfer;

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

bool curl_ready() {
  // Once per process; libcurl's own state, not ours.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

TransportError interrupted_error() {
  return TransportError{.kind = TransportError::Kind::Interrupted, .message = "interrupted"};
}

struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// send_all()'s receiver: keeps the whole response, a 2xx body in one Buffer of its announced length
// (or, without one, gathered and copied once into a Buffer of its final size). Whether the body
// may be that long the transfer has decided before any byte arrives here.
class WholeResponse final : public TransferReceiver {
 public:
  // The transfer, to learn the body's announced length; set before it runs.
  const Transfer* transfer = nullptr;

  Take on_body(long, const std::vector<Header>&, std::span<const std::byte> bytes) override {
    if (!started_) {
      started_ = true;
      if (const auto length = transfer->content_length()) {
        try {
          body_ = Buffer(static_cast<std::size_t>(*length));
        } catch (const std::bad_alloc&) {
          failure_ = TransportError{
              .kind = TransportError::Kind::TooLarge,
              .message = "cannot allocate " + std::to_string(*length) + " bytes for body"};
          return Take::Abort;
        }
        sized_ = true;
      }
    }
    if (sized_) {
      // The transfer never hands over more than the announced length.
      std::memcpy(body_.data() + filled_, bytes.data(), bytes.size());
      filled_ += bytes.size();
      return Take::Consumed;
    }
    try {
      staging_.insert(staging_.end(), bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
      failure_ = TransportError{.kind = TransportError::Kind::TooLarge,
                                .message = "cannot allocate memory for the response body"};
      return Take::Abort;
    }
    return Take::Consumed;
  }

  void on_done(std::expected<Response, TransportError> result) override {
    outcome_ = std::move(result);
  }

  bool done() const { return outcome_.has_value(); }

  std::expected<Response, TransportError> result() {
    if (failure_) {
      TransportError error = std::move(*failure_);
      error.in_body = true;
      return std::unexpected(std::move(error));
    }
    if (!outcome_->has_value() || !(*outcome_)->success()) return std::move(*outcome_);
    Response& response = **outcome_;
    if (sized_) {
      response.body = std::move(body_);
    } else if (!staging_.empty()) {
      try {
        response.body = Buffer(staging_.size());
      } catch (const std::bad_alloc&) {
        return std::unexpected(
            TransportError{.kind = TransportError::Kind::TooLarge,
                           .message = "cannot allocate memory for the response body"});
      }
      std::memcpy(response.body.data(), staging_.data(), staging_.size());
    }
    return std::move(response);
  }

 private:
  bool started_ = false;
  bool sized_ = false;
  Buffer body_;
  std::size_t filled_ = 0;
  std::vector<std::byte> staging_;
  std::optional<TransportError> failure_;
  std::optional<std::expected<Response, TransportError>> outcome_;
};

}  // namespace

struct Client::Impl {
  // Declared first, destroyed last: every easy handle using it goes before it.
  std::unique_ptr<CURLSH, CurlShareDeleter> share;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
  ClientOptions options;
  InterruptCheck interrupt;
  Counters counters;
  PullLog* log = nullptr;
  detail::Delivery delivery;

  TransferId next_id = 1;
  std::map<TransferId, std::unique_ptr<Transfer>> transfers;
  std::vector<CurlEasy> spare;  // finished easy handles, reset and reused
  // Transfers libcurl has ended and whose receivers have not been told yet, in that order.
  std::vector<std::pair<TransferId, CURLcode>> ended;

  ~Impl() {
    // Transfers leave the multi handle before their easy handles go.
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi.get(), t->handle());
  }

  Clock& clock() const { return *options.clock; }
  bool interrupted() const { return interrupt && interrupt(); }
  TransferLimits limits() const {
    return {options.stall_bytes_per_second, options.stall_time, options.deadline_base,
            options.deadline_bytes_per_second};
  }
  bool may_deliver(TransferId id) const { return delivery.allows(id); }

  // Adds a transfer of `request` for `receiver` to the multi handle. `error` says why not.
  std::optional<TransferId> begin(const Request& request, TransferReceiver& receiver,
                                  const detail::TransferBounds& bounds, TransportError& error) {
    CurlEasy easy;
    if (!spare.empty()) {
      easy = std::move(spare.back());
      spare.pop_back();
    } else {
      easy.reset(curl_easy_init());
      if (!easy) {
        error = TransportError{.message = "failed to create a libcurl handle"};
        return std::nullopt;
      }
    }
    auto t = std::make_unique<Transfer>(next_id, std::move(easy), receiver, clock(), delivery);
    if (auto refused = t->configure(request, options, bounds, share.get())) {
      error = std::move(*refused);
      spare.push_back(t->release());
      return std::nullopt;
    }
    if (curl_multi_add_handle(multi.get(), t->handle()) != CURLM_OK) {
      error = TransportError{.message = "failed to add a transfer to the libcurl multi handle"};
      spare.push_back(t->release());
      return std::nullopt;
    }
    ++counters.requests;
    if (log != nullptr) {
      ++log->figures().requests;
      if (log->wants(LogChannel::Http)) t->note(request, clock().now());
    }
    const TransferId id = next_id++;
    transfers.emplace(id, std::move(t));
    return id;
  }

  // Takes `id` off the multi handle and counts what it moved; the handle goes back to `spare`.
  // Returns the transfer, for its end to be told.
  std::unique_ptr<Transfer> detach(TransferId id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return nullptr;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    std::erase_if(ended, [id](const auto& entry) { return entry.first == id; });
    curl_multi_remove_handle(multi.get(), t->handle());
    counters.bytes_received += t->bytes_received();
    long new_connections = 0;
    if (curl_easy_getinfo(t->handle(), CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK) {
      counters.connections += static_cast<std::uint64_t>(new_connections);
    }
    return t;
  }

  // Ends `id` with libcurl's `code` (or a broken limit) and tells its receiver.
  void end(TransferId id, CURLcode code, std::optional<TransportError> limit_broken = {}) {
    std::unique_ptr<Transfer> t = detach(id);
    if (!t) return;
    std::expected<Response, TransportError> result = t->finish(code, std::move(limit_broken));
    if (result) counters.bytes_sent += t->bytes_sent();
    if (log != nullptr) {
      log->figures().bytes_fetched += t->body_bytes();
      if (t->noted()) log_request(*t, result);
    }
    TransferReceiver& receiver = t->receiver();
    spare.push_back(t->release());
    t.reset();
    receiver.on_done(std::move(result));
  }

  // The DEBUG record of a request that ended: never a header value or the query.
  void log_request(const Transfer& t, const std::expected<Response, TransportError>& result) {
    const Transfer::Note& note = *t.noted();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - note.started);
    long connects = 0;
    curl_easy_getinfo(t.handle(), CURLINFO_NUM_CONNECTS, &connects);
    const std::string connection = connects > 0 ? "new" : "reused";
    const std::uint64_t bytes = t.body_bytes() + (result ? result->body.size() : 0);
    std::string message = note.method + " " + note.path;
    if (!note.range.empty()) message.append(" ").append(note.range);
    if (result) {
      message += ": " + std::to_string(result->status) + ", " + std::to_string(bytes) + " bytes";
    } else {
      message += ": no answer (" + result.error().message + ")";
    }
    message += " in " + std::to_string(ms.count()) + " ms, attempt " +
               std::to_string(note.attempt) + ", " + connection + " connection";
    std::vector<LogField> fields = {
        {"method", note.method},
        {"path", note.path},
        {"range", note.range},
        {"status", static_cast<std::int64_t>(result ? result->status : 0)},
        {"bytes", static_cast<std::int64_t>(bytes)},
        {"milliseconds", static_cast<std::int64_t>(ms.count())},
        {"attempt", static_cast<std::int64_t>(note.attempt)},
        {"connection", connection},
    };
    if (!result) fields.push_back({"error", result.error().message});
    log->debug(LogChannel::Http, std::move(message), std::move(fields));
  }

  // Lets libcurl move every transfer along and notes the ones it ended.
  void perform() {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) {
        ended.emplace_back(reinterpret_cast<Transfer*>(owner)->id(), message->data.result);
      }
    }
  }

  // Tells the receivers of ended transfers that may hear of it now; whether any was told.
  // One at a time: a receiver may start, end or send() meanwhile.
  bool deliver_ends() {
    bool told = false;
    for (;;) {
      const auto it = std::find_if(ended.begin(), ended.end(),
                                   [this](const auto& entry) { return may_deliver(entry.first); });
      if (it == ended.end()) return told;
      const auto [id, code] = *it;
      ended.erase(it);
      end(id, code);
      told = true;
    }
  }

  // Ends every running transfer that broke a limit (only those send_all() waits for, while it
  // does).
  void enforce_limits() {
    const TransferLimits now_limits = limits();
    std::vector<std::pair<TransferId, TransportError>> broken;
    for (auto& [id, t] : transfers) {
      if (!may_deliver(id)) continue;
      const bool finished = std::any_of(ended.begin(), ended.end(),
                                        [id](const auto& entry) { return entry.first == id; });
      if (finished) continue;
      if (auto error = t->check_limits(now_limits)) broken.emplace_back(id, std::move(*error));
    }
    // Ended one by one: a receiver told of one may start or cancel others.
    for (auto& [id, error] : broken) end(id, CURLE_OPERATION_TIMEDOUT, std::move(error));
  }

  // Waits for the network up to `wait` of the clock's choosing.
  void wait_for_network(std::chrono::milliseconds wait) {
    const auto slice = clock().network_wait(wait);
    curl_multi_poll(multi.get(), nullptr, 0,
                    static_cast<int>(std::max<std::int64_t>(slice.count(), 0)), nullptr);
  }

  // Hands over the bytes held back while send_all() ran: the receivers may hear of them now.
  void resume_deferred() {
    std::vector<TransferId> held;
    for (auto& [id, t] : transfers) {
      if (t->deferred()) held.push_back(id);
    }
    for (const TransferId id : held) resume(id);
  }

  void resume(TransferId id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    it->second->clear_deferred();
    it->second->resume_pace();
    // The write callback may run (and pause again) inside this call.
    curl_easy_pause(it->second->handle(), CURLPAUSE_CONT);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const Counters& Client::counters() const { return impl_->counters; }
const ClientOptions& Client::options() const { return impl_->options; }
Clock& Client::clock() const { return impl_->clock(); }
std::size_t Client::in_flight() const { return impl_->transfers.size(); }

Result<Client> Client::create(const ClientOptions& options) {
  if (!curl_ready()) return fail("failed to initialise libcurl");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!impl->options.clock) impl->options.clock = steady_clock();
  // Once per client: the files a handshake loads are then the same for all its requests.
  CaLocations ca =
      resolve_ca_locations(options.ca_bundle, options.ca_directory, options.env, system_ca_probe());
  impl->options.ca_bundle = std::move(ca.bundle);
  impl->options.ca_directory = std::move(ca.directory);
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return fail("failed to create a libcurl multi handle");
  // Connections, TLS sessions and resolved names, kept for every request of the client.
  impl->share.reset(curl_share_init());
  if (!impl->share) return fail("failed to create a libcurl share handle");
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return Client(std::move(impl));
}

bool Client::wait(std::chrono::milliseconds duration) {
  Clock& clock = impl_->clock();
  const auto end = clock.now() + duration;
  for (;;) {
    if (impl_->interrupted()) return false;
    const auto now = clock.now();
    if (now >= end) return true;
    clock.sleep(std::min(std::chrono::ceil<std::chrono::milliseconds>(end - now), kPollInterval));
  }
}

void Client::set_interrupt_check(InterruptCheck check) { impl_->interrupt = std::move(check); }

void Client::set_log(PullLog* log) { impl_->log = log; }

PullLog* Client::log() const { return impl_->log; }

bool Client::interrupted() const { return impl_->interrupted(); }

void Client::set_limits(const TransferLimits& limits) {
  impl_->options.stall_bytes_per_second = limits.stall_bytes_per_second;
  impl_->options.stall_time = limits.stall_time;
  impl_->options.deadline_base = limits.deadline_base;
  impl_->options.deadline_bytes_per_second = limits.deadline_bytes_per_second;
}

TransferLimits Client::limits() const { return impl_->limits(); }

std::expected<Response, TransportError> Client::send(const Request& request) {
  return std::move(send_all(std::span(&request, 1)).front());
}

std::vector<std::expected<Response, TransportError>> Client::send_all(
    std::span<const Request> requests) {
  std::vector<std::expected<Response, TransportError>> results;
  results.reserve(requests.size());
  // Nothing is sent once the caller wants to stop (a retry after its back-off, say).
  if (impl_->interrupted()) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      results.emplace_back(std::unexpected(interrupted_error()));
    }
    return results;
  }
  const ClientOptions& options = impl_->options;
  std::vector<WholeResponse> wholes(requests.size());
  std::vector<std::optional<TransferId>> ids(requests.size());
  std::vector<std::optional<TransportError>> refusals(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    TransportError refused;
    ids[i] = impl_->begin(requests[i], wholes[i],
                          {.max_body = options.max_body,
                           .max_error_body = options.max_error_body,
                           .receive_buffer_bytes = kDefaultReceiveBufferBytes},
                          refused);
    if (ids[i]) {
      wholes[i].transfer = impl_->transfers.at(*ids[i]).get();
    } else {
      refusals[i] = std::move(refused);
    }
  }
  const auto done = [&] {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (ids[i] && !wholes[i].done()) return false;
    }
    return true;
  };

  // Only these transfers talk to their receivers until they end (their ids follow each other);
  // a send() from inside a receiver's on_done puts the outer batch back afterwards.
  const detail::Delivery outer = impl_->delivery;
  TransferId first = 0, last = 0;
  for (const auto& id : ids) {
    if (!id) continue;
    if (first == 0) first = *id;
    last = *id;
  }
  if (first != 0) {
    impl_->delivery = {.first = first, .last = last};
    for (;;) {
      impl_->perform();
      impl_->deliver_ends();
      if (done()) break;
      if (impl_->interrupted()) break;  // the unfinished end as interrupted below
      impl_->enforce_limits();
      if (done()) break;
      impl_->wait_for_network(kPollInterval);
    }
    impl_->delivery = outer;
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!ids[i]) {
      results.emplace_back(std::unexpected(std::move(*refusals[i])));
    } else if (!wholes[i].done()) {
      cancel(*ids[i]);
      results.emplace_back(std::unexpected(interrupted_error()));
    } else {
      results.emplace_back(wholes[i].result());
    }
  }
  return results;
}

Result<Client::TransferId> Client::start(const Request& request, TransferReceiver& receiver) {
  if (!request.body.empty()) return fail("a transfer cannot send a body");
  TransportError refused;
  const auto id = impl_->begin(
      request, receiver,
      {.max_body = impl_->options.max_body,
       .max_error_body = std::min(impl_->options.max_error_body, kTransferMaxErrorBody),
       .receive_buffer_bytes = kTransferReceiveBufferBytes},
      refused);
  if (!id) return fail(refused.message);
  return *id;
}

void Client::resume(TransferId id) { impl_->resume(id); }

void Client::cancel(TransferId id) {
  // A cancelled transfer's connection may be mid-body: libcurl closes it rather than reuse it.
  if (std::unique_ptr<Transfer> t = impl_->detach(id)) impl_->spare.push_back(t->release());
}

void Client::poll(std::chrono::milliseconds wait) {
  impl_->resume_deferred();
  impl_->perform();
  if (!impl_->deliver_ends() && !impl_->transfers.empty()) {
    impl_->wait_for_network(wait);
    impl_->perform();
    impl_->deliver_ends();
  }
  impl_->enforce_limits();
}

}  // namespace quenrith::http
