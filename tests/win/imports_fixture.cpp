// For the import check's own tests, which read it: it imports user32 at start and a DLL
// that is not Windows' own (kfw_fixture.dll, tests/win/kfw_fixture.def) late. Run, it
// shows what a library that cannot be loaded late does: there is no kfw_fixture.dll.
#include <windows.h>

extern "C" int kfwFixtureCall();

int wmain() {
  return GetSystemMetrics(SM_CXSCREEN) + kfwFixtureCall();
}
