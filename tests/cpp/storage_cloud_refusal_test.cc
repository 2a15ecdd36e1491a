// A request refused as unauthorised (401 or 403) that went out unsigned, because the backend found
// no credentials, says so and where credentials are looked for; a signed one, or another refusal,
// does not. The same text on every path a refusal can take: whole read, streamed read, delete.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "platform/storage/azure_backend.h"
#include "platform/storage/cloud_backend.h"
#include "platform/storage/gcs_backend.h"
#include "platform/storage/s3_backend.h"

namespace quenrith::storage {
namespace {

using test_support::http_response;
using test_support::RawRequest;
using test_support::TestServer;

// Each hint must end the error message exactly; the test checks this with ends_with.
constexpr std::string_view kS3Hint =
    "; no credentials were found, so the request was sent unsigned: set "
    "QUENRITH_CREDS_access_key_id and QUENRITH_CREDS_secret_access_key, or AWS_ACCESS_KEY_ID and "
    "AWS_SECRET_ACCESS_KEY, or give the keys of profile AWS_PROFILE (else default) in "
    "~/.aws/credentials";
// This is the S3 hint when aws_config_read is false, where only the QUENRITH_CREDS_ variables are
// named.
constexpr std::string_view kS3NoConfigHint =
    "; no credentials were found, so the request was sent unsigned: set "
    "QUENRITH_CREDS_access_key_id and QUENRITH_CREDS_secret_access_key (with disable_config_load "
    "on, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and ~/.aws/credentials are not read)";
constexpr std::string_view kGcsHint =
    "; no credentials were found, so the request was sent unsigned: set QUENRITH_CREDS_credential "
    "to a service-account key (its JSON or base64 of it), or GOOGLE_APPLICATION_CREDENTIALS to a "
    "key file, or keep credentials in ~/.config/gcloud/application_default_credentials.json";
// This is the Cloud Storage hint when an emulator host is set, where only
// QUENRITH_CREDS_credential is named.
constexpr std::string_view kGcsEmulatorHint =
    "; no credentials were found, so the request was sent unsigned: with STORAGE_EMULATOR_HOST "
    "set, only QUENRITH_CREDS_credential is read (a service-account key, its JSON or base64 of it)";
constexpr std::string_view kAzureHint =
    "; no credentials were found, so the request was sent unsigned: set "
    "AZURE_STORAGE_CONNECTION_STRING with AccountKey or SharedAccessSignature, or, without it, "
    "QUENRITH_CREDS_account_key (with QUENRITH_CREDS_account_name unless the endpoint names the "
    "account) or QUENRITH_CREDS_sas_token";

// Refuses every object request with `status` and a body in the service's error form; hands out an
// access token to a POST (the Cloud Storage token grant).
class RefusingStore {
 public:
  // `status` is read on every request. A test can therefore change it between requests on the same
  // store without restarting the server.
  RefusingStore()
      : server_([this](const auto& c, const RawRequest& request, int) {
          // A POST is the token grant of the "gcs signed" case, whose credential points its
          // token_uri at this server.
          if (request.request_line().starts_with("POST")) {
            c.write(http_response(200, R"({"access_token":"tok","expires_in":3600})",
                                  "Content-Type: application/json\r\n"));
          } else {
            // Every service gets the same XML error body, so only the status tells the refusals
            // apart.
            c.write(http_response(status, "<Error><Code>Refused</Code></Error>"));
          }
          return true;
        }) {}
  std::string url(std::string_view target) const { return server_.url(target); }

  int status = 403;

 private:
  TestServer server_;
};

http::RetryPolicy no_waits() {
  http::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  return retry;
}

using Make = std::function<std::unique_ptr<CloudBackend>(const RefusingStore&)>;

// Passing nullopt for `keys` makes the backend anonymous. `aws_config_read` decides which of the
// two S3 hints applies.
std::unique_ptr<CloudBackend> s3(const RefusingStore& store, std::optional<S3Credentials> keys,
                                 bool aws_config_read) {
  S3Options options;
  options.scheme = "http";
  options.authority = store.url("").substr(7);
  options.region = "us-east-1";
  options.bucket = "b";
  options.credentials = std::move(keys);
  options.aws_config_read = aws_config_read;
  auto backend = S3Backend::create(std::move(options), {}, no_waits(), [] { return 0LL; });
  EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
  return std::move(*backend);
}

// The credential goes in as the setting source. An emulator host switches Cloud Storage to its
// emulator hint.
std::unique_ptr<CloudBackend> gcs(const RefusingStore& store, std::optional<std::string> credential,
                                  std::optional<std::string> emulator_host) {
  GcsConfig config;
  config.bucket = "b";
  config.endpoint = store.url("");
  gcs::CredentialSources sources;
  sources.setting = std::move(credential);
  auto backend = GcsBackend::create(config, sources, std::move(emulator_host), no_waits());
  EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
  return std::move(*backend);
}

// The callback fills in the credential fields. An empty function leaves the backend anonymous.
std::unique_ptr<CloudBackend> azure(const RefusingStore& store,
                                    std::function<void(AzureConfig&)> credentials) {
  AzureConfig config;
  config.container = "box";
  config.endpoint = store.url("/account");
  if (credentials) credentials(config);
  auto backend = AzureBackend::create(config, no_waits());
  EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
  return std::move(*backend);
}

struct Case {
  const char* name;
  Make make;
  std::string_view hint;  // empty: the backend signs, so no hint
};

// There are three cases per service: anonymous, a second anonymous setup with its own hint (except
// Azure, whose second case is signed), and signed. Only anonymous cases expect a hint.
std::vector<Case> cases() {
  return {
      {"s3 anonymous", [](const auto& s) { return s3(s, std::nullopt, true); }, kS3Hint},
      {"s3 anonymous, disable_config_load",
       [](const auto& s) { return s3(s, std::nullopt, false); }, kS3NoConfigHint},
      {"s3 signed",
       [](const auto& s) {
         return s3(s, S3Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI", std::nullopt}, true);
       },
       {}},
      {"gcs anonymous", [](const auto& s) { return gcs(s, std::nullopt, std::nullopt); }, kGcsHint},
      {"gcs anonymous, emulator", [](const auto& s) { return gcs(s, std::nullopt, "127.0.0.1:1"); },
       kGcsEmulatorHint},
      {"gcs signed",
       [](const RefusingStore& s) {
         // An authorized_user credential whose token_uri is this store. The backend gets its token
         // from the POST branch and signs the object requests with it.
         return gcs(s,
                    R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
                    R"("refresh_token":"r","token_uri":")" +
                        s.url("/token") + "\"}",
                    std::nullopt);
       },
       {}},
      {"azure anonymous", [](const auto& s) { return azure(s, {}); }, kAzureHint},
      {"azure shared key",
       [](const auto& s) {
         return azure(s, [](AzureConfig& c) {
           c.account_name = "account";
           c.account_key = "a2V5";
         });
       },
       {}},
      {"azure sas",
       [](const auto& s) {
         return azure(s, [](AzureConfig& c) { c.sas_token = "sv=2020&sig=c2lnbmF0dXJl"; });
       },
       {}},
  };
}

// Takes whatever comes; a refused read never gets here.
class DiscardingSink : public ObjectSink {
 public:
  // Every size is accepted, and the same 64-byte window is handed out for every write, its
  // contents thrown away.
  bool on_size(std::uint64_t) override { return true; }
  std::span<std::byte> space() override { return window_; }
  bool commit(std::size_t) override { return true; }

 private:
  std::byte window_[64];
};

// The errors of a whole read, a streamed read and a delete of one object; nullopt for one that
// succeeded.
std::vector<std::optional<StorageError>> refusals(CloudBackend& backend) {
  std::vector<std::optional<StorageError>> errors;
  auto read = backend.read("x");
  errors.push_back(read ? std::nullopt : std::optional(read.error()));
  DiscardingSink sink;
  auto streamed = backend.read_into("x", sink);
  errors.push_back(streamed.result ? std::nullopt : std::optional(streamed.result.error()));
  auto removed = backend.remove("x");
  errors.push_back(removed ? std::nullopt : std::optional(removed.error()));
  return errors;
}

// One store serves all backends. Only its status changes between loops.
TEST(CloudRefusal, UnsignedRequestsRefusedAsUnauthorisedSayWhereCredentialsComeFrom) {
  RefusingStore store;
  for (const Case& c : cases()) {
    auto backend = c.make(store);
    ASSERT_NE(backend, nullptr) << c.name;
    for (const int status : {401, 403}) {
      store.status = status;
      for (const auto& error : refusals(*backend)) {
        SCOPED_TRACE(std::string(c.name) + ", status " + std::to_string(status));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, ErrorKind::PermissionDenied) << error->to_string();
        // The refused status must appear in the message: 401 and 403 both map to PermissionDenied,
        // and only the number tells them apart.
        EXPECT_NE(error->message.find(std::to_string(status)), std::string::npos) << error->message;
        if (c.hint.empty()) {
          EXPECT_EQ(error->message.find("no credentials"), std::string::npos) << error->message;
        } else {
          // An anonymous backend must end its message with the hint for its own setup, not another
          // service's.
          EXPECT_TRUE(error->message.ends_with(c.hint)) << error->message;
        }
      }
    }
    // Other refusals are not about credentials.
    for (const int status : {400, 404, 409}) {
      store.status = status;
      for (const auto& error : refusals(*backend)) {
        if (!error) continue;  // a delete of what is not there succeeds
        EXPECT_EQ(error->to_string().find("no credentials"), std::string::npos)
            << c.name << ", status " << status << ": " << error->to_string();
      }
    }
  }
}

}  // namespace
}  // namespace quenrith::storage
