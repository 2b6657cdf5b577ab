#include "common/process_win.h"

#include <windows.h>

#include <cwctype>
#include <optional>

#include "common/handles_win.h"
#include "common/process_text.h"
#include "common/text.h"
#include "common/win.h"

namespace common::win {

namespace {

std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

std::vector<std::wstring> splitList(std::wstring_view list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring_view::npos) end = list.size();
    std::wstring item;
    for (wchar_t c : list.substr(start, end - start)) {
      if (c != L'"') item += c;  // a folder may be written in quotes
    }
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// "C:\..." or "\\server\share\...": the folders of PATH that do not depend on the
// current directory.
bool isAbsolute(std::wstring_view dir) {
  if (dir.size() >= 3 && std::iswalpha(dir[0]) && dir[1] == L':' && isSeparator(dir[2])) {
    return true;
  }
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

std::wstring joinPath(std::wstring_view dir, std::wstring_view name) {
  std::wstring out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += L'\\';
  out += name;
  return out;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names to try in one folder, in order.
std::vector<std::wstring> candidateNames(std::wstring_view name) {
  std::vector<std::wstring> exts = splitList(environmentValue(L"PATHEXT"));
  if (exts.empty()) exts = {L".COM", L".EXE", L".BAT", L".CMD"};
  std::vector<std::wstring> out;
  const size_t lastSep = name.find_last_of(L"\\/:");
  const size_t dot = name.rfind(L'.');
  if (dot != std::wstring_view::npos && (lastSep == std::wstring_view::npos || dot > lastSep)) {
    out.emplace_back(name);
  }
  for (std::wstring& ext : exts) {
    if (ext.front() != L'.') ext.insert(ext.begin(), L'.');
    out.push_back(std::wstring(name) + ext);
  }
  return out;
}

std::optional<std::wstring> findIn(std::wstring_view dir, const std::vector<std::wstring>& names) {
  for (const std::wstring& n : names) {
    std::wstring path = dir.empty() ? n : joinPath(dir, n);
    if (isFile(path)) return path;
  }
  return std::nullopt;
}

struct fileIdentity {
  uint32_t volume;
  DWORD indexHigh;
  DWORD indexLow;
  bool operator==(const fileIdentity&) const = default;
};

// The file index and the volume serial number come from one open of the file. The
// serial is asked for on its own: GetFileInformationByHandle reports a volume that did
// not answer as serial number 0 and still succeeds (Wine does, while its mount manager
// is not serving): a 0 beside the real number of the same volume would call one file
// two, and two 0s of volumes that did not answer would call two files one.
Result<fileIdentity> identityOf(const std::wstring& path, const VolumeSerialReader& volumeSerial) {
  UniqueHandle h(CreateFileW(path.c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(lastError(cat("open ", fromWide(path))));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(lastError(cat("identify ", fromWide(path))));
  }
  auto serial = volumeSerial(h.get());
  if (!serial) return failWrap(cat("volume of ", fromWide(path)), std::move(serial.error()));
  return fileIdentity{*serial, info.nFileIndexHigh, info.nFileIndexLow};
}

Result<std::wstring> systemDirectory() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return std::unexpected(lastError("GetSystemDirectoryW"));
    if (n < dir.size()) {
      dir.resize(n);
      return dir;
    }
    dir.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

}  // namespace

Result<uint32_t> systemVolumeSerial(void* file) {
  DWORD serial = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return std::unexpected(lastError("volume serial number"));
  }
  return serial;
}

Result<std::wstring> findProgram(std::string_view name) {
  return findProgram(name, systemVolumeSerial);
}

Result<std::wstring> findProgram(std::string_view name, const VolumeSerialReader& volumeSerial) {
  const std::wstring wname = toWide(name);
  const std::vector<std::wstring> names = candidateNames(wname);
  const std::string what = cat("find ", name);

  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = findIn(L"", names)) return *found;
    return fail(cat(what, ": no such program"), ERROR_FILE_NOT_FOUND);
  }

  std::optional<std::wstring> onPath;
  for (const std::wstring& dir : splitList(environmentValue(L"PATH"))) {
    if (!isAbsolute(dir)) continue;  // "." and the like would mean the current directory
    onPath = findIn(dir, names);
    if (onPath) break;
  }

  std::wstring cwd(MAX_PATH, L'\0');
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  if (n > cwd.size()) {
    cwd.resize(n);
    n = GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
  }
  if (n == 0) return std::unexpected(lastError(cat(what, ": current directory")));
  cwd.resize(n);

  const std::optional<std::wstring> inCwd = findIn(cwd, names);
  if (!inCwd) {
    if (onPath) return *onPath;
    return fail(cat(what, ": not found in the folders of PATH"), ERROR_FILE_NOT_FOUND);
  }
  if (!onPath) {
    return fail(cat(what, ": only the current directory holds it (", fromWide(*inCwd),
                    "), and programs there are not run"),
                ERROR_FILE_NOT_FOUND);
  }
  // The PATH folder is the current directory: one name, one file, nothing to ask.
  if (CompareStringOrdinal(onPath->c_str(), -1, inCwd->c_str(), -1, TRUE) == CSTR_EQUAL) {
    return *onPath;
  }
  // Not knowing whether the two are one file refuses the run as firmly as knowing
  // that they are two, and says which of the two could not be told.
  const std::string cannotTell =
      cat(what, ": cannot tell whether the copy in the current directory (", fromWide(*inCwd),
          ") is the one found on PATH (", fromWide(*onPath), ")");
  auto a = identityOf(*onPath, volumeSerial);
  if (!a) return failWrap(cannotTell, std::move(a.error()));
  auto b = identityOf(*inCwd, volumeSerial);
  if (!b) return failWrap(cannotTell, std::move(b.error()));
  if (*a != *b) {
    return fail(cat(what, ": the current directory holds another copy (", fromWide(*inCwd),
                    ") than the one found on PATH (", fromWide(*onPath), ")"));
  }
  return *onPath;
}

ProcessRun runProgram(std::string_view program, const std::vector<std::string>& args) {
  auto path = findProgram(program);
  if (!path) return {std::unexpected(std::move(path.error())), {}};
  const std::string pathText = fromWide(*path);
  std::wstring cmd = toWide(commandLine(pathText, args));

  // Both handles are made inheritable, but the attribute list below hands exactly
  // these two to the child, so that no other child started meanwhile gets them.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) return {std::unexpected(lastError("open NUL")), {}};
  UniqueHandle readEnd, writeEnd;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inheritable, 0)) {
      return {std::unexpected(lastError("create output pipe")), {}};
    }
    readEnd.reset(r);
    writeEnd.reset(w);
  }
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) {
    return {std::unexpected(lastError("create output pipe")), {}};
  }

  HANDLE inherited[] = {nul.get(), writeEnd.get()};
  SIZE_T listSize = 0;
  (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);  // only asks the size
  std::vector<unsigned char> listBuffer(listSize);
  AttributeList attributes;
  {
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
      return {std::unexpected(lastError("start " + pathText)), {}};
    }
    attributes.reset(list);
  }
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return {std::unexpected(lastError("start " + pathText)), {}};
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = attributes.get();
  // The child starts in the system directory, not in ours: the panel, started by a
  // double-click, has its own folder as current directory, and a tool may trip over
  // what that folder is called (Windows PowerShell 5.1's Start-Process takes the
  // current directory for a wildcard pattern and fails on a "[" in it).
  auto systemDir = systemDirectory();
  if (!systemDir) return {std::unexpected(std::move(systemDir.error())), {}};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path->c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, systemDir->c_str(), &si.StartupInfo,
                      &pi)) {
    return {std::unexpected(lastError("start " + pathText)), {}};
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  // The child has its own copies now; ours would keep the pipe open for ever.
  (void)writeEnd.reset();  // a failed close changes nothing for the reading below
  (void)nul.reset();
  (void)thread.reset();

  ProcessRun run{{}, {}};
  std::vector<char> buf(64 * 1024);
  std::optional<Error> readError;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE) readError = sysError("read output of " + pathText, code);
      break;
    }
    run.output.append(buf.data(), got);  // a zero-length write reads as 0 bytes: go on
  }
  // Closed before the wait: a child still writing after a failed read gets an error
  // instead of blocking on a full pipe.
  (void)readEnd.reset();

  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    run.status = std::unexpected(lastError("wait for " + pathText));
    return run;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    run.status = std::unexpected(lastError("exit status of " + pathText));
  } else if (code != 0) {
    run.status = fail(exitStatusText(code));
  } else if (readError) {
    run.status = std::unexpected(std::move(*readError));
  }
  return run;
}

}  // namespace common::win
