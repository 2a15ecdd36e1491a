#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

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

// Environment variables naming a CA bundle, in order of precedence.
constexpr const char* kCaBundleVariables[] = {"CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE",
                                              "SSL_CERT_FILE"};
constexpr const char* kCaDirectoryVariable = "SSL_CERT_DIR";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_http_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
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

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  const ClientOptions* options = nullptr;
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
    if (*content_length > options->max_body ||
        *content_length > std::numeric_limits<std::size_t>::max()) {
      abort_reason = transport_error(TransportError::Kind::TooLarge,
                                     "response body of " + std::to_string(*content_length) +
                                         " bytes exceeds the limit of " +
                                         std::to_string(options->max_body) + " bytes");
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
    const std::uint64_t limit = object ? options->max_body : options->max_error_body;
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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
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
    if (trim_http_space(line).empty() && status >= 200) exchange->headers_done = true;
    return length;
  }
  const std::string_view name = trim_http_space(line.substr(0, colon));
  const std::string_view value = trim_http_space(line.substr(colon + 1));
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

struct Client::Impl {
  CurlEasy handle;
  ClientOptions options;
  std::optional<std::string> ca_directory;
  Counters counters;
  char error_text[CURL_ERROR_SIZE] = {};
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const Counters& Client::counters() const { return impl_->counters; }
const ClientOptions& Client::options() const { return impl_->options; }

Result<Client> Client::create(const ClientOptions& options) {
  if (!curl_ready()) return fail("failed to initialise libcurl");
  CurlEasy handle(curl_easy_init());
  if (!handle) return fail("failed to create a libcurl handle");
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(handle);
  impl->options = options;
  if (!impl->options.ca_bundle) {
    for (const char* variable : kCaBundleVariables) {
      if (const char* value = env_value(variable)) {
        impl->options.ca_bundle = value;
        break;
      }
    }
  }
  if (const char* value = env_value(kCaDirectoryVariable)) impl->ca_directory = value;
  return Client(std::move(impl));
}

std::expected<Response, TransportError> Client::send(const Request& request) {
  CURL* curl = impl_->handle.get();
  const ClientOptions& options = impl_->options;
  // Reset drops the previous request's options but keeps the connection cache.
  curl_easy_reset(curl);
  impl_->error_text[0] = '\0';

  HeaderList header_list;
  for (const Header& header : request.headers) {
    if (has_line_break(header.name) || has_line_break(header.value) || header.name.empty()) {
      return std::unexpected(
          transport_error(TransportError::Kind::Other, "invalid request header " + header.name));
    }
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!header_list.append(line)) {
      return std::unexpected(
          transport_error(TransportError::Kind::Other, "failed to build request headers"));
    }
  }
  // No "Expect: 100-continue" round trip before bodies.
  if (!header_list.append("Expect:")) {
    return std::unexpected(
        transport_error(TransportError::Kind::Other, "failed to build request headers"));
  }

  Exchange exchange;
  exchange.handle = curl;
  exchange.options = &options;
  exchange.head = request.method == "HEAD";

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kDefaultReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_bundle->c_str());
  if (impl_->ca_directory) curl_easy_setopt(curl, CURLOPT_CAPATH, impl_->ca_directory->c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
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

  ++impl_->counters.requests;
  const CURLcode code = curl_easy_perform(curl);
  impl_->counters.bytes_received += exchange.received;
  long new_connections = 0;
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections) == CURLE_OK) {
    impl_->counters.connections += static_cast<std::uint64_t>(new_connections);
  }

  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.truncated)) {
    TransportError error;
    if (exchange.abort_reason) {
      error = std::move(*exchange.abort_reason);
    } else {
      std::string message = curl_easy_strerror(code);
      if (impl_->error_text[0] != '\0') message.append(": ").append(impl_->error_text);
      error = transport_error(kind_of(code), std::move(message));
    }
    error.in_body = exchange.headers_done;
    return std::unexpected(std::move(error));
  }
  impl_->counters.bytes_sent += request.body.size();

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

}  // namespace quenrith::http
