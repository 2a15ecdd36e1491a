/*
 * Implements GcsBackend against the Cloud Storage JSON API. create validates the bucket and
 * endpoint, resolves a credential through gcs::discover_credential and fills the backend's fields.
 * Requests are then shaped by object_request, version_request and pin, authorised by sign, and
 * their answers read by version_of, answered_version, whole_object_md5 and refused. sign goes
 * through access_token, which fetches a token on first use and caches it in token_. Tokens,
 * assertion signatures and authorized-user secrets are registered in secrets_, and redact masks
 * them in text that goes into errors.
 */
#include "platform/storage/gcs_backend.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "platform/http/uri_encoding.h"
#include "platform/json/reader.h"
#include "platform/storage/cloud_common.h"

namespace quenrith::storage {
namespace {

// The reason and message of a JSON API error document:
// {"error": {"code": 404, "message": "...", "errors": [{"reason": "notFound", ...}]}}.
struct ServiceError {
  // Taken from the first object in the "errors" array; empty when none is found.
  std::string reason;
  // The top-level error message; empty when it is absent or not a string.
  std::string message;
};

// Takes "reason" from the first object element of the array and skips everything else, including
// later objects. Non-object elements before it are skipped without counting, so [1,
// {"reason":"notFound"}] yields "notFound". A reason that is not a string is skipped. Returns
// success at the end of the array.
Status read_first_reason(json::Reader& reader, std::string& reason) {
  QUENRITH_TRY_VOID(reader.begin_array());
  bool first = true;
  while (true) {
    QUENRITH_TRY(more, reader.next_element());
    if (!*more) return {};
    if (!first || reader.peek() != json::ValueKind::Object) {
      QUENRITH_TRY_VOID(reader.skip_value());
      continue;
    }
    first = false;
    QUENRITH_TRY_VOID(reader.begin_object());
    while (true) {
      QUENRITH_TRY(key, reader.next_key());
      if (!key->has_value()) break;
      if (**key == "reason" && reader.peek() == json::ValueKind::String) {
        QUENRITH_TRY(value, reader.read_string());
        reason = std::move(*value);
      } else if (auto s = reader.skip_value(); !s) {
        return s;
      }
    }
  }
}

// Returns nullopt for anything that is not a well-formed object, and for an object that carries
// neither a message nor a reason, so refused can fall back to the raw body. Only an "error" key
// with an object value is read; a repeated "error" overwrites the fields it carries.
std::optional<ServiceError> parse_service_error(std::string_view body) {
  json::Reader reader(body);
  ServiceError out;
  if (!reader.begin_object()) return std::nullopt;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!key->has_value()) break;
    if (**key != "error" || reader.peek() != json::ValueKind::Object) {
      if (!reader.skip_value()) return std::nullopt;
      continue;
    }
    if (!reader.begin_object()) return std::nullopt;
    while (true) {
      auto inner = reader.next_key();
      if (!inner) return std::nullopt;
      if (!inner->has_value()) break;
      if (**inner == "message" && reader.peek() == json::ValueKind::String) {
        auto value = reader.read_string();
        if (!value) return std::nullopt;
        out.message = std::move(*value);
      } else if (**inner == "errors" && reader.peek() == json::ValueKind::Array) {
        if (!read_first_reason(reader, out.reason)) return std::nullopt;
      } else if (!reader.skip_value()) {
        return std::nullopt;
      }
    }
  }
  if (out.message.empty() && out.reason.empty()) return std::nullopt;
  return out;
}

// The generation of an object resource ({"generation": "1700000000000001", ...}), as the digits
// that x-goog-generation carries: the JSON API writes the 64-bit number as a string.
Result<std::string> parse_generation(std::string_view body) {
  // The generation must be a JSON string; a number fails the read.
  json::Reader reader(body, json::Echo::KindsOnly);
  std::optional<std::string> generation;
  QUENRITH_TRY_VOID(reader.begin_object());
  while (true) {
    QUENRITH_TRY(key, reader.next_key());
    if (!key->has_value()) break;
    if (**key == "generation") {
      QUENRITH_TRY(value, reader.read_string("a generation"));
      generation = std::move(*value);
    } else {
      QUENRITH_TRY_VOID(reader.skip_value());
    }
  }
  if (!generation || generation->empty()) return fail("no generation field");
  return std::move(*generation);
}

// Whole seconds since the Unix epoch from the system clock, used as the assertion's iat.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reads the credential sources and STORAGE_EMULATOR_HOST from env, or from the process environment
// when env is empty. Both go to the overload below, along with an HTTP client that uses the same
// lookup.
StorageResult<std::unique_ptr<GcsBackend>> GcsBackend::create(const GcsConfig& config,
                                                              const http::EnvLookup& env,
                                                              http::RetryPolicy retry) {
  http::ClientOptions client;
  client.env = env;
  return create(config, gcs::sources_from_environment(config.credential, env),
                env ? env("STORAGE_EMULATOR_HOST") : http::process_env()("STORAGE_EMULATOR_HOST"),
                std::move(retry), client);
}

// Checks the bucket, then the endpoint, then the credential, then the HTTP client, returning on
// the first failure before anything is built. The endpoint is config.endpoint if set, else the
// emulator host, else kDefaultEndpoint, with trailing slashes dropped in every case. The emulator
// flag comes from emulator_host and overrides whatever sources carried.
StorageResult<std::unique_ptr<GcsBackend>> GcsBackend::create(
    const GcsConfig& config, const gcs::CredentialSources& sources,
    std::optional<std::string> emulator_host, http::RetryPolicy retry,
    const http::ClientOptions& client_options) {
  // Configuration errors carry the endpoint and bucket as given, when they are present.
  const auto config_error = [&](std::string message) {
    StorageError error = build_error(ErrorKind::ConfigInvalid, "gcs", std::move(message));
    if (config.endpoint) error.context.emplace_back("endpoint", *config.endpoint);
    if (config.bucket) error.context.emplace_back("bucket", *config.bucket);
    return std::unexpected(std::move(error));
  };
  if (!is_set(config.bucket)) return config_error("bucket is empty");
  // The bucket setting may carry a path. Its first segment is the bucket name and the rest becomes
  // the object prefix, ahead of any root.
  const std::vector<std::string_view> bucket_parts = segments(*config.bucket);
  // A value with no segments is rejected like an empty one.
  if (bucket_parts.empty()) return config_error("bucket is empty");

  std::string endpoint;
  if (is_set(config.endpoint)) {
    if (!is_http_url(*config.endpoint)) {
      return config_error("endpoint must start with http:// or https://");
    }
    endpoint = *config.endpoint;
  } else if (auto emulator = gcs::emulator_endpoint(emulator_host.value_or(""))) {
    endpoint = std::move(*emulator);
  } else {
    endpoint = std::string(gcs::kDefaultEndpoint);
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();

  gcs::CredentialSources effective = sources;
  effective.emulator = emulator_host && !emulator_host->empty();
  auto credential = gcs::discover_credential(effective);
  if (!credential) {
    StorageError error = std::move(credential.error());
    // Credential errors keep their own context and gain the bucket.
    error.context.emplace_back("bucket", *config.bucket);
    return std::unexpected(std::move(error));
  }

  auto client = http::Client::create(client_options);
  if (!client) {
    return std::unexpected(build_error(ErrorKind::Unexpected, "gcs", "failed to create http client")
                               .with_source(client.error()));
  }
  std::unique_ptr<GcsBackend> backend(new GcsBackend(std::move(*client), std::move(retry)));
  backend->endpoint_ = std::move(endpoint);
  backend->bucket_ = *config.bucket;
  backend->bucket_name_ = std::string(bucket_parts.front());
  backend->prefix_ = join_prefix(bucket_parts, 1);
  if (config.root) backend->prefix_ += join_prefix(segments(*config.root), 0);
  backend->scope_ = is_set(config.scope) ? *config.scope : std::string(gcs::kDefaultScope);
  // Only an authorized user's strings are registered here; a service account's assertions and
  // signatures are added to secrets_ as access_token signs them.
  if (const auto* user = std::get_if<gcs::AuthorizedUser>(&*credential)) {
    backend->secrets_.add(user->client_secret, true);
    backend->secrets_.add(user->refresh_token, true);
  }
  backend->credential_ = std::move(*credential);
  // Remembered for missing_credentials_hint.
  backend->emulator_ = effective.emulator;
  return backend;
}

// Builds "<endpoint>/storage/v1/b/<bucket>/o/<prefix><path>", percent-encoding the bucket name,
// the prefix and the path. The path "/" stands for the prefix itself, so it adds nothing to the
// URL.
std::string GcsBackend::object_url(std::string_view path) const {
  std::string url = endpoint_;
  url.append("/storage/v1/b/");
  http::append_percent_encoded(url, bucket_name_, false);
  url.append("/o/");
  http::append_percent_encoded(url, prefix_, false);
  if (path != "/") http::append_percent_encoded(url, path, false);
  return url;
}

// Returns the cached token when there is one; once fetched, it is reused on every later call.
// Anonymous credentials give an empty view, which sign treats as sending no header. Otherwise this
// builds the grant body for the credential's kind, posts it to that credential's token_uri with
// retries, and turns the answer into a token or an error. The returned view points into token_.
StorageResult<std::string_view> GcsBackend::access_token() {
  if (token_) return std::string_view(*token_);
  if (std::holds_alternative<gcs::Anonymous>(credential_)) return std::string_view();

  std::string token_uri;
  std::string body;
  if (const auto* account = std::get_if<gcs::ServiceAccount>(&credential_)) {
    auto assertion = gcs::make_assertion(*account, scope_, unix_now());
    if (!assertion) {
      return std::unexpected(StorageError(ErrorKind::Unexpected, "failed to sign the token request")
                                 .with_source(assertion.error()));
    }
    // The assertion is a credential for its lifetime; its signature alone is what makes it one.
    secrets_.add(*assertion, false);
    // The signature is the text after the last '.', so it is registered on its own as well as
    // inside the full assertion.
    secrets_.add(std::string_view(*assertion).substr(assertion->rfind('.') + 1), true);
    token_uri = account->token_uri;
    body = gcs::jwt_grant_body(*assertion);
  } else {
    // The credential is neither anonymous nor a service account, so the variant holds an
    // AuthorizedUser.
    const auto& user = std::get<gcs::AuthorizedUser>(credential_);
    token_uri = user.token_uri;
    body = gcs::refresh_grant_body(user);
  }

  http::Request request;
  request.method = "POST";
  request.url = token_uri;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = {reinterpret_cast<const std::byte*>(body.data()), body.size()};
  http::Attempted attempted = http::send_with_retry(client(), request, retry_policy());

  const auto token_error = [&](ErrorKind kind, std::string message) {
    return std::unexpected(StorageError(kind, "failed to fetch access token: " + message)
                               .with_context("token_uri", token_uri));
  };
  // A transport failure after the retries; its message is redacted because it may echo the
  // request.
  if (!attempted.result) {
    return token_error(ErrorKind::Unexpected, redact(attempted.result.error().message));
  }
  const http::Response& response = *attempted.result;
  if (!response.success()) {
    std::string message = "token endpoint returned status " + std::to_string(response.status);
    // Redacted before it is cut short, so that no cut leaves a piece of a secret unrecognised.
    if (auto described = gcs::describe_token_error(response.body_text())) {
      message.append(": ").append(first_line(redact(std::move(*described))));
    }
    message += http::attempts_note(attempted.attempts);
    // From the token endpoint, 400, 401 and 403 mean the credential was refused, so they map to
    // PermissionDenied; every other status is Unexpected.
    const ErrorKind kind =
        response.status == 400 || response.status == 401 || response.status == 403
            ? ErrorKind::PermissionDenied
            : ErrorKind::Unexpected;
    // The whole message is redacted once more, which also covers the attempts note.
    return token_error(kind, redact(std::move(message)));
  }
  auto token = gcs::parse_token_response(response.body_text());
  if (!token) return token_error(ErrorKind::Unexpected, token.error());
  token_ = std::move(*token);
  // Registered so that later error text cannot echo the token.
  secrets_.add(*token_, true);
  return std::string_view(*token_);
}

// GET asks for the object's content with alt=media; other methods address the metadata resource.
http::Request GcsBackend::object_request(std::string_view method, const std::string& path) const {
  http::Request request;
  request.method = std::string(method);
  request.url = object_url(path);
  if (method == "GET") request.url.append("?alt=media");
  return request;
}

// Refuses to DELETE "/" when there is no prefix, because the URL would then end at the bucket's
// "/o/" collection. With a prefix, "/" is the object the prefix names.
std::optional<StorageError> GcsBackend::refuse(std::string_view method,
                                               const std::string& path) const {
  if (method == "DELETE" && prefix_.empty() && path == "/") {
    return located(StorageError(ErrorKind::Unexpected, "the vault root is not an object"));
  }
  return std::nullopt;
}

// Fetches or reuses the token, so the first signed request may cost a token round trip. Token
// errors become this request's error.
StorageResult<void> GcsBackend::sign(http::Request& request) {
  QUENRITH_TRY(token, access_token());
  if (!token->empty())
    request.headers.push_back({"Authorization", "Bearer " + std::string(*token)});
  return {};
}

// Adds ifGenerationMatch after "?" or "&", depending on whether the URL already has a query, so it
// works alongside alt=media or fields=generation.
void GcsBackend::pin(http::Request& request, const ObjectVersion& version) const {
  request.url.append(request.url.find('?') == std::string::npos ? "?" : "&");
  request.url.append("ifGenerationMatch=");
  http::append_percent_encoded(request.url, version.token, false);
}

// Returns the first x-goog-generation header, with the name matched case-insensitively, or an
// empty ObjectVersion when there is none.
ObjectVersion GcsBackend::version_of(const std::vector<http::Header>& headers) const {
  for (const http::Header& header : headers) {
    if (ascii_iequals(header.name, "x-goog-generation")) return ObjectVersion{header.value};
  }
  return {};
}

// fields=generation limits the metadata answer to the generation, which answered_version reads.
http::Request GcsBackend::version_request(const std::string& path) const {
  http::Request request;
  request.method = "GET";
  request.url = object_url(path) + "?fields=generation";
  return request;
}

// The parse error is redacted and cut to one line before it becomes the source.
StorageResult<ObjectVersion> GcsBackend::answered_version(const http::Response& response) const {
  auto generation = parse_generation(response.body_text());
  if (!generation) {
    return std::unexpected(StorageError(ErrorKind::Unexpected, "object metadata has no generation")
                               .with_source(first_line(redact(std::move(generation.error())))));
  }
  return ObjectVersion{std::move(*generation)};
}

// Gives no digest when a stored content encoding other than identity is reported. Otherwise it
// takes the first md5= item across all x-goog-hash headers, each split at commas and trimmed, so
// both "crc32c=<b64>, md5=<b64>" and a separate "md5=<b64>" header work. An item that is exactly
// "md5=" is ignored by the size check.
std::optional<crypto::Md5Digest> GcsBackend::whole_object_md5(
    const http::Response& response) const {
  if (const auto stored = response.header("x-goog-stored-content-encoding");
      stored && !ascii_iequals(trim_ascii_space(*stored), "identity")) {
    return std::nullopt;
  }
  // x-goog-hash comes as one header per hash or as one comma-separated list.
  for (const http::Header& header : response.headers) {
    if (!ascii_iequals(header.name, "x-goog-hash")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_ascii_space(rest.substr(0, comma));
      // After the last item, rest becomes empty and the loop ends.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.size() > 4 && ascii_iequals(item.substr(0, 4), "md5=")) {
        return md5_from_base64(item.substr(4));
      }
    }
  }
  return std::nullopt;
}

// Masks every string registered in secrets_ so far, so text redacted before a later token fetch
// does not cover that token.
std::string GcsBackend::redact(std::string text) const { return secrets_.redact(text); }

// Adds this backend's endpoint and bucket as context.
StorageError GcsBackend::located(StorageError error) const {
  error.context.emplace_back("endpoint", endpoint_);
  error.context.emplace_back("bucket", bucket_);
  return error;
}

// Empty when a credential exists. Otherwise the hint names the settings that would have supplied
// one, and names only the setting under the emulator, since nothing else is read there.
std::string_view GcsBackend::missing_credentials_hint() const {
  if (!anonymous()) return {};
  if (emulator_) {
    return "no credentials were found, so the request was sent unsigned: with "
           "STORAGE_EMULATOR_HOST set, only QUENRITH_CREDS_credential is read (a service-account "
           "key, its JSON or base64 of it)";
  }
  return "no credentials were found, so the request was sent unsigned: set "
         "QUENRITH_CREDS_credential to a service-account key (its JSON or base64 of it), or "
         "GOOGLE_APPLICATION_CREDENTIALS to a key file, or keep credentials in "
         "~/.config/gcloud/application_default_credentials.json";
}

// Names the operation by method, treating any method other than DELETE and HEAD as a download, and
// adds the status. It then adds the service's reason and message when the body parses as an error
// document, or else the body's first line. Each piece taken from the body is redacted before it is
// cut to one line, and the error kind follows the status.
StorageError GcsBackend::refused(const http::Response& response, std::string_view method) const {
  std::string message(method == "DELETE" ? "object delete"
                      : method == "HEAD"  ? "object metadata request"
                                          : "media download");
  message.append(" returned status ").append(std::to_string(response.status));
  if (auto parsed = parse_service_error(response.body_text())) {
    if (!parsed->reason.empty()) {
      message.append(", reason ").append(first_line(redact(std::move(parsed->reason))));
    }
    if (!parsed->message.empty()) {
      message.append(": ").append(first_line(redact(std::move(parsed->message))));
    }
  } else if (!response.body.empty()) {
    message.append(": ").append(first_line(redact(std::string(response.body_text()))));
  }
  return StorageError(kind_of_status(response.status), std::move(message));
}

}  // namespace quenrith::storage
