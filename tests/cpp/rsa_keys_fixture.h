// A test fixture with two RSA keys made once per test suite: key_ (the recipient, also as PKCS #8
// PEM text in pem_) and other_ (someone else).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "blob_writer.h"

namespace quenrith::testing {

class RsaKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = generate_rsa(2048).release();
    other_ = generate_rsa(2048).release();
    pem_ = new std::string(pkcs8_pem(key_));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
    delete pem_;
  }

  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* other_ = nullptr;
  static inline std::string* pem_ = nullptr;
};

}  // namespace quenrith::testing
