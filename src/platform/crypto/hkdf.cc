/*
 * Derives keys with OpenSSL's HKDF over SHA-256, running extract and expand as separate calls.
 * Each call fetches the algorithm, makes a fresh context and passes mode, digest, key and info as
 * an OSSL_PARAM list. Extract passes the input keying material as the key, and expand passes the
 * pseudorandom key. OpenSSL failures throw through openssl_fault, and a failed context allocation
 * throws std::bad_alloc.
 */
#include "platform/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <new>
#include <stdexcept>
#include <string>

#include "platform/crypto/openssl_handles.h"

namespace quenrith::crypto {
namespace {

// One HKDF run in the given mode with a fresh context. OpenSSL rejects a null key pointer, so an
// empty key is passed as a zero-length view of a real byte.
void run_hkdf(int mode, std::span<const std::byte> key, std::span<const std::byte> info,
              std::span<std::byte> out) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) openssl_fault("fetching HKDF");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw std::bad_alloc();

  unsigned char empty = 0;
  // This is writable because the OpenSSL string parameter takes a non-const pointer; the length of
  // 0 lets OpenSSL measure the string itself.
  char digest[] = "SHA256";
  auto* key_ptr =
      key.empty() ? &empty
                  : const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(key.data()));
  auto* info_ptr =
      info.empty()
          ? &empty
          : const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(info.data()));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_ptr, key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_ptr, info.size()),
      OSSL_PARAM_construct_end(),
  };
  // Extract mode takes no info, so the info entry becomes the end marker and the list stops after
  // the key.
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) params[3] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) !=
      1) {
    openssl_fault("HKDF derivation");
  }
}

}  // namespace

std::array<std::byte, kSha256Size> hkdf_sha256_extract(std::span<const std::byte> ikm) {
  std::array<std::byte, kSha256Size> prk;
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, {}, prk);
  return prk;
}

Status hkdf_sha256_expand(std::span<const std::byte> prk, std::span<const std::byte> info,
                          std::span<std::byte> okm) {
  // With 32-byte blocks the limit is 8160 bytes: a request of 8160 passes, and 8161 fails here
  // before OpenSSL is reached.
  if (okm.size() > kMaxHkdfSha256Output) {
    return fail("requested " + std::to_string(okm.size()) + " bytes of output, at most " +
                std::to_string(kMaxHkdfSha256Output) + " allowed");
  }
  // Empty output succeeds without running HKDF at all.
  if (okm.empty()) return {};
  run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, okm);
  return {};
}

}  // namespace quenrith::crypto
