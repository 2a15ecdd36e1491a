/*
 * Tests the GCS credential layer: parsing key-file JSON into a service account or authorized user,
 * building the RS256 JWT assertion, choosing among credential sources and the environment, turning
 * an emulator host into an endpoint, and forming and reading token-endpoint bodies. The assertion
 * is checked by decoding its base64url segments, comparing header and claims member by member in
 * order, and verifying the signature with OpenSSL against the public half of the shared test key.
 * Each refused credential is checked for its error kind, for a telling fragment of its message,
 * and for leaving the secret values out of that message.
 */
#include "platform/storage/gcs_auth.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gcs_service_account.h"
#include "lib/base64.h"
#include "platform/json/reader.h"
#include "platform/storage/cloud_common.h"
#include "test_support.h"

namespace quenrith::storage {
namespace {

namespace stdfs = std::filesystem;
using test_support::BioPtr;
using test_support::ScopedEnv;
using test_support::service_account_json;
using test_support::TempDir;
using test_support::test_key;

using gcs::AuthorizedUser;
using gcs::CredentialSources;
using gcs::ServiceAccount;

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype([](EVP_MD_CTX* c) { EVP_MD_CTX_free(c); })>;

constexpr std::string_view kUserJson =
    R"({"type":"authorized_user","client_id":"cid","client_secret":"SECRET-CS",)"
    R"("refresh_token":"SECRET-RT"})";

// Turns base64url back into standard base64 so the shared secret decoder can read JWT segments:
// '-' becomes '+', '_' becomes '/', and '=' is appended until the length is a multiple of four, so
// a 6-character segment gains two. A failed decode is reported as a test failure and yields an
// empty string.
std::string base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto decoded = decode_secret_base64(standard);
  EXPECT_TRUE(decoded.has_value()) << text;
  if (!decoded) return {};
  return std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size());
}

// Standard alphabet with padding, used to build credential settings that hold base64 JSON.
std::string base64_of(std::string_view text) {
  return encode_base64({reinterpret_cast<const std::byte*>(text.data()), text.size()});
}

// Top-level members of a flat JSON object, values as written for numbers and decoded for strings.
std::vector<std::pair<std::string, std::string>> members(std::string_view json) {
  std::vector<std::pair<std::string, std::string>> out;
  json::Reader reader(json);
  EXPECT_TRUE(reader.begin_object().has_value()) << json;
  while (true) {
    auto key = reader.next_key();
    EXPECT_TRUE(key.has_value()) << json;
    // The outer expected fails on a parse error and the inner optional is empty at the end of the
    // object; either stops the loop.
    if (!key || !key->has_value()) break;
    std::string name(**key);
    // Anything that is not a string is read as an unsigned 64-bit number, which covers iat and
    // exp; other value kinds would fail here.
    if (reader.peek() == json::ValueKind::String) {
      out.emplace_back(std::move(name), reader.read_string().value());
    } else {
      out.emplace_back(std::move(name), std::to_string(reader.read_u64().value()));
    }
  }
  EXPECT_TRUE(reader.expect_end().has_value()) << json;
  return out;
}

TEST(GcsJwt, AssertionVerifiesWithThePublicKey) {
  auto credential = gcs::parse_credential_json(service_account_json());
  ASSERT_TRUE(credential.has_value()) << credential.error().to_string();
  const auto& account = std::get<ServiceAccount>(*credential);
  EXPECT_EQ(account.client_email, "reader@p.iam.example");
  EXPECT_EQ(account.token_uri, "http://127.0.0.1:9/token");

  // With iat at 1'700'000'000, the expected exp of 1700003600 means a lifetime of 3600 seconds.
  auto jwt = gcs::make_assertion(account, gcs::kDefaultScope, 1'700'000'000);
  ASSERT_TRUE(jwt.has_value()) << jwt.error();
  const std::size_t dot1 = jwt->find('.');
  const std::size_t dot2 = jwt->find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  // Base64url has no '+', '/' or '=' padding, so any of them in the token means the wrong
  // encoding.
  EXPECT_EQ(jwt->find_first_of("+/="), std::string::npos) << "not base64url: " << *jwt;

  using Members = std::vector<std::pair<std::string, std::string>>;
  // Members is a vector, so order matters; kid comes from private_key_id in the key file.
  EXPECT_EQ(members(base64url_decode(jwt->substr(0, dot1))),
            (Members{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
  // iss must equal client_email and aud the token_uri from the key file.
  EXPECT_EQ(members(base64url_decode(jwt->substr(dot1 + 1, dot2 - dot1 - 1))),
            (Members{{"iss", "reader@p.iam.example"},
                     {"scope", "https://www.googleapis.com/auth/devstorage.read_write"},
                     {"aud", "http://127.0.0.1:9/token"},
                     {"iat", "1700000000"},
                     {"exp", "1700003600"}}));

  // RS256 = RSASSA-PKCS1-v1_5 with SHA-256 over "{header}.{claims}", checked with the public half
  // only.
  const std::string signing_input = jwt->substr(0, dot2);
  const std::string signature = base64url_decode(jwt->substr(dot2 + 1));
  // The public key is read from its own PEM, while the signature was made with the private key
  // carried in the key-file JSON.
  BioPtr bio(BIO_new_mem_buf(test_key().public_pem.data(),
                             static_cast<int>(test_key().public_pem.size())));
  crypto::PkeyPtr public_key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(public_key);
  const auto verify = [&](std::string_view input) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, public_key.get());
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                            input.size()) == 1;
  };
  EXPECT_TRUE(verify(signing_input));
  std::string tampered = signing_input;
  // Flipping the low bit of the last character must break verification, showing the signature
  // covers the whole signing input.
  tampered.back() ^= 1;
  EXPECT_FALSE(verify(tampered));
}

TEST(GcsJwt, ClaimsAreEscapedJson) {
  // The token URI as written in the key file, JSON escapes and all.
  auto credential = gcs::parse_credential_json(service_account_json(R"(http://h/\"t\"\\)"));
  ASSERT_TRUE(credential.has_value()) << credential.error().to_string();
  // A scope with a raw newline checks that claim strings are escaped rather than copied.
  auto jwt = gcs::make_assertion(std::get<ServiceAccount>(*credential), "a\nb", 5);
  ASSERT_TRUE(jwt.has_value());
  const std::size_t dot1 = jwt->find('.');
  const std::size_t dot2 = jwt->find('.', dot1 + 1);
  const auto claims = members(base64url_decode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_EQ(claims.size(), 5u);
  // Index 1 is scope and index 2 is aud, by the claim order checked in the test above.
  EXPECT_EQ(claims[1].second, "a\nb");
  EXPECT_EQ(claims[2].second, "http://h/\"t\"\\");
}

TEST(GcsCredentials, SettingIsJsonOrItsBase64) {
  const std::string json = service_account_json();
  // Builds the URL-safe variant: '+' and '/' swapped for '-' and '_', with the padding stripped.
  std::string url_safe = base64_of(json);
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (url_safe.ends_with('=')) url_safe.pop_back();
  // Four forms must all parse: raw JSON, JSON wrapped in whitespace, padded base64, and unpadded
  // base64url.
  for (const std::string& value : {json, "\n  " + json + "\n", base64_of(json), url_safe}) {
    auto credential = gcs::credential_from_setting(value);
    ASSERT_TRUE(credential.has_value()) << credential.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ServiceAccount>(*credential));
  }
  auto user = gcs::credential_from_setting(base64_of(kUserJson));
  ASSERT_TRUE(user.has_value()) << user.error().to_string();
  const auto& authorized = std::get<AuthorizedUser>(*user);
  EXPECT_EQ(authorized.client_id, "cid");
  // An authorized user whose JSON names no token_uri gets the default one.
  EXPECT_EQ(authorized.token_uri, gcs::kDefaultTokenUri);
  // The fields are joined in this order; these values need no percent-encoding, so the expected
  // body shows none.
  EXPECT_EQ(
      gcs::refresh_grant_body(authorized),
      "grant_type=refresh_token&client_id=cid&client_secret=SECRET-CS&refresh_token=SECRET-RT");
}

TEST(GcsCredentials, BadCredentialsAreRefusedWithoutQuotingThem) {
  // A fragment of a PEM body, used inside armour that is otherwise well formed; it must be refused
  // and must never be echoed in the error.
  const std::string key_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ";
  // Each pair is a setting that must be refused and a fragment its error text must contain.
  const std::pair<std::string, std::string_view> cases[] = {
      {"SECRET-NOT-BASE64!", "credential setting is neither JSON nor base64-encoded JSON"},
      {base64_of("SECRET-NOT-JSON"), "invalid credentials JSON"},
      {R"({"type":"service_account","client_email":"e","private_key":"SECRET-PEM"})",
       "private_key is not a PEM private key"},
      {R"({"type":"service_account","client_email":"e","private_key":"-----BEGIN PRIVATE )"
       R"(KEY-----\n)" +
           key_body + R"(\n-----END PRIVATE KEY-----\n"})",
       "private_key is not a PEM private key"},
      {R"({"type":"service_account","private_key":"SECRET"})", "no client_email"},
      {R"({"type":"authorized_user","client_id":"c","refresh_token":"SECRET-RT"})",
       "need client_id, client_secret and refresh_token"},
      {R"({"type":"external_account","secret":"SECRET"})", "unsupported credential type"},
      {R"({"private_key":"SECRET"})", "has no type"},
      {R"({"type":"service_account","private_key":7,"secret":"SECRET"})", "invalid type"},
      {R"({"type":"service_account","private_key":"SECRET")", "invalid credentials JSON"},
  };
  for (const auto& [value, message] : cases) {
    auto credential = gcs::credential_from_setting(value);
    ASSERT_FALSE(credential.has_value()) << value;
    // Every refusal is a configuration error, whether the fault is encoding, JSON syntax, a
    // missing field or an unsupported type.
    EXPECT_EQ(credential.error().kind, ErrorKind::ConfigInvalid);
    const std::string text = credential.error().to_string();
    EXPECT_NE(text.find(message), std::string::npos) << text;
    // Neither the literal SECRET nor the key fragment may appear in the message.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find(key_body), std::string::npos) << text;
  }
}

TEST(GcsCredentials, DiscoveryOrder) {
  TempDir dir;
  const std::string key_file = dir.write("key.json", service_account_json());
  dir.write("home/.config/gcloud/application_default_credentials.json", kUserJson);
  const std::string home = (dir.path() / "home").string();
  const std::string empty_home = (dir.path() / "nobody").string();

  // Maps a discovery result to a label, so each expectation below reads as one string; errors keep
  // their full text after the prefix.
  const auto kind = [](const CredentialSources& sources) -> std::string {
    auto credential = gcs::discover_credential(sources);
    if (!credential) return "error: " + credential.error().to_string();
    if (std::holds_alternative<ServiceAccount>(*credential)) return "service_account";
    if (std::holds_alternative<AuthorizedUser>(*credential)) return "authorized_user";
    return "anonymous";
  };
  // An explicit setting wins over both the key file and the home directory.
  EXPECT_EQ(kind({.setting = std::string(kUserJson),
                  .application_credentials_file = key_file,
                  .home = home}),
            "authorized_user");
  // Without a setting, the named key file is used before anything under home.
  EXPECT_EQ(kind({.application_credentials_file = key_file, .home = home}), "service_account");
  // Last comes the application-default file under home's .config/gcloud, written above with the
  // authorized-user JSON.
  EXPECT_EQ(kind({.home = home}), "authorized_user");
  // Finding nothing is not an error: the credential is anonymous.
  EXPECT_EQ(kind({.home = empty_home}), "anonymous");
  EXPECT_EQ(kind({}), "anonymous");
  // The emulator talks to anyone: only an explicit setting is still used.
  EXPECT_EQ(kind({.application_credentials_file = key_file, .home = home, .emulator = true}),
            "anonymous");
  EXPECT_EQ(kind({.setting = service_account_json(), .emulator = true}), "service_account");

  // A key file that is named but missing is an error rather than a fall-through, and its message
  // names both the variable and the path.
  const std::string missing = kind({.application_credentials_file = key_file + ".missing"});
  EXPECT_TRUE(missing.starts_with("error: ConfigInvalid")) << missing;
  EXPECT_NE(missing.find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos) << missing;
  EXPECT_NE(missing.find(key_file + ".missing"), std::string::npos) << missing;

  // A key file that exists but holds broken JSON is an error too.
  const std::string broken_file = dir.write("broken.json", R"({"type":"service_account",)");
  EXPECT_TRUE(kind({.application_credentials_file = broken_file}).starts_with("error: "));
}

TEST(GcsCredentials, EnvironmentSources) {
  TempDir dir;
  ScopedEnv file("GOOGLE_APPLICATION_CREDENTIALS", "/some/key.json");
  ScopedEnv home("HOME", dir.path().string());
  // An empty emulator host counts as no emulator.
  ScopedEnv emulator("STORAGE_EMULATOR_HOST", "");
  // An empty setting string yields no setting at all.
  CredentialSources sources = gcs::sources_from_environment(std::string());
  EXPECT_FALSE(sources.setting.has_value());
  EXPECT_EQ(sources.application_credentials_file, "/some/key.json");
  EXPECT_EQ(sources.home, dir.path().string());
  EXPECT_FALSE(sources.emulator);

  ScopedEnv set_emulator("STORAGE_EMULATOR_HOST", "localhost:9023");
  // Any non-empty emulator host turns on the emulator flag, and a given setting is passed through
  // unchanged.
  EXPECT_TRUE(gcs::sources_from_environment("x").emulator);
  EXPECT_EQ(gcs::sources_from_environment("x").setting, "x");
}

TEST(GcsEmulator, HostBecomesAnEndpoint) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"localhost:9023", "http://localhost:9023"},
      {"127.0.0.1:4443/", "http://127.0.0.1:4443"},
      {"http://127.0.0.1:4443", "http://127.0.0.1:4443"},
      {"https://emu.example:8443/", "https://emu.example:8443"},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [value, endpoint] : cases) {
    EXPECT_EQ(gcs::emulator_endpoint(value), endpoint) << value;
  }
}

TEST(GcsToken, GrantBodiesAndAnswers) {
  // The grant type's colons are percent-encoded, while '-', '_' and '.' in the assertion pass
  // through unescaped.
  EXPECT_EQ(gcs::jwt_grant_body("a.b-_.c"),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b-_.c");

  // The JSON escape \/ decodes to '/', and unknown members, nested arrays and objects included,
  // are skipped.
  auto token = gcs::parse_token_response(
      R"({"access_token":"ya29.tok\/en","expires_in":3599,"token_type":"Bearer","x":[1,{}]})");
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "ya29.tok/en");
  // Refused: no access_token, an empty one, a non-string one, text that is not JSON, and JSON that
  // is not an object.
  for (const char* bad : {R"({"token_type":"Bearer"})", R"({"access_token":""})",
                          R"({"access_token":5})", "not json", "[]"}) {
    EXPECT_FALSE(gcs::parse_token_response(bad).has_value()) << bad;
  }

  // error and error_description are joined with ": "; a bare error stands alone; non-JSON input,
  // or an error that is not a string, gives no description.
  EXPECT_EQ(gcs::describe_token_error(
                R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"),
            "invalid_grant: Invalid JWT Signature.");
  EXPECT_EQ(gcs::describe_token_error(R"({"error":"invalid_client"})"), "invalid_client");
  EXPECT_EQ(gcs::describe_token_error("<html>"), std::nullopt);
  EXPECT_EQ(gcs::describe_token_error(R"({"error":{"code":400}})"), std::nullopt);
}

}  // namespace
}  // namespace quenrith::storage
