#include "garbage_collector/garbage_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenrith::garbage_collector {
namespace {

// A backend that records deletions and fails on the paths it is told to.
class RecordingBackend : public storage::Backend {
 public:
  RecordingBackend(std::vector<std::string>* deleted, std::set<std::string> failing)
      : deleted_(deleted), failing_(std::move(failing)) {}
  std::string_view service() const override { return "test"; }
  storage::StorageResult<Buffer> read(const std::string&, std::uint64_t,
                                      storage::ObjectVersion*) override {
    return Buffer();
  }
  storage::StorageResult<void> remove(const std::string& path) override {
    deleted_->push_back(path);
    if (failing_.contains(path)) {
      return storage::storage_fail(storage::ErrorKind::PermissionDenied, "refused");
    }
    return {};
  }

 private:
  std::vector<std::string>* deleted_;
  std::set<std::string> failing_;
};

struct Fixture {
  std::vector<std::string> deleted;
  std::unique_ptr<vault::Vault> vault;
  explicit Fixture(std::set<std::string> failing = {}) {
    vault = std::make_unique<vault::Vault>(
        storage::StorageHandle(std::make_unique<RecordingBackend>(&deleted, std::move(failing))));
  }
};

void register_dataset(DsGarbageCollector& collector) {
  collector.collect(vault_paths::VaultPath::transfer("r", "d"));
  for (std::string_view uploader : {"p1", "p2", "p3"}) {
    collector.collect(
        vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "e", uploader));
  }
}

TEST(GarbageCollectorTest, DeletesInRegistrationOrder) {
  Fixture fixture;
  DsGarbageCollector collector(*fixture.vault);
  register_dataset(collector);
  const CleanOutcome outcome = collector.clean_dataset_blobs();
  EXPECT_EQ(outcome.message, std::nullopt);
  EXPECT_EQ(outcome.lost, std::nullopt);
  EXPECT_EQ(fixture.deleted, (std::vector<std::string>{"r/d/transfer.json", "r/plaintext/e/p1",
                                                       "r/plaintext/e/p2", "r/plaintext/e/p3"}));
  EXPECT_EQ(collector.paths().size(), 4u);  // the list is left as it is
}

TEST(GarbageCollectorTest, StopsAtTheFirstFailure) {
  Fixture fixture({"r/plaintext/e/p2"});
  DsGarbageCollector collector(*fixture.vault);
  register_dataset(collector);
  auto message = collector.clean_dataset_blobs().message;
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("failed to delete file r/plaintext/e/p2 from vault: "))
      << *message;
  EXPECT_NE(message->find("refused"), std::string::npos);
  EXPECT_EQ(fixture.deleted.size(), 3u);  // p3 was not attempted
}

// A stop that comes after the n-th delete: the commit is never held back by it, and past the
// commit the deletes still to come are left.
TEST(GarbageCollectorTest, AStopBetweenDeletesLeavesTheRest) {
  const std::vector<std::string> all = {"r/d/transfer.json", "r/plaintext/e/p1",
                                        "r/plaintext/e/p2", "r/plaintext/e/p3"};
  for (std::size_t stop_after = 0; stop_after <= all.size(); ++stop_after) {
    SCOPED_TRACE(stop_after);
    Fixture fixture;
    fixture.vault->set_interrupt_check(
        [&fixture, stop_after] { return fixture.deleted.size() >= stop_after; });
    DsGarbageCollector collector(*fixture.vault);
    register_dataset(collector);
    const CleanOutcome outcome = collector.clean_dataset_blobs();
    const std::size_t done = std::clamp<std::size_t>(stop_after, 1, all.size());
    EXPECT_EQ(fixture.deleted, std::vector<std::string>(all.begin(), all.begin() + done));
    EXPECT_EQ(outcome.lost, std::nullopt);
    if (done == all.size()) {
      EXPECT_EQ(outcome.message, std::nullopt);
    } else {
      EXPECT_EQ(outcome.message,
                "failed to delete file " + all[done] + " from vault: interrupted");
    }
  }
}

TEST(GarbageCollectorTest, NothingRegisteredNothingDeleted) {
  Fixture fixture;
  DsGarbageCollector collector(*fixture.vault);
  EXPECT_EQ(collector.clean_dataset_blobs().message, std::nullopt);
  EXPECT_TRUE(fixture.deleted.empty());
}

// A backend whose conditional deletes end as scripted per path (Removed when not scripted), and
// that records which paths it was asked to delete with which version. Version lookups answer as
// scripted too, else with the version ScriptedFixture registered ("v-" and the last segment).
class ScriptedBackend : public storage::Backend {
 public:
  using Script = std::map<std::string, storage::StorageResult<storage::Removal>>;
  using Versions = std::map<std::string, storage::StorageResult<storage::ObjectVersion>>;
  ScriptedBackend(std::vector<std::string>* asked, Script script, Versions versions = {})
      : asked_(asked), script_(std::move(script)), versions_(std::move(versions)) {}
  storage::StorageResult<storage::ObjectVersion> current_version(
      const std::string& path) override {
    asked_->push_back("stat " + path);
    if (auto it = versions_.find(path); it != versions_.end()) return it->second;
    return storage::ObjectVersion{"v-" + path.substr(path.rfind('/') + 1)};
  }
  std::string_view service() const override { return "test"; }
  storage::StorageResult<Buffer> read(const std::string&, std::uint64_t,
                                      storage::ObjectVersion*) override {
    return Buffer();
  }
  storage::StorageResult<void> remove(const std::string& path) override {
    asked_->push_back(path + " (unconditional)");
    return {};
  }
  storage::StorageResult<storage::Removal> remove_version(
      const std::string& path, const storage::ObjectVersion& version) override {
    asked_->push_back(path + "@" + version.token);
    if (auto it = script_.find(path); it != script_.end()) return it->second;
    return storage::Removal{};
  }

 private:
  std::vector<std::string>* asked_;
  Script script_;
  Versions versions_;
};

using Outcome = storage::Removal::Outcome;

storage::Removal removal(Outcome outcome, bool uncertain = false) {
  return storage::Removal{outcome, false, uncertain};
}

struct ScriptedFixture {
  std::vector<std::string> asked;
  std::unique_ptr<vault::Vault> vault;
  std::optional<DsGarbageCollector> collector;
  explicit ScriptedFixture(ScriptedBackend::Script script,
                           ScriptedBackend::Versions versions = {}) {
    vault = std::make_unique<vault::Vault>(storage::StorageHandle(
        std::make_unique<ScriptedBackend>(&asked, std::move(script), std::move(versions))));
    collector.emplace(*vault);
    collector->collect(vault_paths::VaultPath::transfer("r", "d"), storage::ObjectVersion{"t1"});
    for (std::string_view uploader : {"p1", "p2", "p3"}) {
      collector->collect(
          vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "e", uploader),
          storage::ObjectVersion{"v-" + std::string(uploader)});
    }
  }
};

const std::vector<std::string> kAllAsked = {"r/d/transfer.json@t1", "r/plaintext/e/p1@v-p1",
                                            "r/plaintext/e/p2@v-p2", "r/plaintext/e/p3@v-p3"};

TEST(GarbageCollectorTest, EachFileIsDeletedOnlyInTheVersionRead) {
  ScriptedFixture fixture({});
  const CleanOutcome outcome = fixture.collector->clean_dataset_blobs();
  EXPECT_EQ(outcome.lost, std::nullopt);
  EXPECT_EQ(outcome.message, std::nullopt);
  EXPECT_EQ(fixture.asked, kAllAsked);
}

// The transfer file is the commit point: if it is gone or another version, another reader
// committed first, and nothing at all is deleted.
TEST(GarbageCollectorTest, ATransferFileNoLongerTheOneReadLosesTheCommitAndDeletesNothing) {
  for (const Outcome lost : {Outcome::Missing, Outcome::Changed}) {
    ScriptedFixture fixture({{"r/d/transfer.json", removal(lost)}});
    const CleanOutcome outcome = fixture.collector->clean_dataset_blobs();
    EXPECT_EQ(outcome.lost, lost);
    EXPECT_EQ(outcome.message, std::nullopt);
    EXPECT_EQ(fixture.asked, std::vector<std::string>{"r/d/transfer.json@t1"});
  }
}

// When our own earlier attempt may have been the delete that took the transfer file, the pull
// keeps its result (a clean-up failure, not a lost commit), and the blobs stay.
TEST(GarbageCollectorTest, AnUncertainCommitIsACleanupFailureNotALoss) {
  for (const Outcome outcome_kind : {Outcome::Missing, Outcome::Changed}) {
    ScriptedFixture fixture({{"r/d/transfer.json", removal(outcome_kind, true)}});
    const CleanOutcome outcome = fixture.collector->clean_dataset_blobs();
    EXPECT_EQ(outcome.lost, std::nullopt);
    ASSERT_TRUE(outcome.message.has_value());
    EXPECT_TRUE(outcome.message->starts_with(
        "failed to delete file r/d/transfer.json from vault: cannot tell whether another reader "
        "pulled the dataset at the same time"))
        << *outcome.message;
    EXPECT_EQ(fixture.asked, std::vector<std::string>{"r/d/transfer.json@t1"});
  }
}

TEST(GarbageCollectorTest, ChangedBlobsAreLeftNamedAndTheRestDeleted) {
  struct Case {
    ScriptedBackend::Script script;
    std::optional<std::string> message;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {{{"r/plaintext/e/p2", removal(Outcome::Changed)}},
       "blob r/plaintext/e/p2 was left on the vault because it changed after it was read (a new "
       "version was uploaded)",
       kAllAsked},
      {{{"r/plaintext/e/p1", removal(Outcome::Changed)},
        {"r/plaintext/e/p3", removal(Outcome::Changed)}},
       "blobs r/plaintext/e/p1, r/plaintext/e/p3 were left on the vault because they changed "
       "after they were read (new versions were uploaded)",
       kAllAsked},
      // A blob already gone is nothing to report.
      {{{"r/plaintext/e/p2", removal(Outcome::Missing)}}, std::nullopt, kAllAsked},
      // A failing delete still stops the rest, and the line names both.
      {{{"r/plaintext/e/p1", removal(Outcome::Changed)},
        {"r/plaintext/e/p2",
         storage::storage_fail(storage::ErrorKind::PermissionDenied, "refused")}},
       "failed to delete file r/plaintext/e/p2 from vault: PermissionDenied at delete, context: { "
       "service: test, path: r/plaintext/e/p2 } => refused; blob r/plaintext/e/p1 was left on "
       "the vault because it changed after it was read (a new version was uploaded)",
       {"r/d/transfer.json@t1", "r/plaintext/e/p1@v-p1", "r/plaintext/e/p2@v-p2"}},
  };
  for (const Case& c : cases) {
    ScriptedFixture fixture(c.script);
    const CleanOutcome outcome = fixture.collector->clean_dataset_blobs();
    EXPECT_EQ(outcome.lost, std::nullopt);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(fixture.asked, c.asked);
  }
}

// The look before the commit: every blob with a known version is looked up (side by side where the
// store allows), and the first in registration order that is another version now or cannot be
// looked up is named; nothing is deleted.
TEST(GarbageCollectorTest, ConfirmVersionsFindsTheFirstBlobThatIsAnotherVersionNow) {
  using storage::ObjectVersion;
  struct Case {
    const char* name;
    ScriptedBackend::Versions versions;
    std::optional<std::string> path;          // of the unconfirmed blob
    std::optional<std::string> lookup_error;  // of the unconfirmed blob
    std::vector<std::string> asked;
  };
  const std::vector<std::string> all = {"stat r/plaintext/e/p1", "stat r/plaintext/e/p2",
                                        "stat r/plaintext/e/p3"};
  const std::vector<Case> cases = {
      {"every blob as read", {}, std::nullopt, std::nullopt, all},
      {"one replaced",
       {{"r/plaintext/e/p2", ObjectVersion{"v-new"}}, {"r/plaintext/e/p3", ObjectVersion{"x"}}},
       "r/plaintext/e/p2",
       std::nullopt,
       all},
      {"a gone blob is passed over",
       {{"r/plaintext/e/p1", storage::storage_fail(storage::ErrorKind::NotFound, "gone")},
        {"r/plaintext/e/p3", ObjectVersion{"v-new"}}},
       "r/plaintext/e/p3",
       std::nullopt,
       all},
      {"a store that gives no version now cannot tell",
       {{"r/plaintext/e/p2", ObjectVersion{}}},
       std::nullopt,
       std::nullopt,
       all},
      {"a failed lookup",
       {{"r/plaintext/e/p2", storage::storage_fail(storage::ErrorKind::Unexpected, "boom")}},
       "r/plaintext/e/p2",
       "Unexpected at stat, context: { service: test, path: r/plaintext/e/p2 } => boom",
       all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFixture fixture({}, c.versions);
    // Read without a version (the store gave none): nothing to compare, so not looked up.
    fixture.collector->collect(
        vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "e", "p4"));
    const auto unconfirmed = fixture.collector->confirm_versions();
    EXPECT_EQ(unconfirmed.has_value(), c.path.has_value());
    if (unconfirmed && c.path) {
      EXPECT_EQ(unconfirmed->path, *c.path);
      EXPECT_EQ(unconfirmed->lookup_error, c.lookup_error);
    }
    EXPECT_EQ(fixture.asked, c.asked);  // the transfer file is not looked up, nothing deleted
  }
}

}  // namespace
}  // namespace quenrith::garbage_collector
