// How a dataset's content is held: in the clear or as secret shares. Part of the transfer
// description (models), and here below it because the vault paths (fs) name a directory after it.
#pragma once

#include <string_view>

namespace quenrith {

enum class Visibility : int { Plaintext = 0, SecretShares = 1 };

// "Plaintext" / "SecretShares": the form messages show.
constexpr std::string_view display(Visibility v) {
  return v == Visibility::Plaintext ? "Plaintext" : "SecretShares";
}

// "plaintext" / "secret-shares": the JSON text and the vault directory name.
constexpr std::string_view json_text(Visibility v) {
  return v == Visibility::Plaintext ? "plaintext" : "secret-shares";
}

}  // namespace quenrith
