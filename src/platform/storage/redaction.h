// Keeping the secrets a client sent out of the texts a service answers with.
//
// A service may quote a request in its error answer: whole or cut short, in the encoding the
// request used (a form body is percent-encoded), escaped once more for its own answer (a JSON
// string, an HTML page) or decoded. Whatever it echoes, no secret of ours may reach an error
// message, so a secret is found in the text as sent and under every combination of up to two of
// these decodings: percent-decoding (hex digits of either case, "+" as a space or as itself), JSON
// string escapes ("\/", "\u00e9", surrogate pairs) and HTML character references ("&amp;",
// "&#47;", "&#x2F;"). A secret that may be quoted in part (a token, a signature) is added with its
// pieces: then any run of kMinSecretPiece or more of its characters is found too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/openssl_handles.h"

namespace quenrith::storage {

inline constexpr std::string_view kRedacted = "<redacted>";
// Shorter runs of a secret's characters are not taken for pieces of it: a random piece of 12
// characters is not found in ordinary text, and a dozen characters of a token do not make it
// usable.
inline constexpr std::size_t kMinSecretPiece = 12;

class SecretRedactor {
 public:
  SecretRedactor() = default;
  SecretRedactor(SecretRedactor&&) noexcept = default;
  SecretRedactor& operator=(SecretRedactor&&) noexcept = default;

  // Adds a copy of `secret` (held until the redactor is destroyed, then wiped). An empty secret
  // is ignored. `pieces`: redact any run of at least kMinSecretPiece of its characters too.
  void add(std::string_view secret, bool pieces);

  // `text` with every part that is a secret, in any of the forms above, replaced by kRedacted
  // (overlapping and adjacent parts as one).
  std::string redact(std::string_view text) const;

  bool empty() const { return secrets_.empty(); }

 private:
  struct Secret {
    crypto::SecretBytes bytes;
    bool pieces = false;
    std::string_view view() const {
      return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
  };
  std::vector<Secret> secrets_;
};

}  // namespace quenrith::storage
