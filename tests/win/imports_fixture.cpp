// For the import check's own tests, which read it: it imports user32 at start and a DLL
// that is not Windows' own (kfw_fixture.dll, tests/win/kfw_fixture.def) late. Run, it
// shows what a library that cannot be loaded late does: there is no kfw_fixture.dll,
// so the failure hook (gui/delay_load_win.cpp) writes its line and ends the process.
// Should the hook return instead, the runtime's helper raises its exception; the
// handler below then says so and ends the run at once, where an unhandled exception
// would start Wine's debugger.
#include <windows.h>

#include <cstdio>

extern "C" int kfwFixtureCall();

namespace {

// The exception codes of the delay-load helper: VcppException(ERROR_SEVERITY_ERROR,
// ERROR_MOD_NOT_FOUND) and (..., ERROR_PROC_NOT_FOUND).
constexpr DWORD kModuleNotFound = 0xC06D007E;
constexpr DWORD kProcNotFound = 0xC06D007F;

LONG CALLBACK onException(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != kModuleNotFound && code != kProcNotFound) return EXCEPTION_CONTINUE_SEARCH;
  std::fprintf(stderr,
               "imports_fixture: the delay-load failure hook returned instead of ending the "
               "process (exception 0x%08lx)\n",
               static_cast<unsigned long>(code));
  std::fflush(stderr);
  ExitProcess(3);
}

}  // namespace

int wmain() {
  AddVectoredExceptionHandler(1, onException);
  return GetSystemMetrics(SM_CXSCREEN) + kfwFixtureCall();
}
