// Small Win32 helpers: UTF-8/UTF-16 conversion, system error texts, the owners of
// kernel handles and of system-allocated memory.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/handle.h"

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

// Whether this process runs under Wine: Wine's ntdll exports wine_get_version,
// Windows' does not.
bool underWine();

// Kernel handles (files, events, processes, threads, completion ports, toolhelp
// snapshots): creation calls report failure with either nullptr or
// INVALID_HANDLE_VALUE, depending on the call, so both count as "none". A failed
// close leaves its reason in GetLastError.
struct KernelHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool close(HANDLE h) noexcept { return CloseHandle(h) != 0; }
};
using UniqueHandle = Owned<KernelHandleTraits>;

// Memory the system allocated for the caller with LocalAlloc (FormatMessage's
// FORMAT_MESSAGE_ALLOCATE_BUFFER, for one).
template <class T>
struct LocalMemoryTraits {
  using type = T*;
  static T* invalid() noexcept { return nullptr; }
  static bool close(T* p) noexcept { return LocalFree(p) == nullptr; }
};
template <class T>
using LocalMemory = Owned<LocalMemoryTraits<T>>;

}  // namespace common::win
