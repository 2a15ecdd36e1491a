/*
 * Shared request path of the HTTP object stores. Each operation checks the path with refuse,
 * builds requests with object_request, and sends them through exchange_all. exchange_all signs
 * every attempt afresh and retries in rounds sent side by side. Failed transfers and refusing
 * answers become StorageErrors through transport_failure, refusal and located, with redaction.
 * Versioned deletes are pinned with If-Match and sorted into Removal outcomes; once a store
 * refuses the condition, conditions_refused_ sends every later delete unpinned. The file also
 * parses tuning and transfer-limit settings, and MD5 digests given in hex or base64.
 */
#include "platform/storage/cloud_backend.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <utility>

#include "lib/base64.h"
#include "lib/result.h"
#include "platform/storage/cloud_common.h"
#include "platform/storage/cloud_reader.h"

namespace quenrith::storage {
namespace {

// A decimal setting within [low, high]; nullopt when it is not one.
std::optional<std::uint64_t> decimal_setting(std::string_view text, std::uint64_t low,
                                             std::uint64_t high) {
  // Surrounding spaces are allowed, but any sign, unit or trailing text fails: " 8 " is 8, while
  // "8MB" and "" are nullopt. A number too large for 64 bits makes from_chars report an error,
  // which also gives nullopt.
  text = trim_ascii_space(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::string hex_of(const crypto::Md5Digest& digest) {
  // Lower-case hex, high nibble first, two digits per byte.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::byte b : digest) {
    text.push_back(kDigits[std::to_integer<unsigned>(b) >> 4]);
    text.push_back(kDigits[std::to_integer<unsigned>(b) & 0xf]);
  }
  return text;
}

// Whether `body` is what a 200 answer's checksum says the object holds. A mismatch is a transfer
// gone wrong (retried); a missing MD5 implementation is not.
std::optional<http::TransportError> check_body(const CloudBackend& backend,
                                               const http::Response& response) {
  // Only a 200 answer is compared; any other status passes unchecked.
  if (response.status != 200) return std::nullopt;
  const auto expected = backend.whole_object_md5(response);
  if (!expected) return std::nullopt;
  const auto actual = crypto::md5(response.body);
  // An OpenSSL without MD5 (FIPS-only) reads as before the check: it guards against corruption
  // that TLS already rules out on the wire, and failing every read there would help no one.
  if (!actual) return std::nullopt;
  if (*actual == *expected) return std::nullopt;
  // in_body marks the failure as inside the body, so transport_failure reports it as the stream
  // breaking when the GET is ranged.
  return http::TransportError{.kind = http::TransportError::Kind::Receive,
                              .message = "body did not match the object's MD5 (expected " +
                                         hex_of(*expected) + ", got " + hex_of(*actual) + ")",
                              .in_body = true};
}

// The most an answer to a version request may carry: a HEAD has no body, and Cloud Storage's
// metadata of one field is a few dozen bytes.
constexpr std::uint64_t kMaxVersionAnswer = std::uint64_t{64} << 10;

}  // namespace

std::optional<crypto::Md5Digest> md5_from_hex(std::string_view text) {
  // Exactly 32 characters are required. from_chars in base 16 accepts either letter case, and the
  // end check rejects a pair that is not two hex digits.
  if (text.size() != 2 * crypto::kMd5Size) return std::nullopt;
  crypto::Md5Digest digest{};
  for (std::size_t i = 0; i < crypto::kMd5Size; ++i) {
    unsigned value = 0;
    const char* first = text.data() + 2 * i;
    const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    if (ec != std::errc() || end != first + 2) return std::nullopt;
    digest[i] = static_cast<std::byte>(value);
  }
  return digest;
}

std::optional<crypto::Md5Digest> md5_from_base64(std::string_view text) {
  // 16 bytes are 24 characters with "==".
  if (text.size() != 24) return std::nullopt;
  // Twenty-four characters with no padding would decode to 18 bytes, which fits this buffer but is
  // rejected by the size check below.
  std::array<std::byte, 18> decoded{};
  const auto size = decode_base64(text, decoded);
  if (!size || *size != crypto::kMd5Size) return std::nullopt;
  crypto::Md5Digest digest{};
  std::copy_n(decoded.begin(), crypto::kMd5Size, digest.begin());
  return digest;
}

StorageResult<ReadTuning> read_tuning(const std::optional<std::string>& part_size,
                                      const std::optional<std::string>& max_connections,
                                      std::string_view service) {
  ReadTuning tuning;
  // An unset setting keeps the ReadTuning default. An error quotes only the first line of what was
  // given.
  if (part_size) {
    const auto value = decimal_setting(*part_size, kMinPartSize, kMaxPartSize);
    if (!value) {
      return std::unexpected(build_error(
          ErrorKind::ConfigInvalid, service,
          "part_size must be a number of bytes from " + std::to_string(kMinPartSize) + " to " +
              std::to_string(kMaxPartSize) + ", got '" + first_line(*part_size) + "'"));
    }
    tuning.part_size = *value;
  }
  if (max_connections) {
    const auto value = decimal_setting(*max_connections, 1, kMaxMaxConnections);
    if (!value) {
      return std::unexpected(build_error(ErrorKind::ConfigInvalid, service,
                                         "max_connections must be a number from 1 to " +
                                             std::to_string(kMaxMaxConnections) + ", got '" +
                                             first_line(*max_connections) + "'"));
    }
    tuning.max_connections = static_cast<std::size_t>(*value);
  }
  return tuning;
}

StorageResult<http::TransferLimits> transfer_limits(const LimitSettings& settings,
                                                    std::string_view service) {
  http::TransferLimits limits;
  // Each setting must be from 1 to its upper bound, so zero is refused. The first bad setting ends
  // parsing with its own error.
  const auto parse = [&](const std::optional<std::string>& text, std::string_view key,
                         std::uint64_t high, std::string_view unit,
                         std::uint64_t& out) -> std::optional<StorageError> {
    if (!text) return std::nullopt;
    const auto value = decimal_setting(*text, 1, high);
    if (!value) {
      return build_error(ErrorKind::ConfigInvalid, service,
                         std::string(key) + " must be a number of " + std::string(unit) +
                             " from 1 to " + std::to_string(high) + ", got '" + first_line(*text) +
                             "'");
    }
    out = *value;
    return std::nullopt;
  };
  std::uint64_t stall_seconds = 0, base_seconds = 0;
  if (auto e = parse(settings.stall_rate, "stall_rate", kMaxLimitRate, "bytes per second",
                     limits.stall_bytes_per_second)) {
    return std::unexpected(std::move(*e));
  }
  if (auto e =
          parse(settings.stall_time, "stall_time", kMaxLimitSeconds, "seconds", stall_seconds)) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = parse(settings.deadline_base, "deadline_base", kMaxLimitSeconds, "seconds",
                     base_seconds)) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = parse(settings.deadline_rate, "deadline_rate", kMaxLimitRate, "bytes per second",
                     limits.deadline_bytes_per_second)) {
    return std::unexpected(std::move(*e));
  }
  // Unset times stay 0 here and leave the TransferLimits defaults in place.
  if (stall_seconds != 0) limits.stall_time = std::chrono::seconds(stall_seconds);
  if (base_seconds != 0) limits.deadline_base = std::chrono::seconds(base_seconds);
  return limits;
}

void CloudBackend::set_interrupt_check(InterruptCheck check) {
  // The client gets its own copy, so that waits inside the HTTP client can stop too, not only
  // waits between operations; the copy is taken before the move.
  client_.set_interrupt_check(check);
  Backend::set_interrupt_check(std::move(check));
}

std::optional<StorageError> CloudBackend::refuse(std::string_view, const std::string&) const {
  return std::nullopt;
}

bool CloudBackend::retry_response(const http::Response&) const { return false; }

std::string_view CloudBackend::missing_credentials_hint() const { return {}; }

bool CloudBackend::object_missing(const http::Response& response) const {
  // By default only 404 means the object is absent, which remove() and pinned_removal treat as not
  // an error.
  return response.status == 404;
}

void CloudBackend::pin(http::Request& request, const ObjectVersion& version) const {
  // The version token goes out verbatim as the If-Match value.
  request.headers.push_back({"If-Match", version.token});
}

bool CloudBackend::refuses_condition(const http::Response& response) const {
  return response.status == 501;
}

std::optional<crypto::Md5Digest> CloudBackend::whole_object_md5(const http::Response&) const {
  return std::nullopt;
}

ObjectVersion CloudBackend::version_of(const std::vector<http::Header>& headers) const {
  for (const http::Header& header : headers) {
    // The first ETag header wins, its name matched ignoring case. Without one the version is
    // empty, which remove_versions sends as a plain delete.
    if (ascii_iequals(header.name, "ETag")) return ObjectVersion{header.value};
  }
  return {};
}

http::Request CloudBackend::version_request(const std::string& path) const {
  return object_request("HEAD", path);
}

StorageResult<ObjectVersion> CloudBackend::answered_version(const http::Response& response) const {
  return version_of(response.headers);
}

StorageResult<http::Attempted> CloudBackend::exchange(const http::Request& request,
                                                      const AnswerCheck& check) {
  AnswerCheckAt check_at;
  // The single-request check is adapted to the indexed form; it ignores the index.
  if (check)
    check_at = [&check](std::size_t, const http::Response& response) { return check(response); };
  return std::move(exchange_all(std::span(&request, 1), check_at).front());
}

std::vector<StorageResult<http::Attempted>> CloudBackend::exchange_all(
    std::span<const http::Request> requests, const AnswerCheckAt& check) {
  struct Exchange {
    http::Attempted attempted{std::unexpected(http::TransportError{}), 0};
    // The length the first broken body announced: the later attempts ask for that much, so that
    // a store announcing more the next time cannot stretch their deadline.
    std::optional<std::uint64_t> announced;
    std::optional<StorageError> sign_failure;
  };
  std::vector<Exchange> exchanges(requests.size());
  const http::RetryPolicy policy = http::interruptible(retry_, client_);
  http::Retrier retrier(policy);
  const http::ResponsePredicate retry_answer = [this](const http::Response& response) {
    return retry_response(response);
  };

  // `due` holds the indexes of requests still to be sent; at the start that is all of them.
  std::vector<std::size_t> due(requests.size());
  for (std::size_t i = 0; i < due.size(); ++i) due[i] = i;
  while (!due.empty()) {
    // Every attempt is signed afresh; the round's attempts go out side by side.
    std::vector<http::Request> round;
    std::vector<std::size_t> sent;
    for (const std::size_t i : due) {
      http::Request attempt = requests[i];
      // Attempts are numbered from 1, counting those already made for this request.
      attempt.attempt = exchanges[i].attempted.attempts + 1;
      if (!attempt.expected_length) attempt.expected_length = exchanges[i].announced;
      // A request whose signing fails drops out of this round and of every later one. Its sign
      // failure then replaces any earlier attempt's result in the output.
      if (auto signed_ok = sign(attempt); !signed_ok) {
        exchanges[i].sign_failure = std::move(signed_ok.error());
        continue;
      }
      round.push_back(std::move(attempt));
      sent.push_back(i);
    }
    std::vector<std::expected<http::Response, http::TransportError>> answers =
        client_.send_all(round);
    due.clear();
    std::chrono::milliseconds backoff{0};
    for (std::size_t k = 0; k < sent.size(); ++k) {
      Exchange& exchange = exchanges[sent[k]];
      auto& answer = answers[k];
      // Only the first broken answer's announced length is kept, and it fills expected_length on
      // later attempts that had none.
      if (!answer && !exchange.announced) exchange.announced = answer.error().body_length;
      if (answer && check) {
        // A check's failure turns a received answer into a transport error, so the retrier judges
        // it like a broken transfer; an MD5 mismatch in read() is retried this way.
        if (auto failure = check(sent[k], *answer)) answer = std::unexpected(std::move(*failure));
      }
      exchange.attempted.result = std::move(answer);
      ++exchange.attempted.attempts;
      const http::RetryVerdict verdict =
          retrier.after(exchange.attempted.result, exchange.attempted.attempts, retry_answer);
      if (verdict.retry()) {
        http::note_retry(
            client_.log(), requests[sent[k]].method, [&] { return requests[sent[k]].url; },
            exchange.attempted.attempts + 1, *verdict.retry_after, exchange.attempted.result);
        due.push_back(sent[k]);
        backoff = std::max(backoff, *verdict.retry_after);
      } else if (!exchange.attempted.result) {
        // The last attempt's error gets the verdict's note appended.
        exchange.attempted.result.error().message += verdict.note;
      }
    }
    // One back-off for the round: the longest its retried requests were given.
    if (!due.empty()) policy.sleep(backoff);
  }

  std::vector<StorageResult<http::Attempted>> results;
  results.reserve(exchanges.size());
  for (Exchange& exchange : exchanges) {
    if (exchange.sign_failure) {
      results.emplace_back(std::unexpected(located(std::move(*exchange.sign_failure))));
    } else {
      results.emplace_back(std::move(exchange.attempted));
    }
  }
  return results;
}

StorageError CloudBackend::transport_failure(const http::TransportError& failure,
                                             std::string_view method,
                                             std::string_view range) const {
  // Once the status and headers are in, a failure is the object's stream breaking. A GET without
  // a range asks for something other than the object's bytes (a version).
  const bool ranged = method == "GET" && !range.empty();
  // A GET over "0-" whose body broke reads "read from storage" with a range context. A DELETE
  // fails as "send DELETE request", with no range.
  const bool stream =
      ranged && (failure.in_body || failure.kind == http::TransportError::Kind::BodyLength);
  StorageError error(ErrorKind::Unexpected, stream ? std::string("read from storage")
                                                   : "send " + std::string(method) + " request");
  if (ranged) error.context.emplace_back("range", std::string(range));
  std::string source = failure.message;
  // The limit notes name the settings that control the limit that ended the transfer.
  if (failure.limit == http::TransportError::Limit::Stall) {
    source += " (the stall_rate and stall_time settings set this limit)";
  } else if (failure.limit == http::TransportError::Limit::Deadline) {
    source += " (the deadline_base and deadline_rate settings set this limit)";
  }
  // Redaction runs before located adds context, so the failure text cannot carry credentials into
  // the error.
  error.source = redact(std::move(source));
  return located(std::move(error));
}

StorageError CloudBackend::refusal(const http::Response& response, std::string_view method,
                                   int attempts, std::string_view range) const {
  StorageError error = refused(response, method);
  error.message = redact(std::move(error.message) + http::attempts_note(attempts));
  // Only a 401 or 403 gets the backend's credentials hint, and only when the backend provides one.
  if (response.status == 401 || response.status == 403) {
    if (const std::string_view hint = missing_credentials_hint(); !hint.empty()) {
      error.message.append("; ").append(hint);
    }
  }
  if (!range.empty()) error.context.emplace_back("range", std::string(range));
  return located(std::move(error));
}

StorageResult<Buffer> CloudBackend::read(const std::string& path, std::uint64_t max_size,
                                         ObjectVersion* version) {
  if (auto refusal_of_path = refuse("GET", path))
    return std::unexpected(std::move(*refusal_of_path));
  http::Request request = object_request("GET", path);
  // Without a limit, max_body is left as the request built it.
  if (max_size != kNoSizeLimit) request.max_body = max_size;
  // The MD5 check runs on every attempt, so a corrupted body is fetched again rather than
  // returned.
  QUENRITH_TRY(attempted, exchange(request, [this](const http::Response& response) {
                 return check_body(*this, response);
               }));
  if (!attempted->result)
    return std::unexpected(transport_failure(attempted->result.error(), "GET", "0-"));
  http::Response& response = *attempted->result;
  if (!response.success())
    return std::unexpected(refusal(response, "GET", attempted->attempts, "0-"));
  // `*version` is only set on success; on failure it keeps whatever it held.
  if (version != nullptr) *version = version_of(response.headers);
  return std::move(response.body);
}

StorageResult<void> CloudBackend::remove(const std::string& path) {
  if (auto refusal_of_path = refuse("DELETE", path)) {
    return std::unexpected(std::move(*refusal_of_path));
  }
  QUENRITH_TRY(attempted, exchange(object_request("DELETE", path)));
  if (!attempted->result) {
    return std::unexpected(transport_failure(attempted->result.error(), "DELETE", ""));
  }
  const http::Response& response = *attempted->result;
  // Deleting what is not there is success, as the services themselves see it.
  if (response.success() || object_missing(response)) return {};
  return std::unexpected(refusal(response, "DELETE", attempted->attempts, ""));
}

StorageResult<Removal> CloudBackend::remove_version(const std::string& path,
                                                    const ObjectVersion& version) {
  const VersionedObject object{path, version};
  // A single object goes through the batch path, so it also falls back to a plain delete when the
  // condition is refused.
  return std::move(remove_versions(std::span(&object, 1)).front());
}

std::vector<StorageResult<Removal>> CloudBackend::remove_versions(
    std::span<const VersionedObject> objects) {
  std::vector<std::optional<StorageResult<Removal>>> removals(objects.size());
  // Deletes that cannot be conditional go out plain (Backend::remove_version); the rest are
  // pinned and sent side by side.
  std::vector<http::Request> pinned;
  std::vector<std::size_t> sent;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const VersionedObject& object = objects[i];
    // Objects without a version token, or any object once the store has refused conditions, get no
    // slot value here; the loop at the end deletes them plainly.
    if (object.version.token.empty() || conditions_refused_) continue;
    if (auto refusal_of_path = refuse("DELETE", object.path)) {
      removals[i] = std::unexpected(std::move(*refusal_of_path));
      continue;
    }
    http::Request request = object_request("DELETE", object.path);
    pin(request, object.version);
    pinned.push_back(std::move(request));
    sent.push_back(i);
  }
  // Statuses of each delete's answers, in order: with the attempts made, they tell whether an
  // attempt before the last may have deleted the object without our learning of it.
  std::vector<std::vector<long>> statuses(pinned.size());
  auto attempted_all =
      exchange_all(pinned, [&statuses](std::size_t k, const http::Response& response) {
        statuses[k].push_back(response.status);
        return std::optional<http::TransportError>();
      });
  for (std::size_t k = 0; k < sent.size(); ++k) {
    // A nullopt (condition refused) leaves the slot empty, so the plain delete below runs within
    // this same call.
    removals[sent[k]] = pinned_removal(std::move(attempted_all[k]), statuses[k]);
  }
  std::vector<StorageResult<Removal>> results;
  results.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Backend::remove_version reports these as unconditional.
    if (!removals[i]) removals[i] = Backend::remove_version(objects[i].path, objects[i].version);
    results.push_back(std::move(*removals[i]));
  }
  return results;
}

std::optional<StorageResult<Removal>> CloudBackend::pinned_removal(
    StorageResult<http::Attempted> attempted, const std::vector<long>& statuses) {
  if (!attempted) return std::unexpected(std::move(attempted.error()));
  if (!attempted->result) {
    return std::unexpected(transport_failure(attempted->result.error(), "DELETE", ""));
  }
  const http::Response& response = *attempted->result;
  if (refuses_condition(response)) {
    // The plain delete follows (remove_versions).
    conditions_refused_ = true;
    return std::nullopt;
  }
  // A throttled attempt (429, 503) was not carried out; an attempt without an answer, or a 500,
  // 502 or 504, may have been.
  bool uncertain = static_cast<std::size_t>(attempted->attempts) > statuses.size();
  // Every status except the final answer is examined. {429, 503, 200} gives a certain Removed.
  // {500, 412} gives Changed but uncertain, because the 500 attempt may itself have deleted the
  // object.
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
    if (statuses[i] != 429 && statuses[i] != 503) uncertain = true;
  }
  if (response.success()) {
    return Removal{.outcome = Removal::Outcome::Removed, .uncertain = uncertain};
  }
  // 412 means the If-Match no longer holds: the object is another version now.
  if (response.status == 412) {
    return Removal{.outcome = Removal::Outcome::Changed, .uncertain = uncertain};
  }
  if (object_missing(response)) {
    return Removal{.outcome = Removal::Outcome::Missing, .uncertain = uncertain};
  }
  return std::unexpected(refusal(response, "DELETE", attempted->attempts, ""));
}

StorageResult<ObjectVersion> CloudBackend::current_version(const std::string& path) {
  return std::move(current_versions(std::span(&path, 1)).front());
}

std::vector<StorageResult<ObjectVersion>> CloudBackend::current_versions(
    std::span<const std::string> paths) {
  std::vector<std::optional<StorageResult<ObjectVersion>>> versions(paths.size());
  std::vector<http::Request> requests;
  std::vector<std::size_t> sent;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto refusal_of_path = refuse("HEAD", paths[i])) {
      versions[i] = std::unexpected(std::move(*refusal_of_path));
      continue;
    }
    http::Request request = version_request(paths[i]);
    // HEAD carries no body; the cap of 64 KiB bounds a backend whose version_request fetches
    // metadata instead.
    request.max_body = kMaxVersionAnswer;
    requests.push_back(std::move(request));
    sent.push_back(i);
  }
  auto attempted_all = exchange_all(requests);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    // The request's own method is used for transport errors, since version_request may use
    // something other than HEAD.
    versions[sent[k]] = looked_up_version(std::move(attempted_all[k]), requests[k].method);
  }
  std::vector<StorageResult<ObjectVersion>> results;
  results.reserve(paths.size());
  // Every slot is filled, either by a refusal of its path or by its looked-up answer.
  for (auto& version : versions) results.push_back(std::move(*version));
  return results;
}

StorageResult<ObjectVersion> CloudBackend::looked_up_version(
    StorageResult<http::Attempted> attempted, std::string_view method) const {
  if (!attempted) return std::unexpected(std::move(attempted.error()));
  if (!attempted->result) {
    return std::unexpected(transport_failure(attempted->result.error(), method, ""));
  }
  const http::Response& response = *attempted->result;
  if (!response.success()) {
    return std::unexpected(refusal(response, "HEAD", attempted->attempts, ""));
  }
  auto version = answered_version(response);
  // A version the answer could not give is returned as an error with the backend's location
  // context.
  if (!version) return std::unexpected(located(std::move(version.error())));
  return version;
}

std::vector<ReadOutcome> CloudBackend::read_many(std::span<const ReadJob> jobs,
                                                 const InterruptCheck& interrupted) {
  // The read_objects call is given the backend's check combined with the per-call one.
  return read_objects(*this, jobs, interrupt_check(interrupted));
}

ReadOutcome CloudBackend::read_into(const std::string& path, ObjectSink& sink) {
  const ReadJob job{path, &sink};
  // One job through read_objects, asking only the backend's own check.
  return std::move(read_objects(*this, std::span(&job, 1), interrupt_check()).front());
}

}  // namespace quenrith::storage
