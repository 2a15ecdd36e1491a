// A service account key for the GCS tests: one RSA key generated per test executable, and the
// key file that names it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/openssl_handles.h"

namespace quenrith::test_support {

using BioPtr = std::unique_ptr<BIO, decltype([](BIO* b) { BIO_free(b); })>;

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// One RSA key for the whole test executable: generating keys is slow.
struct TestKey {
  crypto::PkeyPtr key;
  std::string private_pem;  // PKCS #8
  std::string public_pem;
};

inline const TestKey& test_key() {
  static const TestKey key = [] {
    TestKey k;
    k.key.reset(EVP_RSA_gen(2048));
    BioPtr priv(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(priv.get(), k.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    k.private_pem = bio_text(priv.get());
    BioPtr pub(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(pub.get(), k.key.get());
    k.public_pem = bio_text(pub.get());
    return k;
  }();
  return key;
}

inline std::string json_escape_newlines(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

inline std::string service_account_json(std::string_view token_uri = "http://127.0.0.1:9/token") {
  return R"({"type": "service_account", "project_id": "p", "private_key_id": "kid-1",)"
         R"( "private_key": ")" +
         json_escape_newlines(test_key().private_pem) +
         R"(", "client_email": "reader@p.iam.example", "client_id": "1",)"
         R"( "token_uri": ")" +
         std::string(token_uri) + R"("})";
}

}  // namespace quenrith::test_support
