/*
 * Pins down the path helpers of common with tables of literal paths and the results expected for
 * them. Cleaning is checked first on ordinary and then on device paths; after that, two yes-or-no
 * questions about a path are checked side by side. The rows use EXPECT and print their input, so
 * one failing row is named and the later ones still run.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/path.h"

namespace {

TEST(Paths, CleanPath) {
  // A parent step is dropped at a drive root but kept in a relative path: a\..\..\b uses up a and
  // leaves ..\b. The last literal is split because a hex escape takes every hex digit after it,
  // and the f of "fung" would be read as part of \xBC.
  const std::pair<std::string, std::string> rows[] = {
      {"C:\\Data", "C:\\Data"},
      {"C:\\Data\\", "C:\\Data"},
      {"C:/Data/In", "C:\\Data\\In"},
      {"C:\\\\Data\\\\\\In", "C:\\Data\\In"},
      {"C:\\Data\\.\\In\\..\\Out", "C:\\Data\\Out"},
      {"C:\\..\\Data", "C:\\Data"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:", "C:"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
      {"//server/share", "\\\\server\\share"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {".\\", "."},
      {"/a//b", "\\a\\b"},
      {"C:\\a\\..", "C:\\"},
      {"Z:\\Mess Daten\\Pr\xC3\xBC"
       "fung\\",
       "Z:\\Mess Daten\\Pr\xC3\xBC"
       "fung"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(common::cleanPath(in), out) << in;
}

// Paths in the device namespace keep their prefix; a verbatim one stays as written.
TEST(Paths, CleanPathKeepsDevicePrefixes) {
  const std::pair<std::string, std::string> rows[] = {
      {"\\\\.\\C:\\", "\\\\.\\C:\\"},
      {"\\\\.\\C:\\Data\\..\\In\\", "\\\\.\\C:\\In"},
      {"//./C:/Data", "\\\\.\\C:\\Data"},
      {"\\\\.\\CON", "\\\\.\\CON"},
      {"\\\\?\\C:\\Data", "\\\\?\\C:\\Data"},
      {"\\\\?\\C:\\Data\\..\\x/y", "\\\\?\\C:\\Data\\..\\x/y"},
      {"\\\\?\\UNC\\host\\share\\in", "\\\\?\\UNC\\host\\share\\in"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(common::cleanPath(in), out) << in;
}

TEST(Paths, DeviceNamesAndNamespace) {
  // Only the last component counts, in either case and with any extension ignored: in\aux .x is a
  // device, con\x is not. COM1 matches, but COM0 and COM10 do not.
  const struct {
    const char* path;
    bool device, ns;
  } rows[] = {
      {"CON", true, false},
      {"C:\\in\\con", true, false},
      {"C:\\in\\Nul.txt", true, false},
      {"C:\\in\\COM1", true, false},
      {"lpt9.air", true, false},
      {"C:\\in\\aux .x", true, false},
      {"PRN", true, false},
      {"C:\\in\\COM0", false, false},
      {"C:\\in\\COM10", false, false},
      {"C:\\in\\CONFIG", false, false},
      {"C:\\in\\con\\x", false, false},
      {"C:\\in\\nul", true, false},
      {"\\\\.\\CON", true, true},
      {"\\\\.\\C:\\", false, true},
      {"\\\\?\\C:\\Data", false, true},
      {"\\\\server\\share", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(common::isDeviceName(r.path), r.device) << r.path;
    EXPECT_EQ(common::inDeviceNamespace(r.path), r.ns) << r.path;
  }
}

}  // namespace
