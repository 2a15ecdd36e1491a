/*
 * Sends requests to one Azure Blob Storage container. create checks the configuration, settles the
 * credentials once, and fixes the endpoint, container name and key prefix. For each request,
 * object_request builds the URL with blob_url and adds the SAS query or the API version. sign
 * stamps a fresh date and, with an account key, a Shared Key signature. refused, refuses_condition
 * and whole_object_md5 read responses, while redact, located and missing_credentials_hint shape
 * error text.
 */
#include "platform/storage/azure_backend.h"

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/uri_encoding.h"
#include "platform/storage/azure_signing.h"
#include "platform/storage/cloud_common.h"

namespace quenrith::storage {
namespace {

// The configured endpoint and container are attached here directly, because no backend exists yet
// to add them through located.
StorageError config_error(const AzureConfig& config, std::string message) {
  StorageError error = build_error(ErrorKind::ConfigInvalid, "azblob", std::move(message));
  if (config.endpoint) error.context.emplace_back("endpoint", *config.endpoint);
  if (config.container) error.context.emplace_back("container", *config.container);
  return error;
}

}  // namespace

StorageResult<std::unique_ptr<AzureBackend>> AzureBackend::create(
    const AzureConfig& config, http::RetryPolicy retry, const http::ClientOptions& client_options) {
  if (!is_set(config.container)) {
    return std::unexpected(config_error(config, "container is empty"));
  }
  if (!is_set(config.endpoint)) return std::unexpected(config_error(config, "endpoint is empty"));
  if (!is_http_url(*config.endpoint)) {
    return std::unexpected(config_error(config, "endpoint must start with http:// or https://"));
  }
  // The container setting may hold a path: its first segment is the container name, and the
  // remaining segments start the key prefix. A value that yields no segments is refused as empty.
  const std::vector<std::string_view> container_parts = segments(*config.container);
  if (container_parts.empty()) return std::unexpected(config_error(config, "container is empty"));

  std::string endpoint = *config.endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();

  // Credentials: the account key wins over a signature; neither means anonymous requests.
  Auth auth = Auth::Anonymous;
  std::string account_name;
  crypto::SecretBytes account_key;
  std::string sas_token;
  // The account name comes from the configuration if set, otherwise from the endpoint; with
  // neither, creation fails instead of sending unsigned requests.
  if (is_set(config.account_key)) {
    auto key = decode_secret_base64(*config.account_key);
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

  auto client = http::Client::create(client_options);
  if (!client) {
    return std::unexpected(
        build_error(ErrorKind::Unexpected, "azblob", "failed to create http client")
            .with_source(client.error()));
  }
  std::unique_ptr<AzureBackend> backend(new AzureBackend(std::move(*client), std::move(retry)));
  backend->endpoint_ = std::move(endpoint);
  backend->container_ = *config.container;
  backend->container_name_ = std::string(container_parts.front());
  backend->prefix_ = join_prefix(container_parts, 1);
  // The root's segments are appended after the rest of the container path, so both end up in one
  // key prefix.
  if (config.root) backend->prefix_ += join_prefix(segments(*config.root), 0);
  backend->auth_ = auth;
  backend->account_name_ = std::move(account_name);
  backend->account_key_ = std::move(account_key);
  backend->sas_token_ = std::move(sas_token);
  return backend;
}

// The container name is encoded with "/" escaped, while the prefix and path keep their slashes. A
// path of exactly "/" adds nothing, so it addresses the prefix itself.
std::string AzureBackend::blob_url(std::string_view path) const {
  std::string url = endpoint_;
  url.push_back('/');
  http::append_percent_encoded(url, container_name_, false);
  url.push_back('/');
  http::append_percent_encoded(url, prefix_, true);
  if (path != "/") http::append_percent_encoded(url, path, true);
  return url;
}

http::Request AzureBackend::object_request(std::string_view method, const std::string& path) const {
  http::Request request;
  request.method = std::string(method);
  request.url = blob_url(path);
  // The SAS token is the whole query string; the request URL carries no other query.
  if (auth_ == Auth::Sas) request.url.append("?").append(sas_token_);
  request.headers.push_back({"x-ms-version", std::string(azure::kApiVersion)});
  return request;
}

std::optional<StorageError> AzureBackend::refuse(std::string_view method,
                                                 const std::string& path) const {
  // With no prefix, the root path has no blob name, so a delete would address the container
  // itself.
  if (method == "DELETE" && prefix_.empty() && path == "/") {
    return located(StorageError(ErrorKind::Unexpected, "the vault root is not a blob"));
  }
  return std::nullopt;
}

StorageResult<void> AzureBackend::sign(http::Request& request) {
  // A fresh date for every attempt: the service refuses requests dated too far in the past.
  request.headers.push_back({"x-ms-date", azure::http_date(std::time(nullptr))});
  // Signed after x-ms-date is added, so that the date is among the signed headers.
  if (auth_ == Auth::SharedKey) azure::sign_shared_key(request, account_name_, account_key_.span());
  return {};
}

// Replaces the whole SAS token, then each sig= value on its own. For token "sv=1&sig=abc", both
// "sv=1&sig=abc" and then "abc" become <redacted>. In other auth modes the text is returned
// unchanged.
std::string AzureBackend::redact(std::string text) const {
  if (auth_ == Auth::Sas) {
    replace_all(text, sas_token_, "<redacted>");
    // The signature alone, too: a service may quote it.
    std::string_view query = sas_token_;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      // An empty signature is skipped, so an empty string is never searched for.
      if (param.starts_with("sig=") && param.size() > 4) {
        replace_all(text, param.substr(4), "<redacted>");
      }
    }
  }
  return text;
}

StorageError AzureBackend::located(StorageError error) const {
  error.context.emplace_back("endpoint", endpoint_);
  error.context.emplace_back("container", container_);
  return error;
}

std::string_view AzureBackend::missing_credentials_hint() const {
  if (auth_ != Auth::Anonymous) return {};
  return "no credentials were found, so the request was sent unsigned: set "
         "AZURE_STORAGE_CONNECTION_STRING with AccountKey or SharedAccessSignature, or, without "
         "it, QUENRITH_CREDS_account_key (with QUENRITH_CREDS_account_name unless the endpoint "
         "names the account) or QUENRITH_CREDS_sas_token";
}

// The error code comes from the x-ms-error-code header or else from the body's XML <Code>; the
// detail is the first line of <Message>. A 404 with code BlobNotFound on GET gives "Get Blob
// returned status 404, code BlobNotFound". Any method other than DELETE and HEAD is named Get
// Blob.
StorageError AzureBackend::refused(const http::Response& response, std::string_view method) const {
  const std::string_view body = response.body_text();
  std::string code;
  if (auto header = response.header("x-ms-error-code")) {
    code = std::string(*header);
  } else if (auto element = xml_element_raw(body, "Code")) {
    code = xml_unescape(*element);
  }
  std::string detail;
  if (auto element = xml_element_raw(body, "Message")) detail = first_line(xml_unescape(*element));

  std::string message(method == "DELETE" ? "Delete Blob"
                      : method == "HEAD"  ? "Get Blob Properties"
                                          : "Get Blob");
  message.append(" returned status ").append(std::to_string(response.status));
  if (!code.empty()) message.append(", code ").append(first_line(code));
  if (!detail.empty()) message.append(": ").append(detail);
  return StorageError(kind_of_status(response.status), std::move(message));
}

// True when the service rejects a conditional request: either status 501, or one of the two error
// codes taken from the header or the XML body.
bool AzureBackend::refuses_condition(const http::Response& response) const {
  if (response.status == 501) return true;
  std::string code;
  if (auto header = response.header("x-ms-error-code")) {
    code = std::string(*header);
  } else if (auto element = xml_element_raw(response.body_text(), "Code")) {
    code = xml_unescape(*element);
  }
  return code == "UnsupportedHeader" || code == "NotImplemented";
}

std::optional<crypto::Md5Digest> AzureBackend::whole_object_md5(
    const http::Response& response) const {
  // Without a Content-MD5 header there is no digest; otherwise its base64 value is decoded by
  // md5_from_base64.
  const auto md5 = response.header("Content-MD5");
  if (!md5) return std::nullopt;
  return md5_from_base64(*md5);
}

}  // namespace quenrith::storage
