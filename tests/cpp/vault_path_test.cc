/*
 * Checks how VaultPath renders its two layouts, a transfer description and a dataset blob. Each
 * path is rendered both through to_vault_path and through stream output, and the two must agree. A
 * second test shows that a path reads the caller's strings when it is rendered, not when it is
 * built.
 */
#include "fs/vault_path.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quenrith::vault_paths {
namespace {

struct Case {
  VaultPath path;
  std::string expected;
};

TEST(VaultPath, RendersTheVaultLayout) {
  // Each case pairs a built path with its rendering: empty parts leave empty segments, recipients
  // join with "__", and text passes byte for byte, embedded "/" and non-ASCII bytes included.
  const std::vector<Case> cases = {
      {VaultPath::transfer("r", "d"), "r/d/transfer.json"},
      {VaultPath::transfer("x/y", "d"), "x/y/d/transfer.json"},
      {VaultPath::transfer("", ""), "//transfer.json"},
      {VaultPath::transfer(" r", "d"), " r/d/transfer.json"},
      {VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", "p1"), "r/plaintext/d/p1"},
      {VaultPath::dataset(Visibility::SecretShares, {"a", "b", "c"}, "d", "u"),
       "a__b__c/secret-shares/d/u"},
      {VaultPath::dataset(Visibility::Plaintext, {}, "d", "u"), "/plaintext/d/u"},
      {VaultPath::dataset(Visibility::Plaintext, {"r"}, "", "u"), "r/plaintext//u"},
      {VaultPath::dataset(Visibility::Plaintext, {"r"}, "d", ""), "r/plaintext/d/"},
      {VaultPath::dataset(Visibility::SecretShares, {"a__b", ""}, "d\xC3\xA9", "u/v"),
       "a__b__/secret-shares/d\xC3\xA9/u/v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.to_vault_path(), c.expected);
    std::ostringstream shown;
    shown << c.path;
    EXPECT_EQ(shown.str(), c.expected);
  }
}

TEST(VaultPath, HoldsViewsOfTheCallersText) {
  std::string recipient = "r";
  std::string sname = "d";
  const VaultPath path = VaultPath::transfer(recipient, sname);
  // Changing sname after the path is built changes the rendering, so the caller's strings must
  // outlive the path.
  sname[0] = 'e';
  EXPECT_EQ(path.to_vault_path(), "r/e/transfer.json");
}

}  // namespace
}  // namespace quenrith::vault_paths
