// One request on the client's multi handle: its libcurl handle, what libcurl's callbacks need, and
// the rules every answer is held to, written once for send() and the streamed transfers alike:
// Content-Length (a valid 64-bit number; a body cut short of it is a broken connection, one longer
// is refused), the length asked for, the max_body limit, the cap on error documents, the floor and
// the deadline. Internal to the client.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/clock.h"
#include "platform/http/http_client.h"
#include "platform/http/pace.h"

namespace quenrith::http::detail {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What one transfer's answer may be, beside the client's options.
struct TransferBounds {
  std::uint64_t max_body = kDefaultMaxBody;  // of a 2xx body
  std::size_t max_error_body = kTransferMaxErrorBody;
  long receive_buffer_bytes = kTransferReceiveBufferBytes;
};

// Which transfers may talk to their receivers now: all (first 0), or only those send_all() waits
// for, ids first to last (a batch is started at once, so its ids follow each other).
struct Delivery {
  Client::TransferId first = 0;
  Client::TransferId last = 0;
  bool allows(Client::TransferId id) const { return first == 0 || (id >= first && id <= last); }
};

class Transfer {
 public:
  // `easy` is a fresh or reset handle; `receiver`, `clock` and `delivery` outlive the transfer.
  Transfer(Client::TransferId id, CurlEasy easy, TransferReceiver& receiver, Clock& clock,
           const Delivery& delivery);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up for `request`: what every request shares (URL, TLS, time-outs, headers)
  // and this one's method, body and bounds. The request's body is borrowed until the transfer
  // ends. An error when a header is malformed or the header list cannot be built.
  std::optional<TransportError> configure(const Request& request, const ClientOptions& options,
                                          const TransferBounds& bounds, CURLSH* share);

  Client::TransferId id() const { return id_; }
  CURL* handle() const { return easy_.get(); }
  TransferReceiver& receiver() const { return *receiver_; }
  // Gives the handle back, reset, for the next transfer.
  CurlEasy release();

  // The limit this transfer broke by now, if any.
  std::optional<TransportError> check_limits(const TransferLimits& limits);
  // Its receiver (or the client, for send()) is ready again: the running time counts again.
  void resume_pace() { pace_.resume(clock_->now()); }
  // Bytes held back while another transfer had the receivers to itself (Delivery::only).
  bool deferred() const { return deferred_; }
  void clear_deferred() { deferred_ = false; }

  // Ends the transfer with libcurl's `code` (`limit_broken` instead, when the client ended it for
  // a limit): the response, or why there is none.
  std::expected<Response, TransportError> finish(CURLcode code,
                                                 std::optional<TransportError> limit_broken = {});

  // What the request's log record names, noted at its start when a log wants it.
  struct Note {
    std::string method;
    std::string path;  // without the query
    std::string range;
    int attempt = 1;
    Clock::time_point started;
  };
  void note(const Request& request, Clock::time_point now);
  const std::optional<Note>& noted() const { return note_; }
  // Bytes of a 2xx body its receiver took.
  std::uint64_t body_bytes() const { return received_; }

  // For the counters: body bytes taken (2xx) or kept (error documents), and the request body.
  std::uint64_t bytes_received() const { return received_ + error_body_.size(); }
  std::uint64_t bytes_sent() const { return request_body_bytes_; }
  // The valid Content-Length of the final answer, if it had one (send()'s receiver sizes its
  // Buffer by it).
  std::optional<std::uint64_t> content_length() const {
    return content_length_invalid_ ? std::nullopt : content_length_;
  }

 private:
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t body_callback(char* data, std::size_t size, std::size_t count, void* user);
  std::size_t take_header(std::string_view line);
  std::size_t take_body(const char* data, std::size_t length);

  bool is_object() const { return status_ >= 200 && status_ < 300; }
  // Whether Request::expected_length holds this answer to the length asked for.
  bool length_asked_applies() const;
  // The answer's head against the bounds, before its first body byte (and at its end, for an
  // empty body).
  std::optional<TransportError> check_head() const;
  std::optional<TransportError> check_chunk(std::size_t length) const;
  std::uint64_t deadline_length() const;
  TransportError body_failure(TransportError error) const;

  Client::TransferId id_;
  CurlEasy easy_;
  TransferReceiver* receiver_;
  Clock* clock_;
  const Delivery* delivery_;
  std::unique_ptr<curl_slist, CurlSlistDeleter> header_list_;
  char error_text_[CURL_ERROR_SIZE] = {};

  TransferBounds bounds_;
  std::optional<std::uint64_t> expected_length_;
  bool ranged_ = false;
  bool head_request_ = false;
  std::uint64_t request_body_bytes_ = 0;

  Pace pace_;
  std::uint64_t arrived_ = 0;  // header and body bytes taken, for the floor

  // The response block being received (an interim 1xx answer or a proxy's reply may come first).
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;
  bool content_length_invalid_ = false;
  bool head_done_ = false;

  long status_ = 0;
  bool body_started_ = false;
  std::uint64_t received_ = 0;  // 2xx body bytes taken by the receiver
  std::vector<std::byte> error_body_;
  bool error_truncated_ = false;
  bool deferred_ = false;
  std::optional<TransportError> abort_reason_;
  std::optional<Note> note_;
};

}  // namespace quenrith::http::detail
