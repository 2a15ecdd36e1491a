/*
 * Turns an S3Config and the process environment into S3Options, and gives an S3Backend the request
 * building, signing and response reading it needs to read and delete objects. resolve refuses role
 * settings, write-side encryption and half-given pairs, and splits the bucket from the key prefix.
 * find_sources then fills credentials, region and endpoint from the settings, the AWS environment
 * variables and the chosen profile of the shared files, with the earliest source winning per
 * field. The backend builds each request with unsigned_request and signs it with the current clock
 * on every attempt. Responses are judged by status and the XML Code element, and error text has
 * known secrets replaced.
 */
#include "platform/storage/s3_backend.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base64.h"
#include "lib/result.h"
#include "lib/file.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/http/uri_encoding.h"
#include "platform/storage/cloud_common.h"
#include "platform/storage/s3_signing.h"

namespace quenrith::storage {
namespace {

constexpr std::string_view kService = "s3";
// Shared files are small; anything larger is not one.
constexpr std::size_t kMaxSharedFileBytes = 1 << 20;
// Used when a customer key is given without server_side_encryption_customer_algorithm.
constexpr std::string_view kDefaultCustomerAlgorithm = "AES256";
// The customer key must base64-decode to exactly this many bytes.
constexpr std::size_t kCustomerKeyBytes = 32;

StorageError config_error(ErrorKind kind, std::string message) {
  return build_error(kind, kService, std::move(message));
}

std::unexpected<StorageError> invalid(std::string message) {
  return std::unexpected(config_error(ErrorKind::ConfigInvalid, std::move(message)));
}

std::optional<std::string> env_value(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // A variable set to the empty string counts as unset, so AWS_REGION= falls through to
  // AWS_DEFAULT_REGION.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// "~/x" -> "$HOME/x", as the AWS tools expand the file variables.
std::string expand_home(const std::string& path, const EnvLookup& env) {
  // Only "~" alone or "~/..." expands. "~user/x" comes back unchanged, and so does any path when
  // HOME is unset or empty.
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = env_value(env, "HOME")) return *home + path.substr(1);
  }
  return path;
}

// Reads a shared file; a missing, unreadable or oversized one counts as absent, and so does
// anything but a regular file (a FIFO would block the pull until someone writes to it).
std::optional<std::string> read_shared_file(const std::string& path) {
  std::error_code ec;
  // ec takes any filesystem error, so a path that does not exist or cannot be examined gives false
  // instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_small_file(path, kMaxSharedFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One profile's section of each shared file; a file without the profile has none.
struct SharedProfile {
  std::optional<std::map<std::string, std::string>> credentials;  // from the credentials file
  std::optional<std::map<std::string, std::string>> config;       // from the config file
  // The credentials file is asked first, then the config file. An empty value is skipped, so
  // "region =" in the credentials file lets the config file's region through.
  std::optional<std::string> get(const std::string& key) const {
    for (const auto* section : {&credentials, &config}) {
      if (!*section) continue;
      if (auto it = (*section)->find(key); it != (*section)->end() && !it->second.empty()) {
        return it->second;
      }
    }
    return std::nullopt;
  }
  // True once the profile's header appeared in either file, even with no keys under it.
  bool exists() const { return credentials.has_value() || config.has_value(); }
};

// base64(MD5(base64-decoded key)), which S3 asks for beside a customer key. Bits set beyond the
// last byte are taken as zero rather than refused: the key is sent as written, and its MD5 is that
// of the bytes any decoder reads from it.
std::optional<std::string> customer_key_md5(std::string_view key_base64) {
  if (key_base64.empty()) return std::nullopt;
  // Sized for the longest decoding of the text and held in SecretBytes, since it will hold the raw
  // key.
  crypto::SecretBytes raw(base64_decoded_capacity(key_base64));
  const auto length = decode_base64(key_base64, raw.span(), {.allow_trailing_bits = true});
  // A decoding failure, or a key that is not exactly 32 bytes, yields no MD5, and customer_key
  // turns that into a refusal.
  if (!length || *length != kCustomerKeyBytes) return std::nullopt;
  const auto digest = crypto::md5(raw.span().first(*length));
  if (!digest) return std::nullopt;
  return encode_base64(*digest);
}

struct Endpoint {
  std::string scheme, authority, base_path;
};

StorageResult<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint out;
  std::string_view rest;
  if (text.starts_with("https://")) {
    out.scheme = "https";
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    out.scheme = "http";
    rest = text.substr(7);
  } else {
    return invalid("endpoint must start with http:// or https://");
  }
  // These are refused anywhere after the scheme, so a user:password@ part never reaches the
  // options.
  if (rest.find_first_of("?#@ ") != std::string_view::npos) {
    return invalid("endpoint must be scheme://host[:port][/path], without user, query or fragment");
  }
  const std::size_t slash = rest.find('/');
  out.authority = std::string(rest.substr(0, slash));
  if (out.authority.empty()) return invalid("endpoint has no host");
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    out.base_path = std::string(path);
  }
  return out;
}

bool dns_compatible(std::string_view bucket) {
  // Accepts only lower-case letters, digits, '-' and '.', with no dot at either end.
  if (bucket.empty() || bucket.front() == '.' || bucket.back() == '.') return false;
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// The text of the first <tag>...</tag>, entities decoded, control characters blanked, bounded.
std::optional<std::string> xml_element(std::string_view xml, std::string_view tag) {
  const auto element = xml_element_raw(xml, tag);
  if (!element) return std::nullopt;
  std::string_view raw = *element;
  std::string out;
  // Output stops at kMaxServiceMessage bytes, and the "..." below marks input left over.
  while (!raw.empty() && out.size() < kMaxServiceMessage) {
    // xml_entity gives the decoded character and how many bytes it consumed.
    if (const auto entity = xml_entity(raw)) {
      out.push_back(entity->first);
      raw.remove_prefix(entity->second);
      continue;
    }
    const auto c = static_cast<unsigned char>(raw.front());
    // Control bytes, newlines included, become spaces, so a service message stays on one line in
    // the error text.
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : raw.front());
    raw.remove_prefix(1);
  }
  if (!raw.empty()) out.append("...");
  return std::string(trim_ascii_space(out));
}

std::optional<std::string> error_code(const http::Response& response) {
  // A successful response has no error code even if its body contains a Code element.
  if (response.success()) return std::nullopt;
  return xml_element(response.body_text(), "Code");
}

// S3 asks clients to slow down or to resend with these codes, sometimes under status 400.
bool retry_by_code(const http::Response& response) {
  const auto code = error_code(response);
  // Either code asks for a retry, whatever the status.
  return code && (*code == "SlowDown" || *code == "RequestTimeout");
}

long long system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reads INI-style text into a map from profile name to lower-cased keys with trimmed values.
// section points into profiles, which stays valid because std::map never moves its elements on
// insertion.
AwsProfiles parse_aws_shared_file(std::string_view text, bool config_file) {
  AwsProfiles profiles;
  std::map<std::string, std::string>* section = nullptr;
  // Set only right after a key line, so indented lines under a key are skipped, while an indented
  // line after a header is read as a key.
  std::string* last_value = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Files with CRLF line ends parse the same as LF ones.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    line = trim_ascii_space(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (indented && last_value != nullptr) {
      // A continuation: nested settings ("s3 =" then "  addressing_style = ...") are not ours.
      continue;
    }
    last_value = nullptr;
    if (line.front() == '[') {
      section = nullptr;
      // A header without its closing bracket leaves section null, so its keys are dropped until
      // the next valid header.
      if (!line.ends_with(']')) continue;
      std::string_view name = trim_ascii_space(line.substr(1, line.size() - 2));
      // In the config file, profiles are named "[profile dev]", except "[default]"; a plain
      // "[dev]" there is ignored, while the credentials file uses "[dev]" directly. substr(8)
      // drops "profile" and the one blank after it.
      if (config_file && name != "default") {
        if (!name.starts_with("profile ") && !name.starts_with("profile\t")) continue;
        name = trim_ascii_space(name.substr(8));
      }
      if (name.empty()) continue;
      // A name seen twice adds to the same section.
      section = &profiles[std::string(name)];
      continue;
    }
    if (section == nullptr) continue;
    // The first '=' or ':' splits key from value, so the value may contain more of both.
    const std::size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) continue;
    const std::string key = ascii_lower(trim_ascii_space(line.substr(0, eq)));
    if (key.empty()) continue;
    auto& slot = (*section)[key];
    // A later line with the same key overwrites the earlier value. An empty value is stored, and
    // SharedProfile::get skips it later.
    slot = std::string(trim_ascii_space(line.substr(eq + 1)));
    last_value = &slot;
  }
  return profiles;
}

namespace {

// What one source of settings gives; an empty field is looked for in the next source.
struct Found {
  std::optional<S3Credentials> credentials;
  std::optional<std::string> region, endpoint;
};

// What is still open once some sources were looked at. A source reads only these (and refuses
// only a half-given credential it would have used).
struct Wanted {
  bool credentials = false, region = false, endpoint = false;
  bool any() const { return credentials || region || endpoint; }
};

// The endpoint is wanted only when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS has not ruled out the
// environment and files.
Wanted still_open(const Found& found, bool endpoint_may_come_from_config) {
  return {!found.credentials, !found.region, !found.endpoint && endpoint_may_come_from_config};
}

// Fills what `into` lacks from `from`.
void merge(Found& into, Found from) {
  // Credentials move as a whole, so key, secret and token come from one source.
  if (!into.credentials) into.credentials = std::move(from.credentials);
  if (!into.region) into.region = std::move(from.region);
  if (!into.endpoint) into.endpoint = std::move(from.endpoint);
}

// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true: neither the environment nor the files name the
// endpoint.
bool ignores_configured_endpoints(const EnvLookup& env) {
  // Compared after lower-casing, so "TRUE" counts too; any other value does not.
  return ascii_lower(env_value(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or("")) == "true";
}

StorageResult<Found> from_settings(const S3Config& config) {
  Found found;
  const bool has_key = is_set(config.access_key_id);
  const bool has_secret = is_set(config.secret_access_key);
  // Giving only one of the pair is refused rather than completed from another source.
  if (has_key != has_secret) {
    return invalid("access_key_id and secret_access_key must be given together");
  }
  if (has_key) {
    found.credentials =
        S3Credentials{*config.access_key_id, *config.secret_access_key,
                      is_set(config.security_token) ? config.security_token : std::nullopt};
  }
  if (is_set(config.region)) found.region = config.region;
  if (is_set(config.endpoint)) found.endpoint = config.endpoint;
  return found;
}

StorageResult<Found> from_environment(const EnvLookup& env, Wanted wanted) {
  Found found;
  // Once the settings gave credentials, these variables are not read, so a half-set pair here is
  // then no error.
  if (wanted.credentials) {
    const auto key = env_value(env, "AWS_ACCESS_KEY_ID");
    const auto secret = env_value(env, "AWS_SECRET_ACCESS_KEY");
    if (key.has_value() != secret.has_value()) {
      return invalid("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together");
    }
    if (key) {
      auto token = env_value(env, "AWS_SESSION_TOKEN");
      // AWS_SESSION_TOKEN wins over AWS_SECURITY_TOKEN. Below, AWS_REGION wins over
      // AWS_DEFAULT_REGION in the same way, and AWS_ENDPOINT_URL_S3 over AWS_ENDPOINT_URL.
      if (!token) token = env_value(env, "AWS_SECURITY_TOKEN");
      found.credentials = S3Credentials{*key, *secret, std::move(token)};
    }
  }
  if (wanted.region) {
    found.region = env_value(env, "AWS_REGION");
    if (!found.region) found.region = env_value(env, "AWS_DEFAULT_REGION");
  }
  if (wanted.endpoint) {
    found.endpoint = env_value(env, "AWS_ENDPOINT_URL_S3");
    if (!found.endpoint) found.endpoint = env_value(env, "AWS_ENDPOINT_URL");
  }
  return found;
}

// The profile chosen by AWS_PROFILE (or AWS_DEFAULT_PROFILE, or "default") in the shared
// credentials and config files; a file that is missing or unreadable counts as empty.
struct ChosenProfile {
  std::string name;
  bool named = false;  // chosen by AWS_PROFILE
  SharedProfile sections;
};

ChosenProfile choose_profile(const EnvLookup& env) {
  ChosenProfile chosen;
  const auto named = env_value(env, "AWS_PROFILE");
  chosen.named = named.has_value();
  // The profile is AWS_PROFILE, else AWS_DEFAULT_PROFILE, else "default". Only AWS_PROFILE marks
  // the choice as named.
  chosen.name = named ? *named : env_value(env, "AWS_DEFAULT_PROFILE").value_or("default");
  const std::string home = env_value(env, "HOME").value_or("");
  const auto section_of =
      [&](const char* variable, const char* home_file,
          bool config_file) -> std::optional<std::map<std::string, std::string>> {
    // The file variable wins over the home default and is itself "~"-expanded. With neither HOME
    // nor the variable set, the path is empty and that file gives no section.
    const std::string path =
        expand_home(env_value(env, variable).value_or(home.empty() ? "" : home + home_file), env);
    if (path.empty()) return std::nullopt;
    const auto text = read_shared_file(path);
    if (!text) return std::nullopt;
    auto profiles = parse_aws_shared_file(*text, config_file);
    // Only the chosen profile's section is kept; the file's other profiles are discarded.
    const auto it = profiles.find(chosen.name);
    if (it == profiles.end()) return std::nullopt;
    return std::move(it->second);
  };
  chosen.sections.credentials =
      section_of("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials", false);
  chosen.sections.config = section_of("AWS_CONFIG_FILE", "/.aws/config", true);
  return chosen;
}

StorageResult<std::optional<S3Credentials>> profile_credentials(const ChosenProfile& chosen) {
  const SharedProfile& profile = chosen.sections;
  const auto refuse = [&](ErrorKind kind, std::string message) {
    return std::unexpected(
        config_error(kind, std::move(message)).with_context("profile", chosen.name));
  };
  // Only a profile named through AWS_PROFILE must exist. A missing "default" or
  // AWS_DEFAULT_PROFILE profile just gives nothing.
  if (chosen.named && !profile.exists()) {
    return refuse(ErrorKind::ConfigInvalid,
                  "the AWS profile named by AWS_PROFILE is in neither the credentials nor the "
                  "config file");
  }
  const auto key = profile.get("aws_access_key_id");
  const auto secret = profile.get("aws_secret_access_key");
  // Because get looks in both files, the key may come from the credentials file and the secret
  // from the config file.
  if (key.has_value() != secret.has_value()) {
    return refuse(ErrorKind::ConfigInvalid,
                  "profile has only one of aws_access_key_id and aws_secret_access_key");
  }
  if (key) {
    auto token = profile.get("aws_session_token");
    if (!token) token = profile.get("aws_security_token");
    return S3Credentials{*key, *secret, std::move(token)};
  }
  // Static keys take precedence: these settings are refused only when the profile has no key pair.
  for (const char* unsupported : {"role_arn", "credential_process", "sso_session", "sso_start_url",
                                  "web_identity_token_file"}) {
    if (profile.get(unsupported)) {
      return refuse(ErrorKind::Unsupported,
                    std::string("profile obtains its credentials through ") + unsupported +
                        ", which is not supported: give static keys instead");
    }
  }
  // No credentials here leaves the field empty after resolve, and requests then go unsigned.
  return std::nullopt;
}

StorageResult<Found> from_shared_files(const EnvLookup& env, Wanted wanted) {
  const ChosenProfile chosen = choose_profile(env);
  Found found;
  if (wanted.credentials) {
    // Profile errors surface only while credentials are still wanted, so a bad profile goes
    // unreported once earlier sources gave keys.
    QUENRITH_TRY(credentials, profile_credentials(chosen));
    found.credentials = std::move(*credentials);
  }
  // region and endpoint_url are looked up in the credentials file before the config file, like the
  // keys.
  if (wanted.region) found.region = chosen.sections.get("region");
  if (wanted.endpoint) found.endpoint = chosen.sections.get("endpoint_url");
  return found;
}

// Where the credentials, region and endpoint come from, the first source that gives one winning:
// the settings; then, unless disable_config_load is on, the AWS environment variables and then the
// chosen profile of the shared files, each looked at only for what is still open (with
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true neither names the endpoint); then the defaults (see
// resolve).
StorageResult<Found> find_sources(const S3Config& config, const EnvLookup& env) {
  auto found = from_settings(config);
  // With disable_config_load on, only the settings count. A settings error is returned as it is.
  if (!found || config.disable_config_load) return found;
  const bool endpoint_may_come_from_config = !ignores_configured_endpoints(env);
  using Source = StorageResult<Found> (*)(const EnvLookup&, Wanted);
  for (const Source source : {Source{&from_environment}, Source{&from_shared_files}}) {
    const Wanted wanted = still_open(*found, endpoint_may_come_from_config);
    // Once nothing is open the loop stops, so the shared files are not read at all when the
    // environment filled every field.
    if (!wanted.any()) break;
    QUENRITH_TRY(more, source(env, wanted));
    merge(*found, std::move(*more));
  }
  return found;
}

// The bucket, and the key prefix: the URI's path after the bucket name, then "root".
StorageResult<void> place_bucket(const S3Config& config, S3Options& options) {
  const std::string_view full_bucket = *config.bucket;
  const std::size_t slash = full_bucket.find('/');
  options.bucket = std::string(full_bucket.substr(0, slash));
  if (options.bucket.empty()) return invalid("bucket is empty");
  if (slash != std::string_view::npos) {
    // The part after the first slash, such as "a/b" in "logs/a/b", becomes the key prefix through
    // segments and join_prefix; root's prefix is appended after it.
    options.prefix = join_prefix(segments(full_bucket.substr(slash + 1)), 0);
  }
  if (config.root) options.prefix += join_prefix(segments(*config.root), 0);
  // In virtual-host style the bucket name becomes part of the host name.
  if (options.virtual_host_style && !dns_compatible(options.bucket)) {
    return invalid(
        "virtual-host style needs a bucket name of lower-case letters, digits, '-' and '.'");
  }
  return {};
}

StorageResult<void> set_endpoint(const std::string& endpoint_text, S3Options& options) {
  auto parsed = parse_endpoint(endpoint_text);
  if (!parsed) {
    // An endpoint with user information may carry a password: it is not quoted.
    if (endpoint_text.find('@') == std::string::npos) {
      parsed.error().context.emplace_back("endpoint", endpoint_text);
    }
    return std::unexpected(std::move(parsed.error()));
  }
  options.scheme = std::move(parsed->scheme);
  options.authority = std::move(parsed->authority);
  options.base_path = std::move(parsed->base_path);
  return {};
}

// The SSE-C settings: a customer key to send with every read, or none.
StorageResult<std::optional<S3CustomerKey>> customer_key(const S3Config& config) {
  if (!is_set(config.server_side_encryption_customer_key)) {
    // An algorithm or MD5 without the key is refused rather than ignored.
    if (is_set(config.server_side_encryption_customer_algorithm) ||
        is_set(config.server_side_encryption_customer_key_md5)) {
      return invalid(
          "server_side_encryption_customer_algorithm and _key_md5 need "
          "server_side_encryption_customer_key");
    }
    return std::nullopt;
  }
  const std::string& key = *config.server_side_encryption_customer_key;
  auto md5 = customer_key_md5(key);
  if (!md5) {
    return invalid("server_side_encryption_customer_key must be the base64 of a 32-byte key");
  }
  // A given MD5 must equal the computed base64 text exactly, character for character.
  if (is_set(config.server_side_encryption_customer_key_md5) &&
      *config.server_side_encryption_customer_key_md5 != *md5) {
    return invalid(
        "server_side_encryption_customer_key_md5 does not match "
        "server_side_encryption_customer_key");
  }
  return S3CustomerKey{is_set(config.server_side_encryption_customer_algorithm)
                           ? *config.server_side_encryption_customer_algorithm
                           : std::string(kDefaultCustomerAlgorithm),
                       key, std::move(*md5)};
}

StorageResult<S3Options> resolve(const S3Config& config, const EnvLookup& env) {
  // These checks run first, so an unsupported setting is reported even when everything else is
  // valid.
  if (is_set(config.role_arn)) {
    return std::unexpected(config_error(
        ErrorKind::Unsupported,
        "role_arn is set, but assuming a role is not supported: give access_key_id and "
        "secret_access_key (or a session's security_token) instead"));
  }
  if (is_set(config.external_id)) {
    return std::unexpected(config_error(
        ErrorKind::Unsupported,
        "external_id is set, but it only serves to assume a role, which is not supported"));
  }
  // Encryption that the store applies when it writes an object: this backend writes nothing.
  for (const auto& [name, value] :
       {std::pair{"server_side_encryption", &config.server_side_encryption},
        std::pair{"server_side_encryption_aws_kms_key_id",
                  &config.server_side_encryption_aws_kms_key_id}}) {
    if (is_set(*value)) {
      return std::unexpected(config_error(
          ErrorKind::Unsupported,
          std::string(name) +
              " is set, but it concerns writes, which are not supported: this store only reads "
              "and deletes objects (server_side_encryption_customer_key serves reads)"));
    }
  }
  S3Options options;
  options.virtual_host_style = config.enable_virtual_host_style;
  options.aws_config_read = !config.disable_config_load;
  // The bucket is placed before any source is read, so bucket errors come first and no file is
  // opened for a config refused anyway.
  QUENRITH_TRY_VOID(place_bucket(config, options));

  QUENRITH_TRY(found, find_sources(config, env));
  options.credentials = std::move(found->credentials);
  options.region = found->region.value_or(std::string(kS3DefaultRegion));
  const std::string endpoint =
      found->endpoint.value_or("https://s3." + options.region + ".amazonaws.com");
  QUENRITH_TRY_VOID(set_endpoint(endpoint, options));

  QUENRITH_TRY(key, customer_key(config));
  options.customer_key = std::move(*key);
  return options;
}

}  // namespace

StorageResult<S3Options> resolve_s3_options(const S3Config& config, const EnvLookup& env) {
  if (!is_set(config.bucket)) return invalid("bucket is empty");
  auto options = resolve(config, env);
  if (!options) {
    // Every refusal names the bucket it was for, right after the service.
    auto& context = options.error().context;
    const auto at = context.empty() ? context.end() : context.begin() + 1;
    context.insert(at, {"bucket", *config.bucket});
  }
  return options;
}

StorageResult<std::unique_ptr<S3Backend>> S3Backend::create(S3Options options,
                                                            const http::ClientOptions& client,
                                                            http::RetryPolicy retry, Clock clock) {
  auto http_client = http::Client::create(client);
  if (!http_client) {
    return std::unexpected(config_error(ErrorKind::Unexpected, "failed to create http client")
                               .with_source(http_client.error()));
  }
  // A null clock falls back to the system clock in whole seconds.
  if (!clock) clock = &system_seconds;
  return std::unique_ptr<S3Backend>(new S3Backend(std::move(options), std::move(*http_client),
                                                  std::move(retry), std::move(clock)));
}

std::string S3Backend::object_key(const std::string& path) const {
  // Path "/" maps to the prefix alone; with no prefix that is the empty key that refuse rejects.
  // Every other path is appended to the prefix as it is.
  return options_.prefix + (path == "/" ? std::string() : path);
}

http::Request S3Backend::object_request(std::string_view method, const std::string& path) const {
  return unsigned_request(method, object_key(path));
}

http::Request S3Backend::unsigned_request(std::string_view method, std::string_view key) const {
  std::string host;
  std::string target = options_.base_path;
  if (options_.virtual_host_style) {
    // Example: bucket "logs" with authority "s3.eu-west-1.amazonaws.com" gives host
    // "logs.s3.eu-west-1.amazonaws.com" and no bucket in the path. Path style instead puts "/logs"
    // after base_path.
    host = options_.bucket + "." + options_.authority;
  } else {
    host = options_.authority;
    target.push_back('/');
    http::append_percent_encoded(target, options_.bucket, false);
  }
  target.push_back('/');
  // Every byte but the unreserved ones and "/" is escaped, so "..", "%" and spaces reach S3 as
  // literal key characters.
  http::append_percent_encoded(target, key, true);

  http::Request request;
  request.method = std::string(method);
  request.url = options_.scheme + "://" + host + target;
  // Host goes in before signing, so it is among the headers handed to the signer.
  request.headers.push_back({"Host", host});
  // A HEAD of an object stored under a customer key needs the key as much as a GET does.
  if (options_.customer_key && (method == "GET" || method == "HEAD")) {
    request.headers.push_back(
        {"x-amz-server-side-encryption-customer-algorithm", options_.customer_key->algorithm});
    request.headers.push_back(
        {"x-amz-server-side-encryption-customer-key", options_.customer_key->key});
    request.headers.push_back(
        {"x-amz-server-side-encryption-customer-key-MD5", options_.customer_key->key_md5});
  }
  return request;
}

void S3Backend::sign_at(http::Request& request, long long unix_seconds) const {
  // Without credentials the request stays unsigned, and missing_credentials_hint explains the
  // failures that follow.
  if (!options_.credentials) return;
  const S3Credentials& credentials = *options_.credentials;
  // The target as sent: what follows "scheme://host" in the URL.
  const std::size_t authority = request.url.find("://");
  const std::size_t slash =
      authority == std::string::npos ? std::string::npos : request.url.find('/', authority + 3);
  const std::string target = slash == std::string::npos ? "/" : request.url.substr(slash);
  const std::string date = s3::amz_date(unix_seconds);
  // These headers are pushed before the signing request takes request.headers, so they are in the
  // signer's input. Authorization is appended only after the signature is computed.
  request.headers.push_back({"x-amz-date", date});
  // Reads and deletes send no body, so the empty payload's hash is both sent and signed.
  request.headers.push_back({"x-amz-content-sha256", std::string(s3::kEmptyPayloadHash)});
  if (credentials.session_token) {
    request.headers.push_back({"x-amz-security-token", *credentials.session_token});
  }
  const s3::SigningRequest signing{.method = request.method,
                                   .canonical_uri = target,
                                   .query = "",
                                   .headers = request.headers,
                                   .payload_hash = s3::kEmptyPayloadHash};
  const s3::SigningKey signing_key{.access_key_id = credentials.access_key_id,
                                   .secret_access_key = credentials.secret_access_key,
                                   .region = options_.region,
                                   .service = kService};
  request.headers.push_back({"Authorization", s3::authorization(signing, signing_key, date)});
}

StorageResult<void> S3Backend::sign(http::Request& request) {
  // Signed afresh for every attempt, so a retry after a long stall carries a current date.
  sign_at(request, clock_());
  return {};
}

std::optional<StorageError> S3Backend::refuse(std::string_view method,
                                              const std::string& path) const {
  if (!object_key(path).empty()) return std::nullopt;
  // An empty key would address the bucket itself.
  return StorageError(ErrorKind::IsADirectory, method == "DELETE"
                                                   ? "refusing to delete the bucket root"
                                                   : "read path is a directory");
}

bool S3Backend::retry_response(const http::Response& response) const {
  // Only the SlowDown and RequestTimeout codes are judged here.
  return retry_by_code(response);
}

std::string S3Backend::redact(std::string text) const {
  // This marker is local to the backend and differs from storage::kRedacted.
  constexpr std::string_view kRedacted = "[redacted]";
  if (options_.credentials) {
    // Exact occurrences of the secret access key, the session token and the customer key are
    // replaced.
    replace_all(text, options_.credentials->secret_access_key, kRedacted);
    if (options_.credentials->session_token) {
      replace_all(text, *options_.credentials->session_token, kRedacted);
    }
  }
  if (options_.customer_key) replace_all(text, options_.customer_key->key, kRedacted);
  return text;
}

bool S3Backend::object_missing(const http::Response& response) const {
  // A 404 without a parsable code also counts as a missing object, since an empty optional
  // compares unequal to "NoSuchBucket".
  return response.status == 404 && error_code(response) != "NoSuchBucket";
}

bool S3Backend::refuses_condition(const http::Response& response) const {
  // Either status 501, or the NotImplemented code under any status, means the condition is not
  // supported.
  return response.status == 501 || error_code(response) == "NotImplemented";
}

StorageError S3Backend::refused(const http::Response& response, std::string_view) const {
  const auto code = error_code(response);
  const auto message = xml_element(response.body_text(), "Message");
  // A missing bucket is a configuration fault, not a missing object.
  const ErrorKind kind = response.status == 404 && code == "NoSuchBucket"
                             ? ErrorKind::Unexpected
                             : kind_of_status(response.status);
  // Example: status 403 with code AccessDenied and message "Access Denied" gives "http status 403,
  // AccessDenied: Access Denied". With no code it gives "http status 403, Access Denied".
  std::string text = "http status " + std::to_string(response.status);
  if (code) text.append(", ").append(*code);
  if (message) text.append(code ? ": " : ", ").append(*message);
  StorageError error(kind, std::move(text));
  if (response.status == 301) {
    // A wrong region: S3 names the right one.
    if (auto region = response.header("x-amz-bucket-region")) {
      // Header values pass through redact before they join the error.
      error.context.emplace_back("bucket_region", redact(std::string(*region)));
    }
  }
  if (auto id = response.header("x-amz-request-id")) {
    error.context.emplace_back("request_id", redact(std::string(*id)));
  }
  return error;
}

std::optional<crypto::Md5Digest> S3Backend::whole_object_md5(const http::Response& response) const {
  const auto etag = response.header("ETag");
  // Only a quoted run of 2 * kMd5Size characters is accepted. ETags with a suffix, as multipart
  // uploads give, differ in length and are refused.
  if (!etag || etag->size() != 2 * crypto::kMd5Size + 2 || etag->front() != '"' ||
      etag->back() != '"') {
    return std::nullopt;
  }
  // "aws:kms" and "aws:kms:dsse" make the ETag something other than the content's MD5.
  if (const auto sse = response.header("x-amz-server-side-encryption"); sse && *sse != "AES256") {
    return std::nullopt;
  }
  // Under a customer key the ETag is not the content's MD5 either, whether the options or the
  // response say so.
  if (options_.customer_key || response.header("x-amz-server-side-encryption-customer-algorithm")) {
    return std::nullopt;
  }
  return md5_from_hex(etag->substr(1, 2 * crypto::kMd5Size));
}

std::string_view S3Backend::missing_credentials_hint() const {
  if (options_.credentials) return {};
  // The hint depends on whether the environment and shared files were read at all.
  if (!options_.aws_config_read) {
    return "no credentials were found, so the request was sent unsigned: set "
           "QUENRITH_CREDS_access_key_id and QUENRITH_CREDS_secret_access_key (with "
           "disable_config_load on, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and "
           "~/.aws/credentials are not read)";
  }
  return "no credentials were found, so the request was sent unsigned: set "
         "QUENRITH_CREDS_access_key_id and QUENRITH_CREDS_secret_access_key, or AWS_ACCESS_KEY_ID "
         "and AWS_SECRET_ACCESS_KEY, or give the keys of profile AWS_PROFILE (else default) in "
         "~/.aws/credentials";
}

StorageError S3Backend::located(StorageError error) const {
  // The bucket is appended at the end of the context.
  error.context.emplace_back("bucket", options_.bucket);
  return error;
}

StorageResult<std::unique_ptr<Backend>> build_s3_backend(const S3Config& config,
                                                         const EnvLookup& env) {
  QUENRITH_TRY(options, resolve_s3_options(config, env));
  http::ClientOptions client;
  // The HTTP client gets the same environment lookup that the options were resolved with.
  client.env = env;
  return as_backend(S3Backend::create(std::move(*options), client));
}

}  // namespace quenrith::storage
