// The transfer description ("transfer.json"): where a dataset comes from and where it goes.
//
// Ownership: every name is a view into the JSON text passed to TransferDesc::parse; the caller
// keeps that text alive and unchanged while the description, or any VaultPath built from it, is in
// use. Only the owner lists (the sequences of views) are owned here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/visibility.h"

namespace quenrith::models {

struct Origin {
  std::vector<std::string_view> owners;
  Visibility visibility = Visibility::Plaintext;
  std::optional<std::string_view> sname;  // read, not used by a pull
};

struct DromletDest {
  std::vector<std::string_view> owners;
  std::string_view sname;
  Visibility visibility = Visibility::Plaintext;
};

struct TransferDesc {
  Origin origin;
  DromletDest dromlet_dest;

  // Parses the complete bytes of a transfer file. The error is the JSON reader's text, ending in
  // " at line L column C".
  static Result<TransferDesc> parse(std::string_view json);
};

}  // namespace quenrith::models
