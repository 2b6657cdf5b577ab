/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Error values. A code
 * passes from lastError through sysError to errorText, whose wide system message comes back
 * through fromWide.
 */
#include "common/win.h"

#include <vector>

#include "common/handles_win.h"

namespace common::win {

std::wstring toWide(std::string_view s) {
  // The API treats a zero length as an error, so empty input returns early.
  if (s.empty()) return {};
  // This first call only measures: two bytes C3 A9 give n = 1. With an explicit length no
  // terminator is counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

namespace {

bool formatIn(uint32_t code, DWORD lang, std::string& out) {
  LocalMemory<wchar_t> buf;
  // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast.
  // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are supplied.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  if (n == 0 || !buf) return false;
  std::wstring_view text(buf.get(), n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  out = fromWide(text);
  // A message of line breaks alone counts as none, so errorText goes on to its next fallback.
  return !out.empty();
}

}  // namespace

std::string errorText(uint32_t code) {
  std::string out;
  if (formatIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), out)) return out;
  if (formatIn(code, 0, out)) return out;
  return "winapi error #" + std::to_string(code);
}

Error sysError(std::string_view what, uint32_t code) {
  Error leaf(errorText(code), code);
  if (what.empty()) return leaf;
  return Error::wrap(what, std::move(leaf));
}

// Call it right after the failed call, before another API call can overwrite the thread's last
// error.
Error lastError(std::string_view what) {
  return sysError(what, GetLastError());
}

}  // namespace common::win
