// What the fake system tools (sc.cpp, powershell.cpp) share: where a test leaves
// their answers, the record of their command lines, and the answer itself.
//
// A test sets KFW_FAKE_TOOLS_DIR to a folder of its own (a Windows path) and puts the
// tools' build folder first on PATH (WINEPATH from the Linux side). In that folder a
// tool named T
//   - appends its whole command line (GetCommandLineW, as UTF-8) as one line to
//     "T.record"; the line number is the call's number N (1, 2, ...);
//   - writes the current directory it was started in (as UTF-8) to "T.N.cwd";
//   - then answers from the files "T.N.<what>" when present, else "T.<what>":
//       out    bytes written to standard output
//       err    bytes written to standard error (after "out")
//       exit   its exit code, decimal or 0x... hexadecimal (0 when absent)
//       delay  milliseconds to wait before answering
//       hold   when present, it waits before answering until "T.N.release" or
//              "T.release" appears (a test's stand-in for a tool that blocks)
// Without KFW_FAKE_TOOLS_DIR a tool writes a line to standard error and ends with 97.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>

namespace faketool {

inline std::string utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

inline void write(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) {
      return;
    }
    done += n;
  }
}

[[noreturn]] inline void die(const std::string& what, UINT code) {
  write(STD_ERROR_HANDLE, what + "\n");
  ExitProcess(code);
}

inline std::optional<std::string> readFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

inline bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class Tool {
 public:
  explicit Tool(const wchar_t* name) : name_(name) {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableW(L"KFW_FAKE_TOOLS_DIR", buf, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4) {
      die("fake " + utf8(name) + ": KFW_FAKE_TOOLS_DIR is not set", 97);
    }
    dir_.assign(buf, n);
    if (dir_.back() != L'\\' && dir_.back() != L'/') dir_ += L'\\';
    call_ = record();
    recordCurrentDirectory();
  }

  // This call's number: its line in the record.
  unsigned call() const { return call_; }
  const std::wstring& dir() const { return dir_; }

  // "T.N.what" when present, else "T.what".
  std::wstring file(const wchar_t* what) const {
    std::wstring numbered = dir_ + name_ + L"." + std::to_wstring(call_) + L"." + what;
    if (exists(numbered)) return numbered;
    return dir_ + name_ + L"." + what;
  }
  std::optional<std::string> answer(const wchar_t* what) const { return readFile(file(what)); }

  // Waits as told: "delay", then "hold" until released.
  void waitAsTold() const {
    if (auto delay = answer(L"delay")) {
      Sleep(static_cast<DWORD>(std::strtoul(delay->c_str(), nullptr, 10)));
    }
    if (exists(file(L"hold"))) waitForRelease();
  }
  // Writes the scripted output and returns the scripted exit code.
  UINT answerAsTold() const {
    if (auto out = answer(L"out")) write(STD_OUTPUT_HANDLE, *out);
    if (auto err = answer(L"err")) write(STD_ERROR_HANDLE, *err);
    auto code = answer(L"exit");
    return code ? static_cast<UINT>(std::strtoul(code->c_str(), nullptr, 0)) : 0;
  }

 private:
  // Appends the command line under a lock of the whole file (appends from several
  // processes at once could overwrite each other otherwise) and counts the lines.
  unsigned record() const {
    const std::wstring path = dir_ + name_ + L".record";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) die("fake " + utf8(name_) + ": cannot open the record", 96);
    OVERLAPPED whole{};
    LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    unsigned lines = 0;
    for (char c : text) lines += c == '\n';
    const std::string line = utf8(GetCommandLineW()) + "\n";
    SetFilePointer(h, 0, nullptr, FILE_END);
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(h);
    return lines + 1;
  }

  void recordCurrentDirectory() const {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
    if (n == 0 || n >= MAX_PATH * 4) die("fake " + utf8(name_) + ": no current directory", 96);
    const std::wstring path = dir_ + name_ + L"." + std::to_wstring(call_) + L".cwd";
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) die("fake " + utf8(name_) + ": cannot record the directory", 96);
    const std::string text = utf8(std::wstring_view(buf, n));
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
  }

  // Sleeps on change notifications of the folder, not in a polling loop; the limit
  // keeps a forgotten release from leaving the tool behind for ever.
  void waitForRelease() const {
    const std::wstring numbered = dir_ + name_ + L"." + std::to_wstring(call_) + L".release";
    const std::wstring plain = dir_ + name_ + L".release";
    HANDLE change = FindFirstChangeNotificationW(dir_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    if (change == INVALID_HANDLE_VALUE)
      die("fake " + utf8(name_) + ": cannot watch the folder", 95);
    const ULONGLONG end = GetTickCount64() + 120000;
    while (!exists(numbered) && !exists(plain)) {
      const ULONGLONG now = GetTickCount64();
      if (now >= end) die("fake " + utf8(name_) + ": never released", 94);
      if (WaitForSingleObject(change, static_cast<DWORD>(end - now)) == WAIT_OBJECT_0) {
        FindNextChangeNotification(change);
      }
    }
    FindCloseChangeNotification(change);
  }

  std::wstring name_;
  std::wstring dir_;
  unsigned call_ = 0;
};

}  // namespace faketool
