// One pull from the vault URI to the record batch: the order of the steps, nothing else.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/pull_log.h"
#include "lib/vault_error.h"
#include "platform/arrow/array_data.h"

namespace quenrith::pull {

struct PullState;

// Asked while a pull waits for the network, between windows of a file it reads and decodes, and
// between its steps; true stops the pull there, with nothing deleted. Once it has said stop it is
// not asked again during that pull (the caller keeps its reason: the binding, a pending Python
// exception). Empty: never stopped.
using InterruptCheck = std::function<bool()>;

// The pull stopped because a check of the caller's said so; the caller holds the reason (the
// binding: a pending Python exception).
struct StoppedByCaller {};
using PullError = std::variant<VaultError, StoppedByCaller>;

// A dataset read and decoded whose vault files are still in place. The caller hands the batch over
// and only then calls clean_vault, so a failed hand-over loses nothing.
class PulledDataset {
 public:
  PulledDataset(std::unique_ptr<PullState> state, arrow::RecordBatch batch);
  PulledDataset(PulledDataset&&) noexcept;
  PulledDataset& operator=(PulledDataset&&) noexcept;
  ~PulledDataset();

  const arrow::RecordBatch& batch() const { return batch_; }

  // Replaces the pull's interrupt check for what it still does (the clean-up).
  void set_interrupt_check(InterruptCheck check);

  // Commits the pull: deletes the transfer file, and then the blobs used, each only in the
  // version that was read. First every blob's version is looked up (one request per blob on an
  // object store): if one is another version now, the dataset was republished while it was read,
  // and the error is an Other VaultError ("dataset ... changed while it was read ...: blob ... is
  // another version now; nothing was deleted, ..."); a lookup that fails is one too ("failed to
  // confirm that blob ... is the version read: ..."). The interrupt check is asked before and
  // after the lookups, the last moment a stop fails the pull: then the error is StoppedByCaller.
  // If the transfer file is no longer the one read, another reader committed first, and the
  // error is a DatasetNotFound VaultError ("...was pulled by another reader at the same
  // time..."). On any error nothing is deleted and the caller must drop the batch. Otherwise
  // the pull succeeds, and any trouble (the first failing delete, blobs left because they were
  // replaced after the lookups) comes back as the one diagnostic line ("failed to clean vault
  // after result reconstruction: ...", without the line feed) for the caller to write to
  // standard error; the text may quote raw path bytes, so it need not be valid UTF-8. A stop
  // once the transfer file's delete is under way ends the delete in progress (what is not
  // deleted yet stays, and the line says "interrupted") but no longer fails the pull: the store
  // may still carry out a delete it received, and a dropped batch would then be lost.
  [[nodiscard]] std::expected<std::optional<std::string>, PullError> clean_vault();

 private:
  std::unique_ptr<PullState> state_;
  arrow::RecordBatch batch_;
};

// Called once, after every step that needs no blob (the private key is read and parsed by then),
// just before the first blob is fetched. Returns false to stop the pull there.
using BeforeFetch = std::function<bool()>;

// The steps of a pull up to a batch ready to hand over. A failure that needs no blob to show is
// found before any blob is fetched, and failures keep the order of the steps that find them.
// Whenever `interrupted` has said stop, the outcome is StoppedByCaller, whatever else failed.
// `log`, when given, gets the pull's figures and the records it wants (the steps, each request,
// the commit and every delete) until the PulledDataset is gone; it must outlive that.
std::expected<PulledDataset, PullError> do_python_pull(std::string vault_uri,
                                                       std::string player_name, std::string sname,
                                                       std::string private_key_file,
                                                       const BeforeFetch& before_fetch = {},
                                                       InterruptCheck interrupted = {},
                                                       PullLog* log = nullptr);

}  // namespace quenrith::pull
