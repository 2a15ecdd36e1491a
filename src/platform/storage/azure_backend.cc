#include "platform/storage/azure_backend.h"

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/uri_encoding.h"
#include "platform/storage/azure_signing.h"

namespace quenrith::storage {
namespace {

// Longest piece of a service's error message kept in our error text.
constexpr std::size_t kMaxServiceMessage = 300;

bool is_http_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// The non-empty "/"-separated segments of `text`.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// "" or the segments joined with "/" and ending in "/".
std::string join_prefix(const std::vector<std::string_view>& parts, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) out.append(parts[i]).push_back('/');
  return out;
}

std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool replaced = false;
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The text of the first <tag>...</tag> element, if any.
std::optional<std::string> xml_element(std::string_view xml, std::string_view tag) {
  std::string open = "<";
  open.append(tag).push_back('>');
  std::string close = "</";
  close.append(tag).push_back('>');
  const std::size_t begin = xml.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t content = begin + open.size();
  const std::size_t end = xml.find(close, content);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(xml.substr(content, end - content));
}

// The first line of a service message, cut to a readable length.
std::string first_line(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.size() > kMaxServiceMessage) {
    return std::string(text.substr(0, kMaxServiceMessage)) + "...";
  }
  return std::string(text);
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

StorageError config_error(const AzureConfig& config, std::string message) {
  StorageError error = StorageError(ErrorKind::ConfigInvalid, std::move(message))
                           .with_operation("build")
                           .with_context("service", "azblob");
  if (config.endpoint) error.context.emplace_back("endpoint", *config.endpoint);
  if (config.container) error.context.emplace_back("container", *config.container);
  return error;
}

}  // namespace

StorageResult<std::unique_ptr<AzureBackend>> AzureBackend::create(const AzureConfig& config,
                                                                  http::RetryPolicy retry) {
  const auto is_set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (!is_set(config.container)) {
    return std::unexpected(config_error(config, "container is empty"));
  }
  if (!is_set(config.endpoint)) return std::unexpected(config_error(config, "endpoint is empty"));
  if (!is_http_url(*config.endpoint)) {
    return std::unexpected(config_error(config, "endpoint must start with http:// or https://"));
  }
  const std::vector<std::string_view> container_parts = segments(*config.container);
  if (container_parts.empty()) return std::unexpected(config_error(config, "container is empty"));

  std::string endpoint = *config.endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();

  // Credentials: the account key wins over a signature; neither means anonymous requests.
  Auth auth = Auth::Anonymous;
  std::string account_name;
  crypto::SecretBytes account_key;
  std::string sas_token;
  if (is_set(config.account_key)) {
    auto key = azure::decode_base64(*config.account_key);
    if (!key) return std::unexpected(config_error(config, "account key is not valid base64"));
    std::optional<std::string> account =
        is_set(config.account_name) ? config.account_name : azure::account_from_endpoint(endpoint);
    if (!account) {
      return std::unexpected(
          config_error(config, "account name is not set and the endpoint does not name one"));
    }
    auth = Auth::SharedKey;
    account_name = std::move(*account);
    account_key = std::move(*key);
  } else if (is_set(config.sas_token)) {
    std::string_view sas = *config.sas_token;
    while (sas.starts_with('?')) sas.remove_prefix(1);
    if (!sas.empty()) {
      auth = Auth::Sas;
      sas_token = std::string(sas);
    }
  }

  auto client = http::Client::create();
  if (!client) {
    return std::unexpected(StorageError(ErrorKind::Unexpected, "failed to create http client")
                               .with_operation("build")
                               .with_context("service", "azblob")
                               .with_source(client.error()));
  }
  std::unique_ptr<AzureBackend> backend(new AzureBackend(std::move(*client), std::move(retry)));
  backend->endpoint_ = std::move(endpoint);
  backend->container_ = *config.container;
  backend->container_name_ = std::string(container_parts.front());
  backend->prefix_ = join_prefix(container_parts, 1);
  if (config.root) backend->prefix_ += join_prefix(segments(*config.root), 0);
  backend->auth_ = auth;
  backend->account_name_ = std::move(account_name);
  backend->account_key_ = std::move(account_key);
  backend->sas_token_ = std::move(sas_token);
  return backend;
}

std::string AzureBackend::blob_url(std::string_view path) const {
  std::string url = endpoint_;
  url.push_back('/');
  http::append_percent_encoded(url, container_name_, false);
  url.push_back('/');
  http::append_percent_encoded(url, prefix_, true);
  if (path != "/") http::append_percent_encoded(url, path, true);
  return url;
}

http::Attempted AzureBackend::send(std::string_view method, std::string_view path) {
  http::Request request;
  request.method = std::string(method);
  request.url = blob_url(path);
  if (auth_ == Auth::Sas) request.url.append("?").append(sas_token_);
  request.headers.push_back({"x-ms-date", azure::http_date(std::time(nullptr))});
  request.headers.push_back({"x-ms-version", std::string(azure::kApiVersion)});
  if (auth_ == Auth::SharedKey) azure::sign_shared_key(request, account_name_, account_key_.span());
  return http::send_with_retry(client_, request, retry_);
}

std::string AzureBackend::redact(std::string text) const {
  if (auth_ == Auth::Sas) {
    replace_all(text, sas_token_, "<redacted>");
    // The signature alone, too: a service may quote it.
    std::string_view query = sas_token_;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (param.starts_with("sig=") && param.size() > 4) {
        replace_all(text, param.substr(4), "<redacted>");
      }
    }
  }
  return text;
}

StorageError AzureBackend::with_location(StorageError error) const {
  error.context.emplace_back("endpoint", endpoint_);
  error.context.emplace_back("container", container_);
  return error;
}

StorageError AzureBackend::response_error(const http::Response& response,
                                          std::string_view request) const {
  const std::string_view body = response.body_text();
  std::string code;
  if (auto header = response.header("x-ms-error-code")) {
    code = std::string(*header);
  } else if (auto element = xml_element(body, "Code")) {
    code = *element;
  }
  std::string detail;
  if (auto element = xml_element(body, "Message")) detail = first_line(*element);

  ErrorKind kind = ErrorKind::Unexpected;
  if (response.status == 404) {
    kind = ErrorKind::NotFound;
  } else if (response.status == 401 || response.status == 403) {
    kind = ErrorKind::PermissionDenied;
  }
  std::string message(request);
  message.append(" returned status ").append(std::to_string(response.status));
  if (!code.empty()) message.append(", code ").append(first_line(code));
  if (!detail.empty()) message.append(": ").append(detail);
  return with_location(StorageError(kind, redact(std::move(message))));
}

StorageResult<Buffer> AzureBackend::read(const std::string& path) {
  http::Attempted attempted = send("GET", path);
  if (!attempted.result) {
    const http::TransportError& error = attempted.result.error();
    const bool body_failed = error.kind == http::TransportError::Kind::BodyLength ||
                             error.kind == http::TransportError::Kind::Receive;
    StorageError out(ErrorKind::Unexpected, body_failed ? "read from storage" : "send GET request");
    if (body_failed) out.context.emplace_back("range", "0-");
    out.source = redact(error.message);
    return std::unexpected(with_location(std::move(out)));
  }
  http::Response& response = *attempted.result;
  if (!response.success()) {
    StorageError error = response_error(response, "Get Blob");
    error.message += http::attempts_note(attempted.attempts);
    return std::unexpected(std::move(error));
  }
  return std::move(response.body);
}

StorageResult<void> AzureBackend::remove(const std::string& path) {
  if (prefix_.empty() && path == "/") {
    return std::unexpected(
        with_location(StorageError(ErrorKind::Unexpected, "the vault root is not a blob")));
  }
  http::Attempted attempted = send("DELETE", path);
  if (!attempted.result) {
    StorageError out(ErrorKind::Unexpected, "send DELETE request");
    out.source = redact(attempted.result.error().message);
    return std::unexpected(with_location(std::move(out)));
  }
  const http::Response& response = *attempted.result;
  if (response.success() || response.status == 404) return {};
  StorageError error = response_error(response, "Delete Blob");
  error.message += http::attempts_note(attempted.attempts);
  return std::unexpected(std::move(error));
}

}  // namespace quenrith::storage
