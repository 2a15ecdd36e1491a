// The private key file: PEM framing and base64, then the key itself and its limits.
#include <string_view>

#include "bodies/fuzz_bodies.h"
#include "platform/crypto/rsa.h"

int quenrith::fuzz::fuzz_private_key(const std::uint8_t* data, std::size_t size) {
  auto key = quenrith::crypto::RsaPrivateKey::from_pem({reinterpret_cast<const char*>(data), size});
  if (key) (void)key->check_limits();
  return 0;
}
