// Small Win32 helpers: UTF-8/UTF-16 conversion, system error texts. Where the
// system differs from Windows' documented behaviour is asked in common/quirks.h. The owners of the system's handles are in common/handles_win.h.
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

}  // namespace common::win
