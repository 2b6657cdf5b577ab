// The watcher's dependencies on Windows.
#include <windows.h>

#include <vector>

#include "common/handles_win.h"
#include "common/path.h"
#include "common/win.h"
#include "watcher/filewatcher.h"

namespace watcher {
namespace {

using common::win::fromWide;
using common::win::toWide;

// Purely lexical, so the path need not exist. The loop calls again after growing the buffer
// because a relative path depends on the current directory, which may change between two calls.
common::Result<std::string> absPath(const std::string& path) {
  const std::wstring w = toWide(path);
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      DWORD err = GetLastError();
      // A zero error code would read as success, so an invalid name is reported instead.
      return std::unexpected(common::win::sysError("", err ? err : ERROR_INVALID_NAME));
    }
    // On success n leaves out the terminating NUL; when the buffer is too small, n is the size
    // needed with it. A 260-character result thus returns 261 against 260, then fits.
    if (n < buf.size()) return common::cleanPath(fromWide(std::wstring_view(buf.data(), n)));
    buf.resize(n + 1);
  }
}

// Follows symbolic links: the handle is opened on the target, not on the link.
common::Result<FileStatus> statFile(const std::string& path) {
  // Full sharing lets other programs go on writing, renaming or deleting the file meanwhile;
  // backup semantics are required to open a directory.
  common::win::UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
  if (!h.valid()) return std::unexpected(common::win::lastError(""));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(common::win::lastError(""));
  }
  FileStatus st;
  // Widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
  st.size = static_cast<int64_t>((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // FILETIME counts 100 ns steps since 1601-01-01; 11644473600 s lie between the epochs.
  const int64_t ticks = static_cast<int64_t>((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
  // One tick past 1970 gives 100 ns.
  st.modTimeNs = (ticks - 116444736000000000LL) * 100;
  st.isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return st;
}

}  // namespace

Deps systemDeps() {
  Deps d;
  d.newFacility = [] { return fsnotify::create(); };
  d.absPath = absPath;
  d.folderId = fsnotify::folderIdentity;
  d.stat = statFile;
  return d;
}

}  // namespace watcher
