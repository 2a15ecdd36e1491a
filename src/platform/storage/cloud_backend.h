// The request path every object-store backend (S3, Cloud Storage, Azure Blob) shares: build the
// request, sign it for each attempt, send it under the retry rule, map the answer to a
// StorageError. A service supplies only what differs: its URLs, its signature, its error document,
// its secrets to redact and how it names an object's version. Reads of many objects (and byte
// ranges of large ones) run at once through the client's transfers (cloud_reader.h).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/digest.h"
#include "platform/http/http_client.h"
#include "platform/http/retry.h"
#include "platform/storage/backend.h"

namespace quenrith::storage {

// Byte ranges and concurrency of read_many. Defaults chosen by measuring pulls from a loopback
// store that sends 25 MiB/s per connection and answers after 30 ms (bench/cloud_pull_benchmark.py):
// 1 MiB parts beat 512 KiB ones (each part waits for one answer) and 2 MiB ones (fewer of them run
// within the bound on bytes held ahead of delivery) for shares and plaintext alike.
inline constexpr std::uint64_t kDefaultPartSize = std::uint64_t{1} << 20;
inline constexpr std::size_t kDefaultMaxConnections = 24;
// Settings bounds: a part below 64 KiB costs more in round trips than it gains, one above 1 GiB
// defeats the memory bound; more than 256 connections only burdens the service.
inline constexpr std::uint64_t kMinPartSize = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kMaxPartSize = std::uint64_t{1} << 30;
inline constexpr std::size_t kMaxMaxConnections = 256;

struct ReadTuning {
  std::uint64_t part_size = kDefaultPartSize;
  std::size_t max_connections = kDefaultMaxConnections;
  // Bytes of ranges that arrived ahead of the one being delivered, kept in memory at most (a
  // transfer that would go beyond waits). Zero: kDefaultMaxHeldBytes (cloud_reader.h).
  std::uint64_t max_held_bytes = 0;
};

// The "part_size" and "max_connections" settings (absent: the defaults). Anything but a decimal
// number in range is a ConfigInvalid build error of `service`.
StorageResult<ReadTuning> read_tuning(const std::optional<std::string>& part_size,
                                      const std::optional<std::string>& max_connections,
                                      std::string_view service);

// Settings bounds of the request limits: rates from 1 byte/s to 1 GiB/s, times from 1 s to a day.
inline constexpr std::uint64_t kMaxLimitRate = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxLimitSeconds = 86'400;

// The texts of the request limits' settings, as given; absent ones keep the client's defaults
// (http::TransferLimits): "stall_rate" (bytes/s) and "stall_time" (seconds) set the floor,
// "deadline_base" (seconds) and "deadline_rate" (bytes/s) the deadline.
struct LimitSettings {
  std::optional<std::string> stall_rate, stall_time, deadline_base, deadline_rate;
};

// The limits those settings give. Anything but a decimal number in range is a ConfigInvalid
// build error of `service`.
StorageResult<http::TransferLimits> transfer_limits(const LimitSettings& settings,
                                                    std::string_view service);

// The digest of checksum text as a store writes it: 32 hex digits (either case), or canonical
// padded base64 of 16 bytes. nullopt for anything else.
std::optional<crypto::Md5Digest> md5_from_hex(std::string_view text);
std::optional<crypto::Md5Digest> md5_from_base64(std::string_view text);

class CloudBackend : public Backend {
 public:
  // The announced length is checked before the body is allocated, and a body without one is cut
  // off once it passes `max_size`.
  StorageResult<Buffer> read(const std::string& path, std::uint64_t max_size = kNoSizeLimit,
                             ObjectVersion* version = nullptr) override;
  StorageResult<void> remove(const std::string& path) override;
  // DELETE pinned to `version` (pin()). 412 is Changed, a 404 of the object Missing. A store that
  // refuses the condition (refuses_condition()) gets the plain DELETE instead, for the rest of
  // this backend's life.
  StorageResult<Removal> remove_version(const std::string& path,
                                        const ObjectVersion& version) override;
  // One request for the object's version alone (version_request), answered by
  // answered_version; a refusal (404 of the object: NotFound) or a lost answer is an error, after
  // the retry rule.
  StorageResult<ObjectVersion> current_version(const std::string& path) override;
  // The same, side by side: one round of requests, each retried on its own.
  std::vector<StorageResult<ObjectVersion>> current_versions(
      std::span<const std::string> paths) override;
  std::vector<StorageResult<Removal>> remove_versions(
      std::span<const VersionedObject> objects) override;
  std::vector<ReadOutcome> read_many(std::span<const ReadJob> jobs,
                                     const InterruptCheck& interrupted) override;
  ReadOutcome read_into(const std::string& path, ObjectSink& sink) override;

  const http::Counters& counters() const { return client_.counters(); }
  const ReadTuning& tuning() const { return tuning_; }
  void set_tuning(const ReadTuning& tuning) { tuning_ = tuning; }
  // The floor and deadline of every request from now on.
  void set_limits(const http::TransferLimits& limits) { client_.set_limits(limits); }
  // Also asked by the client while send() waits and between a retry's back-offs.
  void set_interrupt_check(InterruptCheck check) override;
  // The client counts and records every request.
  void set_log(PullLog* log) override {
    client_.set_log(log);
    Backend::set_log(log);
  }
  const http::RetryPolicy& retry_policy() const { return retry_; }

  // --- what each service supplies; public for the read engine ---

  // The unsigned request for `method` ("GET", "DELETE") on the object at backend path `path`.
  virtual http::Request object_request(std::string_view method, const std::string& path) const = 0;
  // Why `path` cannot be the target of `method` at all (the bucket itself), if so.
  virtual std::optional<StorageError> refuse(std::string_view method,
                                             const std::string& path) const;
  // Authorises one attempt of `request` (dates and signatures are made afresh each time).
  virtual StorageResult<void> sign(http::Request& request) = 0;
  // Answers worth another attempt beyond the shared statuses (S3's SlowDown under 400).
  virtual bool retry_response(const http::Response& response) const;
  // A refused request: its kind and text from the status and the service's error document.
  // `method` is the request's method, or "HEAD" for version_request whatever method it sends.
  virtual StorageError refused(const http::Response& response, std::string_view method) const = 0;
  // When the backend found no credentials and sends its requests unsigned: that, and where
  // credentials are looked for, added to the text of a 401 or 403. Empty when it signs (default).
  virtual std::string_view missing_credentials_hint() const;
  // Adds where the request went (bucket, endpoint, container) to an error.
  virtual StorageError located(StorageError error) const = 0;
  // `text` without any secret of this backend that a peer might have echoed.
  virtual std::string redact(std::string text) const = 0;
  // Whether a 404 to a DELETE means the object is already gone (not that its bucket is).
  virtual bool object_missing(const http::Response& response) const;
  // Makes `request` succeed only on `version` of its object (412 otherwise): If-Match by default.
  virtual void pin(http::Request& request, const ObjectVersion& version) const;
  // Whether the answer to a pinned DELETE says the store does not take the condition at all
  // (rather than that it did not hold): 501 by default.
  virtual bool refuses_condition(const http::Response& response) const;
  // The version an answer is about: its ETag by default.
  virtual ObjectVersion version_of(const std::vector<http::Header>& headers) const;
  // The unsigned request that asks for an object's version without its bytes: HEAD by default.
  virtual http::Request version_request(const std::string& path) const;
  // The version a successful answer to version_request gives: version_of its headers by default.
  virtual StorageResult<ObjectVersion> answered_version(const http::Response& response) const;
  // The MD5 of the whole object that `response` (a 200 to a whole-object GET) gives, when the
  // service computed it over the very bytes it sends; nullopt when it gives none or its checksum
  // may be something else. read() compares the body with it. None by default.
  virtual std::optional<crypto::Md5Digest> whole_object_md5(const http::Response& response) const;

  // The error of a request that got no answer: "send {METHOD} request", or for a GET whose body
  // broke "read from storage" with the byte range. A broken limit names the settings that set
  // it. Redacted and located.
  StorageError transport_failure(const http::TransportError& failure, std::string_view method,
                                 std::string_view range) const;
  // The error of a refused request after `attempts`, with the range (if any), located.
  StorageError refusal(const http::Response& response, std::string_view method, int attempts,
                       std::string_view range) const;

  http::Client& client() { return client_; }

 protected:
  CloudBackend(http::Client client, http::RetryPolicy retry)
      : client_(std::move(client)), retry_(std::move(retry)) {}

  // Judges each answer before the retry rule sees it: an error replaces the answer (a retryable
  // one makes another attempt).
  using AnswerCheck = std::function<std::optional<http::TransportError>(const http::Response&)>;

  // Sends `request` (unsigned) under the retry rule, signed afresh for every attempt. A failure
  // to sign ends it as that error. Once an attempt's body broke, the later ones ask for the length
  // it announced (Request::expected_length), unless `request` says its own.
  StorageResult<http::Attempted> exchange(const http::Request& request,
                                          const AnswerCheck& check = {});
  // exchange() of several requests side by side: each retried on its own, the attempts of a
  // round sent together (a round's back-off is the longest of its retried requests'). Results in
  // the order of `requests`; `check` is told which request an answer is to.
  using AnswerCheckAt =
      std::function<std::optional<http::TransportError>(std::size_t, const http::Response&)>;
  std::vector<StorageResult<http::Attempted>> exchange_all(std::span<const http::Request> requests,
                                                           const AnswerCheckAt& check = {});

 private:
  http::Client client_;
  http::RetryPolicy retry_;
  ReadTuning tuning_;
  // The removal a pinned DELETE's answers give (`statuses`: of every attempt that got one);
  // nullopt when the store refused the condition (the plain delete is then to follow).
  std::optional<StorageResult<Removal>> pinned_removal(StorageResult<http::Attempted> attempted,
                                                       const std::vector<long>& statuses);
  // The version a version_request's answers give; `method` is the one it sent.
  StorageResult<ObjectVersion> looked_up_version(StorageResult<http::Attempted> attempted,
                                                 std::string_view method) const;

  // The store refused a conditional DELETE once: later deletes go out plain at once.
  bool conditions_refused_ = false;
};

}  // namespace quenrith::storage
