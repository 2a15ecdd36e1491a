// A Vault is one pull's access to a storage root named by a URI: the configured backend behind the
// standard wrapping. Operations block the calling thread until they complete.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/vault_path.h"
#include "lib/buffer.h"
#include "lib/result.h"
#include "platform/storage/backend.h"
#include "platform/storage/storage_handle.h"

namespace quenrith::vault {

// A failed file operation as the driver sees it: whether the file was not there, and the storage
// layer's whole description (kind, operation, service, path, cause; never a secret).
struct FileError {
  bool not_found = false;
  std::string message;
};
template <class T>
using FileResult = std::expected<T, FileError>;

// The outcome of one streamed read: an error, or none when the read completed or its sink ended it
// (the sink then knows why). `version` is the version of the file that was read (empty when the
// store gave none, or on an error).
struct FileOutcome {
  std::optional<FileError> error;
  bool stopped_by_sink = false;
  storage::ObjectVersion version;
};

// The vault URI as a log may show it: scheme, bucket or host, and path ("s3://bucket/prefix",
// "file:///data/vault"), never user information, query or fragment; empty when it does not parse.
std::string loggable_vault(std::string_view vault_uri);

class Vault {
 public:
  // Parses the URI (WHATWG rules), picks the backend by scheme, configures it from the environment
  // and the URI. The error is the message that the driver puts behind "bad vault uri: ".
  static Result<std::unique_ptr<Vault>> open(std::string_view vault_uri);

  // The whole file, which may hold at most `max_size` bytes: a larger one fails before more than
  // about that much is held (storage::Backend::read). `version`, when given, receives the version
  // of the file that was read.
  FileResult<Buffer> read_file(const vault_paths::VaultPath& path,
                               std::uint64_t max_size = storage::kNoSizeLimit,
                               storage::ObjectVersion* version = nullptr);
  FileResult<void> delete_file(const vault_paths::VaultPath& path);
  // Deletes the file only if it is still `version` (as a read gave it): Changed or Missing
  // otherwise, the file left as it is. Where the store cannot make a delete conditional, the
  // Removal says it was deleted unconditionally.
  FileResult<storage::Removal> delete_file_version(const vault_paths::VaultPath& path,
                                                   const storage::ObjectVersion& version);

  // The version the file has now, as a read would give it (empty when the store gives none);
  // not_found when it is gone.
  FileResult<storage::ObjectVersion> current_version(const vault_paths::VaultPath& path);
  // Several of each, side by side where the store allows (see storage::Backend::current_versions
  // and remove_versions: the deletes may end early, their results then ending there).
  std::vector<FileResult<storage::ObjectVersion>> current_versions(
      std::span<const vault_paths::VaultPath> paths);
  std::vector<FileResult<storage::Removal>> delete_file_versions(
      std::span<const vault_paths::VaultPath> paths,
      std::span<const storage::ObjectVersion> versions);

  // Streams each file into its sink (sinks[i] receives paths[i]), several at once where the
  // store allows; outcomes in the same order.
  std::vector<FileOutcome> read_files(std::span<const vault_paths::VaultPath> paths,
                                      std::span<storage::ObjectSink* const> sinks,
                                      const storage::InterruptCheck& interrupted = {});

  // From now on every operation asks `check` while it waits and between windows of a file; when
  // it says stop, the operation fails (its error says "interrupted").
  void set_interrupt_check(storage::InterruptCheck check) {
    operator_.set_interrupt_check(std::move(check));
  }

  // Asks the check set above (false without one), for work between operations: a stop found here
  // ends what the caller was about to start.
  bool interrupted() const { return operator_.interrupted(); }

  // Every operation from now on counts in `log`'s figures and leaves the records it wants (see
  // storage::Backend::set_log); `log` must outlive the vault's use. Null: none.
  void set_log(PullLog* log) { operator_.set_log(log); }

  explicit Vault(storage::StorageHandle op) : operator_(std::move(op)) {}

 private:
  storage::StorageHandle operator_;
};

// Every environment variable named "QUENRITH_CREDS_{key}" as key -> value. Variables whose name or
// value is not valid UTF-8 are skipped.
storage::Settings capture_env_credentials();

}  // namespace quenrith::vault
