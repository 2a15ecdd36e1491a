/*
 * Checks two things. First, how predict_files_to_download plans the vault paths a puller fetches
 * for an origin and a destination. Second, how distinct_files folds such a plan into one entry per
 * stored object, with a count of its listings. For secret-share origins, each owner yields one
 * path, in listed order, under the puller's own prefix. For plaintext origins, at most one path is
 * planned, from the bytewise smallest owner, under the destination owners' prefix, and none when
 * the puller already holds the data. The helpers below render plans as strings and fix the
 * destination, so each case varies only owners and visibility.
 */
#include "predict/predict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenrith::predict {
namespace {

// Keeps the plan's order and duplicates, so EXPECT_EQ compares whole plans, not sets.
std::vector<std::string> rendered(const std::vector<vault_paths::VaultPath>& plan) {
  std::vector<std::string> out;
  for (const auto& path : plan) out.push_back(path.to_vault_path());
  return out;
}

// Every test destination names dataset d with plaintext visibility; the d segment and plaintext
// segment in each expected path come from here.
models::DromletDest destination(std::vector<std::string_view> owners) {
  return {std::move(owners), "d", Visibility::Plaintext};
}

TEST(PredictTest, SecretSharesOneBlobPerOwnerInOrder) {
  // p1 is listed twice and out of order, and the plan below keeps both p1 entries and the original
  // sequence rather than sorting or merging.
  models::Origin origin{{"p2", "p1", "p3", "p1"}, Visibility::SecretShares, "ignored"};
  // The share blobs are addressed to the puller, whoever the destination's owner is.
  auto plan = predict_files_to_download("r", origin, destination({"s"}));
  EXPECT_EQ(rendered(plan), (std::vector<std::string>{"r/plaintext/d/p2", "r/plaintext/d/p1",
                                                      "r/plaintext/d/p3", "r/plaintext/d/p1"}));
  // With no owners there are no shares to fetch, even when the destination belongs to the puller.
  origin.owners.clear();
  EXPECT_TRUE(predict_files_to_download("r", origin, destination({"r"})).empty());
}

TEST(PredictTest, PlaintextPicksTheBytewiseSmallestOwner) {
  struct Case {
    std::vector<std::string_view> owners;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"p2", "p10", "p1"}, "r/plaintext/d/p1"},  // a proper prefix is smaller
      {{"b", "a", "B"}, "r/plaintext/d/B"},       // bytewise: upper case first
      {{"\xc3\xa9", "z"}, "r/plaintext/d/z"},     // UTF-8 bytes compare unsigned
      {{"q"}, "r/plaintext/d/q"},
  };
  for (const auto& c : cases) {
    models::Origin origin{c.owners, Visibility::Plaintext, std::nullopt};
    // The puller r is not among these owners, so exactly one path is expected per case.
    EXPECT_EQ(rendered(predict_files_to_download("r", origin, destination({"r"}))),
              std::vector<std::string>{c.expected});
  }
}

TEST(PredictTest, PlaintextIsAddressedToTheDestinationOwners) {
  models::Origin origin{{"p1"}, Visibility::Plaintext, std::nullopt};
  EXPECT_EQ(rendered(predict_files_to_download("r", origin, destination({"s"}))),
            std::vector<std::string>{"s/plaintext/d/p1"});
  // Two destination owners are joined with a double underscore into the single prefix s__t.
  EXPECT_EQ(rendered(predict_files_to_download("r", origin, destination({"s", "t"}))),
            std::vector<std::string>{"s__t/plaintext/d/p1"});
}

TEST(PredictTest, PlaintextAlreadyHeldOrWithoutOwnersPlansNothing) {
  // The puller r is one of the owners, so it already holds the plaintext and the plan is empty.
  models::Origin held{{"p1", "r"}, Visibility::Plaintext, std::nullopt};
  EXPECT_TRUE(predict_files_to_download("r", held, destination({"r"})).empty());
  models::Origin empty{{}, Visibility::Plaintext, std::nullopt};
  EXPECT_TRUE(predict_files_to_download("r", empty, destination({"r"})).empty());
}

// A file is fetched once however many owners name it: the plan's listings that address one object
// (the same name, or a name the storage layer normalises to it) count towards its first listing.
TEST(PredictTest, DistinctFilesCountTheirListings) {
  // Traced through the expected counts: p2 and "p2 " fold to 2, the three p1 to 3, p3 and /p3 to
  // 2, while p1/ stays its own file; each file sits where its first listing did.
  models::Origin origin{
      {"p2", "p1", "p3", "p1", "p2 ", "/p3", "p1", "p1/"}, Visibility::SecretShares, std::nullopt};
  const auto plan = predict_files_to_download("r", origin, destination({"r"}));
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const PlannedFile& file : distinct_files(plan)) {
    files.emplace_back(file.path.to_vault_path(), file.count);
  }
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{{"r/plaintext/d/p2", 2},
                                                                       {"r/plaintext/d/p1", 3},
                                                                       {"r/plaintext/d/p3", 2},
                                                                       {"r/plaintext/d/p1/", 1}}));
  // An empty plan yields no files rather than failing.
  EXPECT_TRUE(distinct_files({}).empty());

  // One uploader in different places is different files; listings that render to one path once
  // normalised are one file, whatever their fields.
  const std::vector<vault_paths::VaultPath> mixed = {
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", "u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"s"}, "d", "u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "e", "u"),
      vault_paths::VaultPath::dataset(Visibility::SecretShares, {"r"}, "d", "u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r", "s"}, "d", "u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", "u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "e", "u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "d/u", ""),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", "/u"),
      vault_paths::VaultPath::dataset(Visibility::Plaintext, {"r"}, "d/", "u"),
  };
  files.clear();
  for (const PlannedFile& file : distinct_files(mixed)) {
    files.emplace_back(file.path.to_vault_path(), file.count);
  }
  // r/plaintext/d/u gathers four listings: the first and sixth, the one with dataset "d/u" and an
  // empty name, and the one naming "/u". A different owner, dataset, visibility or owner set each
  // stays a separate file, and dataset e counts its two listings.
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{{"r/plaintext/d/u", 4},
                                                                       {"s/plaintext/d/u", 1},
                                                                       {"r/plaintext/e/u", 2},
                                                                       {"r/secret-shares/d/u", 1},
                                                                       {"r__s/plaintext/d/u", 1},
                                                                       {"r/plaintext/d/u/", 1}}));
}

}  // namespace
}  // namespace quenrith::predict
