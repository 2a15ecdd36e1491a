#include "platform/storage/s3_signing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenrith::storage {
namespace {

using http::Header;

// The signing test suite's fixed inputs.
constexpr std::string_view kSuiteDate = "20150830T123600Z";
constexpr long long kSuiteSeconds = 1440938160;  // 2015-08-30T12:36:00Z
constexpr std::string_view kSuiteKeyId = "AKIDEXAMPLE";
constexpr std::string_view kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::string suite_authorization(std::string_view method, std::string_view uri,
                                std::string_view query, std::vector<Header> headers,
                                std::string_view payload_hash = s3::kEmptyPayloadHash) {
  headers.insert(headers.begin(), {"Host", "example.amazonaws.com"});
  headers.push_back({"X-Amz-Date", std::string(kSuiteDate)});
  const s3::SigningRequest request{.method = method,
                                   .canonical_uri = uri,
                                   .query = query,
                                   .headers = headers,
                                   .payload_hash = payload_hash};
  const s3::SigningKey key{.access_key_id = kSuiteKeyId,
                           .secret_access_key = kSuiteSecret,
                           .region = "us-east-1",
                           .service = "service"};
  return s3::authorization(request, key, kSuiteDate);
}

std::string suite_expected(std::string_view signed_headers, std::string_view signature) {
  return "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
         "SignedHeaders=" +
         std::string(signed_headers) + ", Signature=" + std::string(signature);
}

TEST(S3Signing, PublishedSuiteVectors) {
  struct Case {
    const char* name;
    std::string method, uri, query;
    std::vector<Header> headers;
    std::string payload_hash;
    std::string signed_headers, signature;
  };
  const std::string empty(s3::kEmptyPayloadHash);
  const std::vector<Case> cases = {
      {"get-vanilla",
       "GET",
       "/",
       "",
       {},
       empty,
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-unreserved",
       "GET",
       "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       "",
       {},
       empty,
       "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       "Param2=value2&Param1=value1",
       {},
       empty,
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-value",
       "GET",
       "/",
       "Param1=value2&Param1=value1",
       {},
       empty,
       "host;x-amz-date",
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-vanilla-utf8-query",
       "GET",
       "/",
       "\xE1\x88\xB4=bar",
       {},
       empty,
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-header-value-order",
       "GET",
       "/",
       "",
       {{"My-Header1", "value4"},
        {"My-Header1", "value1"},
        {"My-Header1", "value3"},
        {"My-Header1", "value2"}},
       empty,
       "host;my-header1;x-amz-date",
       "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"get-header-key-duplicate",
       "GET",
       "/",
       "",
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       empty,
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-trim",
       "GET",
       "/",
       "",
       {{"My-Header1", " value1"}, {"My-Header2", "\"a   b   c\""}},
       empty,
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       s3::sha256_hex(std::string_view("Param1=value1")),
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"session token (get-vanilla with X-Amz-Security-Token)",
       "GET",
       "/",
       "",
       {{"X-Amz-Security-Token",
         "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267"}},
       empty,
       "host;x-amz-date;x-amz-security-token",
       "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suite_authorization(c.method, c.uri, c.query, c.headers, c.payload_hash),
              suite_expected(c.signed_headers, c.signature))
        << c.name;
  }
}

TEST(S3Signing, SuiteIntermediateStrings) {
  const std::vector<Header> headers = {{"Host", "example.amazonaws.com"},
                                       {"X-Amz-Date", std::string(kSuiteDate)}};
  const s3::SigningRequest request{.method = "GET",
                                   .canonical_uri = "/",
                                   .query = "Param2=value2&Param1=value1",
                                   .headers = headers,
                                   .payload_hash = s3::kEmptyPayloadHash};
  const std::string canonical = s3::canonical_request(request);
  EXPECT_EQ(canonical,
            "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s3::sha256_hex(canonical),
            "816cd5b414d056048ba4f7c5386d6e0533120fb1fcfa93762cf0fc39e2cf19e0");
  EXPECT_EQ(s3::credential_scope(kSuiteDate, "us-east-1", "service"),
            "20150830/us-east-1/service/aws4_request");
  EXPECT_EQ(s3::amz_date(kSuiteSeconds), kSuiteDate);
}

// The GetObject example of the S3 signing documentation, every step.
TEST(S3Signing, S3DocumentationGetObjectExample) {
  const std::vector<Header> headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                       {"Range", "bytes=0-9"},
                                       {"x-amz-content-sha256", std::string(s3::kEmptyPayloadHash)},
                                       {"x-amz-date", "20130524T000000Z"}};
  const s3::SigningRequest request{.method = "GET",
                                   .canonical_uri = "/test.txt",
                                   .query = "",
                                   .headers = headers,
                                   .payload_hash = s3::kEmptyPayloadHash};
  const std::string canonical = s3::canonical_request(request);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string scope = s3::credential_scope("20130524T000000Z", "us-east-1", "s3");
  const std::string to_sign = s3::string_to_sign("20130524T000000Z", scope, canonical);
  EXPECT_EQ(to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  const s3::SigningKey key{.access_key_id = "AKIAIOSFODNN7EXAMPLE",
                           .secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                           .region = "us-east-1",
                           .service = "s3"};
  EXPECT_EQ(s3::signature(key, "20130524T000000Z", to_sign),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s3::authorization(request, key, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Signing, CanonicalQueryAndHeaders) {
  for (const auto& [query, canonical] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"b&a=1", "a=1&b="},
           {"a=10&a=9", "a=10&a=9"},
           {"x=a.b&x=a%2Fb", "x=a%2Fb&x=a.b"},
           {"q=a+b", "q=a%2Bb"},
           {"q=a%20b&&", "q=a%20b"},
           {"a=1=2", "a=1%3D2"},
           {"k=%zz", "k=%25zz"},
       }) {
    EXPECT_EQ(s3::canonical_query(query), canonical) << query;
  }
  const std::vector<Header> headers = {
      {"X-Amz-Meta-B", "  two   words  "}, {"HOST", "h"}, {"x-amz-meta-a", "\tx\t"}};
  const s3::CanonicalHeaders out = s3::canonical_headers(headers);
  EXPECT_EQ(out.text, "host:h\nx-amz-meta-a:x\nx-amz-meta-b:two words\n");
  EXPECT_EQ(out.signed_names, "host;x-amz-meta-a;x-amz-meta-b");
}

}  // namespace
}  // namespace quenrith::storage
