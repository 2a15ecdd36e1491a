/*
 * Drives one libcurl easy handle through a request. configure turns the Request into handle
 * options and a header list. libcurl then calls header_callback and body_callback, which route to
 * take_header and take_body: these record the current response block, hold the body to
 * Content-Length, the length asked for and max_body, pass 2xx bytes to the receiver or keep a
 * capped error document, and pause the Pace when delivery must wait. Callbacks leave their
 * verdicts in abort_reason_, received_ and arrived_, which finish reads with libcurl's final code
 * to build a Response or TransportError. release hands the reset handle back.
 */
#include "platform/http/transfer.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "lib/text.h"

namespace quenrith::http::detail {
namespace {

// Codes not listed here all fall to Other.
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
    case CURLE_PARTIAL_FILE:  // the connection closed before the announced length
      return TransportError::Kind::Receive;
    default:
      return TransportError::Kind::Other;
  }
}

// Strict: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // from_chars on an unsigned type takes no sign or whitespace and reports overflow, so "12a",
  // "+5" and a number beyond 2^64-1 all come back empty.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CR or LF inside a name or value would let one header smuggle further header lines.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

const char* c_str_or_null(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// The answer is not what was asked for, or not what it says it is: no retry cures that.
TransportError contradiction(std::string message) {
  return TransportError{.kind = TransportError::Kind::BodyLength, .message = std::move(message)};
}

TransportError too_large(std::string message) {
  return TransportError{.kind = TransportError::Kind::TooLarge, .message = std::move(message)};
}

}  // namespace

Transfer::Transfer(Client::TransferId id, CurlEasy easy, TransferReceiver& receiver, Clock& clock,
                   const Delivery& delivery)
    : id_(id),
      easy_(std::move(easy)),
      receiver_(&receiver),
      clock_(&clock),
      delivery_(&delivery),
      pace_(clock.now()) {}

void Transfer::note(const Request& request, Clock::time_point now) {
  Note note{.method = request.method,
            .path = std::string(loggable_path(request.url)),
            .attempt = request.attempt,
            .started = now};
  for (const Header& header : request.headers) {
    if (ascii_iequals(header.name, "Range")) note.range = header.value;
  }
  note_ = std::move(note);
}

std::optional<TransportError> Transfer::configure(const Request& request,
                                                  const ClientOptions& options,
                                                  const TransferBounds& bounds, CURLSH* share) {
  const auto header_error = [](std::string message) {
    return TransportError{.kind = TransportError::Kind::Other, .message = std::move(message)};
  };
  const auto append = [this](const std::string& line) {
    // curl_slist_append returns the list's head (a new node when the list was empty); the old head
    // is released before reset takes the returned one, so reset never frees a list it now owns. On
    // failure the existing list stays with header_list_.
    curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)header_list_.release();
    header_list_.reset(grown);
    return true;
  };
  for (const Header& header : request.headers) {
    if (has_line_break(header.name) || has_line_break(header.value) || header.name.empty()) {
      return header_error("invalid request header " + header.name);
    }
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value)) {
      return header_error("failed to build request headers");
    }
    if (ascii_iequals(header.name, "Range")) ranged_ = true;
  }
  // No "Expect: 100-continue" round trip before bodies.
  if (!append("Expect:")) return header_error("failed to build request headers");

  bounds_ = bounds;
  // A request's own max_body can only lower the bound: with bounds 1000, a request asking 5000
  // keeps 1000 and one asking 200 gets 200.
  bounds_.max_body = std::min(bounds.max_body, request.max_body.value_or(bounds.max_body));
  expected_length_ = request.expected_length;
  // HEAD answers carry a Content-Length but no body, so finish skips the length checks for them.
  head_request_ = request.method == "HEAD";
  request_body_bytes_ = request.body.size();

  CURL* curl = easy_.get();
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
  if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list_.get());
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, bounds_.receive_buffer_bytes);
  // libcurl writes its detailed message into this member buffer; finish appends it to the error
  // when it is not empty.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text_);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::body_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  // Stores this Transfer on the handle, where CURLINFO_PRIVATE can read it back from the handle
  // alone.
  curl_easy_setopt(curl, CURLOPT_PRIVATE, this);

  if (head_request_) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Setting POSTFIELDS makes libcurl send the body as a POST; a PUT with an empty body still
    // sends one of length 0, while a bodiless DELETE sends none.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      // Borrowed, not copied: the span outlives the transfer.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") {
      // Any method other than POST overrides the method name libcurl would otherwise send.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  return std::nullopt;
}

CurlEasy Transfer::release() {
  // Resetting clears every option set in configure, so no pointer into this Transfer (callback
  // data, header list, error buffer) reaches the handle's next use.
  curl_easy_reset(easy_.get());
  return std::move(easy_);
}

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->take_header(std::string_view(data, size * count));
}

std::size_t Transfer::body_callback(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->take_body(data, size * count);
}

std::size_t Transfer::take_header(std::string_view line) {
  // Every header byte counts towards the floor, interim blocks included.
  arrived_ += line.size();
  if (line.starts_with("HTTP/")) {
    // A new block: an interim 1xx answer or a proxy's CONNECT reply came before.
    head_done_ = false;
    headers_.clear();
    content_length_.reset();
    content_length_invalid_ = false;
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending a block; after a final (non-1xx) status the body comes next.
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    // A 100 Continue block also ends in a blank line, but its status below 200 leaves head_done_
    // false; a line with no colon that is not blank is ignored.
    if (trim_ascii_space(line).empty() && status >= 200) {
      head_done_ = true;
      status_ = status;
    }
    return line.size();
  }
  const std::string_view name = trim_ascii_space(line.substr(0, colon));
  const std::string_view value = trim_ascii_space(line.substr(colon + 1));
  try {
    headers_.push_back(Header{std::string(name), std::string(value)});
  } catch (const std::bad_alloc&) {
    // Returning a count other than the line's size makes libcurl end the transfer with a write
    // error.
    return 0;
  }
  if (ascii_iequals(name, "Content-Length")) {
    const auto parsed = parse_content_length(value);
    // Repeated equal values are accepted; "10" followed by "12", or any non-numeric value, marks
    // the block invalid until the next status line clears it.
    if (!parsed || (content_length_ && *content_length_ != *parsed)) {
      content_length_invalid_ = true;
    } else {
      content_length_ = parsed;
    }
  }
  return line.size();
}

bool Transfer::length_asked_applies() const {
  // A 200 to a ranged request is the whole object, not the range: with Range and an expected 100
  // bytes, a 206 is held to 100, a 200 is not.
  return expected_length_ && !(ranged_ && status_ == 200);
}

std::optional<TransportError> Transfer::check_head() const {
  if (content_length_invalid_) return contradiction("invalid Content-Length");
  if (!content_length_) return std::nullopt;
  const std::uint64_t announced = *content_length_;
  if (length_asked_applies() && announced > *expected_length_) {
    return contradiction("the answer announces " + std::to_string(announced) +
                         " bytes, more than the " + std::to_string(*expected_length_) +
                         " asked for");
  }
  // The size_t test refuses on a 32-bit build a length that fits the limit but not in memory.
  if (announced > bounds_.max_body || announced > std::numeric_limits<std::size_t>::max()) {
    return too_large("response body of " + std::to_string(announced) +
                     " bytes exceeds the limit of " + std::to_string(bounds_.max_body) + " bytes");
  }
  return std::nullopt;
}

std::optional<TransportError> Transfer::check_chunk(std::size_t length) const {
  // With a Content-Length, check_head already held it to the length asked for and the limit.
  if (content_length_) {
    // received_ never exceeds content_length_ here, since every accepted chunk passed this test,
    // so the subtraction cannot wrap.
    if (length > *content_length_ - received_) {
      return contradiction("received more than the announced " + std::to_string(*content_length_) +
                           " bytes");
    }
    return std::nullopt;
  }
  if (length_asked_applies() &&
      length > *expected_length_ - std::min(received_, *expected_length_)) {
    return contradiction("received more than the " + std::to_string(*expected_length_) +
                         " bytes asked for");
  }
  if (length > bounds_.max_body - std::min(received_, bounds_.max_body)) {
    return too_large("response body exceeds the limit of " + std::to_string(bounds_.max_body) +
                     " bytes");
  }
  return std::nullopt;
}

std::size_t Transfer::take_body(const char* data, std::size_t length) {
  if (!body_started_) {
    body_started_ = true;
    // The status is read at the first body byte, so a 2xx block is checked once, before any byte
    // reaches the receiver.
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
    if (is_object()) {
      if (auto refused = check_head()) {
        abort_reason_ = std::move(*refused);
        return 0;
      }
    }
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  if (!is_object()) {
    // Many transfers may fail at once: each keeps only the beginning of its error document.
    const std::size_t room =
        bounds_.max_error_body - std::min(bounds_.max_error_body, error_body_.size());
    // With a cap of 4096 and 4000 kept, a 200-byte chunk keeps 96 and ends the transfer.
    const std::size_t kept = std::min(room, length);
    try {
      error_body_.insert(error_body_.end(), bytes, bytes + kept);
    } catch (const std::bad_alloc&) {
      abort_reason_ = too_large("cannot allocate memory for the response body");
      return 0;
    }
    arrived_ += kept;
    if (kept < length) {
      // An error document only needs its beginning: the rest is not waited for.
      error_truncated_ = true;
      // Returning 0 ends the transfer with CURLE_WRITE_ERROR, which finish accepts because
      // error_truncated_ is set.
      return 0;
    }
    return length;
  }
  if (auto refused = check_chunk(length)) {
    abort_reason_ = std::move(*refused);
    return 0;
  }
  if (!delivery_->allows(id_)) {
    // send_all() waits for other transfers and keeps the receivers out of its way: these bytes are
    // handed over by the next poll(), and the wait is not the store's doing.
    deferred_ = true;
    pace_.pause(clock_->now());
    // libcurl holds on to the unconsumed bytes and offers them again once the handle is unpaused;
    // the caller finds the reason through deferred().
    return CURL_WRITEFUNC_PAUSE;
  }
  switch (receiver_->on_body(status_, headers_, std::span(bytes, length))) {
    case TransferReceiver::Take::Consumed:
      // Only Consumed moves the counters; a paused chunk is counted when it is offered again.
      received_ += length;
      arrived_ += length;
      return length;
    case TransferReceiver::Take::Pause:
      pace_.pause(clock_->now());
      return CURL_WRITEFUNC_PAUSE;
    case TransferReceiver::Take::Abort:
      break;
  }
  abort_reason_ =
      TransportError{.kind = TransportError::Kind::Other, .message = "aborted by receiver"};
  return 0;
}

std::uint64_t Transfer::deadline_length() const {
  if (length_asked_applies()) return *expected_length_;
  if (head_done_ && is_object() && !head_request_) {
    // A ranged request answered 200 with Content-Length 5 MB and max_body 3 MB gives a deadline
    // for 3 MB, since more than that would be refused.
    if (const auto announced = content_length()) return std::min(*announced, bounds_.max_body);
  }
  return expected_length_.value_or(0);
}

std::optional<TransportError> Transfer::check_limits(const TransferLimits& limits) {
  return pace_.check(clock_->now(), limits, arrived_, deadline_length());
}

TransportError Transfer::body_failure(TransportError error) const {
  // Once the status and headers are in, the failure is the body's: the stream broke.
  error.in_body = head_done_;
  if (head_done_ && is_object()) {
    error.body_bytes = received_;
    error.body_length = content_length();
  }
  return error;
}

std::expected<Response, TransportError> Transfer::finish(
    CURLcode code, std::optional<TransportError> limit_broken) {
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
  // A broken limit comes first: when the client ends the transfer for a limit, the libcurl code
  // only reflects that ending.
  if (limit_broken) return std::unexpected(body_failure(std::move(*limit_broken)));
  // When a callback refused data it returned 0, so libcurl's own code would only say write error;
  // the reason it kept is the meaningful one.
  if (abort_reason_) return std::unexpected(body_failure(std::move(*abort_reason_)));
  // A cut error document is a whole response: its beginning is all that was wanted.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && error_truncated_)) {
    std::string message = curl_easy_strerror(code);
    if (error_text_[0] != '\0') message.append(": ").append(error_text_);
    return std::unexpected(
        body_failure(TransportError{.kind = kind_of(code), .message = std::move(message)}));
  }
  if (is_object() && !head_request_) {
    // A 2xx with an empty body never calls take_body, so its head is checked here.
    if (!body_started_) {
      if (auto refused = check_head()) return std::unexpected(body_failure(std::move(*refused)));
    }
    // A body cut short of its announcement, say 60 of 100 bytes, is a broken connection, reported
    // as Receive.
    if (content_length_ && received_ < *content_length_) {
      return std::unexpected(body_failure(
          TransportError{.kind = TransportError::Kind::Receive,
                         .message = "received " + std::to_string(received_) + " of " +
                                    std::to_string(*content_length_) + " announced bytes"}));
    }
  }
  Response response;
  response.status = status_;
  response.headers = std::move(headers_);
  // A 2xx body went to the receiver, so the response body carries only an error document.
  if (!error_body_.empty()) {
    response.body = Buffer(error_body_.size());
    std::copy(error_body_.begin(), error_body_.end(), response.body.data());
  }
  return response;
}

}  // namespace quenrith::http::detail
