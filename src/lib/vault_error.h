// The error value of a pull. Only the pull driver creates one; the binding turns it into the
// Python exception of its kind.
#pragma once

#include <string>
#include <utility>

namespace quenrith {

struct VaultError {
  enum class Kind : int {
    InvalidInput = 0,     // ValueError
    DatasetNotFound = 1,  // quenrith.DatasetNotFoundError
    TransferRead = 2,     // Exception
    Other = 3,            // Exception
  };

  Kind kind;
  std::string message;

  static VaultError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static VaultError dataset_not_found(std::string m) { return {Kind::DatasetNotFound, std::move(m)}; }
  static VaultError transfer_read(std::string m) { return {Kind::TransferRead, std::move(m)}; }
  static VaultError other(std::string m) { return {Kind::Other, std::move(m)}; }
};

}  // namespace quenrith
