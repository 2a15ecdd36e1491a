// Credentials of the Cloud Storage backend: where they come from, the OAuth 2.0 grants that turn
// them into an access token, and the storage emulator's endpoint.
//
// Sources, first found wins: the "credential" setting (the credentials JSON, or its base64), the
// file named by GOOGLE_APPLICATION_CREDENTIALS, the user's application-default credentials file
// ($HOME/.config/gcloud/application_default_credentials.json). With STORAGE_EMULATOR_HOST set only
// the setting counts, as in Google's client libraries; without any credential requests go out
// anonymously.
//
// No error text quotes a credential: JSON errors name positions and kinds, never values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/result.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/http/environment.h"
#include "platform/storage/storage_error.h"

namespace quenrith::storage::gcs {

inline constexpr std::string_view kDefaultEndpoint = "https://storage.googleapis.com";
inline constexpr std::string_view kDefaultScope =
    "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Lifetime asked for in a signed assertion; the token service allows at most an hour.
inline constexpr std::int64_t kAssertionLifetimeSeconds = 3600;

// A "service_account" key: its private key is parsed once, when the credential is loaded.
struct ServiceAccount {
  std::string client_email;
  std::string private_key_id;  // may be empty
  std::string token_uri;
  crypto::PkeyPtr private_key;
};

// An "authorized_user" credential (application-default credentials of a person).
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string token_uri;
};

struct Anonymous {};

using Credential = std::variant<Anonymous, ServiceAccount, AuthorizedUser>;

// Reads a credentials JSON document of type "service_account" or "authorized_user".
StorageResult<Credential> parse_credential_json(std::string_view json);

// The "credential" setting: the JSON text itself, or its base64 (standard or URL-safe alphabet,
// padding optional).
StorageResult<Credential> credential_from_setting(std::string_view value);

// What credential discovery looks at; empty fields are absent.
struct CredentialSources {
  std::optional<std::string> setting;                       // "credential"
  std::optional<std::string> application_credentials_file;  // GOOGLE_APPLICATION_CREDENTIALS
  std::optional<std::string> home;                          // HOME
  bool emulator = false;                                    // STORAGE_EMULATOR_HOST is set
};

// Reads the variables above from `env` (empty: the process environment).
CredentialSources sources_from_environment(std::optional<std::string> setting,
                                           const http::EnvLookup& env = {});

// Applies the order above. A named file that cannot be read or parsed is an error; a missing
// application-default file is not.
StorageResult<Credential> discover_credential(const CredentialSources& sources);

// The endpoint for a STORAGE_EMULATOR_HOST value: "http://host:port" and "https://..." as given,
// a bare "host:port" with "http://" in front; a trailing "/" dropped. nullopt for an empty value.
std::optional<std::string> emulator_endpoint(std::string_view value);

// A signed JWT assertion (RS256) for the JWT bearer grant: header {"alg","typ","kid"}, claims
// {"iss": client_email, "scope", "aud": token_uri, "iat": now, "exp": now + lifetime}.
Result<std::string> make_assertion(const ServiceAccount& account, std::string_view scope,
                                   std::int64_t now);

// The form bodies of the two grants (application/x-www-form-urlencoded).
std::string jwt_grant_body(std::string_view assertion);
std::string refresh_grant_body(const AuthorizedUser& user);

// The access token of a token endpoint's JSON answer.
Result<std::string> parse_token_response(std::string_view json);

// "error: error_description" of a token endpoint's JSON error answer, when it is one, whole: it
// may quote the request, so the caller redacts it before cutting it short.
std::optional<std::string> describe_token_error(std::string_view json);

// Unpadded base64url.
std::string base64url(std::string_view bytes);

}  // namespace quenrith::storage::gcs
