// Whether the platform's change notification gives a record for every file: the
// folder is read the way the product's facility reads it (an overlapped
// ReadDirectoryChangesW with a 64 KiB buffer, completed through a port, the next
// read started at once), and every record is printed as "<action> <name>", until a
// file named "end.stop" appears. bench/change_records_probe.py moves files in and
// out and counts the names that never came; under Wine 8 one now and then has no
// "added" record and no overflow is reported (its "removed" record still comes).
//
//   change_records_probe.exe <folder> [<pause after each completion, ms>]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: change_records_probe <folder> [<pause ms>]\n");
    return 2;
  }
  const DWORD pauseMs = argc > 2 ? static_cast<DWORD>(_wtoi(argv[2])) : 0;
  HANDLE dir = CreateFileW(
      argv[1], FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return 3;
  HANDLE port = CreateIoCompletionPort(dir, nullptr, 1, 1);
  if (port == nullptr) return 3;
  constexpr DWORD kBytes = 64 * 1024;
  std::vector<DWORD> buf(kBytes / sizeof(DWORD));  // DWORD-aligned, as the records need
  OVERLAPPED ov{};
  auto read = [&] {
    return ReadDirectoryChangesW(dir, buf.data(), kBytes, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                     FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE,
                                 nullptr, &ov, nullptr) != 0;
  };
  if (!read()) return 4;
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
    if (!ok || bytes == 0) {
      std::printf("overflow %lu\n", ok ? 0UL : GetLastError());
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
      for (;;) {
        const auto* r = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
        const std::wstring name(r->FileName, r->FileNameLength / sizeof(WCHAR));
        std::printf("%lu %ls\n", r->Action, name.c_str());
        if (name == L"end.stop") return 0;
        if (r->NextEntryOffset == 0) break;
        p += r->NextEntryOffset;
      }
    }
    std::fflush(stdout);
    if (pauseMs != 0) Sleep(pauseMs);
    if (!read()) return 4;
  }
}
