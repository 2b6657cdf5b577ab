// The child that the process-runner tests run. Its arguments are commands, done in
// order; everything is written with WriteFile, unbuffered, so that what goes to
// standard output and standard error keeps its order on a shared pipe.
//
//   out N         N bytes of the repeating pattern "0123456789" to standard output
//   err N         the same to standard error
//   say TEXT      TEXT to standard output         warn TEXT   TEXT to standard error
//   startup       "show=<1|0> window=<wShowWindow>" from its own GetStartupInfoW
//   handle VALUE  "open" or "closed": whether the handle value VALUE is valid here
//   stdin         "stdin=<bytes read until end of file>"
//   args          every argument after this one, each on a line of its own; ends the
//                 list of commands
//   exit CODE     ends with the exit code CODE (decimal, or 0x... hexadecimal)
// Without "exit" it ends with 0.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void writeTo(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr)) ExitProcess(90);
    done += n;
  }
}

std::string utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('0' + i % 10);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring cmd = argv[i];
    const wchar_t* value = i + 1 < argc ? argv[i + 1] : L"";
    if (cmd == L"out" || cmd == L"err") {
      writeTo(cmd == L"out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
              pattern(std::wcstoull(value, nullptr, 10)));
      ++i;
    } else if (cmd == L"say" || cmd == L"warn") {
      writeTo(cmd == L"say" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, utf8(value));
      ++i;
    } else if (cmd == L"startup") {
      STARTUPINFOW si{};
      si.cb = sizeof si;
      GetStartupInfoW(&si);
      writeTo(STD_OUTPUT_HANDLE,
              "show=" + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) != 0) +
                  " window=" + std::to_string(si.wShowWindow));
    } else if (cmd == L"handle") {
      DWORD flags = 0;
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(value, nullptr, 0)));
      writeTo(STD_OUTPUT_HANDLE, GetHandleInformation(h, &flags) ? "open" : "closed");
      ++i;
    } else if (cmd == L"stdin") {
      char buf[4096];
      DWORD n = 0;
      size_t total = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
        total += n;
      }
      writeTo(STD_OUTPUT_HANDLE, "stdin=" + std::to_string(total));
    } else if (cmd == L"args") {
      for (int j = i + 1; j < argc; ++j) writeTo(STD_OUTPUT_HANDLE, utf8(argv[j]) + "\n");
      break;
    } else if (cmd == L"exit") {
      ExitProcess(static_cast<UINT>(std::wcstoull(value, nullptr, 0)));
    } else {
      writeTo(STD_ERROR_HANDLE, "unknown command " + utf8(cmd.c_str()));
      return 91;
    }
  }
  return 0;
}
