#include <windows.h>
// needs windows.h first
#include <bcrypt.h>

#include <cstdint>
#include <utility>

#include "common/handles_win.h"
#include "common/sha256.h"
#include "common/text.h"

namespace common {
namespace {

// BCrypt answers with an NTSTATUS, which has no Win32 message text of its own.
Error hashError(const char* call, NTSTATUS status) {
  std::string text = cat(call, ": NTSTATUS 0x");
  appendHex(text, static_cast<uint32_t>(status), 8, HexCase::kUpper);
  return Error(std::move(text), static_cast<uint32_t>(status));
}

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

  win::BCryptHash hash;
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
  return hexBytes(digest, sizeof digest);
}

}  // namespace common
