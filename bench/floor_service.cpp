// The floor for the service's start under the service control manager
// (bench/scm_start_bench.cpp): a service program that makes only the steps every start
// of the product needs, in the product's order, and nothing else:
//   - the test that tells a launch by the SCM from an interactive one, over the
//     process list (its own entry, its parent's, the parent's session);
//   - the dispatcher, the control handler and the report of SERVICE_RUNNING;
//   - a WinHTTP session, a SHA-256 provider, a registry key and one directory handle
//     opened for change notification, as the uploader, the duplicate cache, the control
//     actions and the watcher open theirs;
//   - the line "service: running" appended to kdwatcher.log beside itself.
// It then waits for Stop and reports SERVICE_STOPPED.
//
// Built with KFW_FLOOR_ROOT_FIRST (floor_service_roots.exe, service kfw-floor-roots) it
// also opens the machine's Root certificate store once before the dispatcher, while it
// has no other thread, as the product does where that first open imports the host's
// certificates and closes a file of another thread (common/quirks.h,
// rootImportClosesTwice): the floor of a start that has to make that step.
//
//   floor_service.exe   (started by the SCM; started by hand it says so and ends with 1)
// The folder it watches is "in" beside itself.
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <tlhelp32.h>
#include <winhttp.h>
#ifdef KFW_FLOOR_ROOT_FIRST
#include <wincrypt.h>
#endif

#include <cstdio>
#include <string>

namespace {

#ifdef KFW_FLOOR_ROOT_FIRST
const wchar_t kName[] = L"kfw-floor-roots";
#else
const wchar_t kName[] = L"kfw-floor-service";
#endif

SERVICE_STATUS_HANDLE status = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exitCode;
  SetServiceStatus(status, &s);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stopEvent);
  }
  return NO_ERROR;
}

// The folder the executable is in, with its final backslash.
std::wstring ownFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return L"";
  std::wstring p(path, n);
  p.erase(p.find_last_of(L'\\') + 1);
  return p;
}

bool appendLine(const std::wstring& log, const char* line) {
  HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const DWORD len = static_cast<DWORD>(strlen(line));
  DWORD written = 0;
  const bool ok = WriteFile(f, line, len, &written, nullptr) && written == len;
  CloseHandle(f);
  return ok;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  status = RegisterServiceCtrlHandlerExW(kName, handler, nullptr);
  if (status == nullptr) return;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const std::wstring folder = ownFolder();
  HINTERNET session =
      WinHttpOpen(L"floor-service", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  BCRYPT_ALG_HANDLE sha = nullptr;
  const bool hashOk = BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0;
  HKEY key = nullptr;
  const bool keyOk = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", 0,
                                   KEY_READ, &key) == ERROR_SUCCESS;
  HANDLE dir =
      CreateFileW((folder + L"in").c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (stopEvent == nullptr || session == nullptr || !hashOk || !keyOk ||
      dir == INVALID_HANDLE_VALUE || folder.empty()) {
    report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  report(SERVICE_RUNNING);
  appendLine(folder + L"kdwatcher.log", "floor_service: service: running\n");
  WaitForSingleObject(stopEvent, INFINITE);
  CloseHandle(dir);
  RegCloseKey(key);
  BCryptCloseAlgorithmProvider(sha, 0);
  WinHttpCloseHandle(session);
  report(SERVICE_STOPPED);
}

// Whether the parent is services.exe: the same look at the process list as the product's.
bool startedByScm() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  auto find = [snap](DWORD pid, PROCESSENTRY32W& out) {
    out.dwSize = sizeof out;
    for (BOOL ok = Process32FirstW(snap, &out); ok; ok = Process32NextW(snap, &out)) {
      if (out.th32ProcessID == pid) return true;
    }
    return false;
  };
  PROCESSENTRY32W self{}, parent{};
  bool scm = false;
  if (find(GetCurrentProcessId(), self) && find(self.th32ParentProcessID, parent)) {
    DWORD session = 0;
    (void)ProcessIdToSessionId(self.th32ParentProcessID, &session);
    scm = _wcsicmp(parent.szExeFile, L"services.exe") == 0;
  }
  CloseHandle(snap);
  return scm;
}

}  // namespace

int wmain() {
  if (!startedByScm()) {
    std::fprintf(stderr, "floor_service: only the service control manager starts this program\n");
    return 1;
  }
#ifdef KFW_FLOOR_ROOT_FIRST
  if (HCERTSTORE root =
          CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"Root")) {
    CertCloseStore(root, 0);
  }
#endif
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
