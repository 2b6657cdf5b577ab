#include <windows.h>
// needs windows.h first
#include <bcrypt.h>

#include <cstdint>

#include "common/sha256.h"

namespace common {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[32] = {};
  // BCryptHash with a pseudo-handle needs Windows 10; the algorithm handle is
  // opened once and shared, which BCrypt allows across threads.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) h = nullptr;
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (alg != nullptr && BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                   static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(hash, digest, sizeof digest, 0);
    BCryptDestroyHash(hash);
  }
  return hex(digest, sizeof digest);
}

}  // namespace common
