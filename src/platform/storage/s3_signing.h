// AWS Signature Version 4 as S3 applies it: the canonical URI is the path exactly as sent (already
// percent-encoded once, never normalised), every header given is signed, and the payload hash is
// passed in (the empty-body hash for GET and DELETE).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"

namespace quenrith::storage::s3 {

// SHA-256 of the empty payload, hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kSigningAlgorithm = "AWS4-HMAC-SHA256";

std::string sha256_hex(std::span<const std::byte> data);
std::string sha256_hex(std::string_view text);

struct SigningRequest {
  std::string_view method;
  std::string_view canonical_uri;         // the path as sent, e.g. "/bucket/a%20b"
  std::string_view query;                 // as sent, without "?", pairs already percent-encoded
  std::span<const http::Header> headers;  // every header to sign, Host included
  std::string_view payload_hash;
};

struct SigningKey {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::string_view region;
  std::string_view service;  // "s3"
};

// Pairs sorted by name then value (bytewise); a pair without "=" gets an empty value.
std::string canonical_query(std::string_view query);

// "name:value\n" per header, names lower-cased, values trimmed with inner runs of spaces collapsed,
// same-named headers joined by ","; sorted by name. Also returns the ";"-joined names.
struct CanonicalHeaders {
  std::string text;
  std::string signed_names;
};
CanonicalHeaders canonical_headers(std::span<const http::Header> headers);

std::string canonical_request(const SigningRequest& request);

// "YYYYMMDD/region/service/aws4_request".
std::string credential_scope(std::string_view amz_date, std::string_view region,
                             std::string_view service);

std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request);

// The hex signature of `string_to_sign` under the key derived for the scope's date.
std::string signature(const SigningKey& key, std::string_view amz_date,
                      std::string_view string_to_sign);

// The Authorization header value for `request` at `amz_date` ("YYYYMMDDTHHMMSSZ", which must also
// be the request's X-Amz-Date header).
std::string authorization(const SigningRequest& request, const SigningKey& key,
                          std::string_view amz_date);

// "YYYYMMDDTHHMMSSZ" for seconds since the Unix epoch.
std::string amz_date(long long unix_seconds);

}  // namespace quenrith::storage::s3
