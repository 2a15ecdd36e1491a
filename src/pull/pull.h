// One pull from the vault URI to the record batch: the order of the steps, nothing else.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/vault_error.h"
#include "platform/arrow/array_data.h"

namespace quenrith::pull {

struct PullState;

// Asked while a pull waits for the network, between windows of a file it reads and decodes, and
// between its steps; true stops the pull there, with nothing deleted. Once it has said stop it is
// not asked again during that pull (the caller keeps its reason: the binding, a pending Python
// exception). Empty: never stopped.
using InterruptCheck = std::function<bool()>;

// A dataset read and decoded whose vault files are still in place. The caller hands the batch over
// and only then calls clean_vault, so a failed hand-over loses nothing.
class PulledDataset {
 public:
  PulledDataset(std::unique_ptr<PullState> state, arrow::RecordBatch batch);
  PulledDataset(PulledDataset&&) noexcept;
  PulledDataset& operator=(PulledDataset&&) noexcept;
  ~PulledDataset();

  const arrow::RecordBatch& batch() const { return batch_; }

  // Replaces the pull's interrupt check for what it still does (the clean-up). A check that says
  // stop during clean_vault ends the deletion in progress: the files not yet deleted stay, and the
  // line says "interrupted".
  void set_interrupt_check(InterruptCheck check);

  // Deletes the transfer file and the blobs used, in that order, stopping at the first failure.
  // Returns that failure as the one diagnostic line ("failed to clean vault after result
  // reconstruction: ...", without the line feed) for the caller to write to standard error; the
  // pull still succeeds. The text may quote raw path bytes, so it need not be valid UTF-8.
  [[nodiscard]] std::optional<std::string> clean_vault();

 private:
  std::unique_ptr<PullState> state_;
  arrow::RecordBatch batch_;
};

// The pull stopped because a check of the caller's said so; the caller holds the reason (the
// binding: a pending Python exception).
struct StoppedByCaller {};
using PullError = std::variant<VaultError, StoppedByCaller>;

// Called once, after every step that needs no blob (the private key is read and parsed by then),
// just before the first blob is fetched. Returns false to stop the pull there.
using BeforeFetch = std::function<bool()>;

// The steps of a pull up to a batch ready to hand over. A failure that needs no blob to show is
// found before any blob is fetched, and failures keep the order of the steps that find them.
// Whenever `interrupted` has said stop, the outcome is StoppedByCaller, whatever else failed.
std::expected<PulledDataset, PullError> do_python_pull(std::string vault_uri,
                                                       std::string player_name, std::string sname,
                                                       std::string private_key_file,
                                                       const BeforeFetch& before_fetch = {},
                                                       InterruptCheck interrupted = {});

}  // namespace quenrith::pull
