/*
 * Starts child processes through CreateProcessW, from a command line in which the program and each
 * argument pass through quoteArg. One path runs a child to its end: two pipes carry its output, a
 * thread drains each, and the exit code is read after both threads have joined. The other keeps
 * just the process handle, with which terminate stops the child and reads its code.
 */
#include "tests/support/process.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

#include "common/handles_win.h"
#include "common/win.h"

namespace testutil {

using common::win::toWide;
using common::win::UniqueHandle;

std::string winBuildPath(std::string p) {
  if (!p.empty() && p[0] == '/') {
    // Only a path that starts with a slash changes: "/b/x.exe" becomes "Z:\b\x.exe".
    for (char& c : p) c = c == '/' ? '\\' : c;
    p = "Z:" + p;
  }
  return p;
}

size_t openHandleCount() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return n;
  size_t open = 0;
  // Handle values are multiples of four, hence the step; values from 16384 up are not probed.
  for (uintptr_t v = 4; v < 4 * 4096; v += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++open;
  }
  return open;
}

std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      // Backslashes are held back until the next character is known, since they are doubled only
      // in front of a quote: one backslash and a quote come out as three backslashes and the
      // quote.
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled, or the last one would escape the closing quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

namespace {

void makePipe(UniqueHandle& read, UniqueHandle& write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(read.put(), write.put(), &sa, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
}

std::string drain(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

}  // namespace

ProcessResult runProcess(const std::string& exe, const std::vector<std::string>& args,
                         uint32_t timeoutMs) {
  std::wstring cmd = quoteArg(toWide(exe));
  for (const auto& a : args) cmd += L" " + quoteArg(toWide(a));

  UniqueHandle outR, outW, errR, errW;
  makePipe(outR, outW);
  makePipe(errR, errW);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = outW.get();
  si.hStdError = errW.get();
  PROCESS_INFORMATION pi{};
  std::wstring wexe = toWide(exe);
  if (!CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    throw std::runtime_error("CreateProcessW failed for " + exe + ": " +
                             common::win::errorText(GetLastError()));
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // The parent's copies of the write ends must be closed before the readers are joined, or drain
  // would never see the end of the pipe.
  outW.reset();
  errW.reset();

  ProcessResult r;
  // Both pipes are drained at once, because a child blocks when it writes to a full one.
  std::thread outReader([&] { r.out = drain(outR.get()); });
  std::thread errReader([&] { r.err = drain(errR.get()); });
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    r.timedOut = true;
    TerminateProcess(process.get(), 99);
    // Termination is asynchronous, so the exit code is final only after this wait.
    WaitForSingleObject(process.get(), INFINITE);
  }
  outReader.join();
  errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  r.exitCode = code;
  return r;
}

Background::Background(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring cmd = quoteArg(toWide(exe));
  for (const auto& a : args) cmd += L" " + quoteArg(toWide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring wexe = toWide(exe);
  if (!CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    throw std::runtime_error("CreateProcessW failed for " + exe + ": " +
                             common::win::errorText(GetLastError()));
  }
  UniqueHandle thread(pi.hThread);  // not needed: closed at once
  process_.reset(pi.hProcess);
}

Background::~Background() {
  terminate();
}

uint32_t Background::pid() const {
  return GetProcessId(process_.get());
}

uint32_t Background::terminate() {
  // A zero wait only polls. A process that has already ended keeps its own exit code, so the
  // destructor may follow an explicit terminate.
  if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

}  // namespace testutil
