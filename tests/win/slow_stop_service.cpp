// A stand-in service for the "stop" action's wait: it runs under the service name
// until asked to stop, then stays in SERVICE_STOP_PENDING for the number of
// milliseconds given as its one argument before it reports SERVICE_STOPPED.
#include <windows.h>

#include <cwchar>

namespace {

// What the SCM's callbacks need; they take no context from the dispatcher, so the
// state is reachable from here. Written before the dispatcher starts.
struct State {
  DWORD stopDelayMs = 5000;
  SERVICE_STATUS_HANDLE handle = nullptr;
  HANDLE stopRequested = nullptr;
};
State state;

void report(DWORD current, DWORD accepted) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = current;
  st.dwControlsAccepted = accepted;
  SetServiceStatus(state.handle, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(state.stopRequested);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  state.handle = RegisterServiceCtrlHandlerExW(L"KorrindaleFileWatcher", onControl, nullptr);
  if (state.handle == nullptr) return;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(state.stopRequested, INFINITE);
  Sleep(state.stopDelayMs);
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) state.stopDelayMs = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  state.stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"KorrindaleFileWatcher";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
