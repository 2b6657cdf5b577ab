// Small Win32 helpers: UTF-8/UTF-16 conversion, system error texts, handle ownership.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring toWide(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string fromWide(std::wstring_view s);

// The system's message text for an error code: US English where the system has
// one, else its default language, else "winapi error #<code>"; without the trailing
// line break.
std::string errorText(uint32_t code);

// An Error for a failed system call: "<what>: <system text>" wrapping the system
// text as its cause (just the text when `what` is empty), keeping the code.
Error sysError(std::string_view what, uint32_t code);
// Same, for GetLastError().
Error lastError(std::string_view what);

// Owns a kernel handle; closes it once.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  // Closes the handle now; returns false (with GetLastError set) when CloseHandle fails.
  bool reset(HANDLE h = nullptr) {
    bool ok = true;
    if (valid()) ok = CloseHandle(h_) != 0;
    h_ = h;
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace common::win
