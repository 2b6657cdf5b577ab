// Times starts through the service control manager (bench/scm_start_bench.py): each
// executable named is registered as a demand-start service of its own process, then
// started with StartServiceW, timed until the line "service: running" stands in the
// kdwatcher.log beside it (looked at every millisecond), stopped, and after a gap
// started again. The services take turns, the order rotated every round; one warm-up
// start of each comes first and is not counted. Every service is deleted at the end.
//
//   scm_start_bench.exe --rounds N --gap-ms G NAME=EXE [NAME=EXE ...]
// Prints "start<TAB>NAME<TAB>milliseconds" for every counted start; exit status 1 with
// a line on standard error when a step fails (a start that never writes its line
// within 60 s among them).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Service {
  std::wstring name;
  std::wstring exe;
  std::wstring log;
  SC_HANDLE handle = nullptr;
};

double nowMs() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

int failed(const wchar_t* what, const std::wstring& name) {
  std::fwprintf(stderr, L"scm_start_bench: %ls %ls failed (%lu)\n", what, name.c_str(),
                GetLastError());
  return 1;
}

bool logHasLine(const std::wstring& log) {
  HANDLE f =
      CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(f);
  return text.find("service: running") != std::string::npos;
}

bool waitForState(SC_HANDLE h, DWORD state, double timeoutMs) {
  const double end = nowMs() + timeoutMs;
  SERVICE_STATUS s{};
  while (QueryServiceStatus(h, &s)) {
    if (s.dwCurrentState == state) return true;
    if (nowMs() > end) return false;
    Sleep(1);
  }
  return false;
}

// One start: the milliseconds from StartServiceW to the line, or a negative number.
double startOnce(Service& s) {
  DeleteFileW(s.log.c_str());
  const double t0 = nowMs();
  if (!StartServiceW(s.handle, 0, nullptr)) return -1;
  double t = -2;
  while (nowMs() - t0 < 60'000) {
    if (logHasLine(s.log)) {
      t = nowMs() - t0;
      break;
    }
    Sleep(1);
  }
  // The line may stand before the service has reported SERVICE_RUNNING, and a stop
  // sent before that report is refused (1052): it waits for the report first.
  SERVICE_STATUS st{};
  if (!waitForState(s.handle, SERVICE_RUNNING, 60'000)) return -3;
  ControlService(s.handle, SERVICE_CONTROL_STOP, &st);
  if (!waitForState(s.handle, SERVICE_STOPPED, 60'000)) return -3;
  return t;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int rounds = 20, gapMs = 200;
  std::vector<Service> services;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a == L"--rounds" && i + 1 < argc) {
      rounds = _wtoi(argv[++i]);
    } else if (a == L"--gap-ms" && i + 1 < argc) {
      gapMs = _wtoi(argv[++i]);
    } else if (const size_t eq = a.find(L'='); eq != std::wstring::npos) {
      Service s{a.substr(0, eq), a.substr(eq + 1), L"", nullptr};
      s.log = s.exe.substr(0, s.exe.find_last_of(L'\\') + 1) + L"kdwatcher.log";
      services.push_back(std::move(s));
    } else {
      std::fwprintf(stderr, L"scm_start_bench: unknown argument %ls\n", argv[i]);
      return 2;
    }
  }
  if (services.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: scm_start_bench --rounds N --gap-ms G NAME=EXE...\n");
    return 2;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return failed(L"OpenSCManagerW", L"");
  int rc = 0;
  for (Service& s : services) {
    const std::wstring cmd = L"\"" + s.exe + L"\"";
    s.handle = CreateServiceW(scm, s.name.c_str(), s.name.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                              cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s.handle == nullptr) {
      rc = failed(L"CreateServiceW", s.name);
      break;
    }
  }
  const size_t n = services.size();
  for (int r = -1; rc == 0 && r < rounds; ++r) {  // round -1 is the warm-up
    for (size_t k = 0; rc == 0 && k < n; ++k) {
      Service& s = services[(k + static_cast<size_t>(r + 1)) % n];
      const double t = startOnce(s);
      if (t < 0) {
        const wchar_t* why = t == -1   ? L"StartServiceW"
                             : t == -2 ? L"its line within 60 s of the start of"
                                       : L"the stop of";
        rc = failed(why, s.name);
        break;
      }
      if (r >= 0) {
        std::wprintf(L"start\t%ls\t%.1f\n", s.name.c_str(), t);
        std::fflush(stdout);
      }
      Sleep(static_cast<DWORD>(gapMs));
    }
  }
  for (Service& s : services) {
    if (s.handle == nullptr) continue;
    SERVICE_STATUS st{};
    ControlService(s.handle, SERVICE_CONTROL_STOP, &st);
    waitForState(s.handle, SERVICE_STOPPED, 10'000);
    DeleteService(s.handle);
    CloseServiceHandle(s.handle);
  }
  CloseServiceHandle(scm);
  return rc;
}
