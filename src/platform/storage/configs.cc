/*
 * Turns a flat settings map into one config per store (local files, S3, GCS and Azure blob) and
 * builds a backend from it. Each from_settings only copies the keys that are present into optional
 * fields, without checking them. The matching build is where the checks happen: it parses part
 * size, connection count and limits, creates the backend and applies tuning and limits to it. An
 * Azure config can also come from a connection string. It is split into fields first, and those
 * fields are then turned into an endpoint and credentials.
 */
#include "platform/storage/configs.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/base64.h"
#include "lib/result.h"
#include "platform/storage/azure_backend.h"
#include "platform/storage/cloud_backend.h"
#include "platform/storage/cloud_common.h"
#include "platform/storage/fs_backend.h"
#include "platform/storage/gcs_backend.h"
#include "platform/storage/s3_backend.h"

namespace quenrith::storage {
namespace {

// A present key overwrites the field even when its value is empty, and an absent key leaves the
// field as it was. An empty value therefore still fails the is_set checks later.
void take(const Settings& settings, std::string_view key, std::optional<std::string>& field) {
  if (auto it = settings.find(std::string(key)); it != settings.end()) field = it->second;
}

// The match is exact and case-sensitive: "TRUE", "1" or "yes" all leave the switch off.
bool switched_on(const Settings& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  return it != settings.end() && (it->second == "on" || it->second == "true");
}

// The storage emulator's published development account.
constexpr std::string_view kDevAccountName = "devstoreaccount1";
// Filled in, together with the name and endpoint, only when a connection string sets
// UseDevelopmentStorage to true.
constexpr std::string_view kDevAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr std::string_view kDevBlobEndpoint = "http://127.0.0.1:10000/devstoreaccount1";
constexpr std::string_view kDefaultEndpointSuffix = "core.windows.net";

// The limits stay raw text here; transfer_limits parses them at build time.
void take_limits(const Settings& settings, LimitSettings& limits) {
  take(settings, "stall_rate", limits.stall_rate);
  take(settings, "stall_time", limits.stall_time);
  take(settings, "deadline_base", limits.deadline_base);
  take(settings, "deadline_rate", limits.deadline_rate);
}

// Applies the transfer settings to a built cloud backend.
template <class T>
StorageResult<std::unique_ptr<Backend>> tuned(StorageResult<std::unique_ptr<T>> built,
                                              const std::optional<std::string>& part_size,
                                              const std::optional<std::string>& max_connections,
                                              const LimitSettings& limit_settings,
                                              std::string_view service) {
  // Tuning and limits are parsed before `built` is unwrapped, so an invalid setting is reported
  // ahead of a failed backend creation, although creation has already run by the time this
  // function is called.
  QUENRITH_TRY(tuning, read_tuning(part_size, max_connections, service));
  QUENRITH_TRY(limits, transfer_limits(limit_settings, service));
  QUENRITH_TRY(backend, std::move(built));
  (*backend)->set_tuning(*tuning);
  (*backend)->set_limits(*limits);
  return std::unique_ptr<Backend>(std::move(*backend));
}

// The settings every cloud store takes: its root and how reads are tuned and limited.
template <class Config>
void take_cloud_settings(const Settings& settings, Config& config) {
  take(settings, "root", config.root);
  take(settings, "part_size", config.part_size);
  take(settings, "max_connections", config.max_connections);
  take_limits(settings, config.limits);
}

// An empty lookup falls back to the process environment, so callers may pass a default-constructed
// EnvLookup.
http::EnvLookup or_process(const http::EnvLookup& env) { return env ? env : http::process_env(); }

}  // namespace

// The file store takes no tuning or limit keys.
FsConfig FsConfig::from_settings(const Settings& settings) {
  FsConfig config;
  take(settings, "root", config.root);
  take(settings, "atomic_write_dir", config.atomic_write_dir);
  return config;
}

StorageResult<std::unique_ptr<Backend>> FsConfig::build() const {
  // This check comes before the root check, so an atomic_write_dir that is present but empty does
  // not trigger it.
  if (is_set(atomic_write_dir)) {
    return std::unexpected(build_error(
        ErrorKind::Unsupported, "fs",
        "atomic_write_dir is set, but it concerns writes, which are not supported: this store only "
        "reads and deletes files"));
  }
  if (!is_set(root)) {
    return std::unexpected(build_error(ErrorKind::ConfigInvalid, "fs", "root is not set"));
  }
  std::error_code ec;
  // The directory is created first because canonical fails on a path that does not exist. This
  // lets a fresh root work.
  std::filesystem::create_directories(*root, ec);
  if (ec) {
    return std::unexpected(
        build_error(ErrorKind::Unexpected, "fs", "failed to create root directory")
            .with_context("root", *root)
            .with_source(ec.message()));
  }
  // The backend receives an absolute path with symlinks and "." or ".." resolved.
  auto canonical = std::filesystem::canonical(*root, ec);
  if (ec) {
    return std::unexpected(
        build_error(ErrorKind::Unexpected, "fs", "failed to resolve root directory")
            .with_context("root", *root)
            .with_source(ec.message()));
  }
  auto backend = FsBackend::open(canonical.string());
  if (!backend) {
    // Errors from open keep their own kind and gain only the operation and service as context.
    return std::unexpected(
        std::move(backend.error()).with_operation("build").with_context("service", "fs"));
  }
  return std::unique_ptr<Backend>(std::move(*backend));
}

S3Config S3Config::from_settings(const Settings& settings) {
  S3Config config;
  take_cloud_settings(settings, config);
  take(settings, "bucket", config.bucket);
  take(settings, "endpoint", config.endpoint);
  take(settings, "region", config.region);
  take(settings, "access_key_id", config.access_key_id);
  take(settings, "secret_access_key", config.secret_access_key);
  take(settings, "security_token", config.security_token);
  take(settings, "role_arn", config.role_arn);
  take(settings, "external_id", config.external_id);
  take(settings, "server_side_encryption", config.server_side_encryption);
  take(settings, "server_side_encryption_aws_kms_key_id",
       config.server_side_encryption_aws_kms_key_id);
  take(settings, "server_side_encryption_customer_algorithm",
       config.server_side_encryption_customer_algorithm);
  take(settings, "server_side_encryption_customer_key", config.server_side_encryption_customer_key);
  take(settings, "server_side_encryption_customer_key_md5",
       config.server_side_encryption_customer_key_md5);
  // Both flags are always assigned, so a missing key means off.
  config.disable_config_load = switched_on(settings, "disable_config_load");
  config.enable_virtual_host_style = switched_on(settings, "enable_virtual_host_style");
  return config;
}

StorageResult<std::unique_ptr<Backend>> S3Config::build(const http::EnvLookup& env) const {
  // Unlike tuned, an invalid setting stops the build here before any backend is created. Tuning
  // and limits are applied only when creation succeeded; otherwise creation's error is returned
  // unchanged.
  QUENRITH_TRY(tuning, read_tuning(part_size, max_connections, "s3"));
  QUENRITH_TRY(request_limits, transfer_limits(limits, "s3"));
  auto built = build_s3_backend(*this, or_process(env));
  if (built) {
    // The tuning setters are reached through CloudBackend.
    static_cast<CloudBackend&>(**built).set_tuning(*tuning);
    static_cast<CloudBackend&>(**built).set_limits(*request_limits);
  }
  return built;
}

GcsConfig GcsConfig::from_settings(const Settings& settings) {
  GcsConfig config;
  take_cloud_settings(settings, config);
  take(settings, "bucket", config.bucket);
  take(settings, "endpoint", config.endpoint);
  take(settings, "credential", config.credential);
  take(settings, "scope", config.scope);
  return config;
}

StorageResult<std::unique_ptr<Backend>> GcsConfig::build(const http::EnvLookup& env) const {
  // Creation runs first, then tuned checks the settings and applies them.
  return tuned(GcsBackend::create(*this, or_process(env)), part_size, max_connections, limits,
               "gcs");
}

AzureConfig AzureConfig::from_settings(const Settings& settings) {
  AzureConfig config;
  take_cloud_settings(settings, config);
  take(settings, "container", config.container);
  take(settings, "endpoint", config.endpoint);
  take(settings, "account_name", config.account_name);
  take(settings, "account_key", config.account_key);
  take(settings, "sas_token", config.sas_token);
  return config;
}

namespace {

// Messages of the connection-string parser name fields and positions only: the text itself
// carries secrets.
std::unexpected<StorageError> connection_string_error(std::string message) {
  // The text is never echoed, because it may contain AccountKey or SharedAccessSignature values.
  return std::unexpected(StorageError(ErrorKind::ConfigInvalid, std::move(message))
                             .with_operation("from_connection_string")
                             .with_context("service", "azblob"));
}

// The fields of a connection string that concern blob access, as written (values trimmed).
struct ConnectionFields {
  // Each field stays empty unless its key appeared, which lets callers tell an absent key apart
  // from an empty value.
  std::optional<std::string> account_name, account_key, sas, blob_endpoint, protocol, suffix;
  bool development = false;
};

// Splits "Key=Value;Key=Value" (keys case-insensitive, empty segments skipped). Other keys
// (endpoints of other services, proxies) do not concern blob access and are ignored.
StorageResult<ConnectionFields> read_connection_fields(std::string_view text) {
  ConnectionFields fields;
  std::size_t index = 0;
  std::size_t start = 0;
  // Using <= also handles the piece after the last ';'. For example, "A=1;;B=2;" yields "A=1", "",
  // "B=2", "". The empty pieces are skipped but still counted in index, so positions in errors
  // count them too.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = trim_ascii_space(text.substr(start, end - start));
    start = end + 1;
    ++index;
    if (segment.empty()) continue;
    const std::size_t eq = segment.find('=');
    // Rejects segments with no '=' and segments like "=x" with an empty key. Only the first '='
    // splits the segment, so base64 keys ending in "==" and SAS query strings keep their own '='
    // characters.
    if (eq == std::string_view::npos || eq == 0) {
      return connection_string_error("connection string segment " + std::to_string(index) +
                                     " is not of the form Key=Value");
    }
    const std::string_view key = trim_ascii_space(segment.substr(0, eq));
    std::string value(trim_ascii_space(segment.substr(eq + 1)));
    if (ascii_iequals(key, "UseDevelopmentStorage")) {
      if (!ascii_iequals(value, "true") && !ascii_iequals(value, "false")) {
        return connection_string_error("UseDevelopmentStorage must be true or false");
      }
      // Once a segment says true, a later false does not turn development storage off.
      fields.development = fields.development || ascii_iequals(value, "true");
      continue;
    }
    const std::pair<std::string_view, std::optional<std::string>*> slots[] = {
        {"AccountName", &fields.account_name},
        {"AccountKey", &fields.account_key},
        {"SharedAccessSignature", &fields.sas},
        {"BlobEndpoint", &fields.blob_endpoint},
        {"DefaultEndpointsProtocol", &fields.protocol},
        {"EndpointSuffix", &fields.suffix}};
    for (const auto& [name, slot] : slots) {
      // Key names compare case-insensitively. A repeated key keeps its last value, and unknown
      // keys match no slot. At most one slot matches a key, so moving `value` is fine.
      if (ascii_iequals(key, name)) *slot = std::move(value);
    }
  }
  return fields;
}

// The blob endpoint: BlobEndpoint as given (without trailing '/'), else built from the account
// name, protocol and endpoint suffix.
StorageResult<std::string> blob_endpoint_of(const ConnectionFields& fields) {
  if (fields.blob_endpoint) {
    // A BlobEndpoint that is present but empty fails this check. The AccountName-based build below
    // is only reached when no BlobEndpoint appeared.
    if (!is_http_url(*fields.blob_endpoint)) {
      return connection_string_error("BlobEndpoint must start with http:// or https://");
    }
    std::string endpoint = *fields.blob_endpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return endpoint;
  }
  if (is_set(fields.account_name)) {
    return fields.protocol.value_or("https") + "://" + *fields.account_name + ".blob." +
           (is_set(fields.suffix) ? *fields.suffix : std::string(kDefaultEndpointSuffix));
  }
  return connection_string_error("connection string names neither BlobEndpoint nor AccountName");
}

}  // namespace

StorageResult<AzureConfig> AzureConfig::from_connection_string(std::string_view text) {
  QUENRITH_TRY(fields, read_connection_fields(text));

  AzureConfig config;
  // Development storage ignores every other field, including an AccountKey that would fail the
  // base64 check below.
  if (fields->development) {
    config.account_name = std::string(kDevAccountName);
    config.account_key = std::string(kDevAccountKey);
    config.endpoint = std::string(kDevBlobEndpoint);
    return config;
  }
  if (fields->account_key && !has_base64_shape(*fields->account_key)) {
    return connection_string_error("AccountKey is not valid base64");
  }
  // Unlike key names, protocol values compare case-sensitively, so "HTTPS" is rejected.
  if (fields->protocol && *fields->protocol != "https" && *fields->protocol != "http") {
    return connection_string_error("DefaultEndpointsProtocol must be http or https");
  }
  QUENRITH_TRY(endpoint, blob_endpoint_of(*fields));
  // This runs after the endpoint is resolved, so an endpoint error is reported first. An
  // AccountName that is present but empty also fails here when a key is given.
  if (fields->account_key && !is_set(fields->account_name)) {
    return connection_string_error("connection string has AccountKey without AccountName");
  }
  config.endpoint = std::move(*endpoint);
  config.account_name = std::move(fields->account_name);
  config.account_key = std::move(fields->account_key);
  if (fields->sas) {
    // A single leading '?' is dropped, so "?sv=x" is stored as "sv=x".
    if (fields->sas->starts_with('?')) fields->sas->erase(0, 1);
    config.sas_token = std::move(fields->sas);
  }
  return config;
}

StorageResult<std::unique_ptr<Backend>> AzureConfig::build(const http::EnvLookup& env) const {
  // Only the environment lookup is set on the client options; everything else keeps its default.
  http::ClientOptions client;
  client.env = or_process(env);
  return tuned(AzureBackend::create(*this, {}, client), part_size, max_connections, limits,
               "azblob");
}

}  // namespace quenrith::storage
