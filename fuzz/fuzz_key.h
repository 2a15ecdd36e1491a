// The fixed RSA key (1024 bits, for speed) that the fuzz targets decrypt with, and that
// fuzz/make-corpus wraps the seed blobs' master keys for. A test key, public by design.
#pragma once

#include <string_view>
#include <utility>

#include "platform/crypto/rsa.h"

namespace quenrith::fuzz {

inline constexpr std::string_view kFuzzKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBALWh9ak5mDpDcq7m
jRVpbGD0mjLsFBHIjgi2hmY1vPl9wtVPsNF6W661Q/5DmHmg7ISwjIoU/ZKsXtaW
URmIFS+8cgazjqoyoAm2hfhS0kDJBObkJyPeRt7hmWs2bgokl8DIC3JLBLMt2wTj
0z5qjkYE475WbHKf7ZOLohFFG6mvAgMBAAECgYA//t+ij1Nue+NFcqAVAj8YbjaC
aKGtnl9E/KKgEqERutjR9bEULatuBBn/1Ws8t5F+MwJhiIHLkwYbT30lpMfpoMtb
G+15yLFeFh2JVHvWVhqMg6pUTc59Xkek3Aui+UOn3NGQ5QBN+/fpVJQ5Puxrq4Zm
gYeRlaHqsypB2IEC+QJBAN+bCF/ccbRtUTi5xiWvSbq5AfmUvQf2QpaNiwJVBGiF
4VpKvdh7JLtvvgfJpmwZHecKW2CWPPPTQbOSy40tR/UCQQDP8kGkNiHDfM23geZj
Z0sowumriQ5ajssMOtCWAkLvAXDpm29cVv2hkkaqZZHiNnd2urtas5ibSj5GeKZr
DviTAkEA2NYdo+BBP2d3CRxWA3tdcz4vpRjQyuTLI/Y0pFlPghC6PPYX7dNVBpLQ
4/pvcYpVzhPkEuD+ULA/mWU0ET6k9QJBAIeO8tG85CfPHUBKs0kL1kg9QB0t3KiW
O7G+Sanw0XeDZfsz89Wrc+43ME/2pLJmNVy2AFrxh0N8k7pW/o3+FXcCQQC2cxEE
xd6wOO+BimRLBefpAjxmFDSPCV4vl7LEkVXrqjCoXOWEkyOErEUEHyZ2okUoFqNb
yaSIBgBs1lDVEWRf
-----END PRIVATE KEY-----
)";

// The key above, read once per process.
inline const crypto::RsaPrivateKey& fuzz_key() {
  static const crypto::RsaPrivateKey key = [] {
    auto parsed = crypto::RsaPrivateKey::from_pem(kFuzzKeyPem);
    if (!parsed) __builtin_trap();
    return std::move(*parsed);
  }();
  return key;
}

}  // namespace quenrith::fuzz
