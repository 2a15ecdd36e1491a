// Small pieces the cloud backends and their configuration share: setting checks, container and
// bucket paths, quoting a service's error text, and error values of the build step.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "lib/text.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/http/http_client.h"
#include "platform/storage/backend.h"
#include "platform/storage/storage_error.h"

namespace quenrith::storage {

// Longest piece of a service's error text kept in our error texts.
inline constexpr std::size_t kMaxServiceMessage = 300;

// A setting that is present and not empty.
bool is_set(const std::optional<std::string>& value);

bool is_http_url(std::string_view text);

// The non-empty "/"-separated segments of `text`; the views borrow from `text`.
std::vector<std::string_view> segments(std::string_view text);

// "" or parts[first..] joined with "/" and ending in "/".
std::string join_prefix(const std::vector<std::string_view>& parts, std::size_t first);

// The first line of a service's text, cut to kMaxServiceMessage characters and "...".
std::string first_line(std::string_view text);

// The content of the first <tag>...</tag> in `xml`, as written (entities not decoded); borrows
// from `xml`.
std::optional<std::string_view> xml_element_raw(std::string_view xml, std::string_view tag);

// The character and length of the predefined XML entity `text` starts with, if any.
std::optional<std::pair<char, std::size_t>> xml_entity(std::string_view text);

// Decodes the five predefined XML entities; any other "&" stays as it is.
std::string xml_unescape(std::string_view text);

// Replaces every occurrence of a non-empty `needle`, never matching inside a replacement.
void replace_all(std::string& text, std::string_view needle, std::string_view replacement);

// 404 is not-found, 401 and 403 permission-denied, anything else unexpected.
ErrorKind kind_of_status(long status);

// A failure of the build step of `service` ("s3", "gcs", "azblob", "fs").
StorageError build_error(ErrorKind kind, std::string_view service, std::string message);

// A built backend, or its error, as the handle every backend shares.
template <class T>
StorageResult<std::unique_ptr<Backend>> as_backend(StorageResult<std::unique_ptr<T>> built) {
  QUENRITH_TRY(backend, std::move(built));
  return std::unique_ptr<Backend>(std::move(*backend));
}

// Canonical padded base64 (see decode_base64) decoded into bytes that are wiped when released,
// for keys and credentials.
std::optional<crypto::SecretBytes> decode_secret_base64(std::string_view text);

}  // namespace quenrith::storage
