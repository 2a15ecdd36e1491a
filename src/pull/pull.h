// One pull from the vault URI to the record batch: the order of the steps, nothing else.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lib/vault_error.h"
#include "platform/arrow/array_data.h"

namespace quenrith::pull {

struct PullState;

// A dataset read and decoded whose vault files are still in place. The caller hands the batch over
// and only then calls clean_vault, so a failed hand-over loses nothing.
class PulledDataset {
 public:
  PulledDataset(std::unique_ptr<PullState> state, arrow::RecordBatch batch);
  PulledDataset(PulledDataset&&) noexcept;
  PulledDataset& operator=(PulledDataset&&) noexcept;
  ~PulledDataset();

  const arrow::RecordBatch& batch() const { return batch_; }

  // Deletes the transfer file and the blobs used, in that order, stopping at the first failure.
  // Returns that failure as the one diagnostic line ("failed to clean vault after result
  // reconstruction: ...", without the line feed) for the caller to write to standard error; the
  // pull still succeeds. The text may quote raw path bytes, so it need not be valid UTF-8.
  [[nodiscard]] std::optional<std::string> clean_vault();

 private:
  std::unique_ptr<PullState> state_;
  arrow::RecordBatch batch_;
};

std::expected<PulledDataset, VaultError> do_python_pull(std::string vault_uri,
                                                        std::string player_name,
                                                        std::string sname,
                                                        std::string private_key_file);

}  // namespace quenrith::pull
