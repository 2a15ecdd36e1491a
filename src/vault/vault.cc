#include "vault/vault.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "platform/http/environment.h"
#include "platform/storage/configs.h"
#include "platform/url/url.h"

extern "C" char** environ;

namespace quenrith::vault {
namespace {

constexpr std::string_view kCredsPrefix = "QUENRITH_CREDS_";
constexpr const char* kAzureConnectionStringVar = "AZURE_STORAGE_CONNECTION_STRING";

// Fixed texts: callers and tests match these; do not reword. The functions below them put the
// vault URI into theirs.
constexpr std::string_view kCreateHandleFailure = "failed to create storage handle: ";
constexpr std::string_view kAzureConnectionStringFailure =
    "failed to parse azure connection string: ";
constexpr std::string_view kMissingBucket = "missing bucket";

std::string parse_failure(std::string_view vault_uri, std::string_view reason) {
  std::string message = "failed to parse storage url '";
  message.append(vault_uri).append("': ").append(reason);
  return message;
}

std::string no_host_failure(std::string_view vault_uri) {
  std::string message = "failed to get host from url '";
  message.append(vault_uri).append("'");
  return message;
}

std::string unsupported_failure(std::string_view vault_uri) {
  std::string message = "unsupported vault URI: ";
  message.append(vault_uri);
  return message;
}

std::string file_url_failure(std::string_view vault_uri, std::string_view reason) {
  std::string message = "file URL '";
  message.append(vault_uri).append("' ").append(reason);
  return message;
}

bool is_valid_utf8(std::string_view s) { return !find_invalid_utf8(s).has_value(); }

// The URL's host, when it has a non-empty one: an empty host (s3:///x) names no bucket either.
const std::string* host_of(const url::Url& url) {
  return url.host && !url.host->empty() ? &*url.host : nullptr;
}

// Whether "/"-separated `path` has a ".." segment.
bool has_parent_segment(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The local directory a file URL names. The host must be empty (the parser has already turned
// "localhost" into that): any other names another machine, or is the first segment of a mistyped
// relative path (file://tmp/x). The path is percent-decoded as every reader of file URLs does;
// the parser has resolved the ".." segments it could see, so one that appears only now was
// written with an encoded "/" and is refused as the backend refuses ".." in a vault path.
Result<std::string> file_root(std::string_view vault_uri, const url::Url& url) {
  if (const std::string* host = host_of(url)) {
    return fail(file_url_failure(
        vault_uri, "names host '" + *host +
                       "': a file vault must be local (file:///path or file://localhost/path)"));
  }
  std::string root = percent_decode(url.path);
  if (root.find('\0') != std::string::npos) {
    return fail(file_url_failure(vault_uri, "has %00 in its path: a path cannot hold a NUL byte"));
  }
  if (has_parent_segment(root)) {
    return fail(file_url_failure(
        vault_uri,
        "has a '..' segment once its path is percent-decoded: a vault root is named "
        "without '..'"));
  }
  return root;
}

// `text` with every invalid UTF-8 sequence replaced by U+FFFD: a decoded root may be any bytes,
// and messages are text.
std::string as_utf8_text(std::string text) {
  std::string out;
  std::string_view rest = text;
  while (auto bad = find_invalid_utf8(rest)) {
    out.append(rest.substr(0, bad->valid_up_to)).append("\xEF\xBF\xBD");
    if (bad->length == 0) return out;
    rest.remove_prefix(bad->valid_up_to + bad->length);
  }
  if (out.empty()) return text;
  out.append(rest);
  return out;
}

// Finishes a configured backend into a Vault.
Result<std::unique_ptr<Vault>> from_builder(
    storage::StorageResult<std::unique_ptr<storage::Backend>> built) {
  if (!built) return fail_with(kCreateHandleFailure, built.error().to_string());
  // The StorageHandle is the standard wrapping (normalised paths, directory reads refused, error
  // context). The module installs no log sink, so a logging layer would have nowhere to write.
  // Operations are plain blocking calls on the caller's thread: there is no run time to create, so
  // nothing can fail after the handle exists.
  return std::make_unique<Vault>(storage::StorageHandle(std::move(*built)));
}

}  // namespace

storage::Settings capture_env_credentials() {
  storage::Settings settings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!variable.starts_with(kCredsPrefix)) continue;
    const std::size_t eq = variable.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = variable.substr(kCredsPrefix.size(), eq - kCredsPrefix.size());
    const std::string_view value = variable.substr(eq + 1);
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) continue;
    settings.insert_or_assign(std::string(key), std::string(value));
  }
  return settings;
}

std::string loggable_vault(std::string_view vault_uri) {
  auto parsed = url::parse(vault_uri);
  if (!parsed) return {};
  return parsed->scheme + "://" + parsed->host.value_or("") + parsed->path;
}

Result<std::unique_ptr<Vault>> Vault::open(std::string_view vault_uri) {
  auto parsed = url::parse(vault_uri);
  if (!parsed) return fail(parse_failure(vault_uri, parsed.error()));
  const url::Url& url = *parsed;

  if (url.scheme == "file") {
    // Checked before anything is built: building creates the root.
    QUENRITH_TRY(root, file_root(vault_uri, url));
    auto config = storage::FsConfig::from_settings(capture_env_credentials());
    config.root = std::move(*root);
    auto vault = from_builder(config.build());
    if (!vault) return fail(as_utf8_text(std::move(vault.error())));
    return vault;
  }

  if (url.scheme == "gs" || url.scheme == "s3") {
    const storage::Settings settings = capture_env_credentials();
    const std::string* host = host_of(url);
    if (host == nullptr) return fail(parse_failure(vault_uri, kMissingBucket));
    std::string bucket = *host + url.path;
    if (url.scheme == "gs") {
      auto config = storage::GcsConfig::from_settings(settings);
      config.bucket = std::move(bucket);
      return from_builder(config.build());
    }
    auto config = storage::S3Config::from_settings(settings);
    config.bucket = std::move(bucket);
    return from_builder(config.build());
  }

  if (url.scheme == "azure") {
    storage::AzureConfig config;
    const auto connection_string = http::process_env()(kAzureConnectionStringVar);
    if (connection_string && is_valid_utf8(*connection_string)) {
      // The connection string alone says where and how: neither the settings nor the host count.
      auto from_text = storage::AzureConfig::from_connection_string(*connection_string);
      if (!from_text) {
        return fail_with(kAzureConnectionStringFailure, from_text.error().to_string());
      }
      config = std::move(*from_text);
      // How to read (not where or as whom) still comes from the settings.
      const auto tuning = storage::AzureConfig::from_settings(capture_env_credentials());
      config.part_size = tuning.part_size;
      config.max_connections = tuning.max_connections;
      config.limits = tuning.limits;
    } else {
      config = storage::AzureConfig::from_settings(capture_env_credentials());
      const std::string* host = host_of(url);
      if (host == nullptr) {
        return fail(no_host_failure(vault_uri));
      }
      // The port is not part of the endpoint.
      config.endpoint = "https://" + *host;
    }
    std::string_view container = url.path;
    while (container.starts_with('/')) container.remove_prefix(1);
    config.container = std::string(container);
    return from_builder(config.build());
  }

  return fail(unsupported_failure(vault_uri));
}

namespace {

FileError file_error(const storage::StorageError& error) {
  return {error.kind == storage::ErrorKind::NotFound, error.to_string()};
}

// A storage layer result as the driver sees it.
template <class T>
FileResult<T> as_file_result(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(file_error(result.error()));
  return std::move(*result);
}

// Each of `results` as the driver sees it.
template <class T>
std::vector<FileResult<T>> as_file_results(std::vector<storage::StorageResult<T>> results) {
  std::vector<FileResult<T>> converted;
  converted.reserve(results.size());
  for (auto& result : results) converted.push_back(as_file_result(std::move(result)));
  return converted;
}

}  // namespace

FileResult<Buffer> Vault::read_file(const vault_paths::VaultPath& path, std::uint64_t max_size,
                                    storage::ObjectVersion* version) {
  return as_file_result(operator_.read(path.to_vault_path(), max_size, version));
}

FileResult<storage::ObjectVersion> Vault::current_version(const vault_paths::VaultPath& path) {
  return as_file_result(operator_.current_version(path.to_vault_path()));
}

std::vector<FileOutcome> Vault::read_files(std::span<const vault_paths::VaultPath> paths,
                                           std::span<storage::ObjectSink* const> sinks,
                                           const storage::InterruptCheck& interrupted) {
  std::vector<storage::ReadJob> jobs;
  jobs.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    jobs.push_back({paths[i].to_vault_path(), sinks[i]});
  std::vector<FileOutcome> outcomes;
  outcomes.reserve(paths.size());
  for (const storage::ReadOutcome& outcome : operator_.read_many(jobs, interrupted)) {
    FileOutcome file{std::nullopt, outcome.stopped_by_sink, {}};
    if (outcome.result) {
      file.version = *outcome.result;
    } else if (!outcome.stopped_by_sink) {
      file.error = file_error(outcome.result.error());
    }
    outcomes.push_back(std::move(file));
  }
  return outcomes;
}

FileResult<void> Vault::delete_file(const vault_paths::VaultPath& path) {
  auto removed = operator_.remove(path.to_vault_path());
  if (!removed) return std::unexpected(file_error(removed.error()));
  return {};
}

FileResult<storage::Removal> Vault::delete_file_version(const vault_paths::VaultPath& path,
                                                        const storage::ObjectVersion& version) {
  return as_file_result(operator_.remove_version(path.to_vault_path(), version));
}

std::vector<FileResult<storage::ObjectVersion>> Vault::current_versions(
    std::span<const vault_paths::VaultPath> paths) {
  std::vector<std::string> rendered;
  rendered.reserve(paths.size());
  for (const vault_paths::VaultPath& path : paths) rendered.push_back(path.to_vault_path());
  return as_file_results(operator_.current_versions(rendered));
}

std::vector<FileResult<storage::Removal>> Vault::delete_file_versions(
    std::span<const vault_paths::VaultPath> paths,
    std::span<const storage::ObjectVersion> versions) {
  std::vector<storage::VersionedObject> objects;
  objects.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    objects.push_back({paths[i].to_vault_path(), versions[i]});
  }
  return as_file_results(operator_.remove_versions(objects));
}

}  // namespace quenrith::vault
