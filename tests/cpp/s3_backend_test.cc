#include "platform/storage/s3_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "platform/storage/storage_handle.h"
#include "test_support.h"

namespace quenrith::storage {
namespace {

namespace stdfs = std::filesystem;
using http::Header;
using test_support::http_response;
using test_support::RawRequest;
using test_support::TempDir;
using test_support::TestServer;

// The signing test suite's example credentials and clock, which the expected signatures below
// were computed with.
constexpr long long kSuiteSeconds = 1440938160;  // 2015-08-30T12:36:00Z
constexpr std::string_view kSuiteKeyId = "AKIDEXAMPLE";
constexpr std::string_view kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

S3Options local_options() {
  S3Options options;
  options.scheme = "http";
  options.authority = "127.0.0.1:9000";
  options.region = "eu-west-1";
  options.bucket = "my-bucket";
  options.credentials = S3Credentials{std::string(kSuiteKeyId), std::string(kSuiteSecret), {}};
  return options;
}

std::unique_ptr<S3Backend> backend_for(S3Options options, int max_attempts = http::kMaxAttempts) {
  http::RetryPolicy retry;
  retry.max_attempts = max_attempts;
  retry.sleep = [](std::chrono::milliseconds) {};
  http::ClientOptions client;
  client.stall_time = std::chrono::seconds(1);
  // A stall costs a second of this clock, a few milliseconds of real time.
  client.clock = std::make_shared<test_support::ManualClock>(std::chrono::milliseconds(10));
  auto backend = S3Backend::create(std::move(options), client, retry, [] { return kSuiteSeconds; });
  EXPECT_TRUE(backend.has_value());
  return std::move(*backend);
}

// The request the backend sends for `method` on `path`, signed at the suite's clock.
http::Request signed_request(S3Backend& backend, std::string_view method, const std::string& path) {
  http::Request request = backend.object_request(method, path);
  EXPECT_TRUE(backend.sign(request).has_value());
  return request;
}

std::optional<std::string> header_of(const http::Request& request, std::string_view name) {
  for (const Header& h : request.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Expected values computed by botocore's S3 signer for the same request.
TEST(S3Request, MatchesAnIndependentSignerForAnAwkwardKey) {
  S3Options options = local_options();
  options.prefix = "pre/";
  options.credentials->session_token = "tok/en+==";
  auto backend = backend_for(options);
  const std::string path = "a b/../%+=&\xC3\xA9.txt";
  EXPECT_EQ(backend->object_key(path), "pre/a b/../%+=&\xC3\xA9.txt");

  const http::Request get = signed_request(*backend, "GET", path);
  EXPECT_EQ(get.url, "http://127.0.0.1:9000/my-bucket/pre/a%20b/../%25%2B%3D%26%C3%A9.txt");
  EXPECT_EQ(header_of(get, "Host"), "127.0.0.1:9000");
  EXPECT_EQ(header_of(get, "x-amz-security-token"), "tok/en+==");
  EXPECT_EQ(header_of(get, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
            "Signature=f70b91bec1b693234de1cdf81cfff62287f9a5b9d1bd62f5ab7c4378cf26042b");

  options.credentials->session_token.reset();
  const http::Request del = signed_request(*backend_for(options), "DELETE", path);
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(header_of(del, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=d9d88cbcab87f9eb262e756cab33de4e448ee8f245e6eb40896940e696d55896");
}

TEST(S3Request, AddressingStylesAnonymousAndCustomerKeys) {
  S3Options options = local_options();
  options.scheme = "https";
  options.authority = "s3.eu-west-1.amazonaws.com";
  options.base_path = "/base";
  options.virtual_host_style = true;
  const http::Request virtual_host = signed_request(*backend_for(options), "GET", "x/y");
  EXPECT_EQ(virtual_host.url, "https://my-bucket.s3.eu-west-1.amazonaws.com/base/x/y");
  EXPECT_EQ(header_of(virtual_host, "Host"), "my-bucket.s3.eu-west-1.amazonaws.com");

  options.virtual_host_style = false;
  options.bucket = "odd bucket";
  options.credentials.reset();
  const http::Request anonymous = signed_request(*backend_for(options), "GET", "k");
  EXPECT_EQ(anonymous.url, "https://s3.eu-west-1.amazonaws.com/base/odd%20bucket/k");
  ASSERT_EQ(anonymous.headers.size(), 1u);  // Host alone: nothing signed, nothing x-amz
  EXPECT_EQ(anonymous.headers[0].name, "Host");

  options = local_options();
  options.customer_key = S3CustomerKey{"AES256", "a2V5", "bWQ1"};
  auto backend = backend_for(options);
  // A HEAD of an object under a customer key is refused without the key, as a GET is.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const http::Request read = signed_request(*backend, method, "k");
    EXPECT_EQ(header_of(read, "x-amz-server-side-encryption-customer-algorithm"), "AES256");
    EXPECT_EQ(header_of(read, "x-amz-server-side-encryption-customer-key"), "a2V5");
    EXPECT_EQ(header_of(read, "x-amz-server-side-encryption-customer-key-MD5"), "bWQ1");
    EXPECT_NE(
        header_of(read, "Authorization")->find("x-amz-server-side-encryption-customer-key-md5"),
        std::string::npos);
  }
  const http::Request remove = signed_request(*backend, "DELETE", "k");
  EXPECT_FALSE(header_of(remove, "x-amz-server-side-encryption-customer-key").has_value());
}

// --- configuration ---

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

S3Config config_of(Settings settings, std::string bucket = "data") {
  S3Config config = S3Config::from_settings(settings);
  config.bucket = std::move(bucket);
  return config;
}

TEST(S3Options, BucketPathAndRootBecomeThePrefix) {
  struct Case {
    std::string bucket;
    std::optional<std::string> root;
    std::string name, prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"data", std::nullopt, "data", ""},
           {"data/", std::nullopt, "data", ""},
           {"data/x", std::nullopt, "data", "x/"},
           {"data/x//y/", "/r/s/", "data", "x/y/r/s/"},
           {"data", "/", "data", ""},
           {"Data/a%20b", "root", "Data", "a%20b/root/"},
       }) {
    S3Config config = config_of({}, c.bucket);
    config.root = c.root;
    auto options = resolve_s3_options(config, env_of({}));
    ASSERT_TRUE(options.has_value()) << options.error().to_string();
    EXPECT_EQ(options->bucket, c.name) << c.bucket;
    EXPECT_EQ(options->prefix, c.prefix) << c.bucket;
  }
  auto backend = backend_for([] {
    S3Options o = local_options();
    o.prefix = "x/r/";
    return o;
  }());
  EXPECT_EQ(backend->object_key("a/b"), "x/r/a/b");
  EXPECT_EQ(backend->object_key("/"), "x/r/");
}

TEST(S3Options, SettingsThenEnvironmentThenSharedFiles) {
  TempDir home;
  home.write(
      ".aws/credentials",
      "# comment\n[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = "
      "FILESECRET\n\n[other]\r\nAWS_ACCESS_KEY_ID=OTHERKEY\r\naws_secret_access_key=OTHERSECRET"
      "\r\naws_session_token = OTHERTOKEN\r\n");
  home.write(".aws/config",
             "[default]\nregion = ap-south-1\n[profile other]\nregion=eu-north-1\n"
             "endpoint_url = http://profile.example:1234\ns3 =\n  addressing_style = virtual\n");
  const std::map<std::string, std::string> base = {{"HOME", home.path().string()}};

  // Shared files alone: the default profile.
  auto from_files = resolve_s3_options(config_of({}), env_of(base));
  ASSERT_TRUE(from_files.has_value()) << from_files.error().to_string();
  EXPECT_EQ(from_files->credentials->access_key_id, "FILEKEY");
  EXPECT_EQ(from_files->region, "ap-south-1");
  EXPECT_EQ(from_files->authority, "s3.ap-south-1.amazonaws.com");
  EXPECT_EQ(from_files->scheme, "https");

  // AWS_PROFILE picks "[other]" and "[profile other]".
  auto env = base;
  env["AWS_PROFILE"] = "other";
  auto profiled = resolve_s3_options(config_of({}), env_of(env));
  ASSERT_TRUE(profiled.has_value()) << profiled.error().to_string();
  EXPECT_EQ(profiled->credentials->access_key_id, "OTHERKEY");
  EXPECT_EQ(profiled->credentials->session_token, "OTHERTOKEN");
  EXPECT_EQ(profiled->region, "eu-north-1");
  EXPECT_EQ(profiled->authority, "profile.example:1234");
  EXPECT_EQ(profiled->scheme, "http");

  // The environment's variables win over the files.
  env["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  env["AWS_SECRET_ACCESS_KEY"] = "ENVSECRET";
  env["AWS_REGION"] = "us-west-2";
  env["AWS_DEFAULT_REGION"] = "ignored-1";
  env["AWS_ENDPOINT_URL"] = "http://generic:1";
  env["AWS_ENDPOINT_URL_S3"] = "http://s3only:2/";
  auto from_env = resolve_s3_options(config_of({}), env_of(env));
  ASSERT_TRUE(from_env.has_value()) << from_env.error().to_string();
  EXPECT_EQ(from_env->credentials->access_key_id, "ENVKEY");
  EXPECT_FALSE(from_env->credentials->session_token.has_value());
  EXPECT_EQ(from_env->region, "us-west-2");
  EXPECT_EQ(from_env->authority, "s3only:2");
  EXPECT_EQ(from_env->base_path, "");

  // The settings map wins over everything.
  const Settings settings = {{"access_key_id", "MAPKEY"},
                             {"secret_access_key", "MAPSECRET"},
                             {"security_token", "MAPTOKEN"},
                             {"region", "sa-east-1"},
                             {"endpoint", "https://map.example/sub/"}};
  auto from_map = resolve_s3_options(config_of(settings), env_of(env));
  ASSERT_TRUE(from_map.has_value()) << from_map.error().to_string();
  EXPECT_EQ(from_map->credentials->access_key_id, "MAPKEY");
  EXPECT_EQ(from_map->credentials->session_token, "MAPTOKEN");
  EXPECT_EQ(from_map->region, "sa-east-1");
  EXPECT_EQ(from_map->authority, "map.example");
  EXPECT_EQ(from_map->base_path, "/sub");

  // disable_config_load: nothing but the map, and anonymous without keys in it.
  auto isolated = resolve_s3_options(config_of({{"disable_config_load", "true"}}), env_of(env));
  ASSERT_TRUE(isolated.has_value()) << isolated.error().to_string();
  EXPECT_FALSE(isolated->credentials.has_value());
  EXPECT_EQ(isolated->region, "us-east-1");
  EXPECT_EQ(isolated->authority, "s3.us-east-1.amazonaws.com");

  // Files named by their variables ("~" expanded), and the legacy default-region variable.
  TempDir elsewhere;
  elsewhere.write("creds", "[default]\naws_access_key_id=K2\naws_secret_access_key=S2\n");
  std::map<std::string, std::string> named = {{"HOME", elsewhere.path().string()},
                                              {"AWS_SHARED_CREDENTIALS_FILE", "~/creds"},
                                              {"AWS_CONFIG_FILE", "/nonexistent/config"},
                                              {"AWS_DEFAULT_REGION", "ca-central-1"}};
  auto by_variable = resolve_s3_options(config_of({}), env_of(named));
  ASSERT_TRUE(by_variable.has_value()) << by_variable.error().to_string();
  EXPECT_EQ(by_variable->credentials->access_key_id, "K2");
  EXPECT_EQ(by_variable->region, "ca-central-1");

  // Nothing anywhere: anonymous.
  auto nothing = resolve_s3_options(config_of({}), env_of({{"HOME", "/nonexistent"}}));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->credentials.has_value());
}

TEST(S3Options, RefusalsNameTheProblemButNoSecret) {
  TempDir home;
  home.write(".aws/config",
             "[profile assumer]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\n"
             "[profile half]\naws_access_key_id = HALFKEY\n");
  const std::map<std::string, std::string> base = {{"HOME", home.path().string()}};
  struct Case {
    Settings settings;
    std::map<std::string, std::string> env;
    ErrorKind kind;
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {{{"role_arn", "arn:aws:iam::1:role/r"}, {"external_id", "x"}},
       {},
       ErrorKind::Unsupported,
       "assuming a role is not supported"},
      {{{"access_key_id", "K"}}, {}, ErrorKind::ConfigInvalid, "must be given together"},
      {{{"secret_access_key", "SUPERSECRET"}}, {}, ErrorKind::ConfigInvalid, "given together"},
      {{}, {{"AWS_ACCESS_KEY_ID", "K"}}, ErrorKind::ConfigInvalid, "set together"},
      {{}, {{"AWS_PROFILE", "missing"}}, ErrorKind::ConfigInvalid, "neither"},
      {{}, {{"AWS_PROFILE", "assumer"}}, ErrorKind::Unsupported, "role_arn"},
      {{}, {{"AWS_PROFILE", "half"}}, ErrorKind::ConfigInvalid, "only one of"},
      {{{"endpoint", "ftp://x"}}, {}, ErrorKind::ConfigInvalid, "http:// or https://"},
      {{{"endpoint", "http://user:SUPERSECRET@host"}},
       {},
       ErrorKind::ConfigInvalid,
       "without user"},
      {{{"enable_virtual_host_style", "on"}}, {}, ErrorKind::ConfigInvalid, "virtual-host"},
      {{{"server_side_encryption_customer_key", "SUPERSECRET"}},
       {},
       ErrorKind::ConfigInvalid,
       "base64 of a 32-byte key"},
      {{{"server_side_encryption_customer_key", "c2hvcnQ="}},  // 5 bytes
       {},
       ErrorKind::ConfigInvalid,
       "base64 of a 32-byte key"},
      {{{"server_side_encryption_customer_key", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="},
        {"server_side_encryption_customer_key_md5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
       {},
       ErrorKind::ConfigInvalid,
       "does not match"},
      {{{"server_side_encryption_customer_algorithm", "AES256"}},
       {},
       ErrorKind::ConfigInvalid,
       "need server_side_encryption_customer_key"},
      // Settings that could have no effect are refused rather than ignored.
      {{{"external_id", "x"}, {"access_key_id", "K"}, {"secret_access_key", "S"}},
       {},
       ErrorKind::Unsupported,
       "external_id is set, but it only serves to assume a role"},
      {{{"server_side_encryption", "aws:kms"}},
       {},
       ErrorKind::Unsupported,
       "server_side_encryption is set, but it concerns writes"},
      {{{"server_side_encryption_aws_kms_key_id", "key-1"}},
       {},
       ErrorKind::Unsupported,
       "server_side_encryption_aws_kms_key_id is set, but it concerns writes"},
  };
  for (const Case& c : cases) {
    auto env = base;
    env.insert(c.env.begin(), c.env.end());
    auto options = resolve_s3_options(config_of(c.settings, "Upper_Case"), env_of(env));
    ASSERT_FALSE(options.has_value()) << c.phrase;
    const std::string text = options.error().to_string();
    EXPECT_EQ(options.error().kind, c.kind) << text;
    EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
    EXPECT_EQ(text.find("SUPERSECRET"), std::string::npos) << text;
  }
}

TEST(S3Options, CustomerKeyDigestIsComputed) {
  // base64 of the 32 ASCII bytes "0123456789abcdef0123456789abcdef".
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  auto options = resolve_s3_options(
      config_of({{"server_side_encryption_customer_key", key}, {"disable_config_load", "on"}}),
      env_of({}));
  ASSERT_TRUE(options.has_value()) << options.error().to_string();
  ASSERT_TRUE(options->customer_key.has_value());
  EXPECT_EQ(options->customer_key->algorithm, "AES256");
  // base64(MD5("0123456789abcdef0123456789abcdef")).
  EXPECT_EQ(options->customer_key->key_md5, "hRasmdxgYDKV3nvbahU1MA==");
}

TEST(S3Options, SharedFileParsing) {
  const AwsProfiles config = parse_aws_shared_file(
      "top = ignored\n[default]\nRegion = r1\n; note\n[profile  p ]\nregion=r2\n"
      "s3 =\n    region = nested\n[sso-session s]\nregion = r3\n[services x]\nk = v\n"
      "[profile q]\nkey: colon\n",
      true);
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config.at("default").at("region"), "r1");
  EXPECT_EQ(config.at("p").at("region"), "r2");
  EXPECT_EQ(config.at("q").at("key"), "colon");

  const AwsProfiles credentials =
      parse_aws_shared_file("[profile x]\na = 1\n[x]\nb = 2 # kept\n", false);
  EXPECT_EQ(credentials.at("profile x").at("a"), "1");
  EXPECT_EQ(credentials.at("x").at("b"), "2 # kept");
}

// --- the backend against a scripted peer ---

// How the scripted peer ends a reply.
enum class Then { KeepOpen, Close, Stall };

struct Peer {
  std::vector<std::string> replies;  // one per request, the last repeated
  Then then;
  std::unique_ptr<TestServer> server;
  explicit Peer(std::vector<std::string> r, Then t = Then::KeepOpen)
      : replies(std::move(r)), then(t) {
    server = std::make_unique<TestServer>([this](const auto& c, const RawRequest&, int index) {
      c.write(replies[std::min<std::size_t>(static_cast<std::size_t>(index), replies.size() - 1)]);
      if (then == Then::Stall) c.stall();
      return then == Then::KeepOpen;
    });
  }
  S3Options options() const {
    S3Options o = local_options();
    o.authority = server->url("").substr(7);
    o.credentials->session_token = "SESSIONTOKEN";
    return o;
  }
};

std::string error_document(std::string_view code, std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
         "</Code><Message>" + std::string(message) + "</Message><RequestId>R1</RequestId></Error>";
}

TEST(S3Backend, ReadsWholeObjectsAndSendsKeysLiterally) {
  Peer peer({http_response(200, "blob bytes")});
  StorageHandle op(backend_for(peer.options()));
  auto content = op.read(" /a b/../c ");
  ASSERT_TRUE(content.has_value()) << content.error().to_string();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->data()), content->size()),
            "blob bytes");
  const auto requests = peer.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "GET /my-bucket/a%20b/../c HTTP/1.1");
  EXPECT_NE(requests[0].head.find("\r\nAuthorization: AWS4-HMAC-SHA256 "), std::string::npos);
  EXPECT_NE(requests[0].head.find("\r\nx-amz-security-token: SESSIONTOKEN\r\n"), std::string::npos);
}

TEST(S3Backend, ResponsesMapToKindsWithServiceDetails) {
  struct Case {
    std::string reply;
    ErrorKind kind;
    std::vector<std::string> phrases;
    Then then = Then::KeepOpen;
  };
  const std::vector<Case> cases = {
      {http_response(404, error_document("NoSuchKey", "The specified key does not exist."),
                     "x-amz-request-id: REQ42\r\n"),
       ErrorKind::NotFound,
       {"NotFound at read", "service: s3", "path: r/d/transfer.json", "bucket: my-bucket",
        "range: 0-", "request_id: REQ42",
        "http status 404, NoSuchKey: The specified key "
        "does not exist."}},
      {http_response(404, error_document("NoSuchBucket", "The specified bucket does not exist")),
       ErrorKind::Unexpected,
       {"NoSuchBucket"}},
      {http_response(403, error_document("SignatureDoesNotMatch", "a &amp; b &lt;c&gt;")),
       ErrorKind::PermissionDenied,
       {"http status 403, SignatureDoesNotMatch: a & b <c>"}},
      // A peer echoing credentials does not get them into the text.
      {http_response(400, error_document("InvalidToken",
                                         "bad SESSIONTOKEN and " + std::string(kSuiteSecret))),
       ErrorKind::Unexpected,
       {"InvalidToken: bad [redacted] and [redacted]"}},
      {http_response(301, error_document("PermanentRedirect", "use the right endpoint"),
                     "x-amz-bucket-region: eu-central-1\r\n"),
       ErrorKind::Unexpected,
       {"bucket_region: eu-central-1", "PermanentRedirect"}},
      {http_response(500, "not xml"), ErrorKind::Unexpected, {"http status 500 after 3 attempts"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       ErrorKind::Unexpected,
       {"Unexpected at read", "range: 0-", "=> read from storage, source: "},
       Then::Close},
      // A stream that stops mid-body is a broken read too, not a failed request.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       ErrorKind::Unexpected,
       {"=> read from storage, source: stalled: "},
       Then::Stall},
      {http_response(500, "not xml"),
       ErrorKind::Unexpected,
       {"http status 500 after 3 attempts"},
       Then::Close},
  };
  for (const Case& c : cases) {
    Peer peer({c.reply}, c.then);
    // A stall costs a time-out per attempt; one shows the mapping.
    StorageHandle op(backend_for(peer.options(), c.then == Then::Stall ? 1 : http::kMaxAttempts));
    auto result = op.read("r/d/transfer.json");
    ASSERT_FALSE(result.has_value()) << c.reply;
    const std::string text = result.error().to_string();
    EXPECT_EQ(result.error().kind, c.kind) << text;
    for (const std::string& phrase : c.phrases) {
      EXPECT_NE(text.find(phrase), std::string::npos) << "'" << phrase << "' not in: " << text;
    }
    for (const std::string_view secret : {std::string_view("SESSIONTOKEN"), kSuiteSecret}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Signature="), std::string::npos) << text;
  }
}

TEST(S3Backend, RetriesSlowDownAndRequestTimeoutOnly) {
  struct Case {
    std::vector<std::string> replies;
    std::size_t requests;
    bool ok;
  };
  const std::string ok = http_response(200, "x");
  for (const Case& c : std::vector<Case>{
           {{http_response(503, error_document("SlowDown", "s")), ok}, 2, true},
           {{http_response(400, error_document("RequestTimeout", "t")), ok}, 2, true},
           {{http_response(400, error_document("InvalidArgument", "i")), ok}, 1, false},
           {{http_response(503, error_document("SlowDown", "s"))}, 3, false},
       }) {
    Peer peer(c.replies);
    auto backend = backend_for(peer.options());
    auto result = backend->read("k");
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(peer.server->requests().size(), c.requests);
  }
}

TEST(S3Backend, AWholeReadCutMidBodyIsTriedAgainForTheLengthFirstAnnounced) {
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort";
  struct Case {
    std::string second;
    std::string refusal;  // empty: the read succeeds
  };
  for (const Case& c : std::vector<Case>{
           {http_response(200, "0123456789"), ""},
           // A second answer announcing more cannot stretch the deadline, nor be taken.
           {http_response(200, std::string(20, 'x')),
            "=> read from storage, source: the answer announces 20 bytes, more than the 10 asked "
            "for after 2 attempts"},
       }) {
    Peer peer({cut, c.second}, Then::Close);
    auto result = backend_for(peer.options())->read("k");
    EXPECT_EQ(peer.server->requests().size(), 2u);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(result->data()), result->size()),
                "0123456789");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.refusal), std::string::npos)
        << result.error().to_string();
  }
}

TEST(S3Backend, EveryAttemptIsSignedAfresh) {
  Peer peer({http_response(503, error_document("SlowDown", "s")), http_response(200, "x")});
  http::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  long long now = kSuiteSeconds;
  auto backend = S3Backend::create(peer.options(), {}, retry, [&now] { return now++; });
  ASSERT_TRUE(backend.has_value());
  ASSERT_TRUE((*backend)->read("k").has_value());
  const auto requests = peer.server->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto line_of = [](const std::string& head, std::string_view name) {
    const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
    return at == std::string::npos ? std::string()
                                   : head.substr(at, head.find("\r\n", at + 2) - at);
  };
  EXPECT_NE(line_of(requests[0].head, "x-amz-date"), line_of(requests[1].head, "x-amz-date"));
  EXPECT_NE(line_of(requests[0].head, "Authorization"), "");
  EXPECT_NE(line_of(requests[0].head, "Authorization"), line_of(requests[1].head, "Authorization"));
}

TEST(S3Backend, UnansweredRequestsNameTheirMethod) {
  // Nothing listens on the port once the peer is gone.
  S3Options options = [] {
    Peer gone({http_response(200, "")});
    return gone.options();
  }();
  for (const std::string_view method : {"GET", "DELETE"}) {
    StorageHandle op(backend_for(options, 1));
    const std::string text =
        method == "GET" ? op.read("k").error().to_string() : op.remove("k").error().to_string();
    EXPECT_NE(text.find("=> send " + std::string(method) + " request"), std::string::npos) << text;
  }
}

TEST(S3Backend, DeleteAcceptsMissingObjects) {
  for (const auto& [reply, ok] : std::vector<std::pair<std::string, bool>>{
           {http_response(204, ""), true},
           {http_response(200, ""), true},
           {http_response(404, error_document("NoSuchKey", "gone")), true},
           {http_response(404, error_document("NoSuchBucket", "no bucket")), false},
           {http_response(403, error_document("AccessDenied", "no")), false},
       }) {
    Peer peer({reply});
    StorageHandle op(backend_for(peer.options()));
    auto result = op.remove("r/d/transfer.json");
    EXPECT_EQ(result.has_value(), ok) << reply;
    if (!ok) {
      EXPECT_NE(result.error().to_string().find(" at delete"), std::string::npos);
      EXPECT_NE(result.error().to_string().find("path: r/d/transfer.json"), std::string::npos);
    }
    const auto requests = peer.server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line(), "DELETE /my-bucket/r/d/transfer.json HTTP/1.1");
  }
  // The bucket itself is never addressed.
  Peer peer({http_response(204, "")});
  auto backend = backend_for(peer.options());
  EXPECT_FALSE(backend->remove("/").has_value());
  EXPECT_TRUE(peer.server->requests().empty());
}

// A secret that is part of the replacement text must not send the redaction round in circles.
// Lookups and deletes of several objects go out side by side (the server answers the first round
// only once all three arrived: one at a time would get 504s), each retried on its own and
// judged on its own answers, in the order asked.
TEST(S3Backend, LookupsAndDeletesOfSeveralObjectsGoSideBySide) {
  std::mutex mutex;
  std::map<std::string, int> seen;  // request line -> attempts
  std::atomic<int> first_round{0};
  // The answers per attempt of each request line; the last repeats.
  std::map<std::string, std::vector<std::string>> script = {
      {"HEAD /my-bucket/k1 HTTP/1.1", {http_response(200, "", "ETag: \"e1\"\r\n")}},
      {"HEAD /my-bucket/k2 HTTP/1.1",
       {http_response(503, error_document("SlowDown", "s")),
        http_response(200, "", "ETag: \"e2\"\r\n")}},
      {"HEAD /my-bucket/k3 HTTP/1.1", {http_response(200, "", "ETag: \"e3\"\r\n")}},
      {"DELETE /my-bucket/k1 HTTP/1.1", {http_response(204, "")}},
      {"DELETE /my-bucket/k2 HTTP/1.1", {http_response(500, "x"), http_response(412, "")}},
      {"DELETE /my-bucket/k3 HTTP/1.1", {http_response(404, error_document("NoSuchKey", "n"))}},
  };
  TestServer server(
      [&](const auto& c, const RawRequest& r, int) {
        int attempt = 0;
        {
          std::lock_guard lock(mutex);
          attempt = seen[r.request_line()]++;
        }
        if (attempt == 0) {
          // Each batch's first round: three requests, answered together or not at all.
          const int mine = ++first_round;
          const int round_end = (mine + 2) / 3 * 3;
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (first_round.load() < round_end && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (first_round.load() < round_end) {
            c.write(http_response(504, "alone"));
            return true;
          }
        }
        const auto& replies = script.at(r.request_line());
        c.write(replies[std::min<std::size_t>(static_cast<std::size_t>(attempt),
                                              replies.size() - 1)]);
        return true;
      },
      true);
  S3Options options = local_options();
  options.authority = server.url("").substr(7);
  auto backend = backend_for(options);
  // A 504 is retried: the count of requests shows whether one had to be.
  const std::vector<std::string> keys = {"k1", "k2", "k3"};
  auto versions = backend->current_versions(keys);
  ASSERT_EQ(versions.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(versions[i].has_value()) << versions[i].error().to_string();
    EXPECT_EQ(versions[i]->token, "\"e" + std::to_string(i + 1) + "\"");
  }
  EXPECT_EQ(server.requests().size(), 4u);  // k2's SlowDown was tried again, alone

  std::vector<VersionedObject> objects;
  for (std::size_t i = 0; i < 3; ++i) objects.push_back({keys[i], *versions[i]});
  auto removals = backend->remove_versions(objects);
  ASSERT_EQ(removals.size(), 3u);
  for (const auto& removal : removals) ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removals[0]->outcome, Removal::Outcome::Removed);
  EXPECT_FALSE(removals[0]->uncertain);
  // The 500 may have deleted it: the 412 after it cannot be trusted.
  EXPECT_EQ(removals[1]->outcome, Removal::Outcome::Changed);
  EXPECT_TRUE(removals[1]->uncertain);
  EXPECT_EQ(removals[2]->outcome, Removal::Outcome::Missing);
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST(S3Backend, RedactionEndsWhenTheSecretIsInTheReplacement) {
  Peer peer({http_response(400, error_document("InvalidToken", "e and ee"))}, Then::KeepOpen);
  S3Options options = peer.options();
  options.credentials->secret_access_key = "e";
  options.credentials->session_token.reset();
  StorageHandle op(backend_for(std::move(options), 1));
  auto result = op.read("k");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find(": [redacted] and [redacted][redacted]"),
            std::string::npos)
      << result.error().to_string();
}

}  // namespace
}  // namespace quenrith::storage
