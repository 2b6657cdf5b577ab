#include "common/quirks.h"

#include <windows.h>

namespace common::quirks {
namespace {

// Wine's ntdll exports wine_get_version; Windows' does not. Every difference named in
// quirks.h was measured under Wine and holds there alone.
bool measuredSystem() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

bool servicesOutsideSessionZero() {
  return measuredSystem();
}
bool interruptNeedsOwnConsole() {
  return measuredSystem();
}
bool connectReportedAfterHandshake() {
  return measuredSystem();
}
bool scSilentForMissingService() {
  return measuredSystem();
}
bool appendInTwoSteps() {
  return measuredSystem();
}
bool rootImportClosesTwice() {
  return measuredSystem();
}

}  // namespace common::quirks
