/*
 * Sits between callers and a backend: each call normalizes its paths, reads of directory-style
 * paths are refused with IsADirectory before the backend is reached, and backend errors get the
 * operation name plus service and path context placed ahead of the backend's own. Batch calls pair
 * results with inputs by position.
 */
#include "platform/storage/storage_handle.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quenrith::storage {
namespace {

// The code points with the Unicode White_Space property; U+FFFD is not among them, so malformed
// bytes stop trimming.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed UTF-8 sequence s[begin, end); nothing else is white space, so a malformed
// one reports U+FFFD.
char32_t decode_sequence(std::string_view s, std::size_t begin, std::size_t end) {
  const auto b0 = static_cast<unsigned char>(s[begin]);
  const std::size_t len = end - begin;
  // A stray continuation byte (0x80–0xBF) as lead expects length 0, which never matches, so it
  // reports U+FFFD.
  const std::size_t expected = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len != expected) return 0xFFFD;
  if (len == 1) return b0;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For "\xC2\xA0", 0xC2 &
  // 0x1F = 0x02, then (0x02 << 6) | 0x20 = 0xA0, a no-break space.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = begin + 1; i < end; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    // A front sequence cut off by the end of the string stops trimming instead of reading past it.
    const std::size_t end = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (end > s.size() || !is_unicode_space(decode_sequence(s, 0, end))) break;
    s.remove_prefix(end);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to the last sequence's lead byte; for
    // "a\xE3\x80\x80" begin moves from 3 to 1 and U+3000 is removed.
    std::size_t begin = s.size() - 1;
    while (begin > 0 && s.size() - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    if (!is_unicode_space(decode_sequence(s, begin, s.size()))) break;
    s.remove_suffix(s.size() - begin);
  }
  return s;
}

// Puts the operation, the service and the path in front of whatever context the backend gave.
StorageError decorate(StorageError error, std::string_view operation, std::string_view service,
                      const std::string& path) {
  // A backend's own operation name is kept; service and path go first, so context reads service,
  // path, then the backend's entries.
  if (error.operation.empty()) error.operation = operation;
  error.context.insert(error.context.begin(), {{"service", std::string(service)}, {"path", path}});
  return error;
}

// `result`, its error decorated.
template <class T>
StorageResult<T> decorated(StorageResult<T> result, std::string_view operation,
                           std::string_view service, const std::string& path) {
  if (!result) {
    return std::unexpected(decorate(std::move(result.error()), operation, service, path));
  }
  return result;
}

}  // namespace

// Trims Unicode white space, drops leading slashes and collapses repeated ones, keeping one
// trailing slash as a directory mark: " //a//b/ " becomes "a/b/". An empty or all-slash path
// becomes "/", so the result is never empty and back() is valid.
std::string normalize_path(std::string_view path) {
  std::string_view s = trim_unicode_space(path);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  if (s.empty()) return "/";
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > start) {
      if (!out.empty()) out.push_back('/');
      out.append(s.substr(start, slash - start));
    }
    start = slash + 1;
  }
  if (s.back() == '/') out.push_back('/');
  return out;
}

StorageResult<Buffer> StorageHandle::read(std::string_view path, std::uint64_t max_size,
                                          ObjectVersion* version) {
  std::string normalized = normalize_path(path);
  // A trailing slash, the root "/" included, marks a directory, which is not read as an object.
  if (normalized.back() == '/') {
    return std::unexpected(
        decorate(StorageError(ErrorKind::IsADirectory, "read path is a directory"), "read",
                 service(), normalized));
  }
  return decorated(backend_->read(normalized, max_size, version), "read", service(), normalized);
}

std::vector<ReadOutcome> StorageHandle::read_many(std::span<const ReadJob> jobs,
                                                  const InterruptCheck& interrupted) {
  std::vector<ReadJob> normalized;
  normalized.reserve(jobs.size());
  // Directory paths are refused before anything is sent; the rest go to the backend together.
  std::vector<std::size_t> sent;
  std::vector<ReadOutcome> outcomes(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::string path = normalize_path(jobs[i].path);
    if (path.back() == '/') {
      outcomes[i] = {std::unexpected(
                         decorate(StorageError(ErrorKind::IsADirectory, "read path is a directory"),
                                  "read", service(), path)),
                     false};
      continue;
    }
    normalized.push_back({std::move(path), jobs[i].sink});
    sent.push_back(i);
  }
  std::vector<ReadOutcome> results = backend_->read_many(normalized, interrupted);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    ReadOutcome& outcome = results[k];
    if (!outcome.result) {
      outcome.result = std::unexpected(
          decorate(std::move(outcome.result.error()), "read", service(), normalized[k].path));
    }
    outcomes[sent[k]] = std::move(outcome);
  }
  return outcomes;
}

StorageResult<void> StorageHandle::remove(std::string_view path) {
  // Unlike read, a trailing-slash path is passed to the backend without being refused.
  const std::string normalized = normalize_path(path);
  return decorated(backend_->remove(normalized), "delete", service(), normalized);
}

StorageResult<Removal> StorageHandle::remove_version(std::string_view path,
                                                     const ObjectVersion& version) {
  const std::string normalized = normalize_path(path);
  return decorated(backend_->remove_version(normalized, version), "delete", service(), normalized);
}

StorageResult<ObjectVersion> StorageHandle::current_version(std::string_view path) {
  const std::string normalized = normalize_path(path);
  return decorated(backend_->current_version(normalized), "stat", service(), normalized);
}

std::vector<StorageResult<ObjectVersion>> StorageHandle::current_versions(
    std::span<const std::string> paths) {
  std::vector<std::string> normalized;
  normalized.reserve(paths.size());
  for (const std::string& path : paths) normalized.push_back(normalize_path(path));
  std::vector<StorageResult<ObjectVersion>> versions = backend_->current_versions(normalized);
  // Results are matched to normalized[i] by position, so the backend must return one per path in
  // order.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    versions[i] = decorated(std::move(versions[i]), "stat", service(), normalized[i]);
  }
  return versions;
}

std::vector<StorageResult<Removal>> StorageHandle::remove_versions(
    std::span<const VersionedObject> objects) {
  std::vector<VersionedObject> normalized;
  normalized.reserve(objects.size());
  for (const VersionedObject& object : objects) {
    normalized.push_back({normalize_path(object.path), object.version});
  }
  std::vector<StorageResult<Removal>> removals = backend_->remove_versions(normalized);
  for (std::size_t i = 0; i < removals.size(); ++i) {
    removals[i] = decorated(std::move(removals[i]), "delete", service(), normalized[i].path);
  }
  return removals;
}

}  // namespace quenrith::storage
