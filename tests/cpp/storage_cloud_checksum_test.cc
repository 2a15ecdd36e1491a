// Whole-object reads are checked against the MD5 the store gives, where the store computed it over
// the bytes it sends; each service's rule for when its checksum is one, against a scripted peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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

// The stored object, its MD5 in the forms the services write, and a corruption of it of the same
// length (so that only the checksum can tell).
constexpr std::string_view kStored = "abc";
// The corrupted object differs from kStored in only its last byte.
constexpr std::string_view kCorrupted = "abd";
// kMd5Hex and kMd5Base64 are the same 16 bytes in hex and in base64; ChecksumTextIsReadStrictly
// checks that they parse equal.
constexpr std::string_view kMd5Hex = "900150983cd24fb0d6963f7d28e17f72";
constexpr std::string_view kMd5Base64 = "kAFQmDzST7DWlj99KOF/cg==";
// The hex digest inside double quotes, in the form an S3 ETag takes.
const std::string kQuotedMd5 = "\"" + std::string(kMd5Hex) + "\"";

// Answers request number i with bodies[i] (the last one repeated) under the same headers.
class Peer {
 public:
  // `bodies` must not be empty, since the last index used is bodies_.size() - 1. With one body,
  // every request gets that body.
  Peer(std::string headers, std::vector<std::string> bodies)
      : headers_(std::move(headers)), bodies_(std::move(bodies)) {
    // server_ is declared last, so it is built after, and destroyed before, the fields its handler
    // reads.
    server_ = std::make_unique<TestServer>([this](const auto& c, const RawRequest&, int index) {
      const std::size_t at =
          std::min<std::size_t>(static_cast<std::size_t>(index), bodies_.size() - 1);
      // Every answer carries the same headers, so a retried request sees the same checksum again.
      c.write(http_response(200, bodies_[at], headers_));
      return true;
    });
  }
  std::string url(std::string_view target) const { return server_->url(target); }
  std::size_t requests() const { return server_->requests().size(); }

 private:
  std::string headers_;
  std::vector<std::string> bodies_;
  std::unique_ptr<TestServer> server_;
};

// The retry sleep does nothing, so repeated attempts run at once; the other retry settings are the
// defaults.
http::RetryPolicy quick_retries() {
  http::RetryPolicy retry;
  retry.sleep = [](std::chrono::milliseconds) {};
  return retry;
}

std::unique_ptr<CloudBackend> s3_backend(const Peer& peer, bool customer_key = false) {
  S3Options options;
  options.scheme = "http";
  options.authority = peer.url("").substr(7);
  options.region = "us-east-1";
  options.bucket = "b";
  if (customer_key) options.customer_key = S3CustomerKey{"AES256", "a2V5", "bWQ1"};
  auto backend = S3Backend::create(std::move(options), {}, quick_retries(), [] { return 0LL; });
  EXPECT_TRUE(backend.has_value());
  return std::move(*backend);
}

std::unique_ptr<CloudBackend> gcs_backend(const Peer& peer) {
  GcsConfig config;
  config.bucket = "b";
  config.endpoint = peer.url("");
  // No credential sources and no emulator host are given.
  auto backend = GcsBackend::create(config, {}, std::nullopt, quick_retries());
  EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
  return std::move(*backend);
}

std::unique_ptr<CloudBackend> azure_backend(const Peer& peer) {
  AzureConfig config;
  config.container = "box";
  config.endpoint = peer.url("/account");
  auto backend = AzureBackend::create(config, quick_retries());
  EXPECT_TRUE(backend.has_value()) << backend.error().to_string();
  return std::move(*backend);
}

enum class Service { S3, S3WithCustomerKey, Gcs, Azure };

struct Case {
  const char* name;
  Service service;
  std::string headers;  // CRLF-terminated lines
  // Whether the service's checksum is the object's MD5: then a corrupted body is refused.
  bool checked;
};

// The final nullptr is only reached for a value outside the four enumerators.
std::unique_ptr<CloudBackend> backend_for(Service service, const Peer& peer) {
  switch (service) {
    case Service::S3:
      return s3_backend(peer);
    case Service::S3WithCustomerKey:
      return s3_backend(peer, true);
    case Service::Gcs:
      return gcs_backend(peer);
    case Service::Azure:
      return azure_backend(peer);
  }
  return nullptr;
}

// The buffer's bytes are copied into a string so they can be compared with the string_view
// constants.
std::string text_of(const Buffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

const std::vector<Case>& cases() {
  // The table is built once and shared by all tests. Rows marked checked must refuse kCorrupted;
  // every other row accepts whatever body arrives. Upper-case hex is still taken as the MD5. An
  // unquoted, weak, non-hex or multipart ETag is not, and neither is one under KMS or customer
  // keys.
  static const std::vector<Case> all = {
      // S3: a single-part upload, unencrypted or under S3-managed keys.
      {"s3 plain", Service::S3, "ETag: " + kQuotedMd5 + "\r\n", true},
      {"s3 upper-case hex", Service::S3, "ETag: \"900150983CD24FB0D6963F7D28E17F72\"\r\n", true},
      {"s3 sse-s3", Service::S3,
       "ETag: " + kQuotedMd5 + "\r\nx-amz-server-side-encryption: AES256\r\n", true},
      // ...and every ETag that is not the content's MD5.
      {"s3 multipart", Service::S3, "ETag: \"" + std::string(kMd5Hex) + "-2\"\r\n", false},
      {"s3 unquoted", Service::S3, "ETag: " + std::string(kMd5Hex) + "\r\n", false},
      {"s3 weak", Service::S3, "ETag: W/" + kQuotedMd5 + "\r\n", false},
      {"s3 not hex", Service::S3, "ETag: \"900150983cd24fb0d6963f7d28e17f7g\"\r\n", false},
      {"s3 sse-kms", Service::S3,
       "ETag: " + kQuotedMd5 + "\r\nx-amz-server-side-encryption: aws:kms\r\n", false},
      {"s3 dsse-kms", Service::S3,
       "ETag: " + kQuotedMd5 + "\r\nx-amz-server-side-encryption: aws:kms:dsse\r\n", false},
      {"s3 sse-c answer", Service::S3,
       "ETag: " + kQuotedMd5 + "\r\nx-amz-server-side-encryption-customer-algorithm: AES256\r\n",
       false},
      {"s3 sse-c request", Service::S3WithCustomerKey, "ETag: " + kQuotedMd5 + "\r\n", false},
      {"s3 no etag", Service::S3, "", false},
      // Cloud Storage: the md5 of x-goog-hash, in one list or in headers of their own.
      {"gcs list", Service::Gcs,
       "x-goog-hash: crc32c=NT3Yvg==,md5=" + std::string(kMd5Base64) + "\r\n", true},
      {"gcs separate", Service::Gcs,
       "x-goog-hash: crc32c=NT3Yvg==\r\nX-Goog-Hash: md5=" + std::string(kMd5Base64) + "\r\n",
       true},
      {"gcs stored identity", Service::Gcs,
       "x-goog-hash: md5=" + std::string(kMd5Base64) +
           "\r\nx-goog-stored-content-encoding: identity\r\n",
       true},
      {"gcs composite", Service::Gcs, "x-goog-hash: crc32c=NT3Yvg==\r\n", false},
      // Served decompressed: the hash is of the stored gzip bytes.
      {"gcs transcoded", Service::Gcs,
       "x-goog-hash: md5=" + std::string(kMd5Base64) +
           "\r\nx-goog-stored-content-encoding: gzip\r\n",
       false},
      {"gcs malformed md5", Service::Gcs, "x-goog-hash: md5=kAFQmDzST7DWlj99KOF\r\n", false},
      // Azure: Content-MD5 when the blob has one.
      {"azure content-md5", Service::Azure, "Content-MD5: " + std::string(kMd5Base64) + "\r\n",
       true},
      {"azure none", Service::Azure, "", false},
  };
  return all;
}

// Whether a case is checked or not, the right body costs exactly one request: no extra request is
// made to fetch a checksum.
TEST(CloudChecksum, TheStoredObjectIsReadInOneRequest) {
  for (const Case& c : cases()) {
    Peer peer(c.headers, {std::string(kStored)});
    auto result = backend_for(c.service, peer)->read("k");
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(text_of(*result), kStored) << c.name;
    EXPECT_EQ(peer.requests(), 1u) << c.name;
  }
}

// Unchecked cases must hand back the corrupted body as it came. Checked cases must fail with
// Unexpected after every attempt, naming the expected digest and the digest of the body received.
TEST(CloudChecksum, ACorruptedBodyIsRefusedOnlyWhenTheChecksumIsTheObjectsMd5) {
  for (const Case& c : cases()) {
    Peer peer(c.headers, {std::string(kCorrupted)});
    auto result = backend_for(c.service, peer)->read("k");
    if (!c.checked) {
      // No checksum to go by: accepted as it comes.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(text_of(*result), kCorrupted) << c.name;
      EXPECT_EQ(peer.requests(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string text = result.error().to_string();
    EXPECT_EQ(result.error().kind, ErrorKind::Unexpected) << c.name;
    // The phrase " after 3 attempts" and the request count of http::kMaxAttempts can only both
    // hold while kMaxAttempts is 3.
    for (const std::string phrase :
         {"range: 0-", "=> read from storage, source: body did not match the object's MD5",
          "expected 900150983cd24fb0d6963f7d28e17f72, got 4911e516e5aa21d327512e0c8b197616",
          " after 3 attempts"}) {
      EXPECT_NE(text.find(phrase), std::string::npos)
          << c.name << ": '" << phrase << "' not in: " << text;
    }
    EXPECT_EQ(peer.requests(), static_cast<std::size_t>(http::kMaxAttempts)) << c.name;
  }
}

// Two corrupted answers, then the right one: the third attempt succeeds, so a checksum mismatch is
// retried like a failed transfer.
TEST(CloudChecksum, ACorruptedTransferIsTriedAgain) {
  for (const Case& c : cases()) {
    // Unchecked cases are skipped, because they would accept the first corrupted body and never
    // retry.
    if (!c.checked) continue;
    Peer peer(c.headers, {std::string(kCorrupted), std::string(kCorrupted), std::string(kStored)});
    auto result = backend_for(c.service, peer)->read("k");
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(text_of(*result), kStored) << c.name;
    EXPECT_EQ(peer.requests(), 3u) << c.name;
  }
}

// Hex must be exactly 32 digits, in either case, with nothing else: no sign, space or quotes.
// Base64 must be exactly 24 characters ending in "==", from the standard alphabet. A 24-character
// text without padding decodes to 18 bytes and is refused, as are trailing data, "_" in place of
// "/", and a variant differing only in its last data character.
TEST(CloudChecksum, ChecksumTextIsReadStrictly) {
  const auto hex = [](std::string_view text) { return md5_from_hex(text).has_value(); };
  const auto base64 = [](std::string_view text) { return md5_from_base64(text).has_value(); };
  EXPECT_TRUE(hex(kMd5Hex));
  EXPECT_TRUE(hex("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_EQ(md5_from_hex(kMd5Hex), md5_from_base64(kMd5Base64));
  for (const std::string_view bad :
       {"", "900150983cd24fb0d6963f7d28e17f7", "900150983cd24fb0d6963f7d28e17f722",
        "900150983cd24fb0d6963f7d28e17f7g", "+00150983cd24fb0d6963f7d28e17f72",
        "900150983cd24fb0d6963f7d28e1 f72", "\"00150983cd24fb0d6963f7d28e17f7\""}) {
    EXPECT_FALSE(hex(bad)) << bad;
  }
  for (const std::string_view bad :
       {"", "kAFQmDzST7DWlj99KOF/cg", "kAFQmDzST7DWlj99KOF/cg=", "kAFQmDzST7DWlj99KOF/ch==",
        "AAAAAAAAAAAAAAAAAAAAAAAA", "kAFQmDzST7DWlj99KOF/cg==AAAA", "kAFQmDzST7DWlj99KOF_cg=="}) {
    EXPECT_FALSE(base64(bad)) << bad;
  }
}

}  // namespace
}  // namespace quenrith::storage
