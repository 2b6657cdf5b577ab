#include <windows.h>
// needs windows.h first
#include <tlhelp32.h>

#include <optional>

#include "common/handles_win.h"
#include "common/quirks.h"
#include "common/win.h"
#include "service/host.h"
#include "service/interactive_rule.h"

namespace service {
namespace {

struct ProcessEntry {
  DWORD parent = 0;
  std::wstring image;
};

// Finds `pid` in a process snapshot.
std::optional<ProcessEntry> findProcess(HANDLE snap, DWORD pid) {
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) return ProcessEntry{e.th32ParentProcessID, e.szExeFile};
  }
  return std::nullopt;
}

common::Result<bool> detect() {
  common::win::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::unexpected(common::win::lastError("CreateToolhelp32Snapshot"));
  auto self = findProcess(snap.get(), GetCurrentProcessId());
  if (!self) return common::fail("interactive test: own process not found in the process list");
  std::optional<ParentProcess> parent;
  if (auto p = findProcess(snap.get(), self->parent)) {
    parent = ParentProcess{.image = std::move(p->image), .session = std::nullopt};
    if (DWORD session = 0; ProcessIdToSessionId(self->parent, &session)) parent->session = session;
  }
  return interactiveFor(parent, common::quirks::servicesOutsideSessionZero());
}

}  // namespace

common::Result<bool> isInteractive() {
  static const common::Result<bool> answer = detect();
  return answer;
}

}  // namespace service
