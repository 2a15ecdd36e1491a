#include "pull/pull.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "backends/plaintext.h"
#include "backends/share_sum.h"
#include "backends/xor_matrix.h"
#include "binformats/blob_stream.h"
#include "garbage_collector/garbage_collector.h"
#include "lib/utf8.h"
#include "lib/worker_pool.h"
#include "models/transfer_desc.h"
#include "predict/predict.h"
#include "pull/private_key_file.h"
#include "vault/vault.h"

namespace quenrith::pull {

namespace {

// Fixed texts: callers and tests match these; do not reword. A phrase ending in ": " goes in
// front of the message of the step that failed.
constexpr std::string_view kBadVaultUri = "bad vault uri: ";
constexpr std::string_view kReadKeyFailed = "failed to read private key file: ";
constexpr std::string_view kKeyNotUtf8 = "private key file is not valid UTF-8: ";
constexpr std::string_view kParseTransferFailed = "failed to parse transfer description: ";
constexpr std::string_view kVisibilityNotPlaintext =
    "expect dromlet destination visibility to be plaintext, got ";
constexpr std::string_view kNotOneOwner =
    "expect dromlet destination to have exactly one owner, got ";
constexpr std::string_view kNoDataPulled = "no data has been pulled";
constexpr std::string_view kNoBlobPlanned = "expect one blob to download, found none";
constexpr std::string_view kParseBlobFailed = "failed to parse blob: ";
constexpr std::string_view kCleanFailed = "failed to clean vault after result reconstruction: ";

std::string dataset_not_found_text(std::string_view sname, std::string_view player_name) {
  return "dataset '" + std::string(sname) + "' was not found on vault for recipient '" +
         std::string(player_name) + "': transfer file does not exists on vault";
}

std::string pulled_by_another_reader_text(std::string_view sname, std::string_view player_name,
                                          bool replaced) {
  std::string text = "dataset '" + std::string(sname) +
                     "' was pulled by another reader at the same time for recipient '" +
                     std::string(player_name) + "'";
  if (replaced) text.append(": the transfer file on the vault is no longer the one this pull read");
  return text;
}

std::string changed_while_read_text(std::string_view sname, std::string_view player_name,
                                    std::string_view blob) {
  return "dataset '" + std::string(sname) + "' changed while it was read for recipient '" +
         std::string(player_name) + "': blob " + std::string(blob) +
         " is another version now; nothing was deleted, pull again to get the new version";
}

std::string confirm_failed_text(std::string_view blob, std::string_view message) {
  return prefixed("failed to confirm that blob " + std::string(blob) + " is the version read: ",
                  message);
}

std::string read_transfer_failed_text(std::string_view path, std::string_view message) {
  return "failed to read remote transfer file '" + std::string(path) + "': " + std::string(message);
}

std::string read_blob_failed_text(std::string_view path, std::string_view message) {
  return "failed to read file " + std::string(path) + ": " + std::string(message);
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.length == 0) {
    return "incomplete UTF-8 sequence at byte index " + std::to_string(error.valid_up_to);
  }
  return "invalid UTF-8 sequence of " + std::to_string(error.length) + " bytes at byte index " +
         std::to_string(error.valid_up_to);
}

}  // namespace

// The caller's interrupt check, latched: once it said stop, it says so without being asked again.
// Shared by the pull's driver and its vault, which asks it in every wait.
struct Interruption {
  InterruptCheck check;
  bool stopped = false;

  bool operator()() {
    if (!stopped && check && check()) stopped = true;
    return stopped;
  }
};

// What one pull owns for its whole length. Paths registered with the collector are views into the
// argument strings and the transfer file's bytes, so all of them live here together, on the heap,
// where moving the PulledDataset does not move them.
struct PullState {
  std::string vault_uri, player_name, sname, private_key_file;
  std::shared_ptr<Interruption> interruption;
  std::unique_ptr<vault::Vault> vault;
  std::optional<garbage_collector::DsGarbageCollector> collector;
  Buffer transfer_bytes;
  storage::ObjectVersion transfer_version;  // of the transfer file that was read
  PullLog* log = nullptr;

  // A DEBUG record of the pull's steps, built only when wanted.
  template <class Make>
  void note(const Make& make) {
    if (log != nullptr && log->wants(LogChannel::Pull)) {
      auto [message, fields] = make();
      log->debug(LogChannel::Pull, std::move(message), std::move(fields));
    }
  }
};

PulledDataset::PulledDataset(std::unique_ptr<PullState> state, arrow::RecordBatch batch)
    : state_(std::move(state)), batch_(std::move(batch)) {}
PulledDataset::PulledDataset(PulledDataset&&) noexcept = default;
PulledDataset& PulledDataset::operator=(PulledDataset&&) noexcept = default;
PulledDataset::~PulledDataset() = default;

void PulledDataset::set_interrupt_check(InterruptCheck check) {
  if (!state_) return;
  state_->interruption->check = std::move(check);
  state_->interruption->stopped = false;
}

namespace {

// The failure of a pull whose dataset another reader took while this one read it.
VaultError pulled_by_another_reader(const PullState& state, bool replaced) {
  return VaultError::dataset_not_found(
      pulled_by_another_reader_text(state.sname, state.player_name, replaced));
}

}  // namespace

std::expected<std::optional<std::string>, PullError> PulledDataset::clean_vault() {
  if (!state_ || !state_->collector) return std::nullopt;
  const std::unique_ptr<PullState> state = std::move(state_);
  // Until the transfer file's delete, the commit, goes out, a stop still fails the pull.
  if ((*state->interruption)()) return std::unexpected(StoppedByCaller{});
  // A publisher may have put a new version of the dataset under the same names meanwhile, with a
  // transfer file that no version check can tell from the one read (same bytes, same ETag): a
  // commit would take it, and its new blobs would stay with nothing naming them.
  const auto unconfirmed = state->collector->confirm_versions();
  // A stop during the lookups ended them ("interrupted"), and nothing has been deleted yet.
  if ((*state->interruption)()) return std::unexpected(StoppedByCaller{});
  if (unconfirmed) {
    if (unconfirmed->lookup_error) {
      return std::unexpected(
          VaultError::other(confirm_failed_text(unconfirmed->path, *unconfirmed->lookup_error)));
    }
    return std::unexpected(VaultError::other(
        changed_while_read_text(state->sname, state->player_name, unconfirmed->path)));
  }
  const garbage_collector::CleanOutcome cleaned = state->collector->clean_dataset_blobs();
  if (cleaned.lost) {
    return std::unexpected(
        pulled_by_another_reader(*state, *cleaned.lost == storage::Removal::Outcome::Changed));
  }
  if (!cleaned.message) return std::nullopt;
  return prefixed(kCleanFailed, *cleaned.message);
}

namespace {

// The most a transfer file may hold. A real transfer description names a few owners in well under
// a kilobyte; this is far above any of them, and only keeps a file that claims gigabytes (a sparse
// file takes no disk) from making every pull read and hold them.
constexpr std::uint64_t kMaxTransferFileSize = std::uint64_t{64} << 20;

std::string_view as_text(const Buffer& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using PullResult = std::expected<PulledDataset, PullError>;

// "failed to read file {path}: {storage error}" for a read that failed in the store.
std::optional<std::string> read_failure(const vault_paths::VaultPath& path,
                                        const vault::FileOutcome& outcome) {
  if (!outcome.error) return std::nullopt;
  return read_blob_failed_text(path.to_vault_path(), outcome.error->message);
}

// The error of a blob read that failed in the store. A reader that commits deletes the transfer
// file before the blobs, so if the transfer file is gone or another version now, the blob went
// because the dataset was pulled by another reader meanwhile, and that is what to report.
VaultError blob_read_failure(PullState& state, std::string failure) {
  // A read that a stop ended needs no second look: the stop is what the pull ends with.
  if (state.interruption->stopped) return VaultError::other(std::move(failure));
  storage::ObjectVersion now;
  auto transfer = state.vault->read_file(
      vault_paths::VaultPath::transfer(state.player_name, state.sname), kMaxTransferFileSize, &now);
  if (!transfer && transfer.error().not_found) return pulled_by_another_reader(state, false);
  if (transfer && !now.token.empty() && !state.transfer_version.token.empty() &&
      now.token != state.transfer_version.token) {
    return pulled_by_another_reader(state, true);
  }
  return VaultError::other(std::move(failure));
}

// Threads besides the calling one for decryption and decoding: one per other processor the
// process may use. The calling thread reads and, while it waits, decrypts too. They start only
// once a chunk is large enough to be worth it.
std::size_t decoding_threads() { return usable_processors() - 1; }

PullResult secret_shares(std::unique_ptr<PullState> state,
                         const std::vector<vault_paths::VaultPath>& plan,
                         const crypto::RsaPrivateKey& private_key) {
  // Every share is decrypted and decoded into the sum as its bytes arrive; all blobs are read at
  // once where the store allows. A blob that several owners name is read once and counts as
  // often as it is named.
  const std::vector<predict::PlannedFile> files = predict::distinct_files(plan);
  std::vector<vault_paths::VaultPath> paths;
  std::vector<std::uint64_t> counts;
  paths.reserve(files.size());
  counts.reserve(files.size());
  for (const predict::PlannedFile& file : files) {
    paths.push_back(file.path);
    counts.push_back(file.count);
  }
  // Declared first, so that it goes last: the streams wait for their pieces as they go.
  WorkerPool pool(decoding_threads());
  const binformats::PieceWorkers workers{.pool = &pool};
  backends::ShareSum sum(counts, workers);
  std::vector<std::unique_ptr<binformats::BlobStream>> streams;
  std::vector<storage::ObjectSink*> sinks;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    streams.push_back(std::make_unique<binformats::BlobStream>(
        private_key, 0, sum.reader(i), binformats::BlobStream::kDefaultWindow, workers));
    sinks.push_back(streams.back().get());
  }
  const auto outcomes = state->vault->read_files(paths, sinks);

  // The first blob in plan order that failed decides the message, whichever failed first. A
  // blob's first listing comes before its others, so this is the first listing that fails.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto failure = read_failure(paths[i], outcomes[i])) {
      return std::unexpected(blob_read_failure(*state, std::move(*failure)));
    }
    streams[i]->finish();
    if (auto status = streams[i]->result(); !status) {
      return std::unexpected(VaultError::other(std::move(status.error())));
    }
    if (auto converted = sum.reader(i).result(); !converted) {
      return std::unexpected(VaultError::other(std::move(converted.error())));
    }
    // Each file once, in the version that was read: the collector deletes what it is given.
    state->collector->collect(paths[i], outcomes[i].version);
  }
  // Nothing is deleted until the caller has handed the result over: a pull that fails from here
  // on leaves the dataset on the vault to be pulled again.
  auto matrix = sum.take();
  if (!matrix) return std::unexpected(VaultError::other(std::move(matrix.error())));
  auto batch = backends::XorMatrix::to_plaintext(std::move(*matrix), &pool);
  if (!batch) return std::unexpected(VaultError::other(std::move(batch.error())));
  return PulledDataset(std::move(state), std::move(*batch));
}

PullResult plaintext(std::unique_ptr<PullState> state,
                     const std::vector<vault_paths::VaultPath>& plan,
                     const crypto::RsaPrivateKey& private_key) {
  const vault_paths::VaultPath& path = plan.front();
  WorkerPool pool(decoding_threads());
  backends::PlaintextReader reader;
  binformats::BlobStream stream(private_key, 0, reader, binformats::BlobStream::kDefaultWindow,
                                {.pool = &pool});
  storage::ObjectSink* sink = &stream;
  const auto outcomes = state->vault->read_files({&path, 1}, {&sink, 1});
  if (auto failure = read_failure(path, outcomes.front())) {
    return std::unexpected(blob_read_failure(*state, std::move(*failure)));
  }
  state->collector->collect(path, outcomes.front().version);
  stream.finish();
  if (auto status = stream.result(); !status) {
    return std::unexpected(VaultError::other(prefixed(kParseBlobFailed, status.error())));
  }
  auto matrix = reader.result();
  if (!matrix)
    return std::unexpected(VaultError::other(prefixed(kParseBlobFailed, matrix.error())));
  return PulledDataset(std::move(state), std::move(matrix->batch));
}

}  // namespace

namespace {

PullResult pull_steps(std::unique_ptr<PullState> state, const BeforeFetch& before_fetch) {
  if (state->log != nullptr) state->log->set_vault(vault::loggable_vault(state->vault_uri));
  auto vault = vault::Vault::open(state->vault_uri);
  if (!vault)
    return std::unexpected(VaultError::invalid_input(prefixed(kBadVaultUri, vault.error())));
  state->vault = std::move(*vault);
  state->vault->set_interrupt_check(
      [interruption = state->interruption] { return (*interruption)(); });
  state->vault->set_log(state->log);
  state->collector.emplace(*state->vault, state->log);

  auto transfer_path = vault_paths::VaultPath::transfer(state->player_name, state->sname);
  auto transfer =
      state->vault->read_file(transfer_path, kMaxTransferFileSize, &state->transfer_version);
  if (!transfer) {
    if (transfer.error().not_found) {
      return std::unexpected(
          VaultError::dataset_not_found(dataset_not_found_text(state->sname, state->player_name)));
    }
    return std::unexpected(VaultError::transfer_read(
        read_transfer_failed_text(transfer_path.to_vault_path(), transfer.error().message)));
  }
  state->transfer_bytes = std::move(*transfer);
  state->note([&] {
    return std::pair{
        "read transfer file " + transfer_path.to_vault_path() + ": " +
            std::to_string(state->transfer_bytes.size()) + " bytes",
        std::vector<LogField>{{"path", transfer_path.to_vault_path()},
                              {"bytes", static_cast<std::int64_t>(state->transfer_bytes.size())},
                              {"version", state->transfer_version.token}}};
  });
  state->collector->collect(std::move(transfer_path), state->transfer_version);

  auto key_bytes = read_private_key_file(state->private_key_file);
  if (!key_bytes) {
    return std::unexpected(VaultError::other(prefixed(kReadKeyFailed, key_bytes.error())));
  }
  const std::string_view private_key_pem = *key_bytes;
  if (auto bad = find_invalid_utf8(private_key_pem)) {
    return std::unexpected(VaultError::invalid_input(prefixed(kKeyNotUtf8, utf8_error_text(*bad))));
  }

  auto desc = models::TransferDesc::parse(as_text(state->transfer_bytes));
  if (!desc) {
    return std::unexpected(VaultError::other(prefixed(kParseTransferFailed, desc.error())));
  }
  const models::DromletDest& destination = desc->dromlet_dest;
  if (destination.visibility != Visibility::Plaintext) {
    return std::unexpected(VaultError::invalid_input(
        prefixed(kVisibilityNotPlaintext, display(destination.visibility))));
  }
  if (destination.owners.size() != 1) {
    return std::unexpected(VaultError::invalid_input(
        prefixed(kNotOneOwner, std::to_string(destination.owners.size()))));
  }

  const auto plan =
      predict::predict_files_to_download(state->player_name, desc->origin, destination);
  const bool shares = desc->origin.visibility == Visibility::SecretShares;
  if (plan.empty()) {
    return std::unexpected(VaultError::other(std::string(shares ? kNoDataPulled : kNoBlobPlanned)));
  }

  // The key is only used once a blob arrives, but a key that cannot work fails before a byte of
  // the blobs is fetched, with the text the blob would have failed with.
  auto private_key = binformats::read_recipient_key(private_key_pem);
  if (!private_key) {
    return std::unexpected(VaultError::other(
        shares ? std::move(private_key.error()) : prefixed(kParseBlobFailed, private_key.error())));
  }
  state->note([] { return std::pair{std::string("private key parsed"), std::vector<LogField>{}}; });
  const std::vector<predict::PlannedFile> files = predict::distinct_files(plan);
  if (state->log != nullptr) state->log->figures().blobs = files.size();
  state->note([&] {
    std::string names;
    for (const predict::PlannedFile& file : files) {
      names.append(names.empty() ? "" : ", ").append(file.path.to_vault_path());
    }
    return std::pair{"plan: " + std::to_string(files.size()) + (shares ? " share" : " plaintext") +
                         (files.size() == 1 ? " blob: " : " blobs: ") + names,
                     std::vector<LogField>{{"blobs", static_cast<std::int64_t>(files.size())},
                                           {"kind", shares ? "secret shares" : "plaintext"}}};
  });
  if (before_fetch && !before_fetch()) return std::unexpected(StoppedByCaller{});

  PullLog* const log = state->log;
  PullResult pulled = shares ? secret_shares(std::move(state), plan, *private_key)
                             : plaintext(std::move(state), plan, *private_key);
  if (pulled && log != nullptr && log->wants(LogChannel::Pull)) {
    const arrow::RecordBatch& batch = pulled->batch();
    log->debug(LogChannel::Pull,
               "blobs read and decoded: " + std::to_string(batch.num_rows()) + " rows x " +
                   std::to_string(batch.columns().size()) + " columns",
               {{"rows", static_cast<std::int64_t>(batch.num_rows())},
                {"columns", static_cast<std::int64_t>(batch.columns().size())}});
  }
  return pulled;
}

}  // namespace

std::expected<PulledDataset, PullError> do_python_pull(std::string vault_uri,
                                                       std::string player_name, std::string sname,
                                                       std::string private_key_file,
                                                       const BeforeFetch& before_fetch,
                                                       InterruptCheck interrupted, PullLog* log) {
  auto state = std::make_unique<PullState>();
  state->log = log;
  state->vault_uri = std::move(vault_uri);
  state->player_name = std::move(player_name);
  state->sname = std::move(sname);
  state->private_key_file = std::move(private_key_file);
  state->interruption = std::make_shared<Interruption>();
  state->interruption->check = std::move(interrupted);
  // Kept here too: a failed pull's state (and vault) is gone by the time its error is judged.
  const std::shared_ptr<Interruption> interruption = state->interruption;

  auto result = pull_steps(std::move(state), before_fetch);
  // A stop makes whatever failed on its way out (reads ended as "interrupted") beside the point.
  // A pull that got through is asked once more, so that a stop during its last steps (the
  // conversion) is not left for later; a failed one is not (the binding's check must not run
  // with the failure's exception pending).
  if (result ? (*interruption)() : interruption->stopped) {
    return std::unexpected(StoppedByCaller{});
  }
  return result;
}

}  // namespace quenrith::pull
