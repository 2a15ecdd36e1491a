/*
 * Turns credential sources into a Credential and builds the OAuth 2.0 token requests for it.
 * discover_credential picks the first source that applies, reading the setting through
 * credential_from_setting or a file through credential_from_file, and both paths end in
 * parse_credential_json, which fills a RawCredential via read_raw and then checks the fields its
 * type needs. For a service account, make_assertion signs a JWT with the key parsed at load time
 * and jwt_grant_body wraps it; an authorized user goes straight to refresh_grant_body.
 * parse_token_response and describe_token_error read the token endpoint's success and error
 * answers. Several buffers that hold credential text while parsing are wiped when they go out of
 * scope.
 */
#include "platform/storage/gcs_auth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base64.h"
#include "lib/result.h"
#include "lib/file.h"
#include "platform/http/uri_encoding.h"
#include "platform/json/reader.h"
#include "platform/storage/cloud_common.h"

namespace quenrith::storage::gcs {
namespace {

// Credentials files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxCredentialFileBytes = 1 << 20;

// Appended directly to $HOME to locate the application-default credentials file; the leading slash
// is why no separator is added when joining.
constexpr std::string_view kApplicationDefaultFile =
    "/.config/gcloud/application_default_credentials.json";

using BioPtr = std::unique_ptr<BIO, decltype([](BIO* b) { BIO_free(b); })>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype([](EVP_MD_CTX* c) { EVP_MD_CTX_free(c); })>;

// Every credential failure is a ConfigInvalid error from the "gcs" source, so bad credentials are
// reported as configuration problems.
StorageError credential_error(std::string message) {
  return build_error(ErrorKind::ConfigInvalid, "gcs", std::move(message));
}

// Parses the PEM text through a read-only memory BIO. Any key that is not RSA is rejected, because
// make_assertion always writes RS256 into the JWT header.
Result<crypto::PkeyPtr> parse_private_key(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("out of memory");
  crypto::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("private_key is not a PEM private key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return fail("private_key is not an RSA key");
  return key;
}

// Holds every recognised field as plain text before the type is known. The destructor wipes the
// three secret fields, which covers the authorized-user path, where they are copied out rather
// than moved, and the PEM text that stays behind after it has been parsed into a key.
struct RawCredential {
  std::string type, client_email, private_key, private_key_id, token_uri, client_id, client_secret,
      refresh_token;
  ~RawCredential() {
    for (std::string* s : {&private_key, &client_secret, &refresh_token}) crypto::wipe(*s);
  }
};

// Fills raw from a flat JSON object. Each known key must hold a string, or the read fails; unknown
// keys are skipped whatever their value, and a repeated key keeps its last value. expect_end makes
// trailing content after the object an error. The KindsOnly reader keeps values out of its error
// text.
Status read_raw(std::string_view json, RawCredential& raw) {
  json::Reader reader(json, json::Echo::KindsOnly);
  QUENRITH_TRY_VOID(reader.begin_object());
  while (true) {
    QUENRITH_TRY(key, reader.next_key());
    if (!key->has_value()) break;
    const std::string_view name = **key;
    std::string* field = name == "type"             ? &raw.type
                         : name == "client_email"   ? &raw.client_email
                         : name == "private_key"    ? &raw.private_key
                         : name == "private_key_id" ? &raw.private_key_id
                         : name == "token_uri"      ? &raw.token_uri
                         : name == "client_id"      ? &raw.client_id
                         : name == "client_secret"  ? &raw.client_secret
                         : name == "refresh_token"  ? &raw.refresh_token
                                                    : nullptr;
    if (field == nullptr) {
      QUENRITH_TRY_VOID(reader.skip_value());
      continue;
    }
    QUENRITH_TRY(value, reader.read_string());
    // The reader's copy is wiped once assigned, so only the RawCredential field keeps the value.
    const crypto::WipeOnExit wipe(*value);
    field->assign(*value);
  }
  return reader.expect_end();
}

// Maps each read failure kind to a message without the path; the caller attaches the path as
// context instead.
Result<std::string> read_credential_file(const std::string& path) {
  auto text = read_small_file(path, kMaxCredentialFileBytes);
  if (text) return std::move(*text);
  switch (text.error().kind) {
    case FileReadError::Kind::Open:
      return fail("cannot open file");
    case FileReadError::Kind::Read:
      return fail("cannot read file");
    case FileReadError::Kind::TooLarge:
      return fail("file is too large for a credentials file");
  }
  return fail("cannot read file");
}

// origin names the source in messages, as in "credentials from GOOGLE_APPLICATION_CREDENTIALS:
// service account key has no client_email". The file path goes in as a context entry rather than
// into the text.
StorageResult<Credential> credential_from_file(const std::string& path, std::string_view origin) {
  auto text = read_credential_file(path);
  if (!text) {
    return std::unexpected(credential_error("failed to load credentials from " +
                                            std::string(origin) + ": " + text.error())
                               .with_context("file", path));
  }
  // The whole file text is wiped when this returns, whether or not parsing succeeded.
  const crypto::WipeOnExit wipe(*text);
  auto credential = parse_credential_json(*text);
  if (!credential) {
    credential.error().context.emplace_back("file", path);
    credential.error().message =
        "credentials from " + std::string(origin) + ": " + credential.error().message;
  }
  return credential;
}

}  // namespace

// Dispatches on type. A service account needs client_email and a private_key that parses as an RSA
// PEM key; an authorized user needs client_id, client_secret and refresh_token. Either type gets
// kDefaultTokenUri when token_uri is missing or empty. Any other type is an error that quotes only
// the type's first line.
StorageResult<Credential> parse_credential_json(std::string_view json) {
  RawCredential raw;
  if (auto s = read_raw(json, raw); !s) {
    return std::unexpected(credential_error("invalid credentials JSON: " + s.error()));
  }
  if (raw.type == "service_account") {
    if (raw.client_email.empty()) {
      return std::unexpected(credential_error("service account key has no client_email"));
    }
    if (raw.private_key.empty()) {
      return std::unexpected(credential_error("service account key has no private_key"));
    }
    auto key = parse_private_key(raw.private_key);
    if (!key) return std::unexpected(credential_error("service account key: " + key.error()));
    ServiceAccount account;
    account.client_email = std::move(raw.client_email);
    account.private_key_id = std::move(raw.private_key_id);
    account.token_uri = raw.token_uri.empty() ? std::string(kDefaultTokenUri) : raw.token_uri;
    // The parsed key replaces the PEM text, which stays in raw so that it is wiped.
    account.private_key = std::move(*key);
    return account;
  }
  if (raw.type == "authorized_user") {
    if (raw.client_id.empty() || raw.client_secret.empty() || raw.refresh_token.empty()) {
      return std::unexpected(credential_error(
          "authorized user credentials need client_id, client_secret and refresh_token"));
    }
    AuthorizedUser user;
    // Copied rather than moved, so raw's destructor still wipes its own copies.
    user.client_id = raw.client_id;
    user.client_secret = raw.client_secret;
    user.refresh_token = raw.refresh_token;
    user.token_uri = raw.token_uri.empty() ? std::string(kDefaultTokenUri) : raw.token_uri;
    return user;
  }
  // A missing type and an empty one are treated alike.
  if (raw.type.empty()) return std::unexpected(credential_error("credentials JSON has no type"));
  return std::unexpected(
      credential_error("unsupported credential type '" + first_line(raw.type) + "'"));
}

// Text that starts with '{' after trimming is taken as JSON. Anything else is rewritten from the
// URL-safe alphabet to the standard one and padded with '=' to a multiple of four before decoding:
// a 10-character value gets two '=', and an already padded one is left as it is. The decoded bytes
// are then parsed as JSON, so base64 of anything else fails in parse_credential_json.
StorageResult<Credential> credential_from_setting(std::string_view value) {
  value = trim_ascii_space(value);
  if (value.starts_with('{')) return parse_credential_json(value);
  std::string standard(value);
  // The rewritten copy is wiped on return, on success and on failure.
  const crypto::WipeOnExit wipe_standard(standard);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto decoded = decode_secret_base64(standard);
  if (!decoded) {
    return std::unexpected(
        credential_error("credential setting is neither JSON nor base64-encoded JSON"));
  }
  const std::string_view json(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  return parse_credential_json(json);
}

// An empty setting counts as absent, as the header states for empty HOME and
// GOOGLE_APPLICATION_CREDENTIALS values. emulator records only that STORAGE_EMULATOR_HOST has a
// non-empty value.
CredentialSources sources_from_environment(std::optional<std::string> setting,
                                           const http::EnvLookup& env) {
  CredentialSources sources;
  if (setting && !setting->empty()) sources.setting = std::move(setting);
  sources.application_credentials_file = http::env_nonempty(env, "GOOGLE_APPLICATION_CREDENTIALS");
  sources.home = http::env_nonempty(env, "HOME");
  sources.emulator = http::env_nonempty(env, "STORAGE_EMULATOR_HOST").has_value();
  return sources;
}

// Checks the sources in a fixed order and returns on the first that applies. With the emulator
// flag set, Anonymous is returned before either file is looked at. The named file must load. The
// application-default file is used only when it can be opened, so a file that cannot be opened
// here falls through to Anonymous rather than causing an error.
StorageResult<Credential> discover_credential(const CredentialSources& sources) {
  if (sources.setting) return credential_from_setting(*sources.setting);
  if (sources.emulator) return Anonymous{};
  if (sources.application_credentials_file) {
    return credential_from_file(*sources.application_credentials_file,
                                "GOOGLE_APPLICATION_CREDENTIALS");
  }
  if (sources.home) {
    const std::string path = *sources.home + std::string(kApplicationDefaultFile);
    // The probe only tests whether fopen succeeds; credential_from_file then reads the file anew.
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe != nullptr) {
      std::fclose(probe);
      return credential_from_file(path, "application default credentials");
    }
  }
  return Anonymous{};
}

std::optional<std::string> emulator_endpoint(std::string_view value) {
  value = trim_ascii_space(value);
  if (value.empty()) return std::nullopt;
  std::string endpoint;
  if (!is_http_url(value)) endpoint = "http://";
  endpoint.append(value);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

// Encodes to standard base64, removes the '=' padding, and maps '+' and '/' to '-' and '_'. One
// input byte encodes to four characters, two of them padding, so the result has two characters.
std::string base64url(std::string_view bytes) {
  std::string text =
      encode_base64({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Builds the header and claims as JSON text, with each string quoted by json::quote. It signs
// "base64url(header).base64url(claims)" with SHA-256 under the account's key and appends the
// base64url signature as the third dot-separated part. With now = 1000, iat is 1000 and exp is
// 4600.
Result<std::string> make_assertion(const ServiceAccount& account, std::string_view scope,
                                   std::int64_t now) {
  std::string header = R"({"alg":"RS256","typ":"JWT")";
  if (!account.private_key_id.empty()) header += ",\"kid\":" + json::quote(account.private_key_id);
  header += "}";
  const std::string claims =
      "{\"iss\":" + json::quote(account.client_email) + ",\"scope\":" + json::quote(scope) +
      ",\"aud\":" + json::quote(account.token_uri) + ",\"iat\":" + std::to_string(now) +
      ",\"exp\":" + std::to_string(now + kAssertionLifetimeSeconds) + "}";
  std::string signing_input = base64url(header) + "." + base64url(claims);

  // A ServiceAccount with a null key gets an error here rather than being passed to OpenSSL.
  if (!account.private_key) return fail("service account key is missing");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return fail("out of memory");
  std::size_t length = 0;
  // The first EVP_DigestSign call, with a null output buffer, only reports the largest signature
  // size into length.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, account.private_key.get()) !=
          1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return fail("failed to sign the token assertion");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return fail("failed to sign the token assertion");
  }
  // The second call sets length to the bytes actually written, which may be fewer than the size
  // reported first.
  signature.resize(length);
  signing_input.append(".").append(base64url(signature));
  return signing_input;
}

std::string jwt_grant_body(std::string_view assertion) {
  return "grant_type=" + http::percent_encode(kJwtBearerGrant) +
         "&assertion=" + http::percent_encode(assertion);
}

// grant_type is a fixed literal. The three user fields are percent-encoded, so a value containing
// '&' or '=' cannot split the form.
std::string refresh_grant_body(const AuthorizedUser& user) {
  return "grant_type=refresh_token&client_id=" + http::percent_encode(user.client_id) +
         "&client_secret=" + http::percent_encode(user.client_secret) +
         "&refresh_token=" + http::percent_encode(user.refresh_token);
}

// Reads a flat object and keeps access_token, which must be a string. Other keys are skipped, a
// repeated access_token keeps the last value, and a missing or empty one is an error. Reader
// errors are prefixed with kInvalid.
Result<std::string> parse_token_response(std::string_view json) {
  constexpr std::string_view kInvalid = "invalid token response: ";
  json::Reader reader(json, json::Echo::KindsOnly);
  std::optional<std::string> token;
  if (auto s = reader.begin_object(); !s) return fail_with(kInvalid, s.error());
  while (true) {
    auto key = reader.next_key();
    if (!key) return fail_with(kInvalid, key.error());
    if (!key->has_value()) break;
    if (**key == "access_token") {
      auto value = reader.read_string();
      if (!value) return fail_with(kInvalid, value.error());
      token = std::move(*value);
    } else if (auto s = reader.skip_value(); !s) {
      return fail_with(kInvalid, s.error());
    }
  }
  if (!token || token->empty()) return fail("token response has no access_token");
  return std::move(*token);
}

// Returns "error: error_description" when error is a non-empty string, and error alone when the
// description is missing or empty. Malformed JSON or no usable error gives nullopt. A field whose
// value is not a string is skipped rather than failing:
// {"error":"invalid_grant","error_description":5} gives "invalid_grant".
std::optional<std::string> describe_token_error(std::string_view json) {
  json::Reader reader(json, json::Echo::KindsOnly);
  std::string error, description;
  if (!reader.begin_object()) return std::nullopt;
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::nullopt;
    if (!key->has_value()) break;
    std::string* field = **key == "error"               ? &error
                         : **key == "error_description" ? &description
                                                        : nullptr;
    if (field != nullptr) {
      // Only string values are read; any other kind falls through to skip_value below.
      if (reader.peek() == json::ValueKind::String) {
        auto value = reader.read_string();
        if (!value) return std::nullopt;
        *field = std::move(*value);
        continue;
      }
    }
    if (!reader.skip_value()) return std::nullopt;
  }
  if (error.empty()) return std::nullopt;
  if (description.empty()) return error;
  return error + ": " + description;
}

}  // namespace quenrith::storage::gcs
