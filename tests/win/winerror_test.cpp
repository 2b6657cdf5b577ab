/*
 * Checks how Windows error codes become text and errors, how strings pass between UTF-8 and
 * UTF-16, and how handles are closed. Where the system supplies the words, the tests compare with
 * errorText() itself, so they hold in any display language. The handle test relies on its order of
 * calls, because it reads the thread's last error.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/handles_win.h"
#include "common/win.h"

namespace {

TEST(WinError, SystemTextWithoutTrailingLineBreak) {
  for (uint32_t code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SERVICE_DOES_NOT_EXIST}) {
    std::string text = common::win::errorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    // The numeric fallback would pass the checks above, so it is ruled out separately.
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << code;
  }
}

TEST(WinError, UnknownCodeFallsBackToNumber) {
  // 0x2A5F7 is 2 * 65536 + 42487 = 173559, printed in decimal.
  EXPECT_EQ(common::win::errorText(0x2A5F7), "winapi error #173559");
}

TEST(WinError, SysErrorWrapsTheSystemText) {
  common::Error e = common::win::sysError("OpenServiceW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(e.text(), "OpenServiceW: " + common::win::errorText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(e.code(), uint32_t{ERROR_ACCESS_DENIED});
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), common::win::errorText(ERROR_ACCESS_DENIED));
}

TEST(WinString, RoundTripsBeyondAscii) {
  // Holds sequences of two, three and four bytes; the last needs a surrogate pair in UTF-16.
  const std::string s = "C:\\m\xC3\xA9sures\\\xE6\xB8\xAC\xF0\x9F\x98\x80.air";
  EXPECT_EQ(common::win::fromWide(common::win::toWide(s)), s);
  EXPECT_EQ(common::win::toWide("\xC3\xA9"), L"\u00e9");
  // Unpaired surrogates cannot be carried in UTF-8.
  EXPECT_EQ(common::win::fromWide(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

// The facility reports a failed close of a directory handle, so reset has to pass
// CloseHandle's answer on, with its reason left in GetLastError.
TEST(WinHandle, ResetReportsAFailedCloseAndBothNoneValuesCloseNothing) {
  common::win::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  common::win::UniqueHandle second(event.get());  // a second owner: its close must fail
  EXPECT_TRUE(event.reset());
  // Cleared first, so that a code left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  EXPECT_FALSE(second.reset());
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  // A failed close still leaves the object empty.
  EXPECT_FALSE(second.valid());

  for (HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    common::win::UniqueHandle h(none);
    EXPECT_FALSE(h.valid());
    SetLastError(0);
    EXPECT_TRUE(h.reset());
    EXPECT_EQ(GetLastError(), DWORD{0}) << "CloseHandle was called";
  }
}

}  // namespace
