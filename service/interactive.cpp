#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <cwchar>
#include <optional>

#include "common/win.h"
#include "service/host.h"

namespace service {
namespace {

struct ProcessInfo {
  DWORD parent = 0;
  std::wstring image;
};

// Finds `pid` in a process snapshot.
std::optional<ProcessInfo> findProcess(HANDLE snap, DWORD pid) {
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) return ProcessInfo{e.th32ParentProcessID, e.szExeFile};
  }
  return std::nullopt;
}

common::Result<bool> detect() {
  common::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::unexpected(common::win::lastError("CreateToolhelp32Snapshot"));
  auto self = findProcess(snap.get(), GetCurrentProcessId());
  if (!self) return common::fail("interactive test: own process not found in the process list");
  auto parent = findProcess(snap.get(), self->parent);
  if (!parent) return true;
  DWORD session = 0;
  if (!ProcessIdToSessionId(self->parent, &session) || session != 0) return true;
  return _wcsicmp(parent->image.c_str(), L"services.exe") != 0;
}

}  // namespace

common::Result<bool> isInteractive() {
  static const common::Result<bool> answer = detect();
  return answer;
}

}  // namespace service
