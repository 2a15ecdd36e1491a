// A test fixture with two RSA keys made once per test suite: key_ (the recipient, also as PKCS #8
// PEM text in pem_ and read back from it in recipient_) and other_ (someone else).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blob_writer.h"
#include "platform/crypto/rsa.h"

namespace quenrith::test_support {

class RsaKeysTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = generate_rsa(2048).release();
    other_ = generate_rsa(2048).release();
    pem_ = new std::string(pkcs8_pem(key_));
    auto recipient = crypto::RsaPrivateKey::from_pem(*pem_);
    ASSERT_TRUE(recipient.has_value()) << recipient.error();
    recipient_ = new crypto::RsaPrivateKey(std::move(*recipient));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
    delete pem_;
    delete recipient_;
  }

  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* other_ = nullptr;
  static inline std::string* pem_ = nullptr;
  static inline crypto::RsaPrivateKey* recipient_ = nullptr;
};

}  // namespace quenrith::test_support
