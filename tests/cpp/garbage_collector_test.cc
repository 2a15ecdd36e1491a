#include "garbage_collector/garbage_collector.h"

#include <gtest/gtest.h>

#include <memory>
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
  storage::StorageResult<Buffer> read(const std::string&) override { return Buffer(); }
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
        storage::Operator(std::make_unique<RecordingBackend>(&deleted, std::move(failing))));
  }
};

void register_dataset(DsGarbageCollector& collector) {
  collector.collect(fs::VaultPath::transfer("r", "d"));
  for (std::string_view uploader : {"p1", "p2", "p3"}) {
    collector.collect(fs::VaultPath::dataset(models::Visibility::Plaintext, {"r"}, "e", uploader));
  }
}

TEST(GarbageCollectorTest, DeletesInRegistrationOrder) {
  Fixture fixture;
  DsGarbageCollector collector(*fixture.vault);
  register_dataset(collector);
  EXPECT_EQ(collector.clean_dataset_blobs(), std::nullopt);
  EXPECT_EQ(fixture.deleted, (std::vector<std::string>{"r/d/transfer.json", "r/plaintext/e/p1",
                                                       "r/plaintext/e/p2", "r/plaintext/e/p3"}));
  EXPECT_EQ(collector.paths().size(), 4u);  // the list is left as it is
}

TEST(GarbageCollectorTest, StopsAtTheFirstFailure) {
  Fixture fixture({"r/plaintext/e/p2"});
  DsGarbageCollector collector(*fixture.vault);
  register_dataset(collector);
  auto message = collector.clean_dataset_blobs();
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("failed to delete file r/plaintext/e/p2 from vault: "))
      << *message;
  EXPECT_NE(message->find("refused"), std::string::npos);
  EXPECT_EQ(fixture.deleted.size(), 3u);  // p3 was not attempted
}

TEST(GarbageCollectorTest, NothingRegisteredNothingDeleted) {
  Fixture fixture;
  DsGarbageCollector collector(*fixture.vault);
  EXPECT_EQ(collector.clean_dataset_blobs(), std::nullopt);
  EXPECT_TRUE(fixture.deleted.empty());
}

}  // namespace
}  // namespace quenrith::garbage_collector
