#include <windows.h>
// needs windows.h first
#include <bcrypt.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "common/handle.h"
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

// BCrypt answers with an NTSTATUS, which has no Win32 message text of its own.
Error hashError(const char* call, NTSTATUS status) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: NTSTATUS 0x%08lX", call,
                static_cast<unsigned long>(static_cast<uint32_t>(status)));
  return Error(text, static_cast<uint32_t>(status));
}

struct HashTraits {
  using type = BCRYPT_HASH_HANDLE;
  static BCRYPT_HASH_HANDLE invalid() noexcept { return nullptr; }
  static bool close(BCRYPT_HASH_HANDLE h) noexcept { return BCryptDestroyHash(h) >= 0; }
};
using HashHandle = Owned<HashTraits>;

}  // namespace

Result<std::string> sha256Hex(std::string_view data) {
  // BCryptHash with a pseudo-handle needs Windows 10; the algorithm handle is
  // opened once and shared, which BCrypt allows across threads. It is held for the
  // whole process and deliberately never closed (so it needs no owner): closing it
  // while static objects are destroyed would gain nothing and could pull it from
  // under a thread that still hashes. The system frees it with the process.
  static const std::pair<BCRYPT_ALG_HANDLE, NTSTATUS> alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return std::pair{st < 0 ? nullptr : h, st};
  }();
  if (alg.first == nullptr)
    return std::unexpected(hashError("BCryptOpenAlgorithmProvider", alg.second));

  HashHandle hash;
  if (NTSTATUS st = BCryptCreateHash(alg.first, hash.put(), nullptr, 0, nullptr, 0, 0); st < 0) {
    return std::unexpected(hashError("BCryptCreateHash", st));
  }
  if (NTSTATUS st =
          BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                         static_cast<ULONG>(data.size()), 0);
      st < 0) {
    return std::unexpected(hashError("BCryptHashData", st));
  }
  unsigned char digest[32] = {};
  if (NTSTATUS st = BCryptFinishHash(hash.get(), digest, sizeof digest, 0); st < 0) {
    return std::unexpected(hashError("BCryptFinishHash", st));
  }
  return hex(digest, sizeof digest);
}

}  // namespace common
