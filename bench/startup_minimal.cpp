// The floor for the service's start-up (bench/startup_bench.py): a program that imports
// only what the service role needs (kernel32, advapi32, winhttp, bcrypt; the C runtime's
// msvcrt as every MinGW program), opens what the service opens before it runs (a
// WinHTTP session, a SHA-256 provider, a registry key), appends the line
// "service: running" to kdwatcher.log beside itself, as the product does, and ends.
//
//   startup_minimal.exe [--console] [--stay]
//     --console  first takes the console of its parent or, failing that, makes one of
//                its own, as the product's foreground run does under Wine
//     --stay     waits after the line until it is ended, so that its modules can be
//                read from outside
// Exit status 0, or 1 when a step failed (said on standard error).
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "startup_minimal: %s failed (%lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool console = false, stay = false;
  for (int i = 1; i < argc; ++i) {
    console = console || std::wstring_view(argv[i]) == L"--console";
    stay = stay || std::wstring_view(argv[i]) == L"--stay";
  }
  if (console && !AttachConsole(ATTACH_PARENT_PROCESS)) AllocConsole();
  HINTERNET session =
      WinHttpOpen(L"startup-minimal", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session) return failed("WinHttpOpen");
  BCRYPT_ALG_HANDLE sha = nullptr;
  if (BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return failed("BCryptOpenAlgorithmProvider");
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return failed("RegOpenKeyExW");
  }

  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return failed("GetModuleFileNameW");
  std::wstring log(path, n);
  log.erase(log.find_last_of(L'\\') + 1);
  log += L"kdwatcher.log";
  HANDLE f = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return failed("CreateFileW");
  static const char line[] = "startup_minimal: service: running\n";
  DWORD written = 0;
  const bool ok =
      WriteFile(f, line, sizeof line - 1, &written, nullptr) && written == sizeof line - 1;
  CloseHandle(f);
  if (!ok) return failed("WriteFile");
  if (stay) Sleep(INFINITE);

  RegCloseKey(key);
  BCryptCloseAlgorithmProvider(sha, 0);
  WinHttpCloseHandle(session);
  return 0;
}
