// The typed name of a vault file, and the one place that knows the vault's directory layout.
//
// Ownership: names are views into text the pull keeps alive (its argument strings and the transfer
// file's bytes); only the list of recipients is owned.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/visibility.h"

namespace quenrith::vault_paths {

struct DatasetPath {
  Visibility visibility;
  std::vector<std::string_view> recipients;
  std::string_view sname;
  std::string_view uploader;
};

struct TransferPath {
  std::string_view recipient;
  std::string_view sname;
};

class VaultPath {
 public:
  static VaultPath dataset(Visibility visibility, std::vector<std::string_view> recipients,
                           std::string_view sname, std::string_view uploader) {
    return VaultPath(DatasetPath{visibility, std::move(recipients), sname, uploader});
  }
  static VaultPath transfer(std::string_view recipient, std::string_view sname) {
    return VaultPath(TransferPath{recipient, sname});
  }

  // {recipients joined by "__"}/{plaintext|secret-shares}/{sname}/{uploader}, or
  // {recipient}/{sname}/transfer.json. Names are inserted byte for byte, nothing is escaped.
  std::string to_vault_path() const;

  const std::variant<DatasetPath, TransferPath>& kind() const { return kind_; }

 private:
  explicit VaultPath(std::variant<DatasetPath, TransferPath> kind) : kind_(std::move(kind)) {}
  std::variant<DatasetPath, TransferPath> kind_;
};

inline std::ostream& operator<<(std::ostream& out, const VaultPath& path) {
  return out << path.to_vault_path();
}

}  // namespace quenrith::vault_paths
