#include <windows.h>

#include <vector>

#include "common/fs.h"
#include "common/handles_win.h"
#include "common/quirks.h"
#include "common/text.h"
#include "common/win.h"

namespace common::fs {

using win::fromWide;
using win::lastError;
using win::toWide;
using win::UniqueHandle;

Result<std::string> executablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(lastError("GetModuleFileNameW"));
    if (n < buf.size()) return fromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) {
      return std::unexpected(win::sysError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> readFile(const std::string& path) {
  UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(lastError("open " + path));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      return std::unexpected(lastError("read " + path));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

bool isSharingViolation(const Error& e) {
  return e.code() == ERROR_SHARING_VIOLATION || e.code() == ERROR_LOCK_VIOLATION;
}

bool isNotFound(const Error& e) {
  return e.code() == ERROR_FILE_NOT_FOUND || e.code() == ERROR_PATH_NOT_FOUND;
}

bool isAccessDenied(const Error& e) {
  return e.code() == ERROR_ACCESS_DENIED;
}

Status writeFileInPlace(const std::string& path, std::string_view data) {
  // OPEN_ALWAYS plus SetEndOfFile instead of CREATE_ALWAYS: the latter replaces the
  // attributes of an existing file and refuses hidden or system files.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid() || !SetEndOfFile(h.get())) return std::unexpected(lastError("open"));
  DWORD written = 0;
  if (!WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
    return std::unexpected(lastError("write"));
  }
  if (written != data.size())
    return std::unexpected(win::sysError("write", ERROR_HANDLE_DISK_FULL));
  if (!h.reset()) return std::unexpected(lastError("close"));
  return {};
}

namespace {

class WinAppendFile final : public AppendFile {
 public:
  explicit WinAppendFile(UniqueHandle h) : h_(std::move(h)) {}
  Status write(std::string_view data) override {
    // Where an append takes two steps (common/quirks.h), a lock on one byte far past
    // any real file size serialises the writers of every process; nobody reads or
    // writes that byte. Windows appends through this handle in one step.
    OVERLAPPED ov{};
    ov.Offset = 0xFFFFFFFF;
    ov.OffsetHigh = 0x7FFFFFFF;
    const bool locked = quirks::appendInTwoSteps() &&
                        LockFileEx(h_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != 0;
    DWORD written = 0;
    const bool ok =
        WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != 0;
    const DWORD err = GetLastError();
    if (locked) UnlockFileEx(h_.get(), 0, 1, 0, &ov);
    if (!ok) return std::unexpected(win::sysError("write", err));
    // A full disk can take part of the line and report success.
    if (written != data.size()) {
      return fail(cat("write: short write, ", written, " of ", data.size(), " bytes"));
    }
    return {};
  }

 private:
  UniqueHandle h_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system places every write at the
  // end of the file, so processes sharing the file never overwrite each other's
  // lines. No read access, so a log that may be appended to but not read still
  // opens.
  UniqueHandle h(CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(lastError("open " + path));
  return std::make_unique<WinAppendFile>(std::move(h));
}

void writeStderr(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

}  // namespace common::fs
